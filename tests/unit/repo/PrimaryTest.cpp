/*
 * Feeds small primary metadata documents to parsePrimary and checks which packages the Repository
 * ends up with and which records are logged. PkgXml builds one package element from replaceable
 * parts, and with() swaps a single part, so a table row shows just what differs from the accepted
 * default. PrimaryTest writes the text to a temporary file and parses it into its current
 * repository; two parameterized suites run tables of single packages and of whole documents
 * through it. The last tests use documents with entity declarations and check that no file they
 * name is opened and that memory use stays bounded.
 */
#include "repo/Primary.h"

#include "config/Config.h"
#include "repo/Repository.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The architecture check scores against the local rpm configuration. Another environment of
// this binary may have read it already (and pushed macros of its own on top): then it is left
// alone, and so is the clean-up.
class RpmConfigEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A score of 0 means that rpm does not know noarch as installable, which is the state
        // before its configuration is read. Without the configuration the architecture check would
        // drop the packages these tests expect to keep.
        if (rpmMachineScore(RPM_MACHTABLE_INSTARCH, "noarch") == 0) {
            ASSERT_EQ(rpmReadConfigFiles(nullptr, nullptr), 0);
        }
    }
};
// Just the registration matters; the pointer is not used again, hence maybe_unused.
[[maybe_unused]] ::testing::Environment *const s_rpmEnvironment =
    ::testing::AddGlobalTestEnvironment(new RpmConfigEnvironment);

// The ~ in the raw string delimiter lets such a text contain a parenthesis followed by a quote, as
// in libfoo.so.1()(64bit), without ending early. The count of 2 stays the same whether a test adds
// one package or three, so the parser must not rely on it. This constant must stand above the
// tables that use it, because initialization within a file runs from top to bottom.
const std::string METADATA_OPEN = R"~(<?xml version="1.0" encoding="UTF-8"?>
<metadata xmlns="http://linux.duke.edu/metadata/common" xmlns:rpm="http://linux.duke.edu/metadata/rpm" packages="2">
)~";
const std::string METADATA_CLOSE = "</metadata>\n";

// One package element; every part can be replaced by a row of a table.
struct PkgXml {
    // An attribute, unlike the other parts, which are whole elements. An empty text gives a
    // package element without a type.
    std::string type = R"~(type="rpm")~";
    std::string name = "<name>foo</name>";
    std::string arch = "<arch>noarch</arch>";
    std::string version = R"~(<version epoch="0" ver="1.0" rel="1"/>)~";
    std::string checksum = R"~(<checksum type="sha256" pkgid="YES">abc123</checksum>)~";
    std::string location = R"~(<location href="Packages/foo-1.0-1.noarch.rpm"/>)~";
    // The default holds a group and no dependencies; a test that replaces it loses the group as
    // well.
    std::string format = R"~(<format><rpm:group>System</rpm:group></format>)~";

    // The parts are joined in a fixed order and without any check, so a part may hold two elements
    // or none; that is how rows produce duplicates and gaps.
    std::string str() const
    {
        return "<package " + type + ">" + name + arch + version + checksum +
               "<summary>s</summary><size package=\"1234\" installed=\"0\" archive=\"0\"/>" + location + format +
               "</package>\n";
    }
};

// Builds a whole format element around one dependency list. With kind "requires" the entries end
// up inside rpm:requires.
std::string deps(const std::string &kind, const std::string &entries)
{
    return "<format><rpm:" + kind + ">" + entries + "</rpm:" + kind + "></format>";
}

Config configIn(const TempDir &dir)
{
    Config config;
    config.cacheDir = dir.path() + "/";
    return config;
}

RepositoryDef definitionIn(const TempDir &dir)
{
    RepositoryDef def;
    def.id = "base";
    def.location = dir.path() + "/repo";
    return def;
}

class PrimaryTest : public ::testing::Test {
protected:
    // Overwrites the same file on each call but keeps the repository, so a test that needs an
    // empty package list for a second document calls newRepository first.
    bool parse(const std::string &document)
    {
        writeFile(m_dir.file("primary.xml"), document);
        return parsePrimary(repository(), m_dir.file("primary.xml"));
    }
    bool parsePackages(const std::string &packages) { return parse(METADATA_OPEN + packages + METADATA_CLOSE); }

