#include "support/UrlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UrlText, UserInformationIsRemovedFromEveryUrl)
{
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        {"https://user:secret@host/repo/", "https://host/repo/"},
        {"http://user@host:8080/x", "http://host:8080/x"},
        {"http://host/path@with-at", "http://host/path@with-at"},  // an @ of the path stays
        {"http://u:p@ss@host/", "http://host/"},                   // the last @ of the authority
        {"http://u:p@host?q=a@b", "http://host?q=a@b"},
        {"failed fetching 'https://a:b@one/' and 'http://c:d@two/'",
         "failed fetching 'https://one/' and 'http://two/'"},
        {"no url here, mail@example.org", "no url here, mail@example.org"},
        {"file:///srv/repo@1/", "file:///srv/repo@1/"},
        {"HTTPS://U:P@HOST", "HTTPS://HOST"},
        {"http://", "http://"},
        {"trailing http://user:pw@", "trailing http://"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withoutUserInfo(c.text), c.expected);
    }
}

}  // namespace
