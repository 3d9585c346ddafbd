/*
 * Fetches files over http, https or from a local file: root into a descriptor the caller supplies.
 * init() fills the class-wide settings and device identity once and must run before the first
 * constructor, which builds the neon session with its credentials, proxy and hooks. get() runs the
 * retry loop around request(), which sends one GET and passes a 2xx body through placeBody() and
 * readBody(); getRange() makes a single attempt at one byte range. The neon callbacks find the
 * fetcher through their userdata pointer and use the path, timer and notifier it holds, so a
 * fetcher carries one transfer at a time.
 */
#include "net/URLFetcher.h"

#include "net/DeviceIdentity.h"
#include "net/FileCopy.h"
#include "net/HandshakeTimer.h"
#include "net/LocalSubnet.h"
#include "net/NetParameters.h"
#include "net/RateLimit.h"
#include "net/RetryBackoff.h"
#include "net/UriScheme.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <ifaddrs.h>
#include <neon/ne_auth.h>
#include <neon/ne_redirect.h>
#include <neon/ne_request.h>
#include <neon/ne_utils.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// neon's credential callbacks; they reach the fetcher's private state as friends.
int serverAuth(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept;
int serverAuthWithDefault(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept;
int proxyAuth(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept;

namespace {

// Challenges one request answers. neon answers a new challenge as long as the server sends
// one, with the same credential when nothing else is left (a Digest "stale" nonce, or Basic
// and Digest by turns), so a hostile server could hold the updater and its lock for ever.
constexpr int MAX_AUTH_ROUNDS = 5;
// Bodies are read from the socket and written to the file in blocks this large, so a
// large download costs few system calls on either side.
constexpr std::size_t BODY_BUFFER_SIZE = std::size_t{256} * 1024;

// Where one response body goes.
struct BodyTarget {
    // Needed for the error text alone: the helpers below leave their reason in the session, where
    // errorText() picks it up for the log.
    ne_session *session;
    int fd;
    // Counts the whole file, including bytes kept from an earlier transfer, because maxSize limits
    // the file and not one answer.
    std::uint64_t written;
    // None means that the body may grow without a limit.
    std::optional<std::uint64_t> maxSize;
};

// Writes every byte to the target's descriptor; a write error becomes the session's error
// text and -1.
int writeBody(BodyTarget &target, const char *data, std::size_t length) noexcept
{
    if (writeAll(target.fd, data, length))
        return 0;
    ne_set_error(target.session, "failed writing downloaded data to file (%s)", strerror(errno));
    return -1;
}

// A body that would grow beyond the allowed size fails the transfer before anything of
// the excess is written.
bool withinLimit(BodyTarget &target, std::size_t more) noexcept
{
    // A body that ends exactly at the limit passes: with a limit of 1000 and 900 written, 100 more
    // are accepted and 101 are refused.
    if (target.maxSize && target.written + more > *target.maxSize) {
        ne_set_error(target.session, "download exceeds the maximum size of %" PRIu64 " bytes", *target.maxSize);
        return false;
    }
    return true;
}

// Copies one user name and password into neon's two buffers, each NE_ABUFSIZ bytes including the
// final NUL. Returns 0 when both are filled; -1 tells neon to give up the authentication. An
// overlong value is refused rather than cut, since a shortened credential could only fail at the
// server. An empty password is accepted, an empty user name is not.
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
    // Both lengths were checked to be below NE_ABUFSIZ, so the size + 1 bytes, NUL included, fit.
    std::memcpy(username, user.c_str(), user.size() + 1);
    std::memcpy(password, secret.c_str(), secret.size() + 1);
    return 0;
}

// Keeps neon's own enumeration out of the notifier interface. The switch has no default, so a
// value it does not list falls through to OTHER.
TransferStatus transferStatus(ne_session_status status) noexcept
{
    switch (status) {
    case ne_status_lookup:
        return TransferStatus::LOOKUP;
    case ne_status_connecting:
        return TransferStatus::CONNECTING;
    case ne_status_connected:
        return TransferStatus::CONNECTED;
    case ne_status_sending:
        return TransferStatus::SENDING;
    case ne_status_recving:
        return TransferStatus::RECEIVING;
    case ne_status_disconnected:
        return TransferStatus::DISCONNECTED;
    }
    return TransferStatus::OTHER;
}

// Lets findLocalAddresses() return early at any point without leaking the list getaddrinfo()
// allocated.
struct AddrInfoDeleter {
    void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};
struct IfAddrsDeleter {
    void operator()(ifaddrs *list) const noexcept { freeifaddrs(list); }
};

}  // namespace

// ---- class-wide state -----------------------------------------------------------------------

bool URLFetcher::s_bInitialized = false;
// Shared by all fetchers of the process and written by init(); constructors, requests and the
// authentication callbacks read it afterwards.
NetworkSettings URLFetcher::s_settings;
std::string URLFetcher::s_sUserAgent;
CredentialStore URLFetcher::s_defaultCredentials;
std::string URLFetcher::s_sSerial;
std::string URLFetcher::s_sRevision;
int URLFetcher::s_platform = PLATFORM_UNKNOWN;

// Fills the class-wide state on the first call; later calls return at once and their settings are
// ignored. The order matters: the user agent contains the serial and the default credentials are
// computed from the identity, so readCpuInfo() has to come before both.
void URLFetcher::init(const NetworkSettings &settings)
{
    if (s_bInitialized)
        return;
#ifdef UPDATER_TEST_SEAMS
    NetParameters::applyTestEnvironment();
#endif
    s_settings.proxyServer = settings.proxyServer;
    s_settings.proxyPort = settings.proxyPort;
    s_settings.proxyBypassLocal = settings.proxyBypassLocal;
    s_settings.proxyUser = settings.proxyUser;
    s_settings.proxyPassword = settings.proxyPassword;
    s_settings.userAgentBase = settings.userAgentBase;
    s_settings.userAgentProduct = settings.userAgentProduct;
    s_settings.retryTime = settings.retryTime;
    s_bInitialized = true;
    // The handshake timer's signal must interrupt, not end the process: its handler is
    // process-wide and set here once, before any session exists.
    if (!HandshakeTimer::installHandler() && isLogged(WARNING))
        logMessage(WARNING, "cannot install the handshake timer (%s)", errnoText().c_str());

    const DeviceIdentity identity = readCpuInfo(NetParameters::s_sCpuInfoPath);
    s_sSerial = identity.serial;
    s_sRevision = identity.revision;
    s_platform = identity.platform;
    s_sUserAgent = userAgentText(s_settings.userAgentBase, s_settings.userAgentProduct, s_sSerial);
    // Without the identity there is no default credential; that matters only to a server
    // that asks for it (serverAuthWithDefault says so then).
    if (!initDefaultCredentials(s_defaultCredentials, s_settings.userAgentProduct, identity,
                                NetParameters::s_vSecretDataPaths) &&
        isLogged(DEBUG))
        logMessage(DEBUG, "cannot recover default authentication credentials");
}

// ---- construction ---------------------------------------------------------------------------

URLFetcher::URLFetcher(const ne_uri &uri) : m_credentials(uri)
{
    // Every early return in this constructor happens before m_bValid is set at its end, and get()
    // and getRange() refuse to work without that flag. A caller learns of a failed construction
    // that way, not by an exception.
    if (!s_bInitialized) {
        if (isLogged(ERROR))
            logMessage(ERROR, "URLFetcher class not initialized before calling constructor");
        return;
    }
    // Tests for missing parts, not empty ones: a file: URL with an empty host passes here and is
    // accepted further down.
    if (!uri.host || !uri.scheme) {
        if (isLogged(ERROR))
            logMessage(ERROR, "URI missing host or scheme, cannot build fetcher");
        return;
    }
    // Schemes are case-insensitive, while the comparisons below and in matches() are exact, so the
    // lower-case form is the one kept.
    m_sScheme = lowerScheme(uri.scheme);
    m_sHost = uri.host;
    m_iPort = uri.port;
    // Only these three: neon would speak plain HTTP for any other word, so a mistyped
    // "htps" would silently drop TLS.
    if (!isSupportedScheme(m_sScheme)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "scheme '%s' not supported", uri.scheme);
        return;
    }

    if (m_sScheme == "file") {
        if (!m_sHost.empty() && m_sHost != "localhost") {
            if (isLogged(ERROR))
                logMessage(ERROR, "only local file: URIs supported");
            return;
        }
        // A file: fetcher gets no session, and the null m_pSession is what later sends get() to
        // copyFile() instead of the network.
        m_sRootPath = uri.path ? uri.path : "/";
    } else {
        // Port 0 means that the URL named none; neon then supplies 80 for http and 443 for https.
        // Storing the real number lets matches() treat a URL with the default port written out as
        // equal to one without it.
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
        // Loads the certificate authorities of the system's TLS library, against which neon checks
        // the server's certificate.
        if (m_sScheme == "https")
            ne_ssl_trust_default_ca(session);
        // The result is dropped on purpose: a credentials file that fails to load does not stop
        // the construction, as the server may never ask for a credential.
        if (isReadable(NetParameters::s_sCredentialsPath))
            (void)m_credentials.load(NetParameters::s_sCredentialsPath);

        // The device's default credential goes only to Digest challenges, which never
        // reveal it; the credentials file serves every protocol neon offers by default.
        ne_add_server_auth(session, NE_AUTH_DIGEST, serverAuthWithDefault, this);
        // Both callbacks draw from m_credentials through tryCredentials(); the Digest one falls
        // back to the device's default credential when that store yields nothing.
        ne_add_server_auth(session, NE_AUTH_DEFAULT, serverAuth, this);

        if (!s_settings.proxyServer.empty()) {
            if (s_settings.proxyBypassLocal && !findLocalAddresses() && isLogged(WARNING))
                logMessage(WARNING, "could not check if addresses for host '%s' are in local net, using proxy",
                           m_sHost.c_str());
            // An empty list stands for three cases: the bypass is switched off, the lookup failed,
            // or no address of the host is local. In each of them the proxy is used.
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

        // The user agent goes out exactly as built: neon's own setting would append its
        // version. The hooks add it to every request, the proxy's CONNECT included.
        ne_hook_create_request(session, requestCreated, this);
        // Its counterpart to the creation hook: together they notice when the proxy's CONNECT is
        // over, which neon does not report in any other way here.
        ne_hook_destroy_request(session, requestDestroyed, this);
        // Makes neon return NE_REDIRECT for a redirect it recognises. It does not follow the
        // redirect itself; get() reports it through m_bRedirected.
        ne_redirect_register(session);
        ne_set_read_timeout(session, NetParameters::s_iReadTimeout);
        ne_set_connect_timeout(session, NetParameters::s_iConnectTimeout);
        // Always registered: the handshake timer rides on the connection notices.
        ne_set_notifier(session, sessionStatus, this);
        // One buffer serves all transfers of this fetcher, so a download allocates nothing for its
        // body. A file: fetcher never gets one.
        m_pBody.reset(new char[BODY_BUFFER_SIZE]);
    }
    m_bValid = true;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "URI fetcher %p for scheme '%s', host '%s', port %u created", static_cast<void *>(this),
                   m_sScheme.c_str(), m_sHost.c_str(), m_iPort);
}

URLFetcher::~URLFetcher()
{
    // The session is destroyed here explicitly, while the other members still exist: closing an
    // open connection can call sessionStatus(), which uses the timer and the notifier. A notifier
    // that is set must therefore outlive the fetcher or be replaced by null first.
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
    // The session holds plain pointers into both vectors, so it has to let go of the list before
    // they are emptied.
    if (m_pSession)
        ne_set_addrlist(m_pSession.get(), nullptr, 0);
    m_vAddressList.clear();
    m_vLocalAddresses.clear();
}

// Looks up the host and keeps those of its addresses that lie in a network of one of the device's
// interfaces; the session then connects to these alone. Returns false only when a lookup failed. A
// host without local addresses gives true and an empty m_vLocalAddresses, so the caller has to
// look at both.
bool URLFetcher::findLocalAddresses()
{
    clearLocalAddresses();

    std::string name = m_sHost;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = 0;
    // A URL writes an IPv6 literal in brackets, which getaddrinfo() does not accept: "[fe80::1]"
    // becomes "fe80::1". AI_NUMERICHOST keeps such a literal from ever causing a DNS query.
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

    const std::vector<InterfaceNetwork> networks = interfaceNetworks(interfaces.get());
    // One local address among several is enough for the bypass; the others are left out, so that
    // no connection goes to them without the proxy.
    for (const addrinfo *entry = addresses.get(); entry; entry = entry->ai_next) {
        const std::optional<IpAddress> address = IpAddress::fromSockaddr(entry->ai_addr);
        if (address && onLocalSubnet(*address, networks))
            m_vLocalAddresses.emplace_back(
                ne_iaddr_make(address->family == AF_INET ? ne_iaddr_ipv4 : ne_iaddr_ipv6, address->bytes.data()));
    }

    if (m_pSession && !m_vLocalAddresses.empty()) {
        // m_vLocalAddresses owns the addresses and m_vAddressList is the array of pointers neon
        // wants. neon keeps that array without copying it, so neither vector may change while it
        // is set.
        for (const NeonAddressPtr &local : m_vLocalAddresses)
            m_vAddressList.push_back(local.get());
        ne_set_addrlist(m_pSession.get(), m_vAddressList.data(), m_vAddressList.size());
    }
    return true;
}

// ---- requests -------------------------------------------------------------------------------

int URLFetcher::request(const char *path, int fd, bool bypassCaches, std::optional<std::uint64_t> maxSize,
                        int &statusClass, Resume *resume, Conditional *conditional)
{
    // The results of the previous attempt are cleared first, because get() calls this repeatedly
    // and decides by these values what to do next. Class 0 means that no complete answer came.
    statusClass = 0;
    m_bSpliceRefused = false;
    m_bLocalFailure = false;
    // Borrowed from the caller for the authentication callbacks, which neon calls without a path;
    // it is reset to null before this method returns.
    m_pCurrentPath = path;
    ne_session *session = m_pSession.get();
    NeonRequestPtr request(ne_request_create(session, "GET", path));
    if (bypassCaches) {
        ne_add_request_header(request.get(), "Cache-Control", "no-cache");
        ne_add_request_header(request.get(), "Pragma", "no-cache");
    }
    if (conditional) {
        // Past every cache all the same (no-cache): a cache on the way asks the server too.
        if (!conditional->etag.empty())
            ne_add_request_header(request.get(), "If-None-Match", conditional->etag.c_str());
        if (!conditional->lastModified.empty())
            ne_add_request_header(request.get(), "If-Modified-Since", conditional->lastModified.c_str());
        conditional->notModified = false;
    }
    // A range is asked for only with a validator to tie it to. Without one nothing would show that
    // the kept bytes and the new ones belong to the same file; a request past the caches fetches
    // everything.
    const bool ranged = resume && resume->offset > 0 && !resume->validator.empty() && !bypassCaches;
    if (ranged) {
        ne_print_request_header(request.get(), "Range", "bytes=%llu-", static_cast<unsigned long long>(resume->offset));
        // If-Range makes the server decide: it sends 206 and the rest while the validator still
        // fits, and otherwise 200 with the whole file. placeBody() handles both.
        ne_add_request_header(request.get(), "If-Range", resume->validator.c_str());
    }

    // neon's own dispatch loop, with the 2xx body read in large blocks straight into the
    // file instead of through a body reader that sees small pieces.
    int rc;
    int authRounds = 0;
    do {
        rc = ne_begin_request(request.get());
        if (rc != NE_OK)
            break;
        if (ne_get_status(request.get())->klass == 2) {
            std::uint64_t already = 0;
            std::uint64_t written = 0;
            if (resume) {
                // Closing the connection drops the unread body, which would otherwise stand in
                // front of the next answer on it.
                if (!placeBody(request.get(), fd, maxSize, ranged, *resume)) {
                    m_bSpliceRefused = true;
                    ne_close_connection(session);
                    rc = NE_ERROR;
                    break;
                }
                already = resume->offset;
            }
            rc = readBody(request.get(), fd, maxSize, already, written);
            // Updated even when readBody() failed: with 1000 bytes kept and 500 written before the
            // connection broke, the offset becomes 1500 and the next attempt continues there.
            if (resume)
                resume->offset = already + written;
        } else {
            // Bodies of other answers never reach the file. They still have to be read to their
            // end, as neon may send the next request on the same connection.
            rc = ne_discard_response(request.get());
        }
        // The headers belong to the request object, so they are copied into strings now. A missing
        // header gives an empty string, which sends no condition when it is used in a later
        // request.
        if (conditional && rc == NE_OK) {
            const char *etag = ne_get_response_header(request.get(), "ETag");
            const char *modified = ne_get_response_header(request.get(), "Last-Modified");
            conditional->newEtag = etag ? etag : "";
            conditional->newLastModified = modified ? modified : "";
            conditional->notModified = ne_get_status(request.get())->code == 304;
        }
        // Only here does neon look at an authentication challenge; NE_RETRY means that it has a
        // credential ready and the same request should be sent again.
        if (rc == NE_OK)
            rc = ne_end_request(request.get());
        // The first five challenges each lead to another round and the sixth ends the request.
        // Status 407 comes from a proxy, so the error names the side that kept asking.
        if (rc == NE_RETRY && ++authRounds > MAX_AUTH_ROUNDS) {
            const bool proxy = ne_get_status(request.get())->code == 407;
            if (isLogged(DEBUG))
                logMessage(DEBUG, "giving up %s authentication after %d rounds", proxy ? "proxy" : "server",
                           MAX_AUTH_ROUNDS);
            rc = proxy ? NE_PROXYAUTH : NE_AUTH;
        }
    } while (rc == NE_RETRY);

    if (rc == NE_OK)
        statusClass = ne_get_status(request.get())->klass;
    // The request goes first, while the session and the path it was made with are still in place.
    request.reset();
    m_pCurrentPath = nullptr;
    return rc;
}

bool URLFetcher::placeBody(ne_request *request, int fd, std::optional<std::uint64_t> maxSize, bool ranged,
                           Resume &resume)
{
    // Brings the file and the answer to the same position before the body is read, then notes the
    // validator of the new bytes. False means that the body must not be written; after an
    // unsuitable partial answer the offset and validator are cleared as well, so the next request
    // asks for the whole file.
    if (ranged && ne_get_status(request)->code == 206) {
        // Only the rest of the same file, from exactly where it stopped, may be appended.
        const char *range = ne_get_response_header(request, "Content-Range");
        unsigned long long first = 0, last = 0, total = 0;
        int consumed = 0;
        // %n is reached only after all three numbers were read, and the test for the final NUL
        // rejects text after them. An unknown total, written as "*", does not parse and is refused
        // too.
        const bool parsed = range &&
                            std::sscanf(range, "bytes %llu-%llu/%llu%n", &first, &last, &total, &consumed) == 3 &&
                            range[consumed] == '\0';
        // With 1000 bytes kept, "bytes 1000-4999/5000" is accepted: it starts at the offset and
        // 4999 + 1 is the total. "bytes 1000-1999/5000" is refused because it stops early. When a
        // maxSize is given, the total has to equal it exactly, not just stay below it.
        if (!parsed || first != resume.offset || last + 1 != total || last < first || (maxSize && total != *maxSize)) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "partial answer '%s' does not continue at %llu bytes; starting from zero",
                           range ? range : "", static_cast<unsigned long long>(resume.offset));
            resume.offset = 0;
            resume.validator.clear();
            return false;
        }
    } else if (resume.offset > 0) {
        // A whole answer (the server ignores Range, or the file changed): from zero.
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
            return false;
        resume.offset = 0;
    }
    // If-Range needs a strong validator, so an ETag starting with W/ is not kept. Such an answer
    // leaves the validator empty even if it has a Last-Modified date, which is used only when
    // there is no ETag at all.
    const char *etag = ne_get_response_header(request, "ETag");
    const char *modified = ne_get_response_header(request, "Last-Modified");
    if (etag && std::strncmp(etag, "W/", 2) != 0)
        resume.validator = etag;
    else if (!etag && modified)
        resume.validator = modified;
    else
        resume.validator.clear();
    // Called before the first byte of this body is written, so the caller can record what the
    // bytes will belong to. The validator passed may be empty.
    if (resume.started)
        resume.started(resume.validator);
    return true;
}