    // Copies the packages into a vector, so tests can use an index; the order is that of the
    // repository.
    std::vector<Package> packages() const { return {repository().packages().begin(), repository().packages().end()}; }

    // The order of the members matters: m_config and m_def are built from m_dir, and m_pRepository
    // from those two. Members are initialized in the order of their declaration.
    TempDir m_dir;
    Config m_config = configIn(m_dir);
    RepositoryDef m_def = definitionIn(m_dir);
    // A fresh repository, with an empty package list.
    void newRepository() { m_pRepository = std::make_unique<Repository>(m_config, m_def); }

    // Const, yet it returns a repository that can be changed, because the constness of a
    // unique_ptr does not reach the object it points to. The const packages() relies on this.
    Repository &repository() const { return *m_pRepository; }

    std::unique_ptr<Repository> m_pRepository = std::make_unique<Repository>(m_config, m_def);
};

TEST_F(PrimaryTest, ReadsEveryFieldAndKeepsPackagesOfOneNameInFileOrder)
{
    PkgXml second;
    second.version = R"~(<version epoch="2" ver="0.9" rel="7"/>)~";
    second.location = R"~(<location href="Packages/foo-0.9-7.noarch.rpm"/>)~";
    // The requires are given out of name order and include an rpmlib( entry, so that the checks
    // below can show the sorting and the removal of that entry.
    second.format =
        R"~(<format><rpm:provides><rpm:entry name="foo" flags="EQ" epoch="2" ver="0.9" rel="7"/>)~"
        R"~(<rpm:entry name="libfoo.so.1()(64bit)"/></rpm:provides>)~"
        R"~(<rpm:requires><rpm:entry name="rpmlib(PayloadFilesHavePrefix)" flags="LE" epoch="0" ver="4.0-1"/>)~"
        R"~(<rpm:entry name="/bin/sh" pre="1"/><rpm:entry name="bar" flags="GE" epoch="0" ver="1.2"/>)~"
        R"~(<rpm:entry name="baz" flags="LT" epoch="1" ver="3" rel="2"/><rpm:entry name="qux" flags="GT" epoch="0" ver="1"/>)~"
        R"~(<rpm:entry name="quux" flags="LE" epoch="0" ver="9"/></rpm:requires>)~"
        R"~(<rpm:obsoletes><rpm:entry name="oldfoo" flags="LT" epoch="0" ver="0.5"/></rpm:obsoletes>)~"
        R"~(<rpm:conflicts><rpm:entry name="water"/><rpm:entry name="ice" flags="GE" epoch="0" ver="2"/>)~"
        R"~(</rpm:conflicts><rpm:license>MIT</rpm:license><rpm:group>Base</rpm:group></format>)~";
    PkgXml other;
    other.name = "<name>alpha</name>";
    other.location = R"~(<location href="a/alpha.rpm"/>)~";
    LogCapture log;
    ASSERT_TRUE(parsePackages(PkgXml().str() + second.str() + other.str()));

    // "alpha" comes first although it is last in the document, so names are sorted. The two "foo"
    // packages keep their document order, 0:1.0-1 before 2:0.9-7, although epoch 2 makes the
    // second one the newer version.
    std::vector<Package> list = packages();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].m_sName, "alpha");
    const Package &first = list[1];
    EXPECT_EQ(first.m_sName, "foo");
    EXPECT_EQ(first.m_evr.toString(), "0:1.0-1");
    EXPECT_EQ(first.m_sGroup, "System");
    EXPECT_EQ(first.location(), "Packages/foo-1.0-1.noarch.rpm");
    // The local path keeps just the file name of the location; its "Packages/" directory is not
    // repeated in the cache.
    EXPECT_EQ(first.localPath(), m_dir.path() + "/base/packages/foo-1.0-1.noarch.rpm");
    EXPECT_EQ(first.m_checksum.m_sType, "sha256");
    EXPECT_EQ(first.m_checksum.m_sValue, "abc123");
    EXPECT_TRUE(first.m_requires.empty());

    const Package &later = list[2];
    EXPECT_EQ(later.m_evr.toString(), "2:0.9-7");
    EXPECT_EQ(later.m_sGroup, "Base");
    // Renders dependencies as text, so one comparison covers name, operator, epoch, version and
    // release.
    auto texts = [](const DependencySet &set) {
        std::vector<std::string> out;
        for (const Dependency &dep : set)
            out.push_back(dep.toString());
        return out;
    };
    EXPECT_EQ(texts(later.m_provides), (std::vector<std::string>{"foo = 2:0.9-7", "libfoo.so.1()(64bit)"}));
    // Sorted by name, with "quux" before "qux". The rpmlib( entry is gone, pre="1" leaves no
    // trace, and a version without a release is shown without one: LT with 1, 3 and 2 becomes "<
    // 1:3-2", GE with 0 and 1.2 becomes ">= 0:1.2".
    EXPECT_EQ(texts(later.m_requires),
              (std::vector<std::string>{"/bin/sh", "bar >= 0:1.2", "baz < 1:3-2", "quux <= 0:9", "qux > 0:1"}));
    EXPECT_EQ(texts(later.m_obsoletes), (std::vector<std::string>{"oldfoo < 0:0.5"}));
    EXPECT_EQ(texts(later.m_conflicts), (std::vector<std::string>{"ice >= 0:2", "water"}));
    EXPECT_TRUE(first.m_conflicts.empty());
    EXPECT_TRUE(log.contains("TRACE: parsing rpm requires for 'foo'"));
    EXPECT_TRUE(log.contains("TRACE: bar >= 0:1.2"));
    // The rpmlib( entry is dropped without a record, so its name must not turn up anywhere in the
    // log.
    EXPECT_FALSE(log.text().find("rpmlib(") != std::string::npos);
}

