#include "driver/RunOutcome.h"

#include <cctype>

const char *outcomeWord(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::UPDATED:
        return "updated";
    case RunOutcome::NONE:
        return "none";
    case RunOutcome::AVAILABLE:
        return "available";
    case RunOutcome::DEFERRED:
        return "deferred";
    case RunOutcome::OFFLINE:
        return "offline";
    case RunOutcome::REFUSED:
        return "refused";
    case RunOutcome::FAILED:
        return "failed";
    case RunOutcome::CORRUPTED:
        return "corrupted";
    case RunOutcome::RECOVERED:
        return "recovered";
    }
    return "failed";
}

RunOutcome decideOutcome(const OutcomeFacts &facts)
{
    // What the device is matters more than what the run did: a corrupted device is reported
    // as such whether a guard refused the run or the run itself left it so.
    if (facts.corrupted)
        return RunOutcome::CORRUPTED;
    if (facts.refused)
        return RunOutcome::REFUSED;
    if (facts.recovered)
        return RunOutcome::RECOVERED;
    if (facts.exitStatus != 0)
        return facts.offline ? RunOutcome::OFFLINE : RunOutcome::FAILED;
    if (facts.installed)
        return RunOutcome::UPDATED;
    if (facts.deferred)
        return RunOutcome::DEFERRED;
    return facts.found ? RunOutcome::AVAILABLE : RunOutcome::NONE;
}