int URLFetcher::readBody(ne_request *request, int fd, std::optional<std::uint64_t> maxSize, std::uint64_t already,
                         std::uint64_t &written)
{
    // Collects the body in m_pBody and writes it when the buffer is full, at the end, or when the
    // connection breaks. The target starts at already, so the limit covers the whole file, while
    // written reports only what this call added.
    BodyTarget target{m_pSession.get(), fd, already, maxSize};
    char *buffer = m_pBody.get();
    std::size_t filled = 0;
    for (;;) {
        std::size_t room = BODY_BUFFER_SIZE - filled;
        // With a rate limit each read is kept small and paid for at once; the writes stay large,
        // because the buffer still fills up before it is written.
        if (m_pRateLimit)
            room = std::min(room, m_pRateLimit->blockSize());
        const ssize_t got = ne_read_response_block(request, buffer + filled, room);
        if (got > 0 && m_pRateLimit)
            m_pRateLimit->take(static_cast<std::uint64_t>(got));
        // Buffered bytes count as well. With a limit of 1000, 900 in the buffer and 200 just read,
        // the transfer fails at 1100 and the 900 are not written either.
        if (got > 0 && !withinLimit(target, filled + static_cast<std::size_t>(got))) {
            // Tells get() that the failure arose on this side, where waiting for the network to
            // recover would not help.
            m_bLocalFailure = true;
            ne_close_connection(m_pSession.get());
            return NE_ERROR;
        }
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        // What arrived before a broken connection is kept too: a resumed transfer goes on
        // from there.
        if (filled == BODY_BUFFER_SIZE || (got <= 0 && filled > 0)) {
            if (writeBody(target, buffer, filled) != 0) {
                m_bLocalFailure = true;
                ne_close_connection(m_pSession.get());
                return NE_ERROR;
            }
            target.written += filled;
            written += filled;
            filled = 0;
        }
        // Tested only after the write above, so a broken connection still leaves its last bytes in
        // the file and in written.
        if (got < 0)
            return NE_ERROR;
        if (got == 0)
            return NE_OK;
    }
}

