#include "config/ProxyFile.h"

#include "config/ConfigSchema.h"
#include "config/XmlAccess.h"
#include "support/Logger.h"

#include <libxml/xmlreader.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace {

// The attribute's value, or nothing when the element does not carry it.
std::optional<std::string> readerAttribute(xmlTextReaderPtr reader, const char *name)
{
    xmlChar *value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar *>(name));
    if (!value)
        return std::nullopt;
    std::string text = reinterpret_cast<const char *>(value);
    xmlFree(value);
    return text;
}

// Ports 0 to 65534; 65535 is reserved on the device's proxies.
bool parsePort(const std::string &text, unsigned int &port)
{
    long value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0 || value > 65534)
        return false;
    port = static_cast<unsigned int>(value);
    return true;
}

// Reads one proxy element into network; false stops the reading of the file.
bool readProxy(xmlTextReaderPtr reader, NetworkSettings &network)
{
    if (!network.proxyServer.empty())
        logMessage(WARNING, "multiple proxy servers in configuration file, using last occurence");
    std::optional<std::string> server = readerAttribute(reader, "server");
    if (!server || server->empty()) {
        logMessage(ERROR, "no 'server' attribute in 'proxy' element");
        return false;
    }
    std::optional<std::string> portText = readerAttribute(reader, "port");
    if (!portText || portText->empty()) {
        logMessage(ERROR, "no 'port' attribute in 'proxy' element");
        return false;
    }
    unsigned int port = 0;
    if (!parsePort(*portText, port)) {
        logMessage(ERROR, "invalid port number '%s'", portText->c_str());
        return false;
    }
    std::optional<std::string> bypass = readerAttribute(reader, "bypassLocalNetwork");
    const bool bypassLocal = !(bypass && (*bypass == "off" || *bypass == "false"));

    network.proxyServer = *server;
    network.proxyPort = port;
    network.proxyBypassLocal = bypassLocal;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "configured proxy '%s' port %u bypass %i", network.proxyServer.c_str(), network.proxyPort,
                   network.proxyBypassLocal ? 1 : 0);
    // Credentials belong to the proxy they were given with; never carried over to another one.
    network.proxyUser = readerAttribute(reader, "username").value_or(std::string());
    network.proxyPassword = readerAttribute(reader, "password").value_or(std::string());
    return true;
}

}  // namespace

void readProxyFile(Config &config, const std::string &path)
{
    // A parse error's own text may quote a password of the file: the place is enough.
    XmlDiagnosticsToLog diagnostics(ERROR, "malformed proxy configuration file");
    XmlReaderPtr reader = openConfigReader(path);
    if (!reader) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no proxy configuration file '%s'", path.c_str());
        return;
    }
    int ret = xmlTextReaderRead(reader.get());
    while (ret == 1) {
        if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT) {
            const char *name = reinterpret_cast<const char *>(xmlTextReaderConstLocalName(reader.get()));
            if (xmlTextReaderDepth(reader.get()) == 0 && strcmp(name, "proxyconf") != 0) {
                logMessage(ERROR, "bad top-level element, '%s' instead of 'proxyconf'", name);
                return;
            }
            checkConfigElement(xmlTextReaderCurrentNode(reader.get()), path);
            if (strcmp(name, "proxy") == 0) {
                if (!readProxy(reader.get(), config.network))
                    return;
                // Children of a proxy element carry nothing.
                ret = xmlTextReaderNext(reader.get());
                continue;
            }
        }
        ret = xmlTextReaderRead(reader.get());
    }
}
