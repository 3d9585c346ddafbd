#include "repo/RepoXml.h"

#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const NS = "urn:test";

// A walk over a document whose root is `r` and whose items are `i`, both in NS; every item
// is summed up as a line of text.
class RepoXmlTest : public ::testing::Test {
protected:
    bool walk(const std::string &document, const std::string &file = "doc.xml")
    {
        writeFile(m_dir.file(file), document);
        return walkFile(m_dir.file(file));
    }

    bool walkFile(const std::string &path)
    {
        m_vItems.clear();
        RepoXmlWalker walker(path);
        if (!walker.isOpen())
            return false;
        RepoXmlHandler handler;
        handler.onRoot = [](const XmlElement &root) { return root.is("r") && root.sameNamespace(NS); };
        handler.itemName = "i";
        handler.itemNamespace = NS;
        handler.onItem = [this](const XmlElement &item) {
            m_vItems.push_back(describe(item));
            const char *stop = item.attribute(std::string_view("stop"));
            return !stop;
        };
        return walker.walk(handler);
    }

    // name[attributes](text){children}
    static std::string describe(const XmlElement &element)
    {
        std::string out(element.name());
        if (const char *a = element.attribute(std::string_view("a")))
            out += std::string("[") + a + "]";
        std::string_view text;
        if (element.hasText() && element.text(text))
            out += "(" + std::string(text) + ")";
        if (element.firstChild()) {
            out += "{";
            for (const XmlElement *child = element.firstChild(); child; child = child->next())
                out += describe(*child);
            out += "}";
        }
        return out;
    }

    TempDir m_dir;
    std::vector<std::string> m_vItems;
};

std::string document(const std::string &body)
{
    return std::string("<?xml version=\"1.0\"?>\n<r xmlns=\"") + NS + "\">" + body + "</r>\n";
}

TEST_F(RepoXmlTest, HandsOverEachItemWithItsTextsAndAttributes)
{
    ASSERT_TRUE(walk(document("<i a=\"x&amp;y&#38;z&lt;&#x41;\"><n>a&amp;b<!-- c -->&#65;<![CDATA[<c>]]></n></i>"
                              "<o><i><i a=\"inner\"/></i></o><?pi data?>"
                              "<i xmlns=\"urn:other\"/><i><e/></i>")));
    // An item is found at any depth, but not inside another one; one in another namespace is
    // passed over; an empty element has no text, unlike one with text.
    EXPECT_EQ(m_vItems, (std::vector<std::string>{"i[x&y&z<A]{n(a&bA<c>)}", "i{i[inner]}", "i{e}"}));
}

TEST_F(RepoXmlTest, ElementsPassedOverAreCheckedButLeftOut)
{
    auto walkPassingOver = [this](const std::string &body, std::vector<std::string> &items, bool &onlyPassedOver) {
        writeFile(m_dir.file("pass.xml"), document(body));
        RepoXmlWalker walker(m_dir.file("pass.xml"));
        RepoXmlHandler handler;
        handler.onRoot = [](const XmlElement &) { return true; };
        handler.itemName = "i";
        handler.itemNamespace = NS;
        handler.passOver = {"skip"};
        handler.onItem = [&](const XmlElement &item) {
            items.push_back(describe(item));
            onlyPassedOver = !item.firstChild() && !item.hasText() && item.hasChildNodes();
            return true;
        };
        return walker.walk(handler);
    };
    std::vector<std::string> items;
    bool onlyPassedOver = false;
    ASSERT_TRUE(walkPassingOver("<i><n>a<skip>b<n>c</n></skip>d</n></i><i><skip/></i><skip><i/></skip>", items,
                                onlyPassedOver));
    // Outside an item nothing is passed over; an item holding only such an element still has
    // a child node.
    EXPECT_EQ(items, (std::vector<std::string>{"i{n(ad)}", "i", "i"}));
    items.clear();
    ASSERT_TRUE(walkPassingOver("<i><skip/></i>", items, onlyPassedOver));
    EXPECT_TRUE(onlyPassedOver);
    LogCapture log;
    EXPECT_FALSE(walkPassingOver("<i><skip><q:x/></skip></i>", items, onlyPassedOver));
}