bool URLFetcher::getRange(const std::string &path, int fd, std::uint64_t first, std::uint64_t last, std::uint64_t total,
                          bool &whole)
{
    // Fetches the bytes first to last, both included, of a file of total bytes in a single
    // attempt, and writes them at the descriptor's current position; nothing here seeks. Any
    // answer but a fitting 206 fails the call. whole becomes true when the server sent some other
    // 2xx answer, so the caller can tell a server without ranges from a failure.
    whole = false;
    if (!m_bValid || !m_pSession || last < first || last >= total)
        return false;
    m_bLocalFailure = false;
    m_pCurrentPath = path.c_str();
    NeonRequestPtr request(ne_request_create(m_pSession.get(), "GET", path.c_str()));
    ne_print_request_header(request.get(), "Range", "bytes=%llu-%llu", static_cast<unsigned long long>(first),
                            static_cast<unsigned long long>(last));
    bool placed = false;
    int rc = ne_begin_request(request.get());
    if (rc == NE_OK && ne_get_status(request.get())->code == 206) {
        const char *range = ne_get_response_header(request.get(), "Content-Range");
        unsigned long long from = 0, to = 0, size = 0;
        int consumed = 0;
        // All three numbers must match the request: for bytes 0 to 99 of 1000 only "bytes
        // 0-99/1000" will do. A different total means that the file on the server is not the one
        // the caller expects.
        placed = range && std::sscanf(range, "bytes %llu-%llu/%llu%n", &from, &to, &size, &consumed) == 3 &&
                 range[consumed] == '\0' && from == first && to == last && size == total;
        if (placed) {
            std::uint64_t written = 0;
            // The length of the range serves as the size limit, so a longer body fails in
            // readBody(); a shorter one is caught by the comparison on the next line.
            rc = readBody(request.get(), fd, last - first + 1, 0, written);
            placed = rc == NE_OK && written == last - first + 1;
        } else {
            ne_close_connection(m_pSession.get());
            rc = NE_ERROR;
        }
    } else if (rc == NE_OK) {
        whole = ne_get_status(request.get())->klass == 2;
        // Nothing of another answer's body is wanted: the connection goes rather than read it.
        ne_close_connection(m_pSession.get());
        rc = NE_ERROR;
    }
    if (rc == NE_OK)
        rc = ne_end_request(request.get());
    // An attempt that ended during the handshake may have left the timer running, and its signal
    // must not hit later work.
    m_handshakeTimer.disarm();
    if (rc != NE_OK && !whole && isLogged(DEBUG))
        logMessage(DEBUG, "range %llu-%llu of '%s' not fetched (%s)", static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(last), path.c_str(), ne_get_error(m_pSession.get()));
    request.reset();
    m_pCurrentPath = nullptr;
    return placed && rc == NE_OK;
}

