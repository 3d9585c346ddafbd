/*
 * Sends one POST over the fetcher's neon session and reduces the outcome to a status, a redirect
 * flag and a success value. The dispatch is made once, with no retry loop around it.
 */
#include "net/URLFetcher.h"
#include "support/Logger.h"

#include <neon/ne_redirect.h>
#include <neon/ne_request.h>

bool URLFetcher::post(const std::string &path, const std::string &body, const char *contentType, int &status)
{
    status = 0;
    m_bRedirected = false;
    if (!m_bValid || !m_pSession) {
        if (isLogged(ERROR))
            logMessage(ERROR, "cannot post to '%s': no HTTP session", path.c_str());
        return false;
    }
    // The credentials are looked up by this path, as for a get.
    m_pCurrentPath = path.c_str();
    NeonRequestPtr request(ne_request_create(m_pSession.get(), "POST", path.c_str()));
    ne_add_request_header(request.get(), "Content-Type", contentType);
    // neon keeps only a pointer to these bytes, so body must stay unchanged until the dispatch
    // returns.
    ne_set_request_body_buffer(request.get(), body.data(), body.size());
    const int rc = ne_request_dispatch(request.get());
    m_pCurrentPath = nullptr;
    if (rc == NE_REDIRECT) {
        // neon's redirect hooks report the target; nothing is sent to it.
        status = ne_get_status(request.get())->code;
        m_bRedirected = true;
        return false;
    }
    // Without a usable answer, status keeps the 0 set at the start.
    if (rc != NE_OK) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "post to '%s' failed (%s)", path.c_str(), errorText(rc, m_pSession.get()).c_str());
        return false;
    }
    status = ne_get_status(request.get())->code;
    // A 3xx that neon passes through as NE_OK, such as 304, still counts as redirected; a 404
    // gives false with status 404.
    m_bRedirected = status >= 300 && status < 400;
    return status >= 200 && status < 300;
}
