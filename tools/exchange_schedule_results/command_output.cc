/*
 * Writes to standard output; flushing and then checking the stream's error flag catches a failure
 * of the write itself or of the flush.
 */
#include "tools/exchange_schedule_results/command_output.h"

#include <cstdio>

#include "tools/common/command_line.h"

namespace tessel::results {

int write_output(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return tools::report_failure("cannot write standard output");
  }
  return 0;
}

}  // namespace tessel::results