bool URLFetcher::get(const std::string &path, int fd, bool bypassCaches, const std::string &displayName,
                     std::optional<std::uint64_t> maxSize, Resume *resume, Conditional *conditional)
{
    if (!m_bValid)
        return false;
    m_bRedirected = false;
    if (isLogged(TRACE))
        logMessage(TRACE, "URLFetcher::get() this = %p", static_cast<void *>(this));
    // A local file is copied once, without retries; resume and conditional play no part in it.
    if (!m_pSession) {
        if (copyFile(m_sRootPath, path, fd, maxSize, displayName))
            return true;
        // The records above name the file as the repository does; this one where it was looked for.
        if (isLogged(INFO))
            logMessage(INFO, "the file tried was '%s'", path.c_str());
        return false;
    }

    // A new one for every call, so each file has the full retry time to itself.
    RetryBackoff backoff(s_settings.retryTime);
    int retries = 0;
    int rc = NE_OK;
    int statusClass = 0;
    bool restarted = false;
    for (;;) {
        if (resume && resume->offset > 0 && !resume->validator.empty() && !bypassCaches && isLogged(DEBUG))
            logMessage(DEBUG, "resuming '%s' at %llu bytes", displayName.c_str(),
                       static_cast<unsigned long long>(resume->offset));
        rc = request(path.c_str(), fd, bypassCaches, maxSize, statusClass, resume, conditional);
        m_handshakeTimer.disarm();
        // After a partial answer that did not fit, the file is emptied and requested again,
        // without a wait and without counting a retry. restarted allows this once per call; a
        // second refusal is handled as a failure below.
        if (m_bSpliceRefused && !restarted) {
            // Asked again at once for the whole file; this is no failed attempt.
            restarted = true;
            if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0)
                continue;
        }
        // Returned without an error record, since a redirect is no failure; m_bRedirected lets the
        // caller tell the two apart.
        if (rc == NE_REDIRECT) {
            m_bRedirected = true;
            return false;
        }
        // A server that is restarting or overloaded answers 5xx; the link, with a broken or
        // refused connection. Both heal with time; the device's own failures do not.
        const bool serverError = rc == NE_OK && statusClass == 5;
        // Everything else ends the loop at once: a failed lookup, a refused credential, or a
        // complete answer of another class, whether success or an error such as 404.
        if (rc != NE_ERROR && rc != NE_CONNECT && rc != NE_TIMEOUT && !serverError)
            break;
        const bool local = m_bLocalFailure || m_bSpliceRefused;
        if (local && retries == RetryBackoff::MIN_RETRIES)
            break;
        const std::optional<std::int64_t> wait = local ? std::optional<std::int64_t>(0) : backoff.nextWait();
        if (!wait)
            break;
        ++retries;
        if (isLogged(WARNING))
            logMessage(WARNING, "failed fetching '%s' (%s); retrying", displayName.c_str(),
                       errorText(rc, m_pSession.get()).c_str());
        // What arrived stays when the server can continue it; otherwise the file starts again.
        const bool keep = resume && resume->offset > 0 && !resume->validator.empty() && !bypassCaches;
        if (resume && !keep)
            resume->offset = 0;
        // File length, file position and offset have to agree before the next attempt. With an
        // offset of 1500 the file is cut to 1500 bytes and positioned there; without a usable
        // validator it is emptied.
        const off_t from = keep ? static_cast<off_t>(resume->offset) : 0;
        if (lseek(fd, from, SEEK_SET) != from || ftruncate(fd, from) != 0) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed rewinding, cannot retry");
            break;
        }
        if (*wait > 0 && isLogged(DEBUG))
            logMessage(DEBUG, "waiting %lld ms before retry %d of '%s'", static_cast<long long>(*wait), retries,
                       displayName.c_str());
        sleepMs(*wait);
    }
    // A 304 counts as success only if this request carried a condition. Nothing was written to the
    // descriptor, so the caller goes on with the copy it already has.
    if (rc == NE_OK && statusClass == 3 && conditional && conditional->notModified && conditional->asks()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "'%s' not modified", displayName.c_str());
        return true;
    }
    // Any other complete answer, a 404 for example, falls through to the error below although rc
    // is NE_OK; the session's text then gives the reason.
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
    // The name above is relative to the repository (or its redirect); this is the request as sent.
    // Built from the fetcher's own parts, it never carries the user information of a URL.
    if (isLogged(INFO))
        logMessage(INFO, "the URL tried was '%s://%s:%u%s'", m_sScheme.c_str(), m_sHost.c_str(), m_iPort, path.c_str());
    return false;
}

