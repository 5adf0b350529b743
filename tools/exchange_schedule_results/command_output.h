#pragma once
// How the plan and merge subcommands end: the product on standard output, a
// failure as "Error: ..." on standard error with status 1.
#include <string>

namespace tessel::results {

// Prints "Error: MESSAGE" to standard error; returns 1.
int fail_run(const std::string& message);

// Writes `text` to standard output; a failed write is a failed run, never a
// status 0.
int write_output(const std::string& text);

}  // namespace tessel::results
