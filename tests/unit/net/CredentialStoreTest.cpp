#include "net/CredentialStore.h"

#include "net/NeonHandles.h"
#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The NeonUri belongs to the caller, so the parsed URI still exists while the returned store is in
// use. The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
CredentialStore storeFor(const char *text, NeonUri &uri)
{
    EXPECT_TRUE(uri.parse(text));
    return CredentialStore(uri.get());
}

// The root element declares the xlink prefix; without it the xlink:href attributes in the body
// would have an unbound prefix.
std::string credentialsFile(const std::string &body)
{
    return "<?xml version='1.0'?>\n<credits xmlns:xlink='http://www.w3.org/1999/xlink'>" + body + "</credits>\n";
}

TEST(CredentialStore, ServerMatchUsesDefaultPorts)
{
    NeonUri uri;
    ASSERT_TRUE(uri.parse("https://repo.test/updates"));
    CredentialStore store(uri.get());
    // The URI names no port, so 443 is derived from the scheme.
    EXPECT_EQ(store.port(), 443u);
    // Scheme, host and port decide, the path does not: ":443" equals the absent port of the
    // store's URI, 8443 differs. The host is compared by case, so "Repo.test" is another server,
    // and a reference without a scheme matches nothing.
    struct Case {
        const char *href;
        bool added;
    };
    // clang-format off
    const Case cases[] = {
        {"https://repo.test", true},        {"https://repo.test:443/x/", true},
        {"http://repo.test/", false},       {"https://repo.test:8443/", false},
        {"https://other.test/", false},     {"https://Repo.test/", false},
        {"//repo.test/", false},            {"repo.test", false},
    };
    // clang-format on
    for (const Case &c : cases) {
        // A fresh capture for each entry, so that a message from an earlier one cannot satisfy
        // this check.
        LogCapture log(TRACE);
        EXPECT_EQ(store.add(c.href, nullptr, "u", "p"), c.added) << c.href;
        EXPECT_TRUE(log.contains(c.added ? "TRACE: server matches, loaded" : "TRACE: server does not match, discarded"))
            << c.href << "\n"
            << log.text();
    }
    // The two accepted rows; a refused entry leaves nothing behind.
    EXPECT_EQ(store.size(), 2u);
}

TEST(CredentialStore, EntriesWithoutUsableUriAreIgnored)
{
    NeonUri uri;
    CredentialStore store = storeFor("http://repo.test:8080/", uri);
    {
        LogCapture log(INFO);
        EXPECT_FALSE(store.add(nullptr, "r", "u", "p"));
        // Comparing the whole list also shows that the warning comes once and alone.
        EXPECT_EQ(log.records(), std::vector<std::string>{"WARNING: ignoring network credential with no URI"});
    }
    {
        LogCapture log(INFO);
        EXPECT_FALSE(store.add("http://[broken", "r", "u", "p"));
        EXPECT_EQ(log.records().at(0), "WARNING: invalid syntax for URI 'http://[broken' in network credentials");
    }
    EXPECT_EQ(store.size(), 0u);
}

TEST(CredentialStore, NextFollowsRealmAndPath)
{
    NeonUri uri;
    CredentialStore store = storeFor("http://repo.test/", uri);
    // Entries are offered in the order they were added, and a null realm fits whatever realm is
    // asked for.
    ASSERT_TRUE(store.add("http://repo.test", nullptr, "any", "p1"));     // path "/"
    ASSERT_TRUE(store.add("http://repo.test/repo/", "R", "repo", "p2"));  // realm R below /repo/
    ASSERT_TRUE(store.add("http://repo.test/repo/", nullptr, "nopass", nullptr));
    EXPECT_EQ(store.credentials()[0].path, "/");
    EXPECT_EQ(store.credentials()[2].password, "");

    struct Case {
        const char *realm;
        const char *path;
        std::vector<std::string> users;  // offered one after another until none
    };
    // An entry is offered when its path is a proper prefix of the requested one. For "/repo/" that
    // leaves "/" alone, and for "/" nothing. Realm "S" drops the entry bound to "R" but keeps the
    // two without a realm.
    const std::vector<Case> cases = {
        {"R", "/repo/repodata/repomd.xml", {"any", "repo", "nopass"}},
        {"S", "/repo/repodata/repomd.xml", {"any", "nopass"}},
        {"R", "/repo/", {"any"}},  // equal paths do not match
        {"R", "/", {}},
        {"", "/other/file", {"any"}},
    };
    for (const Case &c : cases) {
        // The previous case left the position at the end; without this the loop would collect no
        // users.
        store.rewind();
        std::vector<std::string> users;
        while (const Credential *credential = store.next(c.realm, c.path))
            users.push_back(credential->user);
        EXPECT_EQ(users, c.users) << c.realm << " " << c.path;
        EXPECT_EQ(store.next(c.realm, c.path), nullptr);  // stays at the end
    }
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.next("", "/x"), nullptr);
}

