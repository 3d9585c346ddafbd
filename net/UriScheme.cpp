/*
 * Brings URL schemes to lower case, whether they sit in a parsed URI, a whole URL text or a single
 * word. Support is then tested by exact comparison, so callers must lower-case first.
 */
#include "net/UriScheme.h"

#include <neon/ne_alloc.h>
#include <neon/ne_uri.h>

namespace {

// Changes ASCII letters only, so the result doesn't depend on the locale.
char lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void normaliseUriScheme(ne_uri &uri) noexcept
{
    if (!uri.scheme)
        return;
    for (char *c = uri.scheme; *c; ++c)
        *c = lower(*c);
    // The empty host is allocated with neon's allocator because ne_uri_free releases it with the
    // other fields.
    if (!uri.host && std::string_view(uri.scheme) == "file")
        uri.host = ne_strdup("");
}

std::string uriScheme(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return {};
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        // RFC 3986: a letter, then letters, digits, "+", "-" or ".". Anything else before the
        // first colon (a path such as "./a:b") is no scheme.
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (scheme.empty() || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))
            return {};
        scheme += lower(c);
    }
    return scheme;
}

std::string lowerScheme(const char *scheme)
{
    std::string word = scheme ? scheme : "";
    for (char &c : word)
        c = lower(c);
    return word;
}

bool isSupportedScheme(std::string_view scheme) noexcept
{
    return scheme == "http" || scheme == "https" || scheme == "file";
}
