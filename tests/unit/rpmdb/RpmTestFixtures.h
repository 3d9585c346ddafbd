#pragma once

// Real rpm fixtures for the unit tests that use librpm: keys, signed and unsigned packages,
// and rpm databases (filled by rpm itself, plus databases with hand-built headers that
// rpmbuild cannot make). They are built once by tests/e2e/rpmfixtures.py into the build
// directory and reused by every test process (ctest runs each test in its own process);
// a lock keeps parallel test processes from building them twice. Nothing here touches the
// machine's own rpm database: every database lies under the fixture directory and is
// chosen through %_dbpath.
//
// A test binary registers the environment once:
//   static auto *const s_env = ::testing::AddGlobalTestEnvironment(new RpmFixtures);

#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpm/header.h>
#include <rpm/rpmbase64.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmtd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rpmtest {

inline std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

inline std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string jsonText(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds an rpm header tag by tag with whatever types a test needs, and writes it in the
// form the rpm database stores.
class HeaderBuilder {
public:
    HeaderBuilder() : m_h(headerNew()) {}
    ~HeaderBuilder() { headerFree(m_h); }
    HeaderBuilder(const HeaderBuilder &) = delete;
    HeaderBuilder &operator=(const HeaderBuilder &) = delete;

    HeaderBuilder &put(rpmTagVal tag, rpmTagType type, const void *data, rpm_count_t count)
    {
        struct rpmtd_s td = {};
        td.tag = tag;
        td.type = type;
        td.count = count;
        td.data = const_cast<void *>(data);
        EXPECT_EQ(headerPut(m_h, &td, HEADERPUT_DEFAULT), 1) << "tag " << tag;
        return *this;
    }
    HeaderBuilder &str(rpmTagVal tag, const char *text) { return put(tag, RPM_STRING_TYPE, text, 1); }
    HeaderBuilder &strings(rpmTagVal tag, const std::vector<const char *> &texts)
    {
        return put(tag, RPM_STRING_ARRAY_TYPE, texts.data(), static_cast<rpm_count_t>(texts.size()));
    }
    HeaderBuilder &u32s(rpmTagVal tag, const std::vector<uint32_t> &values)
    {
        return put(tag, RPM_INT32_TYPE, values.data(), static_cast<rpm_count_t>(values.size()));
    }
    HeaderBuilder &u16(rpmTagVal tag, uint16_t value) { return put(tag, RPM_INT16_TYPE, &value, 1); }
    HeaderBuilder &u8(rpmTagVal tag, uint8_t value) { return put(tag, RPM_INT8_TYPE, &value, 1); }
    HeaderBuilder &nvr(const char *name, const char *version, const char *release)
    {
        return str(RPMTAG_NAME, name).str(RPMTAG_VERSION, version).str(RPMTAG_RELEASE, release);
    }

    Header get() const { return m_h; }

    void write(const std::string &path) const
    {
        unsigned size = 0;
        void *blob = headerExport(m_h, &size);
        ASSERT_NE(blob, nullptr);
        writeFile(path, std::string(static_cast<const char *>(blob), size));
        std::free(blob);
    }

private:
    Header m_h;
};

}  // namespace rpmtest

// Sets an rpm macro for the life of the scope (pushed on top, popped at the end).
class ScopedMacro {
public:
    ScopedMacro(const char *name, const std::string &value) : m_sName(name)
    {
        rpmPushMacro(nullptr, name, nullptr, value.c_str(), RMIL_CMDLINE);
    }
    ~ScopedMacro() { rpmPopMacro(nullptr, m_sName.c_str()); }
    ScopedMacro(const ScopedMacro &) = delete;
    ScopedMacro &operator=(const ScopedMacro &) = delete;

private:
    std::string m_sName;
};

class RpmFixtures : public ::testing::Environment {
public:
    RpmFixtures() { s_instance = this; }
    static RpmFixtures &get() { return *s_instance; }

    void SetUp() override
    {
        m_home = std::make_unique<TempDir>();
        // librpm reads ~/.rpmmacros, and rpm's default database path is below HOME.
        setenv("HOME", m_home->path().c_str(), 1);
        ASSERT_EQ(rpmReadConfigFiles(nullptr, nullptr), 0);
        // Until a test chooses its database, point rpm at an empty directory of our own.
        m_defaultDb = std::make_unique<ScopedMacro>("_dbpath", m_home->file("no-db"));
        prepare();
    }