// Declared here because the next test uses it ahead of its definition beside the tables. The part
// to replace is chosen by a pointer to member.
PkgXml with(PkgXml p, std::string PkgXml::*field, std::string value);

// The resolver needs the architecture (which build replaces which) and the files the primary
// names (file requirements); the files are plain elements of the common namespace in format,
// directories and ghosts alike, and a file element of another namespace is not one.
TEST_F(PrimaryTest, ReadsArchitectureAndFiles)
{
    PkgXml listed;
    listed.format =
        R"~(<format><rpm:group>System</rpm:group><rpm:provides><rpm:entry name="foo"/></rpm:provides>)~"
        R"~(<file>/usr/bin/foo</file><file type="dir">/etc/foo</file><file type="ghost">/var/log/foo</file>)~"
        R"~(<rpm:file>/not/a/file</rpm:file></format>)~";
    PkgXml bare;
    bare.name = "<name>bar</name>";
    bare.arch = "<arch>x86_64</arch>";
    ASSERT_TRUE(parsePackages(listed.str() + bare.str()));
    std::vector<Package> list = packages();
    ASSERT_EQ(list.size(), 2u);
    // "bar" was written second but sorts before "foo", so index 0 is the x86_64 package without
    // files.
    EXPECT_EQ(list[0].m_sArch, "x86_64");
    EXPECT_TRUE(list[0].m_vFiles.empty());
    EXPECT_EQ(list[1].m_sArch, "noarch");
    std::vector<std::string> files(list[1].m_vFiles.begin(), list[1].m_vFiles.end());
    // The paths stay in document order and are not sorted: /usr/bin/foo comes before /etc/foo. The
    // rpm:file element adds nothing.
    EXPECT_EQ(files, (std::vector<std::string>{"/usr/bin/foo", "/etc/foo", "/var/log/foo"}));
    // File elements do not turn into provides; the single entry is the "foo" written in the
    // document.
    EXPECT_EQ(list[1].m_provides.size(), 1u);

    // A file element without a path is malformed like any other empty element.
    newRepository();
    EXPECT_FALSE(parsePackages(with(PkgXml(), &PkgXml::format, "<format><file></file></format>").str()));
}

TEST_F(PrimaryTest, ReadsGzipCompressedList)
{
    writeFile(m_dir.file("primary.xml"), METADATA_OPEN + PkgXml().str() + METADATA_CLOSE);
    // gzip replaces primary.xml with primary.xml.gz, so the plain file is gone and the parser must
    // read the compressed one. The option -n leaves the file name and time out of the header.
    ASSERT_EQ(runShell("gzip -n '" + m_dir.file("primary.xml") + "'"), 0);
    ASSERT_TRUE(parsePrimary(repository(), m_dir.file("primary.xml.gz")));
    EXPECT_EQ(repository().packages().size(), 1u);
}