namespace {

struct ErrorRule {
    std::string_view prefix;  // the text begins with it
    ErrorClass errorClass;
};

constexpr ErrorWeight CAUSE = ErrorWeight::CAUSE;
constexpr ErrorWeight SUMMARY = ErrorWeight::SUMMARY;
constexpr ErrorWeight INCIDENTAL = ErrorWeight::INCIDENTAL;

// The fixed beginnings of the updater's ERROR and FATAL texts, first match wins. The texts
// are part of the updater's interface and change only with it; a text missing here reads
// as "other", never as a wrong cause.
constexpr ErrorRule RULES[] = {
    // network and servers; "failed fetching" is told apart by its reason (below)
    {"failed resolving address '", {"network", CAUSE}},
    {"could not open session for scheme", {"network", CAUSE}},
    {"make sure that a network gateway", {"network", SUMMARY}},
    {"proxy authentication as user", {"authentication", CAUSE}},
    {"make sure the proper username and password", {"authentication", SUMMARY}},
    {"server authentication requested but no credentials", {"authentication", CAUSE}},
    {"proxy authentication requested but no credentials", {"authentication", CAUSE}},
    {"scheme '", {"configuration", CAUSE}},
    {"failed copying file", {"download", CAUSE}},
    {"maximum number of redirects", {"server", CAUSE}},
    {"got redirect with unparseable location", {"server", CAUSE}},
    // the repository's metadata
    {"invalid metadata signature", {"index-signature", CAUSE}},
    {"metadata signature missing or unreadable", {"index-signature", CAUSE}},
    {"signature verifier", {"index-signature", CAUSE}},
    {"failed to load public keys from RPM DB to check metadata signature", {"index-signature", CAUSE}},
    {"refusing repository index older", {"index-stale", CAUSE}},
    {"refusing '", {"metadata", CAUSE}},
    {"refusing cache directory '", {"cache", CAUSE}},
    {"failed parsing repository", {"metadata", CAUSE}},
    {"no 'primary' entry in repository metadata", {"metadata", CAUSE}},
    {"could not open primary file", {"metadata", CAUSE}},
    {"unsupported compression of", {"metadata", CAUSE}},
    {"failed while reading from", {"metadata", CAUSE}},
    {"failed getting repository resource", {"metadata", SUMMARY}},
    {"could not update repository data", {"metadata", SUMMARY}},
    {"could not load repository data", {"metadata", SUMMARY}},
    // packages
    {"not enough space in '", {"no-space", CAUSE}},
    {"no acceptable signature on package", {"package-signature", CAUSE}},
    {"failed verifying package", {"package-signature", CAUSE}},
    {"no header on package", {"package-signature", CAUSE}},
    {"could not find key ID from", {"package-signature", CAUSE}},
    {"failed parsing signature data from", {"package-signature", CAUSE}},
    {"failed extracting", {"package-signature", CAUSE}},
    {"failed to get rpm DB path", {"rpmdb", CAUSE}},
    {"failed to get ", {"package-signature", CAUSE}},
    {"failed opening '", {"package-signature", CAUSE}},  // "... to check signature", or identity (below)
    {"package '", {"package-signature", SUMMARY}},       // "... is signed by key ID ...": the signer
    {"failed getting package '", {"download", SUMMARY}},
    {"failed downloading packages", {"download", SUMMARY}},
    {"unsatisfied non-file dependencies", {"dependencies", CAUSE}},
    {"\t", {"dependencies", SUMMARY}},
    {"cannot update", {"dependencies", SUMMARY}},
    {"newer updater required to install", {"updater-required", CAUSE}},
    {"failed updating, will try updating updater only", {"failed", SUMMARY}},
    // installing
    {"package installation FAILED", {"rpm-failed", CAUSE}},
    {"rpm database does not show the installation", {"rpm-failed", CAUSE}},
    {"rpm: ", {"rpm-failed", SUMMARY}},  // rpm's own reason, after the failure
    {"failed starting rpm", {"rpm-failed", CAUSE}},
    {"rpm was interrupted", {"rpm-failed", CAUSE}},
    {"failed setting status file for launching rpm", {"state", CAUSE}},
    {"hook failed", {"hook-failed", CAUSE}},
    {"hook was interrupted", {"hook-failed", CAUSE}},
    {"failed passing all updates but update process succeeded", {"corrupted", CAUSE}},
    {"system is corrupted cannot update", {"corrupted", CAUSE}},
    {"a previous update was interrupted", {"corrupted", CAUSE}},
    {"failed to start reboot process", {"reboot-failed", CAUSE}},
    // the rpm database
    {"failed opening rpm", {"rpmdb", CAUSE}},
    {"failed getting list of installed packages", {"rpmdb", CAUSE}},
    {"rpm DB BDB recovery failed", {"rpmdb", CAUSE}},
    {"failed while iterating on rpm DB", {"rpmdb", CAUSE}},
    {"could not initialize resolver", {"rpmdb", SUMMARY}},
    // the guards before the passes
    {"running is disabled by \"no run\" file", {"no-run", CAUSE}},
    {"failed checking existence of", {"no-run", CAUSE}},
    {"firmware update is disabled", {"disabled", CAUSE}},
    {"failed acquiring lock file", {"locked", CAUSE}},
    {"failed creating lock file", {"locked", CAUSE}},
    {"failed truncating lock file", {"locked", CAUSE}},
    {"failed narrowing lock directory", {"locked", CAUSE}},
    {"lock directory '", {"locked", CAUSE}},
    {"failed writing index mark", {"state", CAUSE}},
    {"could not open file lists", {"metadata", CAUSE}},
    {"failed creating repository downloder", {"configuration", CAUSE}},
    {"invalid '", {"configuration", CAUSE}},
    {"cannot recover status", {"state", SUMMARY}},
    {"unknown status '", {"state", CAUSE}},
    // configuration
    {"failed parsing configuration file", {"configuration", SUMMARY}},
    {"could not open configuration file", {"configuration", CAUSE}},
    {"missing ':' in --repo-url", {"configuration", CAUSE}},
    {"missing ID in --repo-url", {"configuration", CAUSE}},
    {"missing URL in --repo-url", {"configuration", CAUSE}},
    {"no repository with ID", {"configuration", CAUSE}},
    {"only one active repository supported", {"configuration", CAUSE}},
    {"no repositories configured", {"configuration", CAUSE}},
    {"no active repository", {"configuration", CAUSE}},
    {"no 'id' attribute", {"configuration", CAUSE}},
    {"no 'href' attribute", {"configuration", CAUSE}},
    {"no URI for repository", {"configuration", CAUSE}},
    {"invalid 'max-index-age'", {"configuration", CAUSE}},
    {"more than one repository with same ID", {"configuration", CAUSE}},
    {"bad top-level element", {"configuration", CAUSE}},
    {"no log output!", {"configuration", INCIDENTAL}},
    {"unrecognized logger level", {"configuration", INCIDENTAL}},
    {"unrecognized syslog facility", {"configuration", INCIDENTAL}},
    {"cannot open log file", {"configuration", INCIDENTAL}},
    // the device identity: missing on hardware without it, and no cause of any failure
    {"no Serial in", {"identity", INCIDENTAL}},
    {"no Revision in", {"identity", INCIDENTAL}},
    {"cannot recover default", {"identity", INCIDENTAL}},
    // signals and the process
    {"terminated by signal #", {"interrupted", CAUSE}},
    {"wait interrupted", {"interrupted", CAUSE}},
    {"could not gather random data", {"system", CAUSE}},
    {"could not open '/dev/urandom'", {"system", CAUSE}},
    {"out of memory", {"system", CAUSE}},
    {"invalid checksum on '", {"checksum", CAUSE}},  // refined below
};

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// "failed fetching 'NAME' (REASON)": an HTTP answer ("404 Not Found") is the server's, an
// authentication failure the credentials', anything else (refused, reset, timed out) the
// network's.
ErrorClass classifyFetch(std::string_view text)
{
    const std::string_view::size_type open = text.rfind(" (");
    const std::string_view reason = open == std::string_view::npos ? std::string_view() : text.substr(open + 2);
    if (reason.find("authentication") != std::string_view::npos)
        return {"authentication", CAUSE};
    if (reason.size() >= 4 && std::isdigit(static_cast<unsigned char>(reason[0])) &&
        std::isdigit(static_cast<unsigned char>(reason[1])) && std::isdigit(static_cast<unsigned char>(reason[2])) &&
        reason[3] == ' ')
        return {"server", CAUSE};
    return {"network", CAUSE};
}

}  // namespace

ErrorClass classifyError(std::string_view text)
{
    if (startsWith(text, "failed fetching '"))
        return classifyFetch(text);
    // The identity file's open failure reads like a package's: "for initialization" tells.
    if (startsWith(text, "failed opening '") && text.find("for initialization") != std::string_view::npos)
        return {"identity", INCIDENTAL};
    for (const ErrorRule &rule : RULES) {
        if (!startsWith(text, rule.prefix))
            continue;
        if (rule.errorClass.code == std::string_view("checksum"))
            return {text.find(".rpm'") != std::string_view::npos ? "package-checksum" : "metadata-checksum", CAUSE};
        return rule.errorClass;
    }
    return {"other", CAUSE};
}
