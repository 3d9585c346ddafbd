#include "net/URLFetcher.h"

#include "net/DeviceIdentity.h"
#include "net/NetTestSeam.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <neon/ne_auth.h>
#include <neon/ne_redirect.h>
#include <neon/ne_request.h>
#include <neon/ne_utils.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

// neon's credential callbacks; they reach the fetcher's private state as friends.
int serverAuth(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept;
int serverAuthWithDefault(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept;
int proxyAuth(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept;

namespace {

constexpr int READ_TIMEOUT = 120;     // seconds
constexpr int CONNECT_TIMEOUT = 180;  // seconds
constexpr int MAX_RETRIES = 2;        // three requests per get at most
constexpr std::size_t COPY_BLOCK = 4096;
// Bodies are read from the socket and written to the file in blocks this large, so a
// large download costs few system calls on either side.
constexpr std::size_t BODY_BUFFER_SIZE = 256 * 1024;

// Where one response body goes.
struct BodyTarget {
    ne_session *session;
    int fd;
    std::uint64_t written;
    std::optional<std::uint64_t> maxSize;
};

// Writes every byte to the target's descriptor, repeating after short writes and EINTR.
// A write error becomes the session's error text and -1.
int writeBody(BodyTarget &target, const char *data, std::size_t length) noexcept
{
    while (length > 0) {
        const ssize_t n = ::write(target.fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ne_set_error(target.session, "failed writing downloaded data to file (%s)", strerror(errno));
            return -1;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A body that would grow beyond the allowed size fails the transfer before anything of
// the excess is written.
bool withinLimit(BodyTarget &target, std::size_t more) noexcept
{
    if (target.maxSize && target.written + more > *target.maxSize) {
        ne_set_error(target.session, "download exceeds the maximum size of %" PRIu64 " bytes", *target.maxSize);
        return false;
    }
    return true;
}

int fillCredentials(char *username, char *password, const std::string &user, const std::string &secret,
                    const char *kind) noexcept
{
    if (user.empty()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "%s authentication requested but no credentials set", kind);
        return -1;
    }
    if (user.size() >= NE_ABUFSIZ) {
        if (isLogged(ERROR))
            logMessage(ERROR, "%s username length (%i) exceeds maximum supported (%i)", kind,
                       static_cast<int>(user.size()), NE_ABUFSIZ);
        return -1;
    }
    if (secret.size() >= NE_ABUFSIZ) {
        if (isLogged(ERROR))
            logMessage(ERROR, "%s password length (%i) exceeds maximum supported (%i)", kind,
                       static_cast<int>(secret.size()), NE_ABUFSIZ);
        return -1;
    }
    if (isLogged(TRACE))
        logMessage(TRACE, "attempting %s authentication as user '%s'", kind, user.c_str());
    std::memcpy(username, user.c_str(), user.size() + 1);
    std::memcpy(password, secret.c_str(), secret.size() + 1);
    return 0;
}

// The TLS handshake reads from a blocking socket without the read timeout that guards every
// other read, so a server that accepts the connection and then stays silent would hold the
// updater (and its lock) forever. A one-shot timer runs from the connection to the first
// byte of the request: its signal interrupts the stalled read, the handshake fails and the
// attempt counts as a failed transfer. The handler only has to exist.
void interruptStalledRead(int) noexcept {}

void armHandshakeTimer(int seconds) noexcept
{
    static bool s_installed = false;
    if (!s_installed) {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = interruptStalledRead;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the blocked read must return
        s_installed = sigaction(SIGALRM, &action, nullptr) == 0;
        if (!s_installed)
            return;
    }
    struct itimerval timer;
    std::memset(&timer, 0, sizeof(timer));
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarmHandshakeTimer() noexcept
{
    struct itimerval timer;
    std::memset(&timer, 0, sizeof(timer));
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void forwardNotification(void *userdata, ne_session_status status, const ne_session_status_info *info) noexcept
{
    if (status == ne_status_connected)
        armHandshakeTimer(NetTestSeam::readTimeout);
    else
        disarmHandshakeTimer();
    URLFetcher::Notifier *notifier = *static_cast<URLFetcher::Notifier **>(userdata);
    if (notifier)
        notifier->notify(status, info);
}

struct AddrInfoDeleter {
    void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};
struct IfAddrsDeleter {
    void operator()(ifaddrs *list) const noexcept { freeifaddrs(list); }
};

// (interface address XOR address) AND netmask is zero over every byte.
bool sameSubnet(const unsigned char *interfaceAddress, const unsigned char *netmask, const unsigned char *address,
                std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (((interfaceAddress[i] ^ address[i]) & netmask[i]) != 0)
            return false;
    }
    return true;
}

const unsigned char *rawAddress(const sockaddr *address, int family)
{
    if (family == AF_INET)
        return reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
    return reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
}

// Copies a local file into fd in 4096-byte blocks.
bool copyFile(const std::string &path, int fd, std::optional<std::uint64_t> maxSize)
{
    // A local repository is outside input: a FIFO or a device node in it would block the
    // open or the reads for good, with the instance lock held. The open never waits, and
    // only regular files are copied.
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (source < 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed copying file (%s)", errnoText().c_str());
        return false;
    }
    struct stat info {};
    const bool known = fstat(source, &info) == 0;
    if (!known || !S_ISREG(info.st_mode)) {
        if (known && S_ISDIR(info.st_mode))
            errno = EISDIR;
        const std::string reason = known && !S_ISDIR(info.st_mode) ? std::string("not a regular file") : errnoText();
        ::close(source);
        if (isLogged(ERROR))
            logMessage(ERROR, "failed copying file (%s)", reason.c_str());
        return false;
    }
    const int flags = fcntl(source, F_GETFL);
    if (flags >= 0)
        fcntl(source, F_SETFL, flags & ~O_NONBLOCK);
    char block[COPY_BLOCK];
    std::uint64_t copied = 0;
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(source, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed copying file (%s)", errnoText().c_str());
            ok = false;
            break;
        }
        if (got == 0)
            break;
        if (maxSize && copied + static_cast<std::uint64_t>(got) > *maxSize) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed copying file (file exceeds the maximum size of %" PRIu64 " bytes)", *maxSize);
            ok = false;
            break;
        }
        copied += static_cast<std::uint64_t>(got);
        const char *data = block;
        std::size_t left = static_cast<std::size_t>(got);
        while (ok && left > 0) {
            const ssize_t put = ::write(fd, data, left);
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "failed copying file (%s)", errnoText().c_str());
                ok = false;
                break;
            }
            data += put;
            left -= static_cast<std::size_t>(put);
        }
        if (!ok)
            break;
    }
    ::close(source);
    return ok;
}

}  // namespace

// ---- class-wide state -----------------------------------------------------------------------

bool URLFetcher::s_bInitialized = false;
NetworkSettings URLFetcher::s_settings;
std::string URLFetcher::s_sUserAgent;
CredentialStore URLFetcher::s_defaultCredentials;
std::string URLFetcher::s_sSerial;
std::string URLFetcher::s_sRevision;
int URLFetcher::s_platform = PLATFORM_UNKNOWN;

std::string NetTestSeam::cpuInfoPath = CPUINFO_PATH;
std::vector<std::string> NetTestSeam::secretDataPaths = ::secretDataPaths();
std::string NetTestSeam::credentialsPath = CREDENTIALS_FILE_PATH;
int NetTestSeam::readTimeout = READ_TIMEOUT;
int NetTestSeam::connectTimeout = CONNECT_TIMEOUT;

void NetTestSeam::reset()
{
    cpuInfoPath = CPUINFO_PATH;
    secretDataPaths = ::secretDataPaths();
    credentialsPath = CREDENTIALS_FILE_PATH;
    readTimeout = READ_TIMEOUT;
    connectTimeout = CONNECT_TIMEOUT;
    URLFetcher::s_bInitialized = false;
    URLFetcher::s_settings = NetworkSettings();
    URLFetcher::s_sUserAgent.clear();
    URLFetcher::s_defaultCredentials.clear();
    URLFetcher::s_sSerial.clear();
    URLFetcher::s_sRevision.clear();
    URLFetcher::s_platform = PLATFORM_UNKNOWN;
}

URLFetcher::Notifier::~Notifier() = default;

void URLFetcher::Notifier::notify(ne_session_status, const ne_session_status_info *) {}

#ifdef UPDATER_TEST_SEAMS
namespace {

// Test builds only: end-to-end tests of stalled servers shorten the network timeouts of the
// real binary through these variables. A product build has no such code.
void applyTimeoutsFromTestEnvironment()
{
    static const struct {
        const char *name;
        int *value;
    } s_variables[] = {{"UPDATER_TEST_READ_TIMEOUT", &NetTestSeam::readTimeout},
                       {"UPDATER_TEST_CONNECT_TIMEOUT", &NetTestSeam::connectTimeout}};
    for (const auto &variable : s_variables) {
        const char *text = getenv(variable.name);
        int seconds = text != nullptr ? atoi(text) : 0;
        if (seconds > 0)
            *variable.value = seconds;
    }
}

}  // namespace
#endif

void URLFetcher::init(const NetworkSettings &settings)
{
    if (s_bInitialized)
        return;
#ifdef UPDATER_TEST_SEAMS
    applyTimeoutsFromTestEnvironment();
#endif
    s_settings.proxyServer = settings.proxyServer;
    s_settings.proxyPort = settings.proxyPort;
    s_settings.proxyBypassLocal = settings.proxyBypassLocal;
    s_settings.proxyUser = settings.proxyUser;
    s_settings.proxyPassword = settings.proxyPassword;
    s_settings.userAgentBase = settings.userAgentBase;
    s_settings.userAgentProduct = settings.userAgentProduct;
    s_bInitialized = true;

    const DeviceIdentity identity = readCpuInfo(NetTestSeam::cpuInfoPath);
    s_sSerial = identity.serial;
    s_sRevision = identity.revision;
    s_platform = identity.platform;
    s_sUserAgent = userAgentText(s_settings.userAgentBase, s_settings.userAgentProduct, s_sSerial);
    if (!initDefaultCredentials(s_defaultCredentials, s_settings.userAgentProduct, identity,
                                NetTestSeam::secretDataPaths) &&
        isLogged(WARNING))
        logMessage(WARNING, "cannot recover default authentication credentials");
}

// ---- construction ---------------------------------------------------------------------------

URLFetcher::URLFetcher(const ne_uri &uri) : m_credentials(uri)
{
    if (!s_bInitialized) {
        if (isLogged(ERROR))
            logMessage(ERROR, "URLFetcher class not initialized before calling constructor");
        return;
    }
    if (!uri.host || !uri.scheme) {
        if (isLogged(ERROR))
            logMessage(ERROR, "URI missing host or scheme, cannot build fetcher");
        return;
    }
    m_sScheme = uri.scheme;
    m_sHost = uri.host;
    m_iPort = uri.port;

    if (m_sScheme == "file") {
        if (!m_sHost.empty() && m_sHost != "localhost") {
            if (isLogged(ERROR))
                logMessage(ERROR, "only local file: URIs supported");
            return;
        }
    } else {
        if (m_iPort == 0)
            m_iPort = ne_uri_defaultport(m_sScheme.c_str());
        if (m_iPort == 0) {
            if (isLogged(ERROR))
                logMessage(ERROR, "scheme '%s' not supported", m_sScheme.c_str());
            return;
        }
        m_pSession.reset(ne_session_create(m_sScheme.c_str(), m_sHost.c_str(), m_iPort));
        if (!m_pSession) {
            if (isLogged(ERROR))
                logMessage(ERROR, "could not open session for scheme '%s', host '%s', port %u", m_sScheme.c_str(),
                           m_sHost.c_str(), m_iPort);
            return;
        }
        ne_session *session = m_pSession.get();
        if (m_sScheme == "https")
            ne_ssl_trust_default_ca(session);
        if (isReadable(NetTestSeam::credentialsPath))
            (void)m_credentials.load(NetTestSeam::credentialsPath);

        // The device's default credential goes only to Digest challenges, which never
        // reveal it; the credentials file serves every protocol neon offers by default.
        ne_add_server_auth(session, NE_AUTH_DIGEST, serverAuthWithDefault, this);
        ne_add_server_auth(session, NE_AUTH_DEFAULT, serverAuth, this);

        if (!s_settings.proxyServer.empty()) {
            if (s_settings.proxyBypassLocal && !findLocalAddresses() && isLogged(WARNING))
                logMessage(WARNING, "could not check if addresses for host '%s' are in local net, using proxy",
                           m_sHost.c_str());
            if (m_vLocalAddresses.empty()) {
                ne_session_proxy(session, s_settings.proxyServer.c_str(), s_settings.proxyPort);
                ne_set_proxy_auth(session, proxyAuth, this);
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "using proxy for %s", m_sHost.c_str());
            } else if (isLogged(DEBUG)) {
                logMessage(DEBUG, "bypassing proxy since %s is local", m_sHost.c_str());
            }
        } else if (isLogged(DEBUG)) {
            logMessage(DEBUG, "no proxy configured");
        }

        ne_set_useragent(session, s_sUserAgent.c_str());
        ne_redirect_register(session);
        ne_set_read_timeout(session, NetTestSeam::readTimeout);
        ne_set_connect_timeout(session, NetTestSeam::connectTimeout);
        // Always registered: the handshake timer rides on the connection notices.
        ne_set_notifier(session, forwardNotification, &m_pNotifier);
        m_pBody.reset(new char[BODY_BUFFER_SIZE]);
    }
    m_bValid = true;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "URI fetcher %p for scheme '%s', host '%s', port %u created", static_cast<void *>(this),
                   m_sScheme.c_str(), m_sHost.c_str(), m_iPort);
}

