#pragma once

#include <string_view>

// The one word a fleet dashboard sorts a run by. The set is closed: a word is added only
// with a new major version of the report's schema, never renamed or removed.
enum class RunOutcome {
    UPDATED,    // packages were installed, and the run ended OK
    NONE,       // the repository had nothing for the device
    AVAILABLE,  // updates were found and left (a check, a test, or nothing installed)
    DEFERRED,   // updates were found and put off on purpose (window, rollout, hook "not now")
    OFFLINE,    // the run failed because the repository could not be reached
    REFUSED,    // a guard stopped the run before its passes (no-run file, switch, lock, ...)
    FAILED,     // the run failed for any other reason
    CORRUPTED,  // the device may be corrupted
    RECOVERED,  // an interrupted installation was brought to a consistent state
};

// "updated", "none", ... as the report and the status command show it.
const char *outcomeWord(RunOutcome outcome);

// What decideOutcome weighs. Each cause fills in its own field where it is detected; the
// decision itself lives in decideOutcome only, so that a new cause adds a field and a rule
// there and nowhere else.
struct OutcomeFacts {
    int exitStatus = 1;
    bool refused = false;    // a guard stopped the run before its passes
    bool corrupted = false;  // the status or update state reads CORRUPTED after the run
    bool recovered = false;  // the run recovered an interrupted installation
    bool deferred = false;   // the run put the updates it found off on purpose
    bool installed = false;  // a pass installed packages (test mode never does)
    bool found = false;      // a pass found updates
    bool offline = false;    // the run's failure is the repository not being reachable
};

// The rules in order: corrupted, refused, recovered, a failure (offline or failed), updated,
// deferred, available, none.
RunOutcome decideOutcome(const OutcomeFacts &facts);

// How an error counts for the run's failure.
enum class ErrorWeight {
    CAUSE,       // names a cause: the first one of a failed run is its failure
    SUMMARY,     // a consequence of the error before it ("could not update repository data"),
                 // whose code it takes when there is one
    INCIDENTAL,  // never the failure of the run (the device identity, a log setting)
};

struct ErrorClass {
    const char *code;  // stable, lower case with dashes: "network", "index-signature", ...
    ErrorWeight weight;
};

// The class of an ERROR or FATAL text, by the fixed texts the updater writes; "other" for a
// text it does not know.
ErrorClass classifyError(std::string_view text);