TEST_F(RepoXmlTest, AnItemRefusedEndsTheWalk)
{
    EXPECT_FALSE(walk(document("<i/><i stop=\"1\"/><i/>")));
    EXPECT_EQ(m_vItems.size(), 2u);
    EXPECT_FALSE(walk("<?xml version=\"1.0\"?><other xmlns=\"urn:test\"><i/></other>"));
    EXPECT_TRUE(m_vItems.empty());
}

TEST_F(RepoXmlTest, NamespaceInScopeFollowsShadowedPrefixes)
{
    struct Row {
        const char *rootDeclaration;
        const char *body;
        bool inScope;  // of urn:rpm at the element f
    };
    // clang-format off
    const Row rows[] = {
        {"xmlns:p=\"urn:rpm\"", "<i><f/></i>", true},                               // declared on the root
        {"xmlns:p=\"urn:rpm\"", "<i xmlns:q=\"urn:x\"><f/></i>", true},            // another prefix changes nothing
        {"xmlns:p=\"urn:rpm\"", "<i><f xmlns:p=\"urn:other\"/></i>", false},       // the prefix now means another URI
        {"xmlns:p=\"urn:rpm\"", "<i xmlns:p=\"urn:other\"><f xmlns:q=\"urn:rpm\"/></i>", true},  // declared again
        {"", "<i><f><g xmlns:q=\"urn:rpm\"/></f></i>", false},                      // below the element does not count
        {"", "<i xmlns:q=\"urn:rpm\"><f/></i>", true},                              // declared on the item
    };
    // clang-format on
    for (const Row &row : rows) {
        std::string doc = std::string("<?xml version=\"1.0\"?><r xmlns=\"") + NS + "\" " + row.rootDeclaration + ">" +
                          row.body + "</r>";
        writeFile(m_dir.file("ns.xml"), doc);
        RepoXmlWalker walker(m_dir.file("ns.xml"));
        RepoXmlHandler handler;
        handler.onRoot = [](const XmlElement &) { return true; };
        handler.itemName = "i";
        handler.itemNamespace = NS;
        int seen = 0;
        handler.onItem = [&](const XmlElement &item) {
            ++seen;
            EXPECT_EQ(item.firstChild()->namespaceInScope("urn:rpm"), row.inScope) << row.body;
            return true;
        };
        EXPECT_TRUE(walker.walk(handler)) << row.body;
        EXPECT_EQ(seen, 1) << row.body;
    }
}

TEST_F(RepoXmlTest, MalformedOrHostileDocumentsFail)
{
    struct Row {
        const char *label;
        std::string document;
        std::string record;  // part of the records written, or empty
    };
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<d>";
    for (int i = 0; i < 300; ++i)
        deep += "</d>";
    // Two texts, each below the XML library's own bound of a text node, in one item.
    const std::string large(9u << 20, 'x');
    const Row rows[] = {
        {"empty", "", ""},
        {"truncated", document("<i>").substr(0, 40), ""},
        {"undeclared_prefix", document("<i><q:n/></i>"), ""},
        {"undeclared_entity", document("<i>&e;</i>"), ""},
        {"doctype", "<?xml version=\"1.0\"?><!DOCTYPE r><r xmlns=\"urn:test\"/>",
         "document type declarations and entity references are not allowed"},
        {"too_deep", document(deep), "nested more than 256 deep"},
        {"item_too_large", document("<i><t>" + large + "</t><t>" + large + "</t></i>"), "an element of more than"},
    };
    for (const Row &row : rows) {
        LogCapture log;
        EXPECT_FALSE(walk(row.document)) << row.label;
        EXPECT_TRUE(m_vItems.empty()) << row.label;
        if (!row.record.empty()) {
            EXPECT_NE(log.text().find(row.record), std::string::npos) << row.label << "\n" << log.text();
        }
    }
}