URLFetcher::~URLFetcher()
{
    clearLocalAddresses();
    if (m_pSession) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "destroying session for %s://%s:%u", m_sScheme.c_str(), m_sHost.c_str(), m_iPort);
        m_pSession.reset();
    }
    m_credentials.clear();
}

// ---- proxy bypass ---------------------------------------------------------------------------

void URLFetcher::clearLocalAddresses()
{
    if (m_pSession)
        ne_set_addrlist(m_pSession.get(), nullptr, 0);
    m_vAddressList.clear();
    m_vLocalAddresses.clear();
}

bool URLFetcher::findLocalAddresses()
{
    clearLocalAddresses();

    std::string name = m_sHost;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = 0;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        hints.ai_flags = AI_NUMERICHOST;
    }
    addrinfo *resolved = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &resolved);
    if (rc != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed resolving address '%s' (%s)", m_sHost.c_str(), gai_strerror(rc));
        return false;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(resolved);

    ifaddrs *interfaceList = nullptr;
    if (getifaddrs(&interfaceList) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed getting local network addresses (%s)", errnoText().c_str());
        return false;
    }
    std::unique_ptr<ifaddrs, IfAddrsDeleter> interfaces(interfaceList);

    for (const addrinfo *entry = addresses.get(); entry; entry = entry->ai_next) {
        const int family = entry->ai_family;
        if ((family != AF_INET && family != AF_INET6) || !entry->ai_addr)
            continue;
        const std::size_t size = family == AF_INET ? 4 : 16;
        const unsigned char *address = rawAddress(entry->ai_addr, family);
        for (const ifaddrs *item = interfaces.get(); item; item = item->ifa_next) {
            if (!item->ifa_addr || !item->ifa_netmask || item->ifa_addr->sa_family != family ||
                item->ifa_netmask->sa_family != family)
                continue;
            if (sameSubnet(rawAddress(item->ifa_addr, family), rawAddress(item->ifa_netmask, family), address, size)) {
                m_vLocalAddresses.emplace_back(
                    ne_iaddr_make(family == AF_INET ? ne_iaddr_ipv4 : ne_iaddr_ipv6, address));
                break;
            }
        }
    }

    if (m_pSession && !m_vLocalAddresses.empty()) {
        for (const NeonAddressPtr &local : m_vLocalAddresses)
            m_vAddressList.push_back(local.get());
        ne_set_addrlist(m_pSession.get(), m_vAddressList.data(), m_vAddressList.size());
    }
    return true;
}

