/*
 * Routes libxml2's structured errors to the logger for as long as a guard object lives, and gives
 * callers text and attributes as std::string copies. A guard has to exist before the reader is
 * opened, since opening can already report errors. Both text helpers leave the output argument
 * untouched when they return false.
 */
#include "config/XmlAccess.h"

#include "support/Logger.h"

#include <libxml/globals.h>
#include <libxml/xmlerror.h>

#include <string>

void XmlDiagnosticsToLog::record(void *self, xmlErrorPtr error) noexcept
{
    if (!error)
        return;
    const auto *diagnostics = static_cast<XmlDiagnosticsToLog *>(self);
    const int errorLevel = diagnostics->m_iLevel;
    // Caps library warnings only: with errorLevel ERROR a warning is logged at WARNING, while an
    // errorLevel below WARNING applies unchanged.
    const int level = error->level == XML_ERR_WARNING && errorLevel > WARNING ? WARNING : errorLevel;
    if (!isLogged(level))
        return;
    try {
        std::string text = diagnostics->m_pFixedText ? diagnostics->m_pFixedText : error->message ? error->message : "";
        // libxml2 ends its messages with a newline, which would otherwise end up inside the
        // record.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        logMessage(level, "xml: %s line %d: %s", error->file ? error->file : "(input)", error->line, text.c_str());
    } catch (...) {
        // A record lost is better than an exception through the C library.
    }
}

XmlDiagnosticsToLog::XmlDiagnosticsToLog(int level, const char *fixedText)
    : m_iLevel(level), m_pFixedText(fixedText), m_pOldHandler(xmlStructuredError),
      m_pOldContext(xmlStructuredErrorContext)
{
    // The initialisers have already saved the previous handler and context; setting ours first
    // would lose them.
    xmlSetStructuredErrorFunc(this, &XmlDiagnosticsToLog::record);
}

XmlDiagnosticsToLog::~XmlDiagnosticsToLog()
{
    // Nested guards must end in reverse order of creation, or a destroyed one could be reinstalled
    // as context.
    xmlSetStructuredErrorFunc(m_pOldContext, m_pOldHandler);
}

XmlReaderPtr openConfigReader(const std::string &path)
{
    return XmlReaderPtr(xmlReaderForFile(path.c_str(), nullptr, CONFIG_XML_OPTIONS));
}

bool nodeText(const xmlNode *node, std::string &out)
{
    // xmlNodeListGetString joins text and entity-reference children, substituting entities.
    xmlChar *text = node->children ? xmlNodeListGetString(node->doc, node->children, 1) : nullptr;
    if (!text) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no string list for node '%s'", reinterpret_cast<const char *>(node->name));
        return false;
    }
    out = reinterpret_cast<const char *>(text);
    xmlFree(text);
    return true;
}

bool nodeAttribute(const xmlNode *node, const char *attrName, std::string &out)
{
    xmlChar *value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(attrName));
    if (!value) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no attribute '%s' for node '%s'", attrName, reinterpret_cast<const char *>(node->name));
        return false;
    }
    out = reinterpret_cast<const char *>(value);
    // The library allocated this copy, so it is released with xmlFree, after out has its own.
    xmlFree(value);
    return true;
}