// Large files are decompressed in a thread of their own beside the parse: the result is the
// same, compressed or not, and a damaged compressed file fails.
TEST_F(RepoXmlTest, LargeFilesReadAlikeCompressedOrPlain)
{
    std::string body;
    for (int i = 0; i < 20000; ++i)
        body += "<i a=\"" + std::to_string(i) + "\"><n>package number " + std::to_string(i) + "</n></i>\n";
    ASSERT_TRUE(walk(document(body), "big.xml"));
    ASSERT_EQ(m_vItems.size(), 20000u);
    EXPECT_EQ(m_vItems.back(), "i[19999]{n(package number 19999)}");
    const std::vector<std::string> plain = m_vItems;

    ASSERT_EQ(runShell("gzip -k -n -1 '" + m_dir.file("big.xml") + "'"), 0);
    ASSERT_TRUE(walkFile(m_dir.file("big.xml.gz")));
    EXPECT_EQ(m_vItems, plain);

    ASSERT_EQ(runShell("f='" + m_dir.file("big.xml.gz") + "'; head -c $(($(stat -c %s \"$f\") / 2)) \"$f\" > '" +
                       m_dir.file("cut.xml.gz") + "'"),
              0);
    LogCapture log;
    EXPECT_FALSE(walkFile(m_dir.file("cut.xml.gz")));
    EXPECT_FALSE(m_vItems.empty());
    EXPECT_LT(m_vItems.size(), plain.size());
}

// The threads of the process now.
std::size_t threadCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// A long list of items numbered from 0, with `insert` after the item numbered `after` (-1:
// before the first). With `noise`, every item carries a value that does not compress, so that
// a compressed copy is large too.
std::string longList(int count, int after, const std::string &insert, const std::string &rootAttributes = "",
                     bool noise = false)
{
    std::string body;
    if (after < 0)
        body += insert;
    unsigned state = 12345;
    for (int i = 0; i < count; ++i) {
        body += "<i n=\"" + std::to_string(i) + "\"";
        if (noise) {
            body += " h=\"";
            for (int k = 0; k < 4; ++k) {
                state = state * 1103515245u + 12345u;
                body += std::to_string(state);
            }
            body += "\"";
        }
        body += "><t>text of " + std::to_string(i) + "</t></i>\n";
        if (i == after)
            body += insert;
    }
    return std::string("<?xml version=\"1.0\"?>\n<r xmlns=\"") + NS + "\"" + rootAttributes + ">\n" + body + "</r>\n";
}

// What one walk of a long list showed.
struct LongWalk {
    bool result = false;
    std::vector<std::string> items;    // the numbers, in the order they came
    std::vector<std::string> records;  // everything logged, the handlers' records among them
    bool onCallingThread = true;       // every handler ran on the thread that walked
    std::size_t threads = 0;           // threads of the process when the root came
};

// Walks with handlers that log every element they see: the root refuses when it has a `stop`
// attribute, the item numbered stopAt refuses.
LongWalk walkLogging(const std::string &path, int stopAt = -1)
{
    LongWalk out;
    LogCapture log;
    const std::thread::id caller = std::this_thread::get_id();
    RepoXmlWalker walker(path);
    RepoXmlHandler handler;
    handler.onRoot = [&](const XmlElement &root) {
        out.threads = threadCount();
        out.onCallingThread = out.onCallingThread && std::this_thread::get_id() == caller;
        logMessage(INFO, "root");
        return !root.attribute(std::string_view("stop"));
    };
    handler.itemName = "i";
    handler.itemNamespace = NS;
    handler.onItem = [&](const XmlElement &item) {
        out.onCallingThread = out.onCallingThread && std::this_thread::get_id() == caller;
        const char *number = item.attribute(std::string_view("n"));
        out.items.emplace_back(number ? number : "?");
        logMessage(INFO, "item %s", number ? number : "?");
        return out.items.back() != std::to_string(stopAt);
    };
    out.result = walker.walk(handler);
    out.records = log.records();
    return out;
}

std::vector<std::string> numbers(int first, int last)
{
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back(std::to_string(i));
    return out;
}