// One package element, and what becomes of it and of the whole list.
struct PackageCase {
    // Also becomes part of the test name, so it must be unique and consist of letters, digits and
    // underscores.
    const char *label;
    PkgXml package;
    // Together with the count below this tells two outcomes apart: a dropped package leaves the
    // list readable (true, 0), while a malformed one fails the whole list (false, 0).
    bool listParses;
    std::size_t accepted;
    std::vector<std::string> records;  // records that must be among those written
};

// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of the raw bytes of the row.
void PrintTo(const PackageCase &row, std::ostream *out)
{
    *out << row.label;
}

class PackageCaseTest : public PrimaryTest, public ::testing::WithParamInterface<PackageCase> {};

// Parses a list with the row's package as its sole entry. Some limits the rows fix: epoch
// 2147483646 is accepted, while 2147483647, the largest signed 32-bit value, fails the list. A
// requires entry with missingok="1" is skipped but its package stays, so one package is accepted;
// missingok="yes" fails the list.
TEST_P(PackageCaseTest, Outcome)
{
    const PackageCase &row = GetParam();
    LogCapture log;
    EXPECT_EQ(parsePackages(row.package.str()), row.listParses) << log.text();
    EXPECT_EQ(repository().packages().size(), row.accepted);
    for (const std::string &record : row.records)
        EXPECT_TRUE(log.contains(record)) << record << "\n" << log.text();
}

// Takes the package by value and returns the changed copy, so one row cannot affect the default of
// another.
PkgXml with(PkgXml p, std::string PkgXml::*field, std::string value)
{
    p.*field = std::move(value);
    return p;
}

