// exchange_schedule_timeline: schedules one phase of a snapshot as the
// benchmark does and draws where each tile's cycles go.
#include <cstdio>

#include "tools/common/command_line.h"
#include "tools/exchange_schedule_timeline/arguments.h"
#include "tools/exchange_schedule_timeline/run.h"

namespace {

int run(int argc, char** argv) {
  auto parsed = tessel::timeline::parse_timeline_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& args = std::get<tessel::timeline::TimelineArguments>(parsed);
  if (auto ran = tessel::timeline::run_timeline(args, stdout); !ran) {
    return tessel::tools::report_failure(ran.error().report());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  return tessel::tools::guarded_main([&] { return run(argc, argv); });
}
