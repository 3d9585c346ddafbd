#pragma once

#include "config/XmlAccess.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <string>

class Decompressor;

// Parser options for files that come from a repository: the options of the configuration
// reader less everything that reads DTD content. No entity is substituted and no external
// entity or DTD subset is loaded; the network is never used.
inline constexpr int REPO_XML_OPTIONS =
    XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT;

// A streaming reader on the open content of a repository file, compressed (gzip, xz, bzip2,
// zstd) or plain: it is read as fetched.
// While it lives, every attempt of the XML library to load an external resource is refused,
// and the library's diagnostics go to the log.
class RepoXmlReader {
public:
    explicit RepoXmlReader(const std::string &path);
    ~RepoXmlReader();
    RepoXmlReader(const RepoXmlReader &) = delete;
    RepoXmlReader &operator=(const RepoXmlReader &) = delete;

    // Null when the file cannot be opened.
    xmlTextReaderPtr get() const { return m_pReader.get(); }
    explicit operator bool() const { return m_pReader != nullptr; }

    // Reports a node that rpm-md files never hold (a document type declaration, an entity or an
    // entity reference): such a file is refused as malformed, before any entity is expanded.
    // True (after an ERROR record naming the file) when the reader stands on one.
    [[nodiscard]] bool isForbiddenNode(int nodeType) const;
    // True once the XML library reported an error, also one it recovers from (an undeclared
    // namespace prefix), or the file could not be read: a repository file with any error is
    // malformed.
    bool hadError() const;

private:
    std::string m_sPath;
    xmlExternalEntityLoader m_previousLoader;
    bool m_bError = false;
    // The file's content; it outlives the reader that pulls from it.
    std::unique_ptr<Decompressor> m_pInput;
    XmlReaderPtr m_pReader;
};

// The value of the element's attribute without namespace, or null when there is none. The
// text stays valid as long as the node does; no copy is made where the value is one text node.
const char *plainAttribute(const xmlNode *node, const char *name, std::string &scratch);

// True when the element lies in the namespace (both null, or equal URIs).
inline bool sameNamespace(const xmlNs *a, const xmlNs *b)
{
    if (a == b)
        return true;
    if (!a || !b || !a->href || !b->href)
        return false;
    return xmlStrEqual(a->href, b->href);
}

inline bool isElement(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar *>(name));
}
