#pragma once

#include "support/Logger.h"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <string>

// Owner of a libxml2 streaming reader.
struct XmlReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const noexcept { xmlFreeTextReader(reader); }
};
using XmlReaderPtr = std::unique_ptr<xmlTextReader, XmlReaderDeleter>;

// Parser options for the device's own configuration files (configuration, proxy, credentials):
// entities substituted, DTD default attributes, no warnings, blank text dropped, no network,
// CDATA as text. Files fetched from a repository must not use these (they load DTD content).
inline constexpr int CONFIG_XML_OPTIONS = XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NOWARNING |
                                          XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOCDATA;

// While it lives, the XML library's own diagnostics (parse errors of a broken file) become
// records of the logger instead of lines on standard error: "xml: %s line %d: %s" with the
// file, the line and the library's text, at the given level (warnings at most at WARNING).
// The library's text quotes the input around the fault; for a file that holds secrets a fixed
// text given here takes its place, so that only the file and the line are logged.
class XmlDiagnosticsToLog {
public:
    explicit XmlDiagnosticsToLog(int level = ERROR, const char *fixedText = nullptr);
    ~XmlDiagnosticsToLog();
    XmlDiagnosticsToLog(const XmlDiagnosticsToLog &) = delete;
    XmlDiagnosticsToLog &operator=(const XmlDiagnosticsToLog &) = delete;

private:
    static void record(void *self, xmlErrorPtr error) noexcept;

    int m_iLevel;
    const char *m_pFixedText;
    xmlStructuredErrorFunc m_pOldHandler;
    void *m_pOldContext;
};

// A streaming reader on a configuration file with CONFIG_XML_OPTIONS; null when it cannot be created.
XmlReaderPtr openConfigReader(const std::string &path);

// The element's text children concatenated (entities replaced) into out. No text child at all:
// DEBUG "no string list for node '%s'" and false.
[[nodiscard]] bool nodeText(const xmlNode *node, std::string &out);
// The value of the element's attribute without namespace into out (an empty value is fine).
// Missing: DEBUG "no attribute '%s' for node '%s'" and false.
[[nodiscard]] bool nodeAttribute(const xmlNode *node, const char *attrName, std::string &out);