// ---- requests -------------------------------------------------------------------------------

int URLFetcher::request(const char *path, int fd, bool bypassCaches, std::optional<std::uint64_t> maxSize,
                        int &statusClass)
{
    statusClass = 0;
    m_pCurrentPath = path;
    ne_session *session = m_pSession.get();
    NeonRequestPtr request(ne_request_create(session, "GET", path));
    if (bypassCaches) {
        ne_add_request_header(request.get(), "Cache-Control", "no-cache");
        ne_add_request_header(request.get(), "Pragma", "no-cache");
    }

    // neon's own dispatch loop, with the 2xx body read in large blocks straight into the
    // file instead of through a body reader that sees small pieces.
    int rc;
    do {
        rc = ne_begin_request(request.get());
        if (rc != NE_OK)
            break;
        if (ne_get_status(request.get())->klass == 2)
            rc = readBody(request.get(), fd, maxSize);
        else
            rc = ne_discard_response(request.get());
        if (rc == NE_OK)
            rc = ne_end_request(request.get());
    } while (rc == NE_RETRY);

    if (rc == NE_OK)
        statusClass = ne_get_status(request.get())->klass;
    request.reset();
    m_pCurrentPath = nullptr;
    return rc;
}

int URLFetcher::readBody(ne_request *request, int fd, std::optional<std::uint64_t> maxSize)
{
    BodyTarget target{m_pSession.get(), fd, 0, maxSize};
    char *buffer = m_pBody.get();
    std::size_t filled = 0;
    for (;;) {
        const ssize_t got = ne_read_response_block(request, buffer + filled, BODY_BUFFER_SIZE - filled);
        if (got < 0)
            return NE_ERROR;
        if (got > 0 && !withinLimit(target, filled + static_cast<std::size_t>(got))) {
            ne_close_connection(m_pSession.get());
            return NE_ERROR;
        }
        filled += static_cast<std::size_t>(got);
        if (filled == BODY_BUFFER_SIZE || (got == 0 && filled > 0)) {
            if (writeBody(target, buffer, filled) != 0) {
                ne_close_connection(m_pSession.get());
                return NE_ERROR;
            }
            target.written += filled;
            filled = 0;
        }
        if (got == 0)
            return NE_OK;
    }
}

