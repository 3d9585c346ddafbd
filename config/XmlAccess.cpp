/*
 * Opens configuration files as size-limited libxml2 readers and answers questions about the nodes
 * of parsed trees. openConfigReader checks an open descriptor and hands it to the library with a
 * byte budget; the library then pulls the bytes through readConfigInput and ends with
 * closeConfigInput. The node helpers copy the library's strings into std::string and free the
 * originals. XmlDiagnosticsToLog replaces the library's error handler while it lives, so nested
 * objects must end in the reverse order of their making.
 */
#include "config/XmlAccess.h"

#include "support/Logger.h"

#include <fcntl.h>
#include <libxml/globals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Parser options of the device's own configuration files (see openConfigReader).
constexpr int CONFIG_XML_OPTIONS = XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS |
                                   XML_PARSE_NONET | XML_PARSE_NOCDATA;

// A string the library allocated, freed on every path.
struct XmlCharDeleter {
    void operator()(xmlChar *text) const noexcept { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

// The input of a configuration reader: the open file and the bytes it may still deliver, so
// that a file that grows while it is read is still read only up to the size limit.
struct ConfigInput {
    int fd;
    long long budget;
};

int readConfigInput(void *context, char *buffer, int length) noexcept
{
    auto *input = static_cast<ConfigInput *>(context);
    // An error, not the 0 of a normal end, so that a file cut at the budget is not taken for a
    // whole one. A file of exactly the limit leaves one byte of budget, and its next read reports
    // the real end.
    if (input->budget <= 0)
        return -1;
    // Never more than length, which is an int, so the count fits the int returned below.
    const auto wanted = static_cast<std::size_t>(std::min<long long>(length, input->budget));
    ssize_t got;
    do
        got = ::read(input->fd, buffer, wanted);
    while (got < 0 && errno == EINTR);
    if (got > 0)
        input->budget -= got;
    return static_cast<int>(got);
}

// Ends the ownership of both the descriptor and the ConfigInput that openConfigReader allocated;
// the context is gone after this call.
int closeConfigInput(void *context) noexcept
{
    auto *input = static_cast<ConfigInput *>(context);
    const int result = ::close(input->fd);
    delete input;
    return result;
}

const char *chars(const xmlChar *text)
{
    return reinterpret_cast<const char *>(text);
}

// Null stands for no namespace, which sameXmlName accepts as equal to another null.
const char *namespaceUri(const xmlNode *node)
{
    return node->ns ? chars(node->ns->href) : nullptr;
}

}  // namespace

void XmlReaderDeleter::operator()(_xmlTextReader *reader) const noexcept
{
    xmlFreeTextReader(reader);
}

void XmlDiagnosticsToLog::record(void *self, _xmlError *error) noexcept
{
    if (!error)
        return;
    const auto *diagnostics = static_cast<XmlDiagnosticsToLog *>(self);
    const int errorLevel = diagnostics->m_iLevel;
    // A library warning is capped at WARNING, while an object made for a lower level keeps that
    // level for warnings as well.
    const int level = error->level == XML_ERR_WARNING && errorLevel > WARNING ? WARNING : errorLevel;
    if (!isLogged(level))
        return;
    try {
        std::string text = diagnostics->m_pFixedText ? diagnostics->m_pFixedText : error->message ? error->message : "";
        // The library ends its messages with a newline, which would split the log record.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        logMessage(level, "xml: %s line %d: %s", error->file ? error->file : "(input)", error->line, text.c_str());
    } catch (...) {
        // A record lost is better than an exception through the C library.
    }
}

// The old handler and context are saved by the initializers, before the body installs this object;
// read later, they would name this object itself. The library holds its address until the
// destructor puts the old pair back, so the object must not move.
XmlDiagnosticsToLog::XmlDiagnosticsToLog(int level, const char *fixedText)
    : m_iLevel(level), m_pFixedText(fixedText), m_pOldHandler(xmlStructuredError),
      m_pOldContext(xmlStructuredErrorContext)
{
    xmlSetStructuredErrorFunc(this, &XmlDiagnosticsToLog::record);
}

XmlDiagnosticsToLog::~XmlDiagnosticsToLog()
{
    xmlSetStructuredErrorFunc(m_pOldContext, m_pOldHandler);
}

XmlReaderPtr openConfigReader(const std::string &path, std::string *reason)
{
    auto fail = [reason](std::string why) {
        if (reason)
            *reason = std::move(why);
        return XmlReaderPtr();
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return fail(errnoText());
    struct stat info {};
    // Examined through the descriptor, not the path, so the answer is about the very file that
    // will be read even if the path is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_CONFIG_FILE_SIZE) {
        const bool regular = S_ISREG(info.st_mode);
        ::close(fd);
        return fail(regular ? "larger than " + std::to_string(MAX_CONFIG_FILE_SIZE) + " bytes" : "not a regular file");
    }
    // Nonblocking mode was needed for the open alone. A failure to clear it is ignored, since
    // reads of a regular file do not depend on it.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The reader owns the descriptor from here on: it closes it when freed, and also when it
    // cannot be created.
    // One byte more than the limit, so that a file that grew past it fails to parse.
    auto *input = new ConfigInput{fd, MAX_CONFIG_FILE_SIZE + 1};
    // The path only names the document, for example in diagnostics; its bytes come from the
    // callbacks.
    XmlReaderPtr reader(
        xmlReaderForIO(readConfigInput, closeConfigInput, input, path.c_str(), nullptr, CONFIG_XML_OPTIONS));
    if (!reader)
        return fail("cannot create an XML reader");
    return reader;
}

bool sameXmlName(const char *a, const char *b) noexcept
{
    // Equal pointers include two nulls. One null beside a real name falls through to false without
    // reaching strcmp.
    if (a == b)
        return true;
    return a && b && std::strcmp(a, b) == 0;
}

bool requiredAttribute(const char *value, const char *attrName, std::string_view elementName, std::string &out)
{
    if (!value) {
        // A string_view need not end in a null byte, so its length is passed along with the text.
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no attribute '%s' for node '%.*s'", attrName, static_cast<int>(elementName.size()),
                       elementName.data());
        return false;
    }
    out = value;
    return true;
}