// ---- authentication -------------------------------------------------------------------------

int URLFetcher::tryCredentials(CredentialStore &store, const char *kind, const char *realm, int attempt, char *username,
                               char *password)
{
    // neon counts its calls from 0 for a new series of attempts. Both stores start over then,
    // because serverAuthWithDefault() may draw from both within one series.
    if (attempt == 0) {
        m_credentials.rewind();
        s_defaultCredentials.rewind();
    }
    // neon may pass no realm, and no path is set outside a request; both get a usable value, so
    // the store is never handed a null pointer.
    const std::string realmText = realm ? realm : "";
    const std::string path = m_pCurrentPath ? m_pCurrentPath : "/";
    const Credential *entry = store.next(realmText, path);
    // Nothing left to offer: -1 makes neon stop asking, and the request fails with an
    // authentication error.
    if (!entry)
        return -1;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "trying %s authentication for '%s' in attempt %i", kind, entry->user.c_str(), attempt);
    return fillCredentials(username, password, entry->user, entry->password, "http");
}

// Offers the entries of the credentials file for the protocols neon uses by default. It is
// noexcept because neon is a C library, through which no exception may pass.
int serverAuth(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept
{
    if (!userdata)
        return -1;
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    return fetcher->tryCredentials(fetcher->m_credentials, "user", realm, attempt, username, password);
}

// Offers the credentials file first and the device's default credential only once that has nothing
// to give, so a configured entry takes precedence. Registered for Digest alone.
int serverAuthWithDefault(void *userdata, const char *realm, int attempt, char *username, char *password) noexcept
{
    if (!userdata)
        return -1;
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    const int rc = fetcher->tryCredentials(fetcher->m_credentials, "user", realm, attempt, username, password);
    if (rc == 0)
        return 0;
    // An empty store means that init() could not compute the credential, so there is nothing to
    // try.
    if (URLFetcher::s_defaultCredentials.size() == 0) {
        // Said once per run: the server wants the credential the device derives from its
        // identity, and this hardware has none.
        static bool s_bReported = false;
        if (!s_bReported && isLogged(ERROR)) {
            s_bReported = true;
            logMessage(ERROR, "cannot recover default authentication credentials");
            logMessage(ERROR,
                       "server '%s' asks for the device's default credential, which needs the Serial and "
                       "Revision of /proc/cpuinfo and the EEPROM data; give the server's credential in "
                       "/etc/tovalin/qelpasswd.xml instead",
                       fetcher->m_sHost.c_str());
        }
        return -1;
    }
    return fetcher->tryCredentials(URLFetcher::s_defaultCredentials, "default user", realm, attempt, username,
                                   password);
}

int proxyAuth(void *userdata, const char *, int attempt, char *username, char *password) noexcept
{
    if (!userdata)
        return -1;
    // There is just one proxy credential, so a second call means that the proxy refused it; trying
    // it again would gain nothing.
    if (attempt == 0)
        return fillCredentials(username, password, URLFetcher::s_settings.proxyUser,
                               URLFetcher::s_settings.proxyPassword, "proxy");
    if (isLogged(ERROR))
        logMessage(ERROR, "proxy authentication as user '%s' failed", URLFetcher::s_settings.proxyUser.c_str());
    return -1;
}

// ---- the rest -------------------------------------------------------------------------------

void URLFetcher::requestCreated(ne_request *request, void *userdata, const char *method, const char *) noexcept
{
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    // s_sUserAgent is built by init(), which the constructor insists on before it registers this
    // hook. The CONNECT request is remembered by its address, so that requestDestroyed() can
    // recognise it.
    ne_add_request_header(request, "User-Agent", s_sUserAgent.c_str());
    if (std::strcmp(method, "CONNECT") == 0)
        fetcher->m_pTunnelRequest = request;
}

void URLFetcher::requestDestroyed(ne_request *request, void *userdata) noexcept
{
    // The proxy has answered the CONNECT of an "https" session: the TLS handshake with the
    // server follows at once on the tunnel, and a silent server there would stall it as a
    // silent server stalls a direct one.
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    // Other requests pass through here as well and must not start the timer: no handshake follows
    // them, and nothing would be there to stop it.
    if (request == fetcher->m_pTunnelRequest) {
        fetcher->m_pTunnelRequest = nullptr;
        fetcher->m_handshakeTimer.arm(NetParameters::s_iReadTimeout);
    }
}

// Runs the handshake timer and passes the status on. A new connection arms the timer and any other
// status stops it, so it covers just the silent stretch after connecting, for which neon reports
// no stage of its own.
void URLFetcher::sessionStatus(void *userdata, ne_session_status status, const ne_session_status_info *info) noexcept
{
    URLFetcher *fetcher = static_cast<URLFetcher *>(userdata);
    // From the connection to the first byte of the request lies the TLS handshake.
    if (status == ne_status_connected)
        fetcher->m_handshakeTimer.arm(NetParameters::s_iReadTimeout);
    else
        fetcher->m_handshakeTimer.disarm();
    if (fetcher->m_pNotifier) {
        // Only the body stages carry a byte count.
        const bool body = info && (status == ne_status_sending || status == ne_status_recving);
        // info->sr is the member neon fills for the two body stages; for the others a different
        // member of the union is valid, hence the -1.
        fetcher->m_pNotifier->notify(transferStatus(status), body ? info->sr.progress : -1, body ? info->sr.total : -1);
    }
}

// The pointer is borrowed; null switches the reports off, while the handshake timer keeps working.
void URLFetcher::setNotifier(TransferNotifier *notifier)
{
    m_pNotifier = notifier;
}

// Tells whether this fetcher's session can serve another URL. Scheme, host and port decide; path
// and user information are not compared. "https" without a port matches a fetcher on 443. The host
// is compared exactly, so a different letter case counts as another host.
bool URLFetcher::matches(const ne_uri &uri) const
{
    if (!uri.scheme || !uri.host)
        return false;
    unsigned port = uri.port;
    if (port == 0)
        port = ne_uri_defaultport(uri.scheme);
    return m_sScheme == lowerScheme(uri.scheme) && m_sHost == uri.host && m_iPort == port;
}

// Ends the connection but keeps the session with its settings; neon connects again at the next
// request. Does nothing for a file: fetcher.
void URLFetcher::closeConnection()
{
    if (m_pSession)
        ne_close_connection(m_pSession.get());
}

// Turns a neon result into text for the log. For NE_ERROR the session knows the details. NE_OK
// uses its text too, because get() also comes here after a complete answer with an error status.
// The session may be null; fixed words are returned then.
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
