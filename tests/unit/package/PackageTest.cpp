#include "package/Package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Package pkg(const char *name, const char *evr, const char *location = "")
{
    Package p;
    p.m_sName = name;
    p.m_evr = EVR::parse(evr);
    p.setLocation(location);
    return p;
}

TEST(PackageLabel, Forms)
{
    EXPECT_EQ(pkg("foo", "1.2-3").label(), "foo-0:1.2-3");
    EXPECT_EQ(pkg("foo", "2:1.0").label(), "foo-2:1.0");
    Package bare;
    bare.m_sName = "foo";
    bare.m_evr.m_iEpoch = 4;
    // The label is the name, a dash and the printed EVR. With no version the EVR prints as
    // nothing, even with epoch 4, and the dash remains.
    EXPECT_EQ(bare.label(), "foo-");
}

// A location that names the file as rpm does is kept as its directory; every location reads
// back exactly as given, and the cache file is its last component.
TEST(PackageLocation, ReadsBackAsGivenWhetherOrNotItNamesTheFileByThePackage)
{
    struct Case {
        const char *arch;
        const char *location;
        bool named;
    };
    const Case cases[] = {
        {"noarch", "Packages/f/foo-1.2-3.noarch.rpm", true},
        {"noarch", "foo-1.2-3.noarch.rpm", true},
        {"noarch", "a/b/c/foo-1.2-3.noarch.rpm", true},
        {"x86_64", "Packages/f/foo-1.2-3.noarch.rpm", false},  // another architecture
        {"noarch", "Packages/f/foo-1.2-4.noarch.rpm", false},  // another release
        {"noarch", "Packages/f/foo-1.2-3.noarch.rpm.old", false},
        {"noarch", "Packages/f/xfoo-1.2-3.noarch.rpm", false},
        {"noarch", "Packages/f/foo-2:1.2-3.noarch.rpm", false},  // the epoch is no part of it
        {"", "Packages/f/foo-1.2-3..rpm", false},                // no architecture at all
        {"noarch", "Packages/f/", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        Package p;
        p.m_sName = "foo";
        p.m_sArch = c.arch;
        p.m_evr = EVR::parse("1.2-3");
        p.m_sPackageDir = "/cache/base/packages/";
        p.setLocation(c.location);
        EXPECT_EQ(p.m_bLocationNamed, c.named);
        EXPECT_EQ(p.location(), c.location);
        const std::string location = c.location;
        EXPECT_EQ(p.localPath(), "/cache/base/packages/" + location.substr(location.rfind('/') + 1));
    }
}

std::vector<std::string> locations(const PackageList &list)
{
    std::vector<std::string> out;
    for (const Package &p : list)
        out.push_back(p.location());
    return out;
}

TEST(PackageListTest, NameOrderAndInsertionOrderAmongEqualNames)
{
    PackageList list;
    list.insert(pkg("foo", "2.0", "foo-a"));
    list.insert(pkg("\xc3\xa4", "1.0", "umlaut"));
    list.insert(pkg("bar", "1.0", "bar"));
    list.insert(pkg("foo", "1.0", "foo-b"));
    list.insert(pkg("Foo", "1.0", "Foo"));
    list.insert(pkg("foo", "2.0", "foo-c"));
    list.insert(pkg("fo", "1.0", "fo"));

    EXPECT_EQ(locations(list), (std::vector<std::string>{"Foo", "bar", "fo", "foo-a", "foo-b", "foo-c", "umlaut"}));
    EXPECT_EQ(list.size(), 7u);
    EXPECT_EQ(list.count("foo"), 3u);

    std::vector<std::string> foos;
    for (const Package &p : list.equalRange("foo"))
        foos.push_back(p.location());
    EXPECT_EQ(foos, (std::vector<std::string>{"foo-a", "foo-b", "foo-c"}));
    EXPECT_TRUE(list.equalRange("fooo").empty());
    EXPECT_FALSE(list.contains("f"));

    // Records stay where they are: a reference taken before later inserts still names it.
    Package &first = *list.equalRange("foo").begin();
    for (int i = 0; i < 100; ++i)
        list.insert(pkg(("n" + std::to_string(i)).c_str(), "1"));
    EXPECT_EQ(first.location(), "foo-a");
    // A package added after the list was read takes its place in the name order; one taken
    // out is gone from every look-up.
    list.insert(pkg("B", "1", "late"));
    EXPECT_EQ(list.begin()->location(), "late");
    EXPECT_EQ(list.erase(list.equalRange("foo").begin())->location(), "foo-b");
    EXPECT_EQ(list.count("foo"), 2u);
    EXPECT_EQ(list.size(), 107u);
    EXPECT_EQ(first.location(), "foo-a");
}

// The list keeps its records' arrays in storage of its own: records of every size keep their
// entries, one edited in the list grows out of it, and copies and moves taken out stay intact
// after the list is cleared.
TEST(PackageListTest, RecordsArraysInTheListsStorage)
{
    auto filled = [](int i, int count) {
        Package p = pkg(("p" + std::to_string(i)).c_str(), "1");
        std::vector<Dependency> deps;
        for (int k = 0; k < count; ++k)
            deps.push_back(Dependency{PoolString("d" + std::to_string(k)), EVR(), 0});
        p.m_requires.assign(deps);
        p.m_provides.assign({deps.begin(), deps.begin() + count / 2});
        for (int k = 0; k < count % 7; ++k)
            p.m_vFiles.pushBack(PoolString("/f" + std::to_string(k)));
        return p;
    };
    // Sizes from empty to more than a block, so that some records need storage of their own.
    const std::vector<int> counts = {0, 1, 3, 40, 2500, 5, 9000, 2};
    PackageList list;
    for (int round = 0; round < 300; ++round)
        for (std::size_t i = 0; i < counts.size(); ++i)
            list.insert(filled(static_cast<int>(i), counts[i]));
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const Package expected = filled(static_cast<int>(i), counts[i]);
        for (const Package &p : list.equalRange(expected.m_sName)) {
            ASSERT_EQ(p.m_requires, expected.m_requires);
            ASSERT_EQ(p.m_provides, expected.m_provides);
            ASSERT_EQ(p.m_vFiles, expected.m_vFiles);
        }
    }

    Package &edited = *list.equalRange("p3").begin();
    edited.m_requires.insert(Dependency{PoolString("added"), EVR(), 0});
    EXPECT_EQ(edited.m_requires.size(), 41u);
    const Package copy = *list.equalRange("p4").begin();
    const Package moved = std::move(*list.equalRange("p6").begin());
    list.clear();
    EXPECT_EQ(copy.m_requires, filled(4, 2500).m_requires);
    EXPECT_EQ(moved.m_requires, filled(6, 9000).m_requires);
    EXPECT_EQ(moved.m_vFiles, filled(6, 9000).m_vFiles);
    list.insert(filled(1, 1));
    EXPECT_EQ(list.begin()->m_requires.size(), 1u);
}