// A large file is parsed in a thread of its own while the handlers run in the walking thread.
// The walk must look exactly like one done in turn: the same result, the same items, and the
// parse's records (its errors, the bounds) written where the walk in turn would have written
// them, after the records of the handlers of the items before; nothing of what the parse did
// past a refused element. Each list is walked as a large plain file and then, under the same name,
// compressed to a size that is walked in turn.
TEST_F(RepoXmlTest, LargeFilesWalkAsIfParsedInTurn)
{
    const int count = 20000;
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<d>";
    for (int i = 0; i < 300; ++i)
        deep += "</d>";
    struct Row {
        const char *label;
        std::string document;
        int stopAt;
        bool result;
        std::vector<std::string> items;
        const char *lastRecord;  // a part of the last record
    };
    // clang-format off
    const Row rows[] = {
        {"complete", longList(count, -1, ""), -1, true, numbers(0, count - 1), "item 19999"},
        {"malformed_after_many", longList(count, 15000, "<q:x/>"), -1, false, numbers(0, 15000), "Namespace prefix q"},
        {"too_deep_after_many", longList(count, 18000, deep), -1, false, numbers(0, 18000), "nested more than 256 deep"},
        // The parse runs ahead into the fault after the next item, or into the items after a
        // refused root.
        {"refused_item", longList(count, 12001, "<q:x/>"), 12000, false, numbers(0, 12000), "item 12000"},
        {"refused_root", longList(count, 30, "<q:x/>", " stop=\"1\""), -1, false, {}, "root"},
    };
    // clang-format on
    const std::string path = m_dir.file("list.xml");
    for (const Row &row : rows) {
        writeFile(path, row.document);
        LongWalk beside = walkLogging(path, row.stopAt);
        EXPECT_TRUE(beside.onCallingThread) << row.label;
        EXPECT_EQ(beside.result, row.result) << row.label;
        EXPECT_EQ(beside.items, row.items) << row.label;
        EXPECT_NE(beside.records.back().find(row.lastRecord), std::string::npos)
            << row.label << ": " << beside.records.back();

        ASSERT_EQ(runShell("gzip -9 -c '" + path + "' > '" + path + ".gz' && mv '" + path + ".gz' '" + path + "'"), 0);
        LongWalk inTurn = walkLogging(path, row.stopAt);
        // The reading thread and the parsing one beside this one.
        EXPECT_GE(beside.threads, inTurn.threads + 2) << row.label;
        EXPECT_EQ(beside.result, inTurn.result) << row.label;
        EXPECT_EQ(beside.items, inTurn.items) << row.label;
        EXPECT_EQ(beside.records, inTurn.records) << row.label;
    }
}

// A large compressed file cut short: the items before the damage come, in order, and the walk
// fails after them.
TEST_F(RepoXmlTest, LargeDamagedFileEndsTheWalkAfterTheItemsBefore)
{
    const int count = 20000;
    writeFile(m_dir.file("noisy.xml"), longList(count, -1, "", "", true));
    ASSERT_EQ(
        runShell(
            "cd '" + m_dir.path() +
            "' && gzip -1 -c noisy.xml > full.gz && head -c $(($(stat -c %s full.gz) * 2 / 3)) full.gz > cut.xml.gz"),
        0);
    const std::size_t threads = threadCount();
    // The observer runs driver code (the run report): it may only see the walking thread, also
    // for the read error that the inflate thread meets.
    static std::thread::id s_walking;
    static std::atomic<int> s_observed{0}, s_elsewhere{0};
    s_walking = std::this_thread::get_id();
    s_observed = 0;
    s_elsewhere = 0;
    theLogger().setObserver(
        [](int, const char *) {
            ++s_observed;
            s_elsewhere += std::this_thread::get_id() != s_walking;
        },
        ERROR);
    LongWalk cut = walkLogging(m_dir.file("cut.xml.gz"));
    theLogger().setObserver(nullptr, FATAL);
    EXPECT_GE(cut.threads, threads + 2);
    EXPECT_TRUE(cut.onCallingThread);
    EXPECT_FALSE(cut.result);
    ASSERT_FALSE(cut.items.empty());
    ASSERT_LT(cut.items.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(cut.items, numbers(0, static_cast<int>(cut.items.size()) - 1));
    EXPECT_GE(s_observed.load(), 1);
    EXPECT_EQ(s_elsewhere.load(), 0);
    // The read error comes after the records of the items before it, as a walk in turn writes it.
    ASSERT_FALSE(cut.records.empty());
    EXPECT_EQ(cut.records.back().rfind("ERROR: ", 0), 0u) << cut.records.back();
}

TEST_F(RepoXmlTest, MissingFileDoesNotOpen)
{
    RepoXmlWalker walker(m_dir.file("none.xml"));
    EXPECT_FALSE(walker.isOpen());
    EXPECT_FALSE(walker.walk(RepoXmlHandler()));
}

}  // namespace
