#pragma once

#include <string>

struct NetworkSettings;

// Hands a finished run report to the fleet's management. Neither way changes the run's exit
// status: a failure is a WARNING, and each is bounded in time, so that the reboot an update
// started (in a minute) is never held up.

// Runs the program (a path, no shell and no arguments of its own) with the report's path as
// its only argument, in a process group of its own, with standard input from /dev/null and
// its output logged at DEBUG up to a bound (the rest is read and dropped). After timeout
// seconds the whole group is killed. WARNING on any failure.
bool pushByCommand(const std::string &program, const std::string &reportPath, int timeoutSeconds);

// POSTs the report text as application/json to the URL (http or https) with the rules of the
// repository's fetches: the trusted CAs, the credentials file, the proxy, the user agent.
// Up to attempts tries within timeout seconds in all, again after a failed connection or
// a 5xx, 408 or 429 answer; a redirect is never followed, so no credential reaches another
// host. WARNING on failure, naming the URL without any user information.
bool pushByPost(const std::string &url, const std::string &text, int timeoutSeconds, int attempts,
                const NetworkSettings &network);
