#include "repo/RepoXml.h"

#include "support/Logger.h"

#include <zlib.h>

#include <cstring>

namespace {

// The reader pulls the file through zlib, which reads uncompressed files unchanged.
int gzReadCallback(void *context, char *buffer, int length) noexcept
{
    int got = gzread(static_cast<gzFile>(context), buffer, static_cast<unsigned>(length));
    return got < 0 ? -1 : got;
}

int gzCloseCallback(void *context) noexcept
{
    return gzclose(static_cast<gzFile>(context)) == Z_OK ? 0 : -1;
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
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        return;
    gzbuffer(file, 128 * 1024);
    // The reader owns the zlib handle from here on, also when it cannot be created.
    m_pReader.reset(xmlReaderForIO(gzReadCallback, gzCloseCallback, file, path.c_str(), nullptr, REPO_XML_OPTIONS));
    if (m_pReader)
        xmlTextReaderSetStructuredErrorHandler(m_pReader.get(), xmlErrorCallback, &m_bError);
}

RepoXmlReader::~RepoXmlReader()
{
    m_pReader.reset();
    xmlSetExternalEntityLoader(m_previousLoader);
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