// clang-format off
const PackageCase PACKAGE_CASES[] = {
    {"accepted", PkgXml(), true, 1, {}},
    {"source_package_dropped", with(PkgXml(), &PkgXml::type, R"~(type="src")~"), true, 0, {}},
    {"untyped_package_dropped", with(PkgXml(), &PkgXml::type, ""), true, 0, {}},
    {"missingok_1_dropped",
     with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="opt" missingok="1"/><rpm:entry name="b"/>)~")),
     true, 1, {"TRACE: skipping missingok dep 'opt'", "TRACE: b"}},
    {"missingok_0_kept", with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="opt" missingok="0"/>)~")),
     true, 1, {"TRACE: opt"}},
    {"missingok_text_fails", with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="o" missingok="yes"/>)~")),
     false, 0, {}},
    {"missingok_with_namespace_fails",
     with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="o" rpm:missingok="1"/>)~")), false, 0,
     {"DEBUG: failed parsing 'missingok' property ''"}},
    {"ver_without_epoch_fails", with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="b" flags="GE" ver="1"/>)~")),
     false, 0, {"DEBUG: failed parsing 'version' element", "DEBUG: failed parsing EVR in entry"}},
    {"flags_without_ver_unversioned", with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="b" flags="GE"/>)~")),
     true, 1, {"TRACE: b"}},
    {"ver_without_flags_fails",
     with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="b" epoch="0" ver="1"/>)~")), false, 0,
     {"DEBUG: failed parsing 'flags' in 'entry'"}},
    {"unknown_flags_fail",
     with(PkgXml(), &PkgXml::format, deps("requires", R"~(<rpm:entry name="b" flags="ge" epoch="0" ver="1"/>)~")), false,
     0, {"DEBUG: invalid flags 'ge' in 'entry'"}},
    {"entry_without_name_fails", with(PkgXml(), &PkgXml::format, deps("provides", R"~(<rpm:entry flags="EQ"/>)~")), false,
     0, {"DEBUG: failed getting 'name' from 'entry'"}},
    {"epoch_2147483646_accepted", with(PkgXml(), &PkgXml::version, R"~(<version epoch="2147483646" ver="1" rel="1"/>)~"),
     true, 1, {}},
    {"epoch_2147483647_fails", with(PkgXml(), &PkgXml::version, R"~(<version epoch="2147483647" ver="1" rel="1"/>)~"),
     false, 0, {}},
    {"epoch_minus_1_fails", with(PkgXml(), &PkgXml::version, R"~(<version epoch="-1" ver="1" rel="1"/>)~"), false, 0, {}},
    {"epoch_with_trailing_text_fails", with(PkgXml(), &PkgXml::version, R"~(<version epoch="1x" ver="1"/>)~"), false, 0,
     {}},
    {"version_without_ver_fails", with(PkgXml(), &PkgXml::version, R"~(<version epoch="0" rel="1"/>)~"), false, 0,
     {"DEBUG: failed parsing 'version' element"}},
    {"release_may_be_absent", with(PkgXml(), &PkgXml::version, R"~(<version epoch="0" ver="1"/>)~"), true, 1, {}},
    {"two_checksums_fail",
     with(PkgXml(), &PkgXml::checksum, R"~(<checksum type="sha256">a</checksum><checksum type="sha">b</checksum>)~"), false,
     0, {}},
    {"checksum_without_type_fails", with(PkgXml(), &PkgXml::checksum, R"~(<checksum>a</checksum>)~"), false, 0,
     {"DEBUG: failed parsing 'checksum' element"}},
    {"missing_checksum_fails", with(PkgXml(), &PkgXml::checksum, ""), false, 0, {}},
    {"missing_name_fails", with(PkgXml(), &PkgXml::name, ""), false, 0, {}},
    {"empty_name_fails", with(PkgXml(), &PkgXml::name, "<name></name>"), false, 0, {}},
    {"two_names_fail", with(PkgXml(), &PkgXml::name, "<name>a</name><name>b</name>"), false, 0, {}},
    {"two_arches_fail", with(PkgXml(), &PkgXml::arch, "<arch>noarch</arch><arch>noarch</arch>"), false, 0, {}},
    {"location_without_href_fails", with(PkgXml(), &PkgXml::location, "<location/>"), false, 0, {}},
    {"two_groups_fail", with(PkgXml(), &PkgXml::format, "<format><rpm:group>a</rpm:group><rpm:group>b</rpm:group></format>"),
     false, 0, {}},
    {"no_arch_dropped", with(PkgXml(), &PkgXml::arch, ""), true, 0,
     {"WARNING: skipping package 'foo-1.0-1.noarch.rpm' of non-compatible arch ''"}},
    {"foreign_arch_dropped", with(PkgXml(), &PkgXml::arch, "<arch>armv7hl</arch>"), true, 0,
     {"WARNING: skipping package 'foo-1.0-1.noarch.rpm' of non-compatible arch 'armv7hl'"}},
    {"format_prefix_of_other_namespace_ignored",
     with(PkgXml(), &PkgXml::format,
          R"~(<format xmlns:rpm="urn:other"><rpm:group>X</rpm:group><rpm:requires><rpm:entry/></rpm:requires></format>)~"),
     true, 1, {}},
    {"element_outside_namespace_ignored", with(PkgXml(), &PkgXml::name, R"~(<name>foo</name><name xmlns="urn:x">bar</name>)~"),
     true, 1, {}},
    {"unsafe_location_parent_dropped", with(PkgXml(), &PkgXml::location, R"~(<location href="Packages/.."/>)~"), true, 0,
     {"WARNING: skipping package 'foo' with unsafe location 'Packages/..'"}},
    {"unsafe_location_directory_dropped", with(PkgXml(), &PkgXml::location, R"~(<location href="Packages/x.rpm/"/>)~"),
     true, 0, {"WARNING: skipping package 'foo' with unsafe location 'Packages/x.rpm/'"}},
    {"unsafe_location_empty_dropped", with(PkgXml(), &PkgXml::location, R"~(<location href=""/>)~"), true, 0,
     {"WARNING: skipping package 'foo' with unsafe location ''"}},
    {"bad_package_size_fails", with(PkgXml(), &PkgXml::location, R"~(<size package="12k"/><location href="a.rpm"/>)~"),
     false, 0, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Primary, PackageCaseTest, ::testing::ValuesIn(PACKAGE_CASES),
                         [](const ::testing::TestParamInfo<PackageCase> &paramInfo) { return paramInfo.param.label; });

TEST_F(PrimaryTest, FormatWithoutRpmNamespaceKeepsPackageWithoutDependencies)
{
    std::string document = R"~(<?xml version="1.0"?><metadata xmlns="http://linux.duke.edu/metadata/common">)~" +
                           PkgXml().str() + METADATA_CLOSE;
    // PkgXml's format uses the rpm prefix, which this document does not declare: not
    // namespace-well-formed, which the XML library reports as a recoverable error.
    EXPECT_FALSE(parse(document));
    // Starts with an empty list, so that the count of 1 below comes from the second document
    // alone.
    newRepository();
    PkgXml plain;
    // This group lies in the common namespace, not in the rpm one, so it is not taken as the
    // package's group and m_sGroup stays empty.
    plain.format = "<format><group>X</group></format>";
    LogCapture log;
    EXPECT_TRUE(parse(R"~(<?xml version="1.0"?><metadata xmlns="http://linux.duke.edu/metadata/common">)~" +
                      plain.str() + METADATA_CLOSE));
    ASSERT_EQ(repository().packages().size(), 1u);
    EXPECT_TRUE(packages()[0].m_sGroup.empty());
    EXPECT_TRUE(log.contains("DEBUG: no rpm specific data in XML doc"));
}

