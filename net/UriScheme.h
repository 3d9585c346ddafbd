#pragma once

#include <neon/ne_uri.h>

#include <string>
#include <string_view>

// Schemes are case-insensitive in URLs: "HTTPS://host/" is an https URL. neon compares them
// exactly (a session for "HTTPS" speaks plain HTTP), so every parsed URI is brought to the
// lower-case form before anything looks at its scheme.
//
// Lower-cases the scheme in place. A "file:/path" URI (no authority) gets an empty host, as
// "file:///path" has, so that both forms name the same local directory.
void normaliseUriScheme(ne_uri &uri) noexcept;

// The scheme of a URL text in lower case (the text before the first ":"), empty when the text
// has no scheme.
std::string uriScheme(std::string_view text);

// A scheme word (of a parsed URI that may not have been normalised, such as a redirect target
// neon parsed) in lower case; empty for null.
std::string lowerScheme(const char *scheme);

// The schemes a repository, a location base or a redirect may use: "http", "https", "file"
// (lower case, as normaliseUriScheme leaves them).
bool isSupportedScheme(std::string_view scheme) noexcept;