bool URLFetcher::get(const std::string &path, int fd, bool bypassCaches, const std::string &displayName,
                     std::optional<std::uint64_t> maxSize)
{
    if (!m_bValid)
        return false;
    m_bRedirected = false;
    if (isLogged(TRACE))
        logMessage(TRACE, "URLFetcher::get() this = %p", static_cast<void *>(this));
    if (!m_pSession)
        return copyFile(path, fd, maxSize);

    int retries = 0;
    int rc = NE_OK;
    int statusClass = 0;
    for (;;) {
        rc = request(path.c_str(), fd, bypassCaches, maxSize, statusClass);
        disarmHandshakeTimer();
        if (rc == NE_REDIRECT) {
            m_bRedirected = true;
            return false;
        }
        if (retries == MAX_RETRIES)
            break;
        if (rc != NE_ERROR && rc != NE_CONNECT && rc != NE_TIMEOUT)
            break;
        ++retries;
        if (isLogged(WARNING))
            logMessage(WARNING, "failed fetching '%s' (%s); retrying", displayName.c_str(),
                       errorText(rc, m_pSession.get()).c_str());
        if (lseek(fd, 0, SEEK_SET) != 0 || ftruncate(fd, 0) != 0) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed rewinding, cannot retry");
            break;
        }
    }
    if (rc == NE_OK && statusClass == 2) {
        if (retries > 0 && isLogged(INFO))
            logMessage(INFO, "fetched '%s' in retry %i", displayName.c_str(), retries);
        return true;
    }
    if (isLogged(ERROR)) {
        logMessage(ERROR, "failed fetching '%s' (%s)", displayName.c_str(), errorText(rc, m_pSession.get()).c_str());
        if (rc == NE_LOOKUP)
            logMessage(ERROR, "make sure that a network gateway and DNS servers are configured\n"
                              "and that the unit is connected to the network");
        else if (rc == NE_PROXYAUTH)
            logMessage(ERROR, "make sure the proper username and password are configured in the proxy settings");
    }
    return false;
}