TEST_F(PrimaryTest, AcceptedLocationsStayInsideThePackageDirectory)
{
    // A path that climbs up, an absolute path and one with dot segments in the middle. None is
    // refused; each is reduced to its last component when the local path is formed.
    const char *hrefs[] = {"../../../etc/foo.rpm", "/etc/bar.rpm", "a/./b/../baz.rpm"};
    std::string list;
    for (const char *href : hrefs)
        list += with(PkgXml(), &PkgXml::location, std::string("<location href=\"") + href + "\"/>").str();
    ASSERT_TRUE(parsePackages(list));
    std::vector<std::string> local;
    for (const Package &package : packages())
        local.push_back(package.localPath());
    const std::string dir = m_dir.path() + "/base/packages/";
    // The packages share the name "foo", so they come back in document order and can be compared
    // by position. "../../../etc/foo.rpm" ends up as foo.rpm in the package directory.
    EXPECT_EQ(local, (std::vector<std::string>{dir + "foo.rpm", dir + "bar.rpm", dir + "baz.rpm"}));
}

TEST_F(PrimaryTest, LocationBaseNamesWherePackagesLieByTheRulesOfARedirect)
{
    // The repository is local (file:) or on a web server; the base may lead to any web server,
    // to a local directory only from a local repository.
    struct Case {
        const char *repository;
        const char *base;  // the xml:base attribute, or null for none
        bool accepted;
        // In a row that is not accepted this is the location quoted in the warning, so it must be
        // filled in there as well.
        const char *url;  // where the package is fetched from
    };
    // clang-format off
    const Case cases[] = {
        {"/srv/repo", nullptr, true, "Packages/foo-1.0-1.noarch.rpm"},
        {"/srv/repo", "", true, "Packages/foo-1.0-1.noarch.rpm"},
        {"/srv/repo", "http://mirror.example.com/el/", true, "http://mirror.example.com/el/Packages/foo-1.0-1.noarch.rpm"},
        {"/srv/repo", "https://mirror.example.com/el", true, "https://mirror.example.com/el/Packages/foo-1.0-1.noarch.rpm"},
        {"/srv/repo", "HTTPS://mirror.example.com/", true, "HTTPS://mirror.example.com/Packages/foo-1.0-1.noarch.rpm"},
        {"/srv/repo", "file:///media/other/", true, "file:///media/other/Packages/foo-1.0-1.noarch.rpm"},
        {"http://updates.example.com/repo/", "file:///etc/", false, "file:///etc/Packages/foo-1.0-1.noarch.rpm"},
        {"http://updates.example.com/repo/", "https://cdn.example.com/x/", true, "https://cdn.example.com/x/Packages/foo-1.0-1.noarch.rpm"},
        {"http://updates.example.com/repo/", "ftp://mirror.example.com/", false, "ftp://mirror.example.com/Packages/foo-1.0-1.noarch.rpm"},
        {"http://updates.example.com/repo/", "http:///no-host/", false, "http:///no-host/Packages/foo-1.0-1.noarch.rpm"},
        {"http://updates.example.com/repo/", "../elsewhere/", false, "../elsewhere/Packages/foo-1.0-1.noarch.rpm"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.repository) + " " + (c.base ? c.base : "(none)"));
        // Each row needs a repository of its own, because the repository's location decides which
        // bases are allowed: the same kind of file: base passes for a local directory and is
        // refused for a web server.
        RepositoryDef def = m_def;
        def.location = c.repository;
        Repository repository(m_config, def);
        // A null base leaves the attribute out, while an empty one writes xml:base=""; both must
        // leave the plain href. The xml prefix is bound by the XML standard and needs no
        // declaration.
        const std::string base = c.base ? std::string(" xml:base=\"") + c.base + "\"" : "";
        writeFile(m_dir.file("primary.xml"), METADATA_OPEN +
                                                 with(PkgXml(), &PkgXml::location,
                                                      "<location" + base + " href=\"Packages/foo-1.0-1.noarch.rpm\"/>")
                                                     .str() +
                                                 METADATA_CLOSE);
        LogCapture log(WARNING);
        // Holds for refused rows too: a location that is not allowed costs the package, not the
        // list.
        ASSERT_TRUE(parsePrimary(repository, m_dir.file("primary.xml")));
        const std::vector<Package> read(repository.packages().begin(), repository.packages().end());
        if (c.accepted) {
            ASSERT_EQ(read.size(), 1u);
            // The base is put before the href, with a slash added where it lacks one, as in the
            // row whose base ends in "/el". The scheme is matched without regard to case but kept
            // as written, as the HTTPS row shows.
            EXPECT_EQ(packageURL(read[0]), c.url);
            // The cache file is named after the href, whatever the base.
            EXPECT_EQ(read[0].localPath(), m_dir.path() + "/base/packages/foo-1.0-1.noarch.rpm");
            // The capture starts at WARNING, so an accepted location must not even cause a
            // warning.
            EXPECT_TRUE(log.records().empty()) << log.text();
        } else {
            EXPECT_TRUE(read.empty());
            EXPECT_EQ(log.records(), (std::vector<std::string>{std::string("WARNING: skipping package 'foo' with "
                                                                           "unsafe location '") +
                                                               c.url + "'"}));
        }
    }
}

