#include <unistd.h>

#include <cstdio>

#include "tools/common/command_line.h"
#include "tools/exchange_schedule_bench/arguments.h"
#include "tools/exchange_schedule_bench/phase_runs.h"
#include "tools/exchange_schedule_bench/setup.h"

// The snapshot outlives main on purpose: the process's exit hands its memory
// back at once, whereas freeing millions of small records one by one costs
// about a sixth of reading a large snapshot. The pointer has external linkage
// so that its store stays, and leak checkers see the snapshot as reachable.
const tessel::bench::Setup* kept_setup = nullptr;

namespace {

int fail(const tessel::tools::RunError& error) {
  return tessel::tools::report_failure(error.report());
}

int run(int argc, char** argv) {
  auto parsed = tessel::bench::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& args = std::get<tessel::bench::Arguments>(parsed);

  auto set_up = tessel::bench::run_setup(args, stdout);
  if (!set_up) return fail(set_up.error());
  kept_setup = new tessel::bench::Setup(std::move(*set_up));
  const tessel::bench::Setup& setup = *kept_setup;
  // The progress line is for a person watching; captured output never sees it.
  std::FILE* status = ::isatty(fileno(stderr)) ? stderr : nullptr;
  if (auto ran = tessel::bench::run_phases(args, setup, stdout, status); !ran) {
    return fail(ran.error());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines already printed must survive a later failure, whatever stdout is.
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  return tessel::tools::guarded_main([&] { return run(argc, argv); });
}
