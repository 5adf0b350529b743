#include "tools/exchange_schedule_results/command_output.h"

#include <fmt/format.h>

#include <cstdio>

namespace tessel::results {

int fail_run(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", message);
  return 1;
}

int write_output(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return fail_run("cannot write standard output");
  return 0;
}

}  // namespace tessel::results
