/*
 * Prepares a benchmark run: it checks the arguments, reads and validates the snapshot, and
 * optionally trims every transfer to its first source address. It then turns the requested phase
 * IDs into indices of the phases to run and prints the header line before returning the prepared
 * Setup. The header is printed only after selection, because it records how many phases were
 * selected.
 */
#include "tools/exchange_schedule_bench/setup.h"

#include <fmt/format.h>

#include <set>

#include "support/result.h"
#include "tools/common/result_line.h"
#include "tools/common/snapshot_input.h"

namespace tessel::bench {

using codegen::exchange::ExchangeScheduleSnapshot;

void keep_first_iteration_only(ExchangeScheduleSnapshot& snapshot) {
  for (auto& phase : snapshot.phases) {
    for (auto& transfer : phase.transfers) {
      auto& addresses = transfer.source_addresses;
      // Transfers with zero or one source address are left as they are.
      if (addresses.size() > 1) addresses.erase(addresses.begin() + 1, addresses.end());
    }
  }
}

std::expected<Setup, RunError> run_setup(const Arguments& args, std::FILE* out) {
  if (args.iterations == 0) return std::unexpected(RunError("--iterations must be nonzero"));

  Setup setup;
  setup.snapshot = TESSEL_TRY(tools::read_validated_snapshot(args.snapshot));
  if (args.first_iteration_only) keep_first_iteration_only(setup.snapshot);

  const std::set<uint32_t> wanted(args.phases.begin(), args.phases.end());
  // The set drops repeats, so it is smaller only on a duplicate: --phase 3 --phase 3 gives one
  // element for two arguments.
  if (wanted.size() < args.phases.size()) {
    return std::unexpected(RunError("--phase contains a duplicate phase ID"));
  }
  std::set<uint32_t> present;
  for (const auto& phase : setup.snapshot.phases) present.insert(phase.phase);
  for (uint32_t id : wanted) {
    if (!present.contains(id)) {
      return std::unexpected(RunError(fmt::format("snapshot does not contain phase {}", id)));
    }
  }
  for (std::size_t i = 0; i < setup.snapshot.phases.size(); ++i) {
    // With no --phase given, every phase is selected, in snapshot order.
    if (wanted.empty() || wanted.contains(setup.snapshot.phases[i].phase)) {
      setup.selection.push_back(i);
    }
  }

  const tools::RunHeader header{.snapshot = args.snapshot,
                                .tiles = setup.snapshot.tile_count,
                                .phases = setup.selection.size(),
                                .warmup = args.warmup,
                                .iterations = args.iterations,
                                .repeat_aware = !args.first_iteration_only};
  fmt::print(out, "{}", tools::format_header_line(header));
  std::fflush(out);
  return setup;
}

}  // namespace tessel::bench