// ---- authentication -------------------------------------------------------------------------

int URLFetcher::tryCredentials(CredentialStore &store, const char *kind, const char *realm, int attempt, char *username,
                               char *password)
{
    if (attempt == 0) {
        m_credentials.rewind();
        s_defaultCredentials.rewind();
    }
    const std::string realmText = realm ? realm : "";
    const std::string path = m_pCurrentPath ? m_pCurrentPath : "/";
    const Credential *entry = store.next(realmText, path);
    if (!entry)
        return -1;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "trying %s authentication for '%s' in attempt %i", kind, entry->user.c_str(), attempt);
    return fillCredentials(username, password, entry->user, entry->password, "http");
}

int serverAuth(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept
{
    if (!userdata)
        return -1;
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    return fetcher->tryCredentials(fetcher->m_credentials, "user", realm, attempt, username, password);
}

int serverAuthWithDefault(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept
{
    if (!userdata)
        return -1;
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    const int rc = fetcher->tryCredentials(fetcher->m_credentials, "user", realm, attempt, username, password);
    if (rc == 0)
        return 0;
    return fetcher->tryCredentials(URLFetcher::s_defaultCredentials, "default user", realm, attempt, username,
                                   password);
}

int proxyAuth(void *userdata, const char *, int attempt, char *username, char *password) noexcept
{
    if (!userdata)
        return -1;
    if (attempt == 0)
        return fillCredentials(username, password, URLFetcher::s_settings.proxyUser,
                               URLFetcher::s_settings.proxyPassword, "proxy");
    if (isLogged(ERROR))
        logMessage(ERROR, "proxy authentication as user '%s' failed", URLFetcher::s_settings.proxyUser.c_str());
    return -1;
}

// ---- the rest -------------------------------------------------------------------------------

void URLFetcher::setNotifier(Notifier *notifier)
{
    m_pNotifier = notifier;
}

bool URLFetcher::matches(const ne_uri &uri) const
{
    if (!uri.scheme || !uri.host)
        return false;
    unsigned port = uri.port;
    if (port == 0)
        port = ne_uri_defaultport(uri.scheme);
    return m_sScheme == uri.scheme && m_sHost == uri.host && m_iPort == port;
}

void URLFetcher::closeConnection()
{
    if (m_pSession)
        ne_close_connection(m_pSession.get());
}

std::string errorText(int code, ne_session *session)
{
    switch (code) {
    case NE_OK:
        return session ? ne_get_error(session) : "no error";
    case NE_ERROR:
        return session ? ne_get_error(session) : "generic error";
    case NE_LOOKUP:
        return "server or proxy hostname lookup failed";
    case NE_AUTH:
        return "authentication failed on server";
    case NE_PROXYAUTH:
        return "authentication failed on proxy";
    case NE_CONNECT:
        return "could not connect to server";
    case NE_TIMEOUT:
        return "connection timed out";
    case NE_FAILED:
        return "the precondition failed";
    case NE_RETRY:
        return "retry the request";
    case NE_REDIRECT:
        return "received server redirect";
    default:
        return "<unknown error code>";
    }
}