TEST(UpdateSetTest, OnePerNameAndTheFailedAddReportsThePresentPackage)
{
    PackageList offered;  // the records the set names
    UpdateSet set;
    auto first = set.insert(offered.insert(pkg("foo", "1.0", "first")));
    EXPECT_TRUE(first.second);
    auto second = set.insert(offered.insert(pkg("foo", "2.0", "second")));
    EXPECT_FALSE(second.second);
    EXPECT_EQ(second.first->location(), "first");
    EXPECT_EQ(set.size(), 1u);

    EXPECT_TRUE(set.insert(offered.insert(pkg("bar", "1.0"))).second);
    EXPECT_TRUE(set.insert(offered.insert(pkg("\xff", "1.0"))).second);
    EXPECT_TRUE(set.insert(offered.insert(pkg("Zed", "1.0"))).second);
    std::vector<std::string> names;
    for (const Package &p : set)
        names.push_back(p.m_sName);
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "bar", "foo", "\xff"}));

    EXPECT_EQ(set.find("foo")->location(), "first");
    EXPECT_TRUE(set.find("nope") == set.end());
    EXPECT_TRUE(set.erase("foo"));
    EXPECT_FALSE(set.erase("foo"));
    EXPECT_FALSE(set.contains("foo"));
}

TEST(PoolStringTest, EqualTextsShareOneEntry)
{
    std::string text = "libfoo.so.1()(64bit)";
    PoolString a(text);
    PoolString b(text.c_str());
    // The view covers the first nine characters and has no NUL after them, so the pool must go by
    // the length.
    PoolString c(std::string_view(text).substr(0, 9));
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a.id(), c.id());
    EXPECT_EQ(c.str(), "libfoo.so");
    EXPECT_EQ(a.size(), text.size());
    EXPECT_STREQ(a.c_str(), text.c_str());
    EXPECT_TRUE(PoolString("").empty());
    // Id 0 stands for the empty text, and a null pointer is taken as empty too.
    EXPECT_EQ(PoolString("").id(), 0u);
    EXPECT_EQ(PoolString(static_cast<const char *>(nullptr)).id(), 0u);
    EXPECT_TRUE(a == text);
    EXPECT_TRUE(text == a);
    EXPECT_TRUE(a == "libfoo.so.1()(64bit)");
    // Embedded NUL bytes are part of the text.
    PoolString nul(std::string_view("a\0b", 3));
    EXPECT_EQ(nul.size(), 3u);
    // Stopping at the NUL would make both of them "a".
    EXPECT_NE(nul, PoolString("a"));
}

TEST(PoolStringTest, ManyAndLargeTextsRoundTrip)
{
    // Enough texts to grow the hash table and the id blocks several times, and texts larger
    // than a storage chunk.
    std::vector<PoolString> kept;
    for (int i = 0; i < 200000; ++i)
        kept.emplace_back("pool-test-" + std::to_string(i));
    std::string big(3 << 20, 'x');
    // One different byte makes a shifted or partly copied text show up, which a run of equal
    // characters would hide.
    big[12345] = 'y';
    PoolString large(big);
    // Added after the 3 MiB text to check that ordinary storage goes on properly behind it.
    PoolString after("pool-test-after-large");
    // Samples every 997th text, 201 in all. Each must still read back, and adding it again must
    // find the old id rather than make a new entry.
    for (int i = 0; i < 200000; i += 997) {
        EXPECT_EQ(kept[static_cast<std::size_t>(i)].str(), "pool-test-" + std::to_string(i));
        EXPECT_EQ(PoolString("pool-test-" + std::to_string(i)).id(), kept[static_cast<std::size_t>(i)].id());
    }
    EXPECT_EQ(large.str(), big);
    EXPECT_EQ(PoolString(big).id(), large.id());
    EXPECT_EQ(after.str(), "pool-test-after-large");
}

TEST(PoolStringTest, OrderIsBytewiseUnsigned)
{
    EXPECT_LT(PoolString::compare("a", "b"), 0);
    EXPECT_LT(PoolString::compare("ab", "abc"), 0);
    // As signed chars 0x80 would be negative and sort before "z".
    EXPECT_LT(PoolString::compare("z", "\x80"), 0);
    EXPECT_LT(PoolString::compare("", "a"), 0);
    EXPECT_EQ(PoolString::compare("same", "same"), 0);
}

}  // namespace
