#include "net/CredentialStore.h"

#include "config/ConfigSchema.h"
#include "config/XmlAccess.h"
#include "net/NeonHandles.h"
#include "support/Logger.h"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <neon/ne_uri.h>
#include <string.h>

#include <cstring>
#include <set>

namespace {

const xmlChar XLINK_NAMESPACE[] = "http://www.w3.org/1999/xlink";

// Printing a null pointer with %s is undefined, so absent attributes are logged as a fixed word.
const char *orNull(const char *text)
{
    return text ? text : "<null>";
}

// Passwords are wiped before their memory is given back.
void wipe(std::string &secret) noexcept
{
    // clear() alone would leave the characters in the buffer, and a plain memset could be
    // optimised away as a dead store.
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// An attribute's value that frees itself; null when the attribute is absent.
struct XmlCharDeleter {
    void operator()(xmlChar *text) const noexcept
    {
        if (text) {
            // The deleter cannot tell which attribute it holds, so every value is wiped, not just
            // the password. The length has to be taken while the text is still intact.
            explicit_bzero(text, static_cast<std::size_t>(xmlStrlen(text)));
            xmlFree(text);
        }
    }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharDeleter>;

const char *text(const XmlCharPtr &value)
{
    return reinterpret_cast<const char *>(value.get());
}

// The reader's own messages would go to standard error and may quote the file's content,
// passwords included: only the place of the damage is logged; the load result reports it.
void readerError(void *, const char *, xmlParserSeverities, xmlTextReaderLocatorPtr locator) noexcept
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "malformed network credentials file near line %d",
                   locator ? xmlTextReaderLocatorLineNumber(locator) : -1);
}

}  // namespace

CredentialStore::CredentialStore(const ne_uri &uri)
    : m_sScheme(uri.scheme ? uri.scheme : ""), m_sHost(uri.host ? uri.host : ""), m_iPort(uri.port)
{
    if (m_iPort == 0 && uri.scheme)
        m_iPort = ne_uri_defaultport(uri.scheme);
}

CredentialStore::~CredentialStore()
{
    clear();
}

bool CredentialStore::load(const std::string &path)
{
    XmlReaderPtr reader = openConfigReader(path);
    if (!reader) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not open network credentials file");
        return false;
    }
    xmlTextReaderSetErrorHandler(reader.get(), readerError, nullptr);
    if (isLogged(TRACE))
        logMessage(TRACE, "loading network credentials for scheme '%s', host '%s', port '%u'", m_sScheme.c_str(),
                   m_sHost.c_str(), m_iPort);

    // Every fetcher reads the file for its own server: its typing errors are reported by
    // the first read of the run only.
    static std::set<std::string> s_checkedPaths;
    const bool check = s_checkedPaths.insert(path).second;
    int result = xmlTextReaderRead(reader.get());
    while (result == 1) {
        if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT) {
            if (check)
                checkConfigElement(xmlTextReaderCurrentNode(reader.get()), path);
            const int depth = xmlTextReaderDepth(reader.get());
            const char *name = reinterpret_cast<const char *>(xmlTextReaderConstLocalName(reader.get()));
            if (!name)
                name = "";
            if (depth == 0 && std::strcmp(name, "credits") != 0) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "bad top-level element, '%s' instead of 'credits'", name);
                return false;
            }
            if (depth == 1 && std::strcmp(name, "creditentials") == 0) {
                xmlNode *element = xmlTextReaderExpand(reader.get());
                if (!element) {
                    if (isLogged(ERROR))
                        logMessage(ERROR, "failed to expand node in network credentials file");
                    return false;
                }
                (void)addElement(element);
                result = xmlTextReaderNext(reader.get());
                continue;
            }
        }
        result = xmlTextReaderRead(reader.get());
    }
    return result == 0;
}

bool CredentialStore::addElement(const xmlNode *element)
{
    // Only href is looked up in the XLink namespace; the other three attributes must have no
    // namespace.
    XmlCharPtr href(xmlGetNsProp(element, reinterpret_cast<const xmlChar *>("href"), XLINK_NAMESPACE));
    XmlCharPtr realm(xmlGetNoNsProp(element, reinterpret_cast<const xmlChar *>("realm")));
    XmlCharPtr user(xmlGetNoNsProp(element, reinterpret_cast<const xmlChar *>("username")));
    XmlCharPtr password(xmlGetNoNsProp(element, reinterpret_cast<const xmlChar *>("password")));
    return add(text(href), text(realm), text(user), text(password));
}

bool CredentialStore::add(const char *href, const char *realm, const char *username, const char *password)
{
    if (!href) {
        if (isLogged(WARNING))
            logMessage(WARNING, "ignoring network credential with no URI");
        return false;
    }
    if (isLogged(TRACE))
        logMessage(TRACE, "network credential for '%s' realm '%s' user '%s'", href, orNull(realm), orNull(username));

    NeonUri uri;
    if (!uri.parse(href)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "invalid syntax for URI '%s' in network credentials\n", href);
        return false;
    }
    const ne_uri &parsed = uri.get();
    unsigned port = parsed.port;
    if (port == 0 && parsed.scheme)
        port = ne_uri_defaultport(parsed.scheme);
    // A port still 0 here means that the scheme has no known default, and such an entry matches no
    // server.
    const bool match = parsed.scheme && m_sScheme == parsed.scheme && parsed.host && m_sHost == parsed.host &&
                       port != 0 && port == m_iPort;
    if (!match) {
        if (isLogged(TRACE))
            logMessage(TRACE, "server does not match, discarded");
        return false;
    }
    if (isLogged(TRACE))
        logMessage(TRACE, "server matches, loaded");
    Credential credential;
    // An entry without a path applies to the whole server.
    credential.path = parsed.path && *parsed.path ? parsed.path : "/";
    credential.realm = realm ? realm : "";
    credential.user = username ? username : "";
    credential.password = password ? password : "";
    m_vCredentials.push_back(std::move(credential));
    return true;
}

void CredentialStore::append(Credential credential)
{
    m_vCredentials.push_back(std::move(credential));
}

// The pointer refers into the vector, so it must not be used after add(), append(), load() or
// clear().
const Credential *CredentialStore::next(const std::string &realm, const std::string &requestPath)
{
    if (isLogged(TRACE))
        logMessage(TRACE, "%p searching credentials for '%s' @ '%s'", static_cast<void *>(this), realm.c_str(),
                   requestPath.c_str());
    while (m_iCursor < m_vCredentials.size()) {
        // The cursor moves before the test, so rejected entries are not looked at again either.
        // With matching paths and the realms "a", "" and "b", searches for "b" return the second
        // entry, then the third, then null.
        const Credential &candidate = m_vCredentials[m_iCursor++];
        if ((candidate.realm.empty() || candidate.realm == realm) &&
            ne_path_childof(candidate.path.c_str(), requestPath.c_str()))
            return &candidate;
    }
    return nullptr;
}

void CredentialStore::clear()
{
    // Wiping comes first because destroying the strings does not overwrite their memory.
    for (Credential &credential : m_vCredentials)
        wipe(credential.password);
    m_vCredentials.clear();
    m_iCursor = 0;
}
