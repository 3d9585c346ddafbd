#pragma once

#include "config/Config.h"
#include "net/CredentialStore.h"
#include "net/HandshakeTimer.h"
#include "net/NeonHandles.h"
#include "net/TransferNotifier.h"

#include <neon/ne_session.h>
#include <neon/ne_uri.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RateLimit;

// The connection context for one server (scheme, host, port): one neon session for "http"
// and "https", local file reads for "file". Fetches one path at a time into an open file
// descriptor, retries transient failures, answers authentication challenges, decides once
// whether the proxy is used, and reports redirects to its caller instead of following them.
class URLFetcher {
public:
    // A body that may continue an earlier transfer of the same file. Only strong validators
    // serve: a weak ETag never gives a Range request.
    struct Resume {
        std::uint64_t offset = 0;  // bytes of the file in fd (in: what an earlier transfer left; out: now)
        std::string validator;     // ETag, or else Last-Modified, of the answer those bytes came with
        // Called when an answer's body begins, before its first byte is written, with that
        // answer's validator (empty: the transfer cannot be continued).
        std::function<void(const std::string &validator)> started;
    };

    // A request that asks for the body only when it changed since the copy the validators
    // came with (If-None-Match, If-Modified-Since). A 304 answer to it is a success without a
    // body: notModified is set and nothing is written to fd. A 304 to a request without either
    // validator stays a failed answer.
    struct Conditional {
        std::string etag;          // in: sent as If-None-Match when not empty
        std::string lastModified;  // in: sent as If-Modified-Since when not empty
        bool notModified = false;  // out: the server answered 304
        std::string newEtag;       // out: the answer's ETag and Last-Modified (304 or 2xx)
        std::string newLastModified;
        bool asks() const { return !etag.empty() || !lastModified.empty(); }
    };

    // Class-wide set-up, once per process (later calls do nothing): proxy and user-agent
    // settings, device identity, user agent and the default credential.
    static void init(const NetworkSettings &settings);

    // Check isValid() afterwards: a fetcher that failed to build refuses every operation.
    explicit URLFetcher(const ne_uri &uri);
    ~URLFetcher();
    URLFetcher(const URLFetcher &) = delete;
    URLFetcher &operator=(const URLFetcher &) = delete;

    bool isValid() const { return m_bValid; }

    // Fetches path (absolute on the server, with its query) into fd, which is open for
    // writing at its start. displayName names the file in messages. With maxSize, a body
    // that grows beyond it fails like a failed transfer. After false, redirected() tells
    // whether the server answered with a redirect (the target: ne_redirect_location(session())).
    //
    // With resume, a transfer that breaks off is continued (Range and If-Range) where it
    // stopped, by the retries here and, through the caller's record, by a later get.
    //
    // A failed connection, a timeout, a broken body and a 5xx answer are retried with the
    // waits of RetryBackoff within the retry time of the settings; a failure on the device's
    // side (writing the file, a body beyond maxSize) only with the two retries at once.
    [[nodiscard]] bool get(const std::string &path, int fd, bool bypassCaches, const std::string &displayName,
                           std::optional<std::uint64_t> maxSize = std::nullopt, Resume *resume = nullptr,
                           Conditional *conditional = nullptr);
    // Asks for bytes first..last of a file of total bytes and writes them at fd's position:
    // true when the server answered 206 with exactly that range and sent all of it. A 200
    // answer (a server that ignores ranges) sets whole and reads nothing of its body; any other
    // answer or a broken transfer is false with a DEBUG record. Not retried: the caller falls
    // back to the whole file.
    [[nodiscard]] bool getRange(const std::string &path, int fd, std::uint64_t first, std::uint64_t last,
                                std::uint64_t total, bool &whole);
    bool redirected() const { return m_bRedirected; }
    // POSTs body (of the content type) to path, answering authentication challenges as get
    // does; a redirect is never followed. status gets the answer's HTTP status, 0 without
    // one. True for a 2xx answer.
    [[nodiscard]] bool post(const std::string &path, const std::string &body, const char *contentType, int &status);
    // The last request failed on the device's side: the file could not be written (a full
    // flash, say), or the body grew beyond maxSize.
    bool failedLocally() const { return m_bLocalFailure; }
    ne_session *session() const { return m_pSession.get(); }

