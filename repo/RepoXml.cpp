#include "repo/RepoXml.h"

#include "package/Decompressor.h"
#include "support/Logger.h"

#include <cstring>

namespace {

// The reader pulls the file's open content: compressed files are decompressed as they are
// read, plain ones read unchanged. A read error fails the document.
int readCallback(void *context, char *buffer, int length) noexcept
{
    const ssize_t got = static_cast<Decompressor *>(context)->read(buffer, static_cast<std::size_t>(length));
    return got < 0 ? -1 : static_cast<int>(got);
}

// The reader does not own the decompressor; the RepoXmlReader does.
int closeCallback(void *) noexcept
{
    return 0;
}

// A repository file has no business loading anything else.
xmlParserInputPtr refuseExternalEntity(const char *url, const char *, xmlParserCtxtPtr) noexcept
{
    if (isLogged(WARNING))
        logMessage(WARNING, "refusing to load external resource '%s' named by a repository file", url ? url : "");
    return nullptr;
}

void xmlErrorCallback(void *context, xmlErrorPtr error) noexcept
{
    if (!error)
        return;
    if (error->level >= XML_ERR_ERROR)
        *static_cast<bool *>(context) = true;
    if (!error->message)
        return;
    int level = error->level == XML_ERR_WARNING ? WARNING : ERROR;
    if (!isLogged(level))
        return;
    std::size_t length = std::strlen(error->message);
    while (length > 0 && (error->message[length - 1] == '\n' || error->message[length - 1] == ' '))
        --length;
    logMessage(level, "%s:%d: %.*s", error->file ? error->file : "", error->line, static_cast<int>(length),
               error->message);
}

}  // namespace

RepoXmlReader::RepoXmlReader(const std::string &path) : m_sPath(path), m_previousLoader(xmlGetExternalEntityLoader())
{
    xmlSetExternalEntityLoader(refuseExternalEntity);
    m_pInput = std::make_unique<Decompressor>(path);
    if (!m_pInput->isOpen())
        return;
    m_pReader.reset(
        xmlReaderForIO(readCallback, closeCallback, m_pInput.get(), path.c_str(), nullptr, REPO_XML_OPTIONS));
    if (m_pReader)
        xmlTextReaderSetStructuredErrorHandler(m_pReader.get(), xmlErrorCallback, &m_bError);
}

RepoXmlReader::~RepoXmlReader()
{
    m_pReader.reset();
    xmlSetExternalEntityLoader(m_previousLoader);
}

bool RepoXmlReader::hadError() const
{
    return m_bError || (m_pInput && m_pInput->failed());
}

bool RepoXmlReader::isForbiddenNode(int nodeType) const
{
    if (nodeType != XML_READER_TYPE_DOCUMENT_TYPE && nodeType != XML_READER_TYPE_ENTITY &&
        nodeType != XML_READER_TYPE_ENTITY_REFERENCE)
        return false;
    if (isLogged(ERROR))
        logMessage(ERROR, "refusing '%s': document type declarations and entity references are not allowed",
                   m_sPath.c_str());
    return true;
}

const char *plainAttribute(const xmlNode *node, const char *name, std::string &scratch)
{
    const xmlChar *wanted = reinterpret_cast<const xmlChar *>(name);
    for (const xmlAttr *attr = node->properties; attr; attr = attr->next) {
        if (attr->ns || !xmlStrEqual(attr->name, wanted))
            continue;
        const xmlNode *value = attr->children;
        if (!value)
            return "";
        if (!value->next && value->type == XML_TEXT_NODE && value->content)
            return reinterpret_cast<const char *>(value->content);
        xmlChar *joined = xmlNodeListGetString(node->doc, value, 1);
        scratch = joined ? reinterpret_cast<const char *>(joined) : "";
        xmlFree(joined);
        return scratch.c_str();
    }
    return nullptr;
}
