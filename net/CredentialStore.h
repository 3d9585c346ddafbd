#pragma once

#include <neon/ne_uri.h>

#include <cstddef>
#include <string>
#include <vector>

struct _xmlNode;

// The device's network credentials file.
inline constexpr const char *CREDENTIALS_FILE_PATH = "/etc/tovalin/qelpasswd.xml";

// One credential of the network credentials file (or the device's default credential).
struct Credential {
    std::string path;      // path part of the entry's URI, "/" when it has none
    std::string realm;     // empty: any realm
    std::string user;      // may be empty
    std::string password;  // may be empty; never logged
};

// The credentials that name one server (scheme, host, port), handed out one after another
// when that server challenges. The default store (no server) holds the device's default
// credential and is searched by realm and path only.
class CredentialStore {
public:
    // The default store: no scheme, no host, port 0.
    CredentialStore() = default;
    // The store of the URI's server; a port of 0 becomes the scheme's default port.
    explicit CredentialStore(const ne_uri &uri);
    ~CredentialStore();
    CredentialStore(const CredentialStore &) = delete;
    CredentialStore &operator=(const CredentialStore &) = delete;

    // Reads the credentials file and adds the entries that name this store's server.
    // False when the file cannot be read or is malformed; entries read so far stay.
    bool load(const std::string &path);
    // Reads the four attributes of an expanded "creditentials" element and adds the entry.
    bool addElement(const _xmlNode *element);
    // Adds the entry when href names this store's server; null stands for an absent attribute.
    bool add(const char *href, const char *realm, const char *username, const char *password);
    // Appends a credential as it is, without the server match (the default credential).
    void append(Credential credential);

    // The next credential from the cursor on whose realm is empty or equals realm and below
    // whose path the request path lies; null at the end. The cursor moves past it.
    const Credential *next(const std::string &realm, const std::string &requestPath);
    // Cursor back to the first credential.
    void rewind() { m_iCursor = 0; }
    // Removes every credential (their passwords are wiped from memory).
    void clear();

    const std::string &scheme() const { return m_sScheme; }
    const std::string &host() const { return m_sHost; }
    unsigned port() const { return m_iPort; }
    std::size_t size() const { return m_vCredentials.size(); }
    const std::vector<Credential> &credentials() const { return m_vCredentials; }

private:
    std::string m_sScheme;
    std::string m_sHost;
    unsigned m_iPort = 0;
    std::vector<Credential> m_vCredentials;
    std::size_t m_iCursor = 0;
};