TEST(CredentialStore, LoadReadsMatchingEntriesOfTheFile)
{
    TempDir dir;
    const std::string path = dir.file("qelpasswd.xml");
    // Two of these entries are kept. "other" is the wrong element, "nested" is not a direct child
    // of the root, "nonamespace" has an href outside the xlink namespace and so counts as having
    // no URI, and "foreign" names another server.
    writeFile(path,
              credentialsFile(
                  "<creditentials xlink:href='http://repo.test/' realm='R' username='first' password='pw-first-1'/>"
                  "<other xlink:href='http://repo.test/' username='ignored' password='x'/>"
                  "<creditentials xlink:href='http://repo.test/' username='second' password='pw-second-2'>"
                  "  <creditentials xlink:href='http://repo.test/' username='nested' password='x'/>"
                  "</creditentials>"
                  "<creditentials href='http://repo.test/' username='nonamespace' password='x'/>"
                  "<creditentials xlink:href='http://elsewhere.test/' username='foreign' password='x'/>"));
    NeonUri uri;
    CredentialStore store = storeFor("http://repo.test/", uri);
    LogCapture log(TRACE);
    EXPECT_TRUE(store.load(path));
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store.credentials()[0].user, "first");
    EXPECT_EQ(store.credentials()[0].realm, "R");
    EXPECT_EQ(store.credentials()[0].password, "pw-first-1");
    EXPECT_EQ(store.credentials()[1].user, "second");
    EXPECT_TRUE(log.contains("TRACE: loading network credentials for scheme 'http', host 'repo.test', port '80'"));
    EXPECT_TRUE(log.contains("WARNING: ignoring network credential with no URI"));
    // The capture runs at TRACE, so even the most detailed messages are searched for passwords.
    EXPECT_EQ(log.text().find("pw-"), std::string::npos) << log.text();
}

TEST(CredentialStore, LoadFailures)
{
    TempDir dir;
    struct Case {
        const char *name;
        std::string content;  // empty: no file
        // Entries still in the store after the failed load: those read before the damage are not
        // rolled back.
        std::size_t kept;
        const char *error;  // null: not checked
    };
    // In "damaged password" the "<" is illegal inside an attribute value, so the entry itself
    // cannot be read and nothing is kept.
    const std::vector<Case> cases = {
        {"missing", "", 0, "ERROR: could not open network credentials file"},
        {"wrong root", "<passwords><creditentials/></passwords>", 0,
         "ERROR: bad top-level element, 'passwords' instead of 'credits'"},
        // The reader parses ahead in blocks: the damage lies well behind the first entry.
        {"broken xml",
         "<credits xmlns:xlink='http://www.w3.org/1999/xlink'>"
         "<creditentials xlink:href='http://repo.test/' username='kept' password='pw-kept'/>" +
             std::string(100000, ' ') + "<creditentials",
         1, nullptr},
        {"damaged password",
         "<credits xmlns:xlink='http://www.w3.org/1999/xlink'>"
         "<creditentials xlink:href='http://repo.test/' username='u' password='pw-<damaged'/></credits>",
         0, nullptr},
    };
    for (const Case &c : cases) {
        const std::string path = dir.file(c.name);
        if (!c.content.empty())
            writeFile(path, c.content);
        NeonUri uri;
        CredentialStore store = storeFor("http://repo.test/", uri);
        LogCapture log(TRACE);
        EXPECT_FALSE(store.load(path)) << c.name;
        // An error report that quotes the damaged input would carry the password with it.
        EXPECT_EQ(log.text().find("pw-"), std::string::npos) << log.text();
        EXPECT_EQ(store.size(), c.kept) << c.name;
        if (c.error) {
            EXPECT_TRUE(log.contains(c.error)) << c.name << "\n" << log.text();
        }
    }
}

}  // namespace

// Typing errors (the element's own spelling is "creditentials") are warnings with the file
// and the line, said by the first read of the file only: every fetcher reads it again.
TEST(CredentialStore, TypingErrorsAreWarnedAboutOnce)
{
    TempDir dir;
    const std::string path = dir.file("qelpasswd.xml");
    writeFile(path, credentialsFile("\n<credentials xlink:href='http://repo.test/' username='u' password='p'/>\n"
                                    "<creditentials href='http://repo.test/' username='u' password='p'/>"));
    const std::vector<std::string> expected = {
        "WARNING: configuration file '" + path + "' line 3: unknown element 'credentials' in 'credits', ignored",
        "WARNING: configuration file '" + path + "' line 4: unknown attribute 'href' of 'creditentials', ignored"};
    for (int read = 0; read < 2; ++read) {
        NeonUri uri;
        CredentialStore store = storeFor("http://repo.test/", uri);
        LogCapture log(WARNING);
        EXPECT_TRUE(store.load(path));
        std::vector<std::string> warnings;
        for (const std::string &record : log.records())
            if (record.find("configuration file") != std::string::npos)
                warnings.push_back(record);
        EXPECT_EQ(warnings, read == 0 ? expected : std::vector<std::string>{}) << read;
    }
}