bool missingText(std::string_view elementName)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "no string list for node '%.*s'", static_cast<int>(elementName.size()), elementName.data());
    return false;
}

bool isElement(const xmlNode *node, const char *name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar *>(name));
}

// Prefixes play no part: two different prefixes bound to the same URI match, and the same prefix
// bound to different URIs does not.
bool isElement(const xmlNode *node, const char *name, const xmlNode *scope)
{
    return isElement(node, name) && sameXmlName(namespaceUri(node), namespaceUri(scope));
}

bool nodeText(const xmlNode *node, std::string &out)
{
    // xmlNodeListGetString joins text and entity-reference children, substituting entities.
    const XmlCharPtr text(node->children ? xmlNodeListGetString(node->doc, node->children, 1) : nullptr);
    // An element without children gives null without the library being asked. out keeps its old
    // content then.
    if (!text)
        return missingText(chars(node->name));
    out = chars(text.get());
    return true;
}

bool optionalAttribute(const xmlNode *node, const char *attrName, std::string &out)
{
    // The library returns a copy that the caller has to free; XmlCharPtr does so once out has its
    // own.
    const XmlCharPtr value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(attrName)));
    if (!value)
        return false;
    out = chars(value.get());
    return true;
}

bool nodeAttribute(const xmlNode *node, const char *attrName, std::string &out)
{
    // A missing attribute stays a null pointer through chars, which is how requiredAttribute
    // recognizes it.
    const XmlCharPtr value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(attrName)));
    return requiredAttribute(chars(value.get()), attrName, chars(node->name), out);
}
