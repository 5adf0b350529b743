// exchange_schedule_timeline: schedules one phase of a snapshot as the
// benchmark does and draws where each tile's cycles go.
#include <fmt/format.h>

#include <cstdio>

#include "tools/exchange_schedule_timeline/command_line.h"
#include "tools/exchange_schedule_timeline/run.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  auto parsed = tessel::timeline::parse_timeline_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& args = std::get<tessel::timeline::TimelineArguments>(parsed);
  if (auto ran = tessel::timeline::run_timeline(args, stdout); !ran) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", ran.error().report());
    return 1;
  }
  return 0;
}
