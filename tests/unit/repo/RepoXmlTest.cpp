#include "repo/RepoXml.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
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

TEST_F(RepoXmlTest, MissingFileDoesNotOpen)
{
    RepoXmlWalker walker(m_dir.file("none.xml"));
    EXPECT_FALSE(walker.isOpen());
    EXPECT_FALSE(walker.walk(RepoXmlHandler()));
}

}  // namespace
