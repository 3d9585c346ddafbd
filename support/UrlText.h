#pragma once

#include <string>
#include <string_view>

// A URL may carry a user name and password ("https://user:secret@host/"). Neither belongs in
// a log record, a report or any other file that the updater writes about its work.

// Removes the user information ("user:password@") from every URL in text: whatever lies
// between a "://" and the last "@" of the authority after it (which ends at "/", "?", "#",
// white space, a quote or an angle bracket).
void stripUserInfo(std::string &text);
// The text with the user information of its URLs removed.
std::string withoutUserInfo(std::string_view text);
