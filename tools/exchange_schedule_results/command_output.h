#pragma once
// How the plan and merge subcommands deliver their product.
#include <string>

namespace tessel::results {

// Writes `text` to standard output; a failed write is a failed run
// ("Error: ..." and status 1), never a status 0.
int write_output(const std::string& text);

}  // namespace tessel::results
