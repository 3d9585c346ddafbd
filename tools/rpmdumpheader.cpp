// rpmdumpheader [-a ARCH] NAME-[EPOCH:]VERSION-RELEASE
//
// Writes the header of the installed package of that name, epoch, version and release (and
// architecture, with -a) from the rpm database to standard output, with the header magic:
// what applydeltarpm reads when it rebuilds a package from the installed files. A package
// that is not installed, or a name that does not parse, gives a message on standard error
// and exit status 1.
//
// An epoch left out matches a package without one and one of epoch 0 alike, as rpm itself
// compares them.
#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmts.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Wanted {
    std::string name;
    std::string epoch;  // empty: none given
    std::string version;
    std::string release;
    std::string arch;  // empty: any
};

// NAME-[EPOCH:]VERSION-RELEASE; the name may hold dashes, version and release may not.
bool parseNevr(const std::string &text, Wanted &wanted)
{
    const std::size_t lastDash = text.rfind('-');
    if (lastDash == std::string::npos || lastDash == 0)
        return false;
    const std::size_t versionDash = text.rfind('-', lastDash - 1);
    if (versionDash == std::string::npos || versionDash == 0)
        return false;
    wanted.name = text.substr(0, versionDash);
    std::string evr = text.substr(versionDash + 1, lastDash - versionDash - 1);
    wanted.release = text.substr(lastDash + 1);
    const std::size_t colon = evr.find(':');
    if (colon != std::string::npos) {
        wanted.epoch = evr.substr(0, colon);
        evr.erase(0, colon + 1);
        if (wanted.epoch.empty() || wanted.epoch.find_first_not_of("0123456789") != std::string::npos)
            return false;
    }
    wanted.version = evr;
    return !wanted.name.empty() && !wanted.version.empty() && !wanted.release.empty();
}

std::string text(Header header, rpmTagVal tag)
{
    const char *value = headerGetString(header, tag);
    return value ? value : "";
}

bool matches(Header header, const Wanted &wanted)
{
    if (text(header, RPMTAG_VERSION) != wanted.version || text(header, RPMTAG_RELEASE) != wanted.release)
        return false;
    if (!wanted.arch.empty() && text(header, RPMTAG_ARCH) != wanted.arch)
        return false;
    const std::string epoch = std::to_string(headerGetNumber(header, RPMTAG_EPOCH));
    if (wanted.epoch.empty())
        return epoch == "0";
    // Digits only (parseNevr): compared as text without leading zeros, never overflowing.
    const std::size_t first = wanted.epoch.find_first_not_of('0');
    return epoch == (first == std::string::npos ? "0" : wanted.epoch.substr(first));
}

struct TsFree {
    void operator()(rpmts ts) const { rpmtsFree(ts); }
};
struct IteratorFree {
    void operator()(rpmdbMatchIterator it) const { rpmdbFreeIterator(it); }
};
struct FdClose {
    void operator()(FD_t fd) const { Fclose(fd); }
};

int usage()
{
    std::fprintf(stderr, "usage: rpmdumpheader [-a ARCH] NAME-[EPOCH:]VERSION-RELEASE\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Wanted wanted;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "-a") == 0) {
        if (arg + 1 >= argc)
            return usage();
        wanted.arch = argv[arg + 1];
        arg += 2;
    }
    if (arg + 1 != argc)
        return usage();
    if (!parseNevr(argv[arg], wanted)) {
        std::fprintf(stderr, "rpmdumpheader: cannot parse '%s' as NAME-[EPOCH:]VERSION-RELEASE\n", argv[arg]);
        return 1;
    }
    if (rpmReadConfigFiles(nullptr, nullptr) != 0) {
        std::fprintf(stderr, "rpmdumpheader: cannot read the rpm configuration\n");
        return 1;
    }
    const std::unique_ptr<rpmts_s, TsFree> ts(rpmtsCreate());
    const std::unique_ptr<rpmdbMatchIterator_s, IteratorFree> it(
        rpmtsInitIterator(ts.get(), RPMDBI_NAME, wanted.name.c_str(), 0));
    Header found = nullptr;
    while (Header header = it ? rpmdbNextIterator(it.get()) : nullptr) {
        if (matches(header, wanted)) {
            found = headerLink(header);
            break;
        }
    }
    if (!found) {
        std::fprintf(stderr, "rpmdumpheader: package %s%s%s is not installed\n", argv[arg],
                     wanted.arch.empty() ? "" : ".", wanted.arch.c_str());
        return 1;
    }
    const std::unique_ptr<_FD_s, FdClose> out(fdDup(STDOUT_FILENO));
    const int written = out ? headerWrite(out.get(), found, HEADER_MAGIC_YES) : 1;
    headerFree(found);
    if (written != 0 || Ferror(out.get())) {
        std::fprintf(stderr, "rpmdumpheader: failed writing the header\n");
        return 1;
    }
    return 0;
}
