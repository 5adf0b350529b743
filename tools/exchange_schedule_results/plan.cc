/*
 * Splits a snapshot's phases into cost-balanced shards. It then prints them either as one line of
 * --phase arguments per shard or as a cost table, and it can read such lines back into phase
 * lists. plan_shards estimates each phase's cost and deals the phases largest first to the least
 * loaded shard. It then regroups them by walking the snapshot, so each shard keeps snapshot order.
 * shard_arguments writes one plan line and parse_plan is its inverse, line by line, while
 * run_plan_command ties snapshot reading, planning and printing together.
 */
#include "tools/exchange_schedule_results/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "tools/common/command_line.h"
#include "tools/common/snapshot_input.h"
#include "tools/exchange_schedule_results/command_output.h"

namespace tessel::results {

using codegen::exchange::ExchangeScheduleProblem;
using codegen::exchange::ExchangeScheduleSnapshot;

// Counts one sender row per transfer plus one receiver row per destination: destination counts 3,
// 0 and 5 give 3 + 8 = 11, and a phase without transfers costs 0.
uint64_t estimated_cost(const ExchangeScheduleProblem& phase) {
  uint64_t cost = phase.transfers.size();
  for (const auto& transfer : phase.transfers) cost += transfer.destinations.size();
  return cost;
}

std::expected<std::vector<Shard>, std::string> plan_shards(const ExchangeScheduleSnapshot& snapshot,
                                                           uint64_t shard_count) {
  const std::size_t phase_count = snapshot.phases.size();
  if (shard_count == 0) return std::unexpected(std::string("--shards must be at least 1"));
  // The bound is max(phases, 1), so a snapshot without phases still allows exactly one, empty,
  // shard. Beyond the phase count some shard would get no phases, and an empty --phase list makes
  // the bench run every phase.
  if (shard_count > std::max<std::size_t>(phase_count, 1)) {
    return std::unexpected(fmt::format(
        "--shards {} is more than the snapshot's {} phases: a shard without phases would run "
        "them all",
        shard_count, phase_count));
  }

  std::vector<uint64_t> costs(phase_count);
  for (std::size_t i = 0; i < phase_count; ++i) costs[i] = estimated_cost(snapshot.phases[i]);
  std::vector<std::size_t> largest_first(phase_count);
  std::iota(largest_first.begin(), largest_first.end(), std::size_t{0});
  // Stable sort by descending cost: equal costs keep snapshot order, which makes the plan depend
  // only on the snapshot and the count.
  std::stable_sort(largest_first.begin(), largest_first.end(),
                   [&](std::size_t a, std::size_t b) { return costs[a] > costs[b]; });

  // Which shard each phase goes to; the least loaded shard takes the next
  // phase, the lower index on a tie. A linear scan: shard counts are small.
  std::vector<uint64_t> loads(shard_count, 0);
  std::vector<std::size_t> owner(phase_count);
  for (std::size_t phase : largest_first) {
    // min_element returns the first minimum, so ties go to the lower shard. Costs 10, 7, 6, 5, 4
    // over two shards: 10 to 0, 7 to 1, 6 to 1 (13), 5 to 0 (15), 4 to 1 (17).
    const std::size_t shard = std::min_element(loads.begin(), loads.end()) - loads.begin();
    owner[phase] = shard;
    loads[shard] += costs[phase];
  }

  std::vector<Shard> shards(shard_count);
  // Walking the snapshot rather than largest_first puts each shard's phases in snapshot order, the
  // order the bench prints them in.
  for (std::size_t i = 0; i < phase_count; ++i) {
    shards[owner[i]].phases.push_back(snapshot.phases[i].phase);
    shards[owner[i]].cost += costs[i];
  }
  return shards;
}

std::string shard_arguments(const Shard& shard) {
  std::string line;
  for (uint32_t phase : shard.phases) {
    // Single spaces between pairs and none at either end, the only form parse_plan accepts; a
    // shard without phases gives an empty line.
    if (!line.empty()) line += ' ';
    line += fmt::format("--phase {}", phase);
  }
  return line;
}

std::expected<std::vector<std::vector<uint32_t>>, std::string> parse_plan(std::string_view text) {
  std::vector<std::vector<uint32_t>> shards;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    // A final line without its newline is refused, so a plan whose text stops mid-line is not read
    // short.
    if (end == std::string_view::npos) {
      return std::unexpected(fmt::format("line {}: the last line has no end of line", line_number));
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);

    // Words separated by single spaces; an empty line is a shard without phases.
    std::vector<std::string_view> words;
    // pos may reach line.size(), so a trailing space yields a final empty word and two spaces
    // yield an empty word between; either fails the check below. An empty line gives no words and
    // so an empty shard.
    for (std::size_t pos = 0; !line.empty() && pos <= line.size();) {
      const std::size_t space = std::min(line.find(' ', pos), line.size());
      words.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    std::vector<uint32_t> phases;
    for (std::size_t i = 0; i < words.size(); i += 2) {
      // An odd word count leaves the last --phase without an id; parse_decimal, bounded by the
      // uint32 maximum, rejects signs, hex and 4294967296.
      const auto phase =
          i + 1 < words.size()
              ? tools::parse_decimal(words[i + 1], std::numeric_limits<uint32_t>::max())
              : std::nullopt;
      if (words[i] != "--phase" || !phase) {
        return std::unexpected(fmt::format(
            "line {}: expected \"--phase ID\" arguments separated by single spaces, found \"{}\"",
            line_number, line));
      }
      phases.push_back(uint32_t(*phase));
    }
    shards.push_back(std::move(phases));
  }
  if (shards.empty()) return std::unexpected(std::string("the plan has no shards"));
  return shards;
}

int run_plan_command(const PlanCommand& command) {
  auto snapshot = tools::read_validated_snapshot(command.snapshot);
  if (!snapshot) return tools::report_failure(snapshot.error().report());
  auto plan = plan_shards(*snapshot, command.shards);
  if (!plan) return tools::report_failure(plan.error());

  std::string text;
  uint64_t total = 0;
  for (const Shard& shard : *plan) total += shard.cost;
  for (std::size_t i = 0; i < plan->size(); ++i) {
    // With --shard set only that line is printed; an index past the last shard prints nothing.
    if (command.shard && i != *command.shard) continue;
    const Shard& shard = (*plan)[i];
    if (command.costs) {
      // An all-zero total would divide by zero, so every share is then 0. Costs 15 and 17 give
      // 15/32 = 46.875, printed as 46.9%.
      const double share = total == 0 ? 0.0 : 100.0 * double(shard.cost) / double(total);
      text += fmt::format("shard={} phases={} cost={} share={:.1f}%\n", i, shard.phases.size(),
                          shard.cost, share);
    } else {
      text += shard_arguments(shard) + "\n";
    }
  }
  return write_output(text);
}

}  // namespace tessel::results