// Whole documents that fail.
struct DocumentCase {
    // Used as the test name, with the same limits as the label of PackageCase.
    const char *label;
    std::string document;
    std::string record;  // a text that must be part of the records written, or empty
};

void PrintTo(const DocumentCase &row, std::ostream *out)
{
    *out << row.label;
}

class DocumentCaseTest : public PrimaryTest, public ::testing::WithParamInterface<DocumentCase> {};

// Each document must fail and leave no package behind. The record "'metadata' instead of
// 'metadata'" is intended: that root has the right name but no namespace, and both must match. The
// truncated row cuts the package text after 60 characters, so neither the package nor the root is
// closed. An entity declared inside the document is refused just like an undeclared one.
TEST_P(DocumentCaseTest, ListFails)
{
    LogCapture log;
    EXPECT_FALSE(parse(GetParam().document));
    EXPECT_TRUE(repository().packages().empty());
    if (!GetParam().record.empty()) {
        // Searches the whole log text, so the expected words may be part of a longer record.
        EXPECT_NE(log.text().find(GetParam().record), std::string::npos) << log.text();
    }
}

// clang-format off
const DocumentCase DOCUMENT_CASES[] = {
    {"wrong_root", "<?xml version=\"1.0\"?><repomd xmlns=\"http://linux.duke.edu/metadata/common\"/>",
     "ERROR: bad top-level element, 'repomd' instead of 'metadata'"},
    {"root_without_namespace", "<?xml version=\"1.0\"?><metadata/>",
     "ERROR: bad top-level element, 'metadata' instead of 'metadata'"},
    {"truncated", METADATA_OPEN + PkgXml().str().substr(0, 60), ""},
    {"not_xml", "this is not a primary list", ""},
    {"empty_file", "", ""},
    {"undeclared_entity", METADATA_OPEN + with(PkgXml(), &PkgXml::name, "<name>&foo;</name>").str() + METADATA_CLOSE, ""},
    {"internal_entity",
     "<?xml version=\"1.0\"?><!DOCTYPE metadata [<!ENTITY n \"foo\">]>" + METADATA_OPEN.substr(METADATA_OPEN.find('\n') + 1) +
         with(PkgXml(), &PkgXml::name, "<name>&n;</name>").str() + METADATA_CLOSE,
     "document type declarations and entity references are not allowed"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Primary, DocumentCaseTest, ::testing::ValuesIn(DOCUMENT_CASES),
                         [](const ::testing::TestParamInfo<DocumentCase> &paramInfo) { return paramInfo.param.label; });

TEST_F(PrimaryTest, MissingFileFails)
{
    LogCapture log;
    // The name ends in .gz although nothing exists there, so a missing compressed list must be
    // reported like any file that cannot be opened.
    EXPECT_FALSE(parsePrimary(repository(), m_dir.file("none.xml.gz")));
    EXPECT_TRUE(log.contains("ERROR: could not open primary file '" + m_dir.file("none.xml.gz") + "' for parsing"));
}

// Hostile documents: an external entity naming a local file must not make the parser open
// it, and nested entities must not expand.
class HostileTest : public PrimaryTest {
protected:
    // A document type declaration must stand between the XML declaration and the root element. The
    // first line of METADATA_OPEN is the XML declaration, so it is cut off at the first newline
    // and a new one is written in front.
    std::string withDoctype(const std::string &subset, const std::string &name) const
    {
        return "<?xml version=\"1.0\"?>\n<!DOCTYPE metadata [" + subset + "]>\n" +
               METADATA_OPEN.substr(METADATA_OPEN.find('\n') + 1) + with(PkgXml(), &PkgXml::name, name).str() +
               METADATA_CLOSE;
    }
};

TEST_F(HostileTest, ExternalEntityFileIsNeverOpened)
{
    const std::string secret = m_dir.file("secret");
    writeFile(secret, "SECRET-CONTENT");
    const std::string dtd = m_dir.file("evil.dtd");
    writeFile(dtd, "<!ENTITY dtdent \"from-dtd\">");
    // Non-blocking, so that the read at the end returns at once when no event has arrived instead
    // of waiting for one.
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watches are added after both files are written, so writing them leaves no event and
    // whatever is queued later comes from parsing.
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(watch, dtd.c_str(), IN_OPEN | IN_ACCESS), 0);

    // Four ways to name a file: an entity with a file: address, one with a bare path, a parameter
    // entity that would pull in the DTD, and the DTD as the external subset of the document. The
    // last uses an ordinary name, so the declaration alone must make it fail.
    const std::string documents[] = {
        withDoctype("<!ENTITY x SYSTEM \"file://" + secret + "\">", "<name>&x;</name>"),
        withDoctype("<!ENTITY x SYSTEM \"" + secret + "\">", "<name>a&x;b</name>"),
        withDoctype("<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;", "<name>&dtdent;</name>"),
        "<?xml version=\"1.0\"?>\n<!DOCTYPE metadata SYSTEM \"file://" + dtd + "\">\n" +
            METADATA_OPEN.substr(METADATA_OPEN.find('\n') + 1) + PkgXml().str() + METADATA_CLOSE,
    };
    for (const std::string &document : documents) {
        LogCapture log;
        EXPECT_FALSE(parse(document)) << document;
        EXPECT_TRUE(repository().packages().empty());
        // Even a refused document must not carry the file's content into an error message.
        EXPECT_EQ(log.text().find("SECRET-CONTENT"), std::string::npos);
    }
    char events[4096];
    // With no event queued, the read fails with -1. A single open or access of either file would
    // give a positive byte count instead.
    EXPECT_LT(read(watch, events, sizeof(events)), 0) << "a file named by an entity was opened";
    close(watch);
}

