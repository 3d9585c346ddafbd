#pragma once

#include "support/Logger.h"

#include <memory>
#include <string>
#include <string_view>

// The XML library's types as it declares them, so that this header does not bring in its
// headers: the files that walk trees or readers include those themselves.
struct _xmlNode;
struct _xmlTextReader;
struct _xmlError;

// Owner of a libxml2 streaming reader.
struct XmlReaderDeleter {
    void operator()(_xmlTextReader *reader) const noexcept;
};
using XmlReaderPtr = std::unique_ptr<_xmlTextReader, XmlReaderDeleter>;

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
    using Handler = void (*)(void *context, _xmlError *error);
    static void record(void *self, _xmlError *error) noexcept;

    int m_iLevel;
    const char *m_pFixedText;
    Handler m_pOldHandler;
    void *m_pOldContext;
};

// The largest device file read (configuration, proxy, credentials): real ones are a few KiB,
// and a larger one is a mistake whose parse would only hold up the start.
inline constexpr long long MAX_CONFIG_FILE_SIZE = 1024LL * 1024;

// A streaming reader on a configuration file with the parser options of the device's own files
// (configuration, proxy, credentials): entities substituted, DTD default attributes, no
// warnings, blank text dropped, no network, CDATA as text. Null when it cannot be created,
// with the reason in reason when given. Only a regular file of at most MAX_CONFIG_FILE_SIZE
// bytes is read, and the open never waits: a FIFO in the file's place would block the start.
// Files fetched from a repository must not be read like this (it loads DTD content).
XmlReaderPtr openConfigReader(const std::string &path, std::string *reason = nullptr);

// What every reader of the updater's XML files makes of names and attributes, whether the
// element comes from a tree of a configuration file or from the walk of a repository file.
//
// Two names that may be absent (namespace URIs, prefixes): the same when both are absent or
// both are equal.
[[nodiscard]] bool sameXmlName(const char *a, const char *b) noexcept;
// A required attribute: value is what the element elementName holds under attrName, null when
// it has no such attribute. Into out (an empty value is fine); missing: DEBUG "no attribute '%s'
// for node '%s'" and false.
[[nodiscard]] bool requiredAttribute(const char *value, const char *attrName, std::string_view elementName,
                                     std::string &out);
// The element elementName has no text where a reader needs one: DEBUG "no string list for node
// '%s'", and false for the reader to give.
[[nodiscard]] bool missingText(std::string_view elementName);

// An element node of this local name, in any namespace.
[[nodiscard]] bool isElement(const _xmlNode *node, const char *name);
// An element node of this local name in the namespace of scope (both may have none).
[[nodiscard]] bool isElement(const _xmlNode *node, const char *name, const _xmlNode *scope);
// The element's text children concatenated (entities replaced) into out. No text child at all:
// DEBUG "no string list for node '%s'" and false.
[[nodiscard]] bool nodeText(const _xmlNode *node, std::string &out);
// The value of the element's attribute without namespace into out (an empty value is fine).
// Missing: false, without a record.
[[nodiscard]] bool optionalAttribute(const _xmlNode *node, const char *attrName, std::string &out);
// The same for an attribute the element must have: missing as with requiredAttribute.
[[nodiscard]] bool nodeAttribute(const _xmlNode *node, const char *attrName, std::string &out);
