#include "repo/DeltaPackages.h"

#include "package/Package.h"
#include "support/FileHelpers.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char *const GOOD_SUM = "7f6e7bbd54d54a56bf5185715b2f9b86f68a29c13475af1b103e69a0df7a3cea";

std::string delta(const std::string &oldVersion, const std::string &sequence, const std::string &size,
                  const std::string &file, bool checksum = true)
{
    return "<delta oldepoch=\"0\" oldversion=\"" + oldVersion + "\" oldrelease=\"1\"><filename>" + file +
           "</filename><sequence>" + sequence + "</sequence><size>" + size + "</size>" +
           (checksum ? std::string("<checksum type=\"sha256\">") + GOOD_SUM + "</checksum>" : "") + "</delta>";
}

Package package(const char *name, const char *version)
{
    Package p;
    p.m_sName = name;
    p.m_evr = EVR(0, version, "1");
    p.m_sArch = "noarch";
    p.setLocation(std::string(name) + "-" + version + "-1.noarch.rpm");
    return p;
}

TEST(DeltaIndex, OnlyDeltasForThePackageItselfThatAreClearlySmallerServe)
{
    // A list with hostile and useless entries beside the good one: each is passed over, none
    // makes the list unreadable.
    TempDir dir;
    const std::string list = "<?xml version=\"1.0\"?><prestodelta>"
                             "<newpackage name=\"alpha\" epoch=\"0\" version=\"2.0\" release=\"1\" arch=\"noarch\">" +
                             delta("1.0", "alpha-1.0-1-0123456789abcdef", "1000", "drpms/good.drpm") +
                             // a sequence of another package, or of another old version than the delta claims
                             delta("1.1", "beta-1.1-1-0123456789abcdef", "1000", "drpms/other-package.drpm") +
                             delta("1.2", "alpha-1.0-1-0123456789abcdef", "1000", "drpms/other-version.drpm") +
                             // a sequence that is not the name, version, release and a digest
                             delta("1.3", "alpha-1.3-1-; rm -rf /", "1000", "drpms/odd-sequence.drpm") +
                             // more than half the package
                             delta("1.4", "alpha-1.4-1-0123456789abcdef", "5001", "drpms/too-big.drpm") +
                             // incomplete: no checksum, a size that is not a number
                             delta("1.5", "alpha-1.5-1-0123456789abcdef", "1000", "drpms/no-checksum.drpm", false) +
                             delta("1.6", "alpha-1.6-1-0123456789abcdef", "1k", "drpms/bad-size.drpm") +
                             "</newpackage>"
                             // the deltas of another new version of the same package
                             "<newpackage name=\"alpha\" epoch=\"0\" version=\"3.0\" release=\"1\" arch=\"noarch\">" +
                             delta("1.0", "alpha-1.0-1-0123456789abcdef", "1000", "drpms/for-3.0.drpm") +
                             "</newpackage></prestodelta>";
    writeFile(dir.file("prestodelta.xml"), list);
    DeltaIndex index;
    ASSERT_TRUE(index.read(dir.file("prestodelta.xml")));

    const Package alpha = package("alpha", "2.0");
    std::vector<std::string> found;
    for (const DeltaEntry *entry : index.forPackage(alpha, 10000))
        found.push_back(entry->location);
    EXPECT_EQ(found, std::vector<std::string>{"drpms/good.drpm"});
    ASSERT_EQ(index.forPackage(alpha, 10000).size(), 1u);
    EXPECT_EQ(index.forPackage(alpha, 10000).front()->checksum.m_sValue, GOOD_SUM);
    // Without an announced size, and for a package the list does not name, nothing.
    EXPECT_TRUE(index.forPackage(alpha, 0).empty());
    EXPECT_TRUE(index.forPackage(package("alpha", "2.1"), 10000).empty());
    EXPECT_TRUE(index.forPackage(package("beta", "2.0"), 10000).empty());
}

TEST(DeltaIndex, AFileThatIsNoDeltaListIsRefused)
{
    TempDir dir;
    struct Case {
        const char *content;
        const char *record;
    };
    const Case cases[] = {
        {"<metadata/>", "ERROR: bad top-level element, 'metadata' instead of 'prestodelta'"},
        {"<prestodelta><newpackage", "ERROR: failed parsing delta list 'PATH'"},
    };
    for (const Case &c : cases) {
        writeFile(dir.file("list.xml"), c.content);
        LogCapture log;
        DeltaIndex index;
        EXPECT_FALSE(index.read(dir.file("list.xml"))) << c.content;
        std::string record = c.record;
        if (const std::size_t at = record.find("PATH"); at != std::string::npos)
            record.replace(at, 4, dir.file("list.xml"));
        EXPECT_TRUE(log.contains(record)) << log.text();
        EXPECT_EQ(index.size(), 0u);
    }
}

}  // namespace
