#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Reading the XML files that come from a repository (the index and the primary list).
//
// Such a file is walked once as a stream: the document element is shown to the caller, and
// every element of one name and namespace (an index's `data`, a primary list's `package`) is
// built as a small tree of its own and handed over, then dropped; the document is never held
// as a whole. The rules for hostile files live here, once for every reader:
//  - a document type declaration, and with it every entity but the five predefined ones, is
//    refused before anything in it is read; nothing outside the file is ever loaded;
//  - every error of the XML library, also one it could recover from (an undeclared namespace
//    prefix), makes the file malformed;
//  - elements nest at most MAX_DEPTH deep, and one handed-over element with everything in it
//    takes at most MAX_ITEM_BYTES.

// The namespace of the attributes with the reserved prefix "xml" (xml:base, xml:lang).
inline constexpr const char *XML_NAMESPACE_URI = "http://www.w3.org/XML/1998/namespace";

// One element of a handed-over subtree. Names, namespaces and texts stay valid while the
// callback that received the element runs.
class XmlElement {
public:
    // The local name and the namespace URI (null when the element has none).
    std::string_view name() const { return m_sName; }
    const char *namespaceUri() const { return m_pNamespace; }
    bool is(std::string_view name) const { return m_sName == name; }
    // True when both have no namespace or the same namespace URI.
    bool sameNamespace(const XmlElement &other) const { return sameNamespace(other.m_pNamespace); }
    bool sameNamespace(const char *uri) const;

    const XmlElement *firstChild() const { return m_pFirstChild; }
    const XmlElement *next() const { return m_pNext; }
    // True when the element holds another element or text.
    bool hasChildNodes() const { return m_pFirstChild || m_bHasText || m_bHasPassedOver; }

    // The value of the attribute without namespace, or null when there is none.
    const char *attribute(std::string_view name) const;
    // The value of the attribute of this local name in the namespace of nsUri, or null.
    const char *attribute(std::string_view name, const char *nsUri) const;
    // The value of the attribute without namespace into out (an empty value is fine).
    // Missing: DEBUG "no attribute '%s' for node '%s'" and false.
    [[nodiscard]] bool attribute(const char *name, std::string &out) const;
    // True when the element has an attribute of this local name, with or without namespace.
    bool hasAnyAttribute(std::string_view name) const;
    std::size_t attributeCount() const { return m_iAttributes; }

    bool hasText() const { return m_bHasText; }
    // The element's own text (entities replaced), without that of its children. No text at
    // all: DEBUG "no string list for node '%s'" and false.
    [[nodiscard]] bool text(std::string_view &out) const;
    [[nodiscard]] bool text(std::string &out) const;

    // True when a namespace declaration for this URI is in scope here and its prefix is not
    // bound to another URI closer to the element.
    bool namespaceInScope(const char *uri) const;

private:
    friend class RepoXmlBuilder;

    struct Attribute {
        std::string_view name;
        const char *ns;     // null when the attribute has no namespace
        const char *value;  // NUL-terminated
    };
    struct Declaration {
        const char *prefix;  // null for the default namespace
        const char *uri;
    };

    std::string_view m_sName;
    const char *m_pNamespace = nullptr;
    const XmlElement *m_pParent = nullptr;
    XmlElement *m_pFirstChild = nullptr;
    XmlElement *m_pLastChild = nullptr;
    XmlElement *m_pNext = nullptr;
    Attribute *m_pAttributes = nullptr;
    std::size_t m_iAttributes = 0;
    Declaration *m_pDeclarations = nullptr;
    std::size_t m_iDeclarations = 0;
    std::string_view m_sText;
    bool m_bHasText = false;
    bool m_bHasPassedOver = false;  // a child left out of the tree (see RepoXmlHandler)
};

// What a walk does with the document element and with the elements it hands over.
struct RepoXmlHandler {
    // Called once with the document element (its attributes and declarations, no children);
    // false ends the walk as failed (the handler writes the record).
    std::function<bool(const XmlElement &root)> onRoot;
    // The elements handed over: this local name in this namespace, wherever they lie outside
    // another handed-over element.
    const char *itemName = nullptr;
    const char *itemNamespace = nullptr;
    // Called with each of them, complete; false ends the walk as failed.
    std::function<bool(const XmlElement &item)> onItem;
    // Local names of elements inside the handed-over ones that no reader looks at: they are
    // checked like everything else but left out of the tree, with all they hold.
    std::vector<const char *> passOver;
};

class RepoXmlFile;

// A repository file, opened for one walk: its open content, compressed (gzip, xz, bzip2, zstd)
// or plain, is read as fetched. A file in an unsupported compression does not open (after the
// decompressor's record).
class RepoXmlWalker {
public:
    inline static constexpr int MAX_DEPTH = 256;
    inline static constexpr std::size_t MAX_ITEM_BYTES = 16u << 20;

    // Content beyond maxContent bytes is a read error (see Decompressor).
    explicit RepoXmlWalker(const std::string &path, std::uint64_t maxContent = UINT64_MAX);
    ~RepoXmlWalker();
    RepoXmlWalker(const RepoXmlWalker &) = delete;
    RepoXmlWalker &operator=(const RepoXmlWalker &) = delete;

    // False when the file cannot be opened (no record: the callers name what failed).
    bool isOpen() const;
    // Walks the whole file: true when it was read to its end without a fault and every
    // callback agreed.
    [[nodiscard]] bool walk(const RepoXmlHandler &handler);

private:
    std::string m_sPath;
    std::unique_ptr<RepoXmlFile> m_pFile;
};
