#pragma once

#include "net/UriScheme.h"

#include <neon/ne_request.h>
#include <neon/ne_session.h>
#include <neon/ne_socket.h>
#include <neon/ne_uri.h>

#include <memory>

// Owners of neon handles, so that every path out releases them.

struct NeonSessionDeleter {
    void operator()(ne_session *session) const noexcept { ne_session_destroy(session); }
};
using NeonSessionPtr = std::unique_ptr<ne_session, NeonSessionDeleter>;

struct NeonRequestDeleter {
    void operator()(ne_request *request) const noexcept { ne_request_destroy(request); }
};
using NeonRequestPtr = std::unique_ptr<ne_request, NeonRequestDeleter>;

struct NeonAddressDeleter {
    void operator()(ne_inet_addr *address) const noexcept { ne_iaddr_free(address); }
};
using NeonAddressPtr = std::unique_ptr<ne_inet_addr, NeonAddressDeleter>;

// A parsed URI that frees its parts when it goes out of scope. Starts all empty.
class NeonUri {
public:
    NeonUri() noexcept : m_uri{} {}
    ~NeonUri() { ne_uri_free(&m_uri); }
    NeonUri(const NeonUri &) = delete;
    NeonUri &operator=(const NeonUri &) = delete;

    // Parses text, its scheme in lower case (normaliseUriScheme); on failure the URI is left
    // empty and false returned.
    [[nodiscard]] bool parse(const char *text) noexcept
    {
        ne_uri_free(&m_uri);
        if (ne_uri_parse(text, &m_uri) != 0) {
            ne_uri_free(&m_uri);
            return false;
        }
        normaliseUriScheme(m_uri);
        return true;
    }
    void reset() noexcept { ne_uri_free(&m_uri); }

    ne_uri &get() noexcept { return m_uri; }
    const ne_uri &get() const noexcept { return m_uri; }

private:
    ne_uri m_uri;  // ne_uri_free zeroes it again
};