    // Forwards the session's status notifications to notifier (not owned; null: none).
    void setNotifier(TransferNotifier *notifier);
    // Bodies are read within this shared budget (not owned; null: as fast as they come).
    void setRateLimit(RateLimit *limit) { m_pRateLimit = limit; }
    // Same scheme, host and port (the scheme's default port when the URI has none).
    bool matches(const ne_uri &uri) const;
    // Closes the session's persistent connection.
    void closeConnection();

    const std::string &scheme() const { return m_sScheme; }
    const std::string &host() const { return m_sHost; }
    unsigned port() const { return m_iPort; }
    // Addresses of the host found on a local subnet (the proxy is bypassed for them).
    std::size_t localAddressCount() const { return m_vLocalAddresses.size(); }

    // The class-wide state set by init.
    static bool initialized() { return s_bInitialized; }
    static const std::string &userAgent() { return s_sUserAgent; }
    static const std::string &serial() { return s_sSerial; }
    static const std::string &revision() { return s_sRevision; }
    static int platform() { return s_platform; }
    static const CredentialStore &defaultCredentials() { return s_defaultCredentials; }

private:
    friend struct NetParameters;
    friend int serverAuth(void *, const char *, int, char *, char *) noexcept;
    friend int serverAuthWithDefault(void *, const char *, int, char *, char *) noexcept;
    friend int proxyAuth(void *, const char *, int, char *, char *) noexcept;

    int request(const char *path, int fd, bool bypassCaches, std::optional<std::uint64_t> maxSize, int &statusClass,
                Resume *resume, Conditional *conditional);
    // Where the body of a 2xx answer goes with resume: appended, or from zero; false: never
    // splice it (a 206 that does not continue the file as asked).
    bool placeBody(ne_request *request, int fd, std::optional<std::uint64_t> maxSize, bool ranged, Resume &resume);
    int readBody(ne_request *request, int fd, std::optional<std::uint64_t> maxSize, std::uint64_t already,
                 std::uint64_t &written);
    bool findLocalAddresses();
    void clearLocalAddresses();
    // neon's session notifier: drives the handshake timer and forwards to m_pNotifier.
    static void sessionStatus(void *userdata, ne_session_status status, const ne_session_status_info *info) noexcept;
    // neon's request hooks: the user agent on every request, the tunnel's end for the timer.
    static void requestCreated(ne_request *request, void *userdata, const char *method, const char *target) noexcept;
    static void requestDestroyed(ne_request *request, void *userdata) noexcept;
    int tryCredentials(CredentialStore &store, const char *kind, const char *realm, int attempt, char *username,
                       char *password);

    bool m_bValid = false;
    std::string m_sScheme;
    std::string m_sHost;
    unsigned m_iPort = 0;
    NeonSessionPtr m_pSession;
    std::string m_sRootPath;  // "file" only: the directory of the URI, below which every file lies
    bool m_bRedirected = false;
    bool m_bSpliceRefused = false;  // the last request's 206 answer did not continue the file
    bool m_bLocalFailure = false;   // the last request failed on the device's side (file, size bound)
    std::vector<NeonAddressPtr> m_vLocalAddresses;
    std::vector<const ne_inet_addr *> m_vAddressList;  // the view of m_vLocalAddresses the session keeps
    CredentialStore m_credentials;
    const char *m_pCurrentPath = nullptr;
    TransferNotifier *m_pNotifier = nullptr;
    RateLimit *m_pRateLimit = nullptr;
    ne_request *m_pTunnelRequest = nullptr;  // a proxy CONNECT being dispatched
    HandshakeTimer m_handshakeTimer;         // armed from the connection to the request (the TLS handshake)
    std::unique_ptr<char[]> m_pBody;         // block buffer between the socket and the file

    static bool s_bInitialized;
    static NetworkSettings s_settings;
    static std::string s_sUserAgent;
    static CredentialStore s_defaultCredentials;
    static std::string s_sSerial;
    static std::string s_sRevision;
    static int s_platform;
};

// The text of a neon result code; NE_OK and NE_ERROR give the session's error string when
// a session is given.
std::string errorText(int code, ne_session *session);