// On Linux ru_maxrss is in KiB and is the peak over the life of the process. It never falls, so it
// includes what earlier tests used.
long peakMemoryKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(HostileTest, NestedEntitiesDoNotExpand)
{
    // Ten levels of ten references each: 10^10 copies when expanded ("billion laughs"), and a
    // 100 KB text referenced 20,000 times (2 GB "quadratic blowup").
    std::string laughs = "<!ENTITY l0 \"lol\">";
    // Level 1 holds ten references to l0, level 2 ten to l1, and so on up to l10. The declarations
    // come to less than a kilobyte, so the size of the input gives no hint of the expansion.
    for (int level = 1; level <= 10; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "&big;";
    // The second document is about 200 KB: the text of 100,000 characters plus 20,000 references
    // of 5 characters each. Expanded, it would be some ten thousand times larger.
    const std::string documents[] = {
        withDoctype(laughs, "<name>&l10;</name>"),
        withDoctype("<!ENTITY big \"" + std::string(100000, 'a') + "\">", "<name>" + many + "</name>"),
    };
    for (const std::string &document : documents) {
        LogCapture log;
        EXPECT_FALSE(parse(document));
        EXPECT_TRUE(repository().packages().empty());
    }
    // 200 MiB, about a tenth of what expanding the second document alone would take, yet ample for
    // the test program itself. The peak covers both documents, so one check after the loop is
    // enough.
    EXPECT_LT(peakMemoryKiB(), 200 * 1024);
}

}  // namespace