    void TearDown() override
    {
        m_defaultDb.reset();
        rpmFreeMacros(nullptr);
        rpmFreeRpmrc();
        m_home.reset();
    }

    bool ok() const { return m_bOk; }
    const std::string &dir() const { return m_sDir; }
    // The database directory of a fixture database.
    std::string db(const std::string &name) const { return m_sDir + "/" + name + "/var/lib/rpm"; }
    // A fixture package file, for example "alpha-1.0-1.noarch.rpm".
    std::string rpm(const std::string &file) const { return m_sDir + "/rpms/" + file; }
    // The directory of a fixture key (key.asc, key.gpg, keyid, gnupg/).
    std::string key(const std::string &name) const { return m_sDir + "/keys/" + name; }
    // The ID of the key's signing (sub)key as 16 lower-case hex digits.
    std::string keyID(const std::string &name) const
    {
        return rpmtest::lower(rpmtest::trimmed(readFile(key(name) + "/keyid")));
    }
    std::string primaryKeyID(const std::string &name) const
    {
        return rpmtest::lower(rpmtest::trimmed(readFile(key(name) + "/primary_keyid")));
    }
    std::string fixtureScript() const { return std::string(UPDATER_SOURCE_DIR) + "/tests/e2e/rpmfixtures.py"; }

private:
    // Packages and keys. Databases:
    //   main     alpha and beta entered by rpm, keys trusted, sub, dsa imported in this order
    //   nokeys   alpha only, no key
    //   crafted  hand-built headers: epochs of 8 and 16 bits, odd dependency flags, a name twice
    //   badkey   a key entry with one bad and one good key text, and a key entry without keys
    //   nokeytag a key entry without key text only
    //   bad-*    a good package followed by one broken header
    //   tampered alpha and beta, the stored header of alpha changed after rpm entered it
    //   damaged  alpha and beta, the stored header of alpha broken so that rpm cannot read it
    //   files    owner (x86_64, two files, a rich requirement) and alpha
    // Repository repo/ with alpha and beta, repodata/repomd.xml.asc by trusted; the same index
    // signed by stranger (repo/stranger.asc) and by the subkey of sub (repo/sub.asc).
    static const char *plan()
    {
        return R"~([
 {"op": "key", "directory": "@D/keys/trusted", "name": "Trusted Key"},
 {"op": "key", "directory": "@D/keys/stranger", "name": "Stranger Key"},
 {"op": "key", "directory": "@D/keys/sub", "name": "Sub Key", "subkey": true},
 {"op": "key", "directory": "@D/keys/dsa", "name": "Dsa Key", "key_type": "DSA"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "alpha", "version": "1.0", "epoch": 2,
  "provides": ["alpha-cap = 1"], "requires": ["beta >= 1.0"], "sign": "@D/keys/trusted"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "beta", "version": "2.0", "release": "3",
  "requires": ["gamma"], "conflicts": ["water < 2", "ice"], "sign": "@D/keys/trusted"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "plain", "version": "1.0"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "foreign", "version": "1.0", "sign": "@D/keys/stranger"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "subsigned", "version": "1.0", "sign": "@D/keys/sub"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "dsasigned", "version": "1.0", "sign": "@D/keys/dsa"},
 {"op": "rpmdb", "root": "@D/main", "rpms": ["@D/rpms/alpha-1.0-1.noarch.rpm", "@D/rpms/beta-2.0-3.noarch.rpm"],
  "keys": ["@D/keys/trusted", "@D/keys/sub", "@D/keys/dsa"]},
 {"op": "rpmdb", "root": "@D/nokeys", "rpms": ["@D/rpms/alpha-1.0-1.noarch.rpm"]},
 {"op": "rpmdb", "root": "@D/tampered", "rpms": ["@D/rpms/alpha-1.0-1.noarch.rpm", "@D/rpms/beta-2.0-3.noarch.rpm"]},
 {"op": "patch-header", "root": "@D/tampered", "name": "alpha", "old": "Test package alpha", "new": "Test package alphX"},
 {"op": "rpm", "outdir": "@D/rpms", "name": "owner", "version": "1.0", "arch": "x86_64",
  "requires": ["(alpha or beta >= 2)"], "files": {"/usr/bin/owned-tool": "#!/bin/true\n", "/etc/owned.conf": "x\n"}},
 {"op": "rpmdb", "root": "@D/files", "rpms": ["@D/rpms/owner-1.0-1.x86_64.rpm", "@D/rpms/alpha-1.0-1.noarch.rpm"]},
 {"op": "rpmdb", "root": "@D/damaged", "rpms": ["@D/rpms/alpha-1.0-1.noarch.rpm", "@D/rpms/beta-2.0-3.noarch.rpm"]},
 {"op": "damage-header", "root": "@D/damaged", "name": "alpha"},
 {"op": "repo", "directory": "@D/repo", "rpms": ["@D/rpms/alpha-1.0-1.noarch.rpm", "@D/rpms/beta-2.0-3.noarch.rpm"],
  "key": "@D/keys/trusted"},
 {"op": "sign-file", "path": "@D/repo/repodata/repomd.xml", "key": "@D/keys/stranger", "output": "@D/repo/stranger.asc"},
 {"op": "sign-file", "path": "@D/repo/repodata/repomd.xml", "key": "@D/keys/sub", "output": "@D/repo/sub.asc"}
])~";
    }

    struct Crafted {
        const char *db;
        const char *name;
        std::function<void(rpmtest::HeaderBuilder &)> fill;
    };

    // The hand-built headers, in database order.
    std::vector<Crafted> craftedHeaders() const
    {
        using rpmtest::HeaderBuilder;
        const std::string goodKey = base64Key("trusted");
        std::vector<Crafted> list = {
            {"crafted", "epoch16", [](HeaderBuilder &h) { h.nvr("epoch16", "1.0", "1").u16(RPMTAG_EPOCH, 40000); }},
            {"crafted", "epoch8", [](HeaderBuilder &h) { h.nvr("epoch8", "1.0", "1").u8(RPMTAG_EPOCH, 200); }},
            {"crafted", "twin", [](HeaderBuilder &h) { h.nvr("twin", "2.0", "1"); }},
            {"crafted", "deps",
             [](HeaderBuilder &h) {
                 h.nvr("deps", "", "")
                     .strings(RPMTAG_REQUIRENAME, {"dep-ge", "rpmlib(Feature)", "hint", "dep-any", "dep-le", "dep-ge"})
                     .u32s(RPMTAG_REQUIREFLAGS, {0x4c, 0x1000008, 0x80008, 0, 0x0a, 0x0c})
                     .strings(RPMTAG_REQUIREVERSION, {"1.0", "4.0-1", "2", "", "2:3.0-1", "1.0"});
             }},
            {"crafted", "twin", [](HeaderBuilder &h) { h.nvr("twin", "1.0", "1"); }},
            {"badkey", "gpg-pubkey", [](HeaderBuilder &h) { h.nvr("gpg-pubkey", "00000000", "0"); }},
            {"badkey", "gpg-pubkey",
             [goodKey](HeaderBuilder &h) {
                 h.nvr("gpg-pubkey", "11111111", "1").strings(RPMTAG_PUBKEYS, {"@@ not base64 @@", goodKey.c_str()});
             }},
            {"nokeytag", "gpg-pubkey", [](HeaderBuilder &h) { h.nvr("gpg-pubkey", "22222222", "2"); }},
        };
        const std::vector<std::pair<const char *, std::function<void(HeaderBuilder &)>>> broken = {
            {"bad-name",
             [](HeaderBuilder &h) {
                 const uint32_t n = 5;
                 h.put(RPMTAG_NAME, RPM_INT32_TYPE, &n, 1).str(RPMTAG_VERSION, "1").str(RPMTAG_RELEASE, "1");
             }},
            {"bad-version", [](HeaderBuilder &h) { h.str(RPMTAG_NAME, "bad").str(RPMTAG_RELEASE, "1"); }},
            {"bad-release",
             [](HeaderBuilder &h) {
                 h.str(RPMTAG_NAME, "bad").str(RPMTAG_VERSION, "1").strings(RPMTAG_RELEASE, {"1", "2"});
             }},
            {"bad-epoch", [](HeaderBuilder &h) { h.nvr("bad", "1", "1").str(RPMTAG_EPOCH, "3"); }},
            {"bad-epoch-count",
             [](HeaderBuilder &h) {
                 h.nvr("bad", "1", "1").u32s(RPMTAG_EPOCH, {1, 2});
             }},
            {"bad-requires",
             [](HeaderBuilder &h) {
                 h.nvr("bad", "1", "1")
                     .strings(RPMTAG_REQUIRENAME, {"a", "b"})
                     .u32s(RPMTAG_REQUIREFLAGS, {0})
                     .strings(RPMTAG_REQUIREVERSION, {"", ""});
             }},
            {"bad-provides",
             [](HeaderBuilder &h) {
                 h.nvr("bad", "1", "1").strings(RPMTAG_PROVIDENAME, {"a"}).strings(RPMTAG_PROVIDEVERSION, {""});
             }},
            {"bad-provides-type",
             [](HeaderBuilder &h) {
                 const uint16_t f = 8;
                 h.nvr("bad", "1", "1")
                     .strings(RPMTAG_PROVIDENAME, {"a"})
                     .put(RPMTAG_PROVIDEFLAGS, RPM_INT16_TYPE, &f, 1)
                     .strings(RPMTAG_PROVIDEVERSION, {"1"});
             }},
        };
        for (const auto &[db, fill] : broken) {
            list.push_back({db, "good", [](HeaderBuilder &h) { h.nvr("good", "1", "1"); }});
            list.push_back({db, "bad", fill});
        }
        return list;
    }

    std::string base64Key(const std::string &name) const
    {
        const std::string binary = readFile(key(name) + "/key.gpg");
        char *text = rpmBase64Encode(binary.data(), binary.size(), 64);
        std::string out = text ? text : "";
        std::free(text);
        return out;
    }

    static std::string replaceAll(std::string text, const std::string &from, const std::string &to)
    {
        for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
            text.replace(pos, from.size(), to);
        return text;
    }

    void prepare()
    {
        // The fixture directory is named after what goes into it, so a changed recipe or
        // fixture script gets fresh fixtures and an unchanged one reuses them.
        const std::string script = readFile(fixtureScript());
        ASSERT_FALSE(script.empty()) << fixtureScript();
        const size_t hash = std::hash<std::string>()(script + plan() + "crafted-v1");
        char name[64];
        std::snprintf(name, sizeof name, "rpmdb-%016zx", hash);
        const std::string base = std::string(UPDATER_BINARY_DIR) + "/test-fixtures";
        mkdir(base.c_str(), 0755);
        m_sDir = base + "/" + name;

        const std::string lockPath = base + "/fixtures.lock";
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        if (readFile(m_sDir + "/complete") != "ok\n")
            build();
        m_bOk = readFile(m_sDir + "/complete") == "ok\n";
        ::close(lock);
        ASSERT_TRUE(m_bOk) << "building the rpm fixtures in " << m_sDir << " failed";
    }

    void build()
    {
        ASSERT_EQ(runShell("rm -rf '" + m_sDir + "' && mkdir -p '" + m_sDir + "/blobs'"), 0);
        const std::string fx = "python3 '" + fixtureScript() + "' ";
        writeFile(m_sDir + "/plan.json", replaceAll(plan(), "@D", m_sDir));
        ASSERT_EQ(runShell(fx + "plan '" + m_sDir + "/plan.json'"), 0);

        std::string steps = "[";
        std::vector<std::string> dbs;
        int index = 0;
        for (const Crafted &c : craftedHeaders()) {
            if (std::find(dbs.begin(), dbs.end(), c.db) == dbs.end()) {
                dbs.push_back(c.db);
                steps += std::string(steps.size() > 1 ? ",\n" : "") +
                         "{\"op\": \"rpmdb\", \"root\": " + rpmtest::jsonText(m_sDir + "/" + c.db) + "}";
            }
            const std::string blob = m_sDir + "/blobs/" + std::to_string(index++);
            rpmtest::HeaderBuilder h;
            c.fill(h);
            h.write(blob);
            steps += ",\n{\"op\": \"add-header\", \"root\": " + rpmtest::jsonText(m_sDir + "/" + c.db) +
                     ", \"name\": " + rpmtest::jsonText(c.name) + ", \"blob\": " + rpmtest::jsonText(blob) + "}";
        }
        steps += "]\n";
        writeFile(m_sDir + "/plan2.json", steps);
        ASSERT_EQ(runShell(fx + "plan '" + m_sDir + "/plan2.json'"), 0);
        writeFile(m_sDir + "/complete", "ok\n");
    }

    static inline RpmFixtures *s_instance = nullptr;
    std::unique_ptr<TempDir> m_home;
    std::unique_ptr<ScopedMacro> m_defaultDb;
    std::string m_sDir;
    bool m_bOk = false;
};
