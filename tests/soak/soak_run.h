#pragma once
// One soak schedule played against an in-process halyard-testdc: the run of sign-in, uploads and
// the album post, with the schedule's disturbances, then the checks on what it left behind.

#include "tests/soak/schedule.h"

#include <chrono>
#include <string>

namespace HalyardSoak {

struct Outcome {
    enum class Verdict {
        Ok,
        Album,  // the album was posted more than once, or not whole
        Failed, // another check failed (a clean run failed, the session file does not load, ...)
    };
    Verdict verdict = Verdict::Ok;
    std::string reason;
    std::string calls;   // each call with its outcome and duration
    std::string details; // for a failure: the schedule, the calls and the last log lines
};

std::string VerdictName(Outcome::Verdict verdict);

struct RunOptions {
    // What any one call may take; a call past it ends the process with the report (exit status 2).
    std::chrono::milliseconds bound{40000};
    // Echo the log to standard error as it comes.
    bool echoLog = false;
    // How to play the schedule again, printed with a failure.
    std::string replay;
};

// Plays the schedule. A call that overstays never returns from here: the watchdog prints
// "SOAK seed=N result=hang", what was pending and the last log lines, and ends the process.
Outcome RunSchedule(const Schedule& schedule, const RunOptions& options);

// The line scripts/soak.sh reads: "SOAK seed=N result=ok|album|failed|hang ...".
std::string ResultLine(const Schedule& schedule, const Outcome& outcome);

} // namespace HalyardSoak
