/*
 * Drives the benchmark over the selected phases of a snapshot that has already been set up. For
 * each phase it can warm a per-phase recipe cache from the problem as read and can relocate every
 * address. It then performs untimed warm-up runs followed by timed runs, each scheduling either
 * through the cache or through the direct scheduler, and validates each result against the problem
 * that run really used. All timed runs of a phase must give identical output. The last timed run
 * prints one result line built from the sorted times, and a total-time line ends the output.
 * Progress drawing stays outside the timed regions and is erased before every printed line.
 */
#include "tools/exchange_schedule_bench/phase_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/scheduler/reuse/cache.h"
#include "codegen/exchange/validation/validate.h"
#include "exchange/diagnostic.h"
#include "support/result.h"
#include "tools/exchange_schedule_bench/progress.h"
#include "tools/exchange_schedule_bench/report.h"

namespace tessel::bench {

using codegen::exchange::ExchangeScheduleProblem;
using codegen::exchange::PhysicalExchangePhase;
using Clock = std::chrono::steady_clock;

namespace {

// Up-front reservation stops at 2^16 entries per list; longer runs grow the vectors inside the
// loop instead.
constexpr uint64_t kReservedRuns = uint64_t{1} << 16;

// Milliseconds since `since`, measured in nanoseconds; 1,250,000 ns gives 1.25.
double elapsed_ms(Clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since);
  return static_cast<double>(ns.count()) / 1e6;
}

// One scheduling run and the problem its result must be validated against:
// the working problem on the direct path, the problem with the widths the
// cache chose on the cache path.
struct RunOutcome {
  // Set only on the cache path, holding the problem with the widths the cache chose. When it is
  // empty, problem() falls back to `working`.
  std::optional<ExchangeScheduleProblem> rewritten;
  // Not owned. It points at a problem that must outlive the outcome; in run_phases that is the
  // phase's original or relocated problem.
  const ExchangeScheduleProblem* working;
  PhysicalExchangePhase result;
  const ExchangeScheduleProblem& problem() const { return rewritten ? *rewritten : *working; }
};

std::expected<RunOutcome, RunError> cache_run(
    codegen::exchange::reuse::ExchangeScheduleCache& cache, uint16_t tiles,
    const ExchangeScheduleProblem& problem) {
  // The first part of the cache's answer becomes the rewritten problem and the second part the
  // scheduled phase.
  auto scheduled = TESSEL_TRY(cache.schedule_problem(tiles, problem));
  return RunOutcome{std::move(scheduled.first), &problem, std::move(scheduled.second)};
}

std::expected<void, RunError> validate_run(uint16_t tiles, const RunOutcome& run) {
  TESSEL_TRY(codegen::exchange::validate_exchange_schedule(tiles, run.problem(), run.result));
  return {};
}

std::expected<void, RunError> dump_tile(const PhysicalExchangePhase& result, uint64_t tile,
                                        std::FILE* out) {
  // Both per-tile lists are checked so that the indexing below stays in range even if their
  // lengths differ. With 4 programs, tile 4 fails.
  if (tile >= result.programs.size() || tile >= result.activities.size()) {
    return std::unexpected(RunError(fmt::format("logical tile {} is out of range", tile)));
  }
  for (const auto& a : result.activities[tile]) {
    fmt::print(out,
               "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} "
               "words={}\n",
               result.phase, tile, a.transfer, codegen::exchange::activity_kind_name(a.kind),
               a.start, a.end, a.memory_end, a.address, a.words);
  }
  // Decodes the tile's program words into readable form; a decode failure becomes the run's error
  // with its display text.
  auto decoded = tessel::exchange::diagnose_plan_program(result.programs[tile], std::nullopt);
  if (!decoded) return std::unexpected(RunError(decoded.error().display()));
  fmt::print(out, "phase={} logicalTile={}\n{}\n", result.phase, tile, decoded->render());
  return {};
}

}  // namespace

std::expected<ExchangeScheduleProblem, RunError> relocate_problem(
    const ExchangeScheduleProblem& problem, uint32_t delta) {
  // The sum is widened to 64 bits so that overflow is caught rather than wrapped. For example,
  // 0xFFFFFFF0 + 0x20 = 0x100000010 exceeds 0xFFFFFFFF and fails.
  ExchangeScheduleProblem moved = problem;
  const auto shift = [delta](uint32_t& address) {
    const uint64_t sum = uint64_t{address} + delta;
    if (sum > 0xFFFFFFFFu) return false;
    address = static_cast<uint32_t>(sum);
    return true;
  };
  for (auto& t : moved.transfers) {
    for (uint32_t& s : t.source_addresses) {
      if (!shift(s)) return std::unexpected(RunError("relocated address overflow"));
    }
    for (auto& d : t.destinations) {
      if (!shift(d.address)) return std::unexpected(RunError("relocated address overflow"));
    }
  }
  // Relocation is all or nothing: on an overflow the partly shifted copy is dropped and only the
  // error is returned.
  return moved;
}

std::expected<void, RunError> run_phases(const Arguments& args, const Setup& setup, std::FILE* out,
                                         std::FILE* status) {
  const auto total_start = Clock::now();
  const uint16_t tiles = setup.snapshot.tile_count;
  // Erased when this returns, so also before the error report.
  Progress progress(status, setup.selection.size(), args.warmup, args.iterations);

  for (std::size_t k = 0; k < setup.selection.size(); ++k) {
    const ExchangeScheduleProblem& original = setup.snapshot.phases[setup.selection[k]];
    // One cache per phase; nothing is shared between phases.
    codegen::exchange::reuse::ExchangeScheduleCache cache;
    if (args.replay_cache) {
      // Filled from the problem as read, before any relocation.
      progress.cache_warmup(k, original.phase);
      // The warm-up outcome is validated and then discarded; its only lasting effect is what it
      // leaves in the cache.
      const auto warm = TESSEL_TRY(cache_run(cache, tiles, original));
      TESSEL_TRY(validate_run(tiles, warm));
    }
    std::optional<ExchangeScheduleProblem> relocated;
    // A delta of 0 skips the copy, and the runs use the original problem directly.
    if (args.relocate_by != 0) {
      relocated = TESSEL_TRY(relocate_problem(original, args.relocate_by));
    }
    const ExchangeScheduleProblem& working = relocated ? *relocated : original;

    // With select_widths each run goes through the cache. Unless replay was requested the cache is
    // cleared first, so every run schedules from scratch; with replay the cache keeps its warm-up
    // recipes. Without select_widths the direct scheduler runs and nothing is rewritten.
    const auto schedule_once = [&]() -> std::expected<RunOutcome, RunError> {
      if (args.select_widths) {
        if (!args.replay_cache) cache.clear();
        return cache_run(cache, tiles, working);
      }
      return RunOutcome{std::nullopt, &working,
                        TESSEL_TRY(codegen::exchange::schedule_exchange_problem(tiles, working))};
    };
    const auto validate = [&](const RunOutcome& run) { return validate_run(tiles, run); };

    // Warm-up runs are scheduled and validated but neither timed nor compared with the reference.
    for (uint64_t i = 0; i < args.warmup; ++i) {
      progress.run(k, original.phase, i);
      const auto run = TESSEL_TRY(schedule_once());
      TESSEL_TRY(validate(run));
    }

    // Room for the runs up front keeps allocation out of the timed loop, but
    // only up to a sensible count: a request for 2^64 runs must start running,
    // not fail to reserve. Longer runs grow the lists between timed regions.
    std::vector<double> schedule_ms, validation_ms;
    schedule_ms.reserve(std::min<uint64_t>(args.iterations, kReservedRuns));
    validation_ms.reserve(std::min<uint64_t>(args.iterations, kReservedRuns));
    // Holds the first timed run's result; every later timed run of the phase must match it.
    std::optional<PhysicalExchangePhase> reference;
    for (uint64_t i = 0; i < args.iterations; ++i) {
      progress.run(k, original.phase, args.warmup + i);  // outside the timed region
      auto start = Clock::now();
      const auto run = TESSEL_TRY(schedule_once());
      schedule_ms.push_back(elapsed_ms(start));

      start = Clock::now();
      TESSEL_TRY(validate(run));
      validation_ms.push_back(elapsed_ms(start));

      if (!reference) {
        reference = run.result;
      } else if (!codegen::exchange::identical_output(*reference, run.result)) {
        return std::unexpected(RunError(fmt::format(
            "phase {} scheduler/codegen output changed between identical runs", working.phase)));
      }
      // Dumps once per phase, from the first timed run. The progress line is erased first so that
      // the dump is not printed over it.
      if (i == 0 && args.dump_tile) {
        progress.erase();
        TESSEL_TRY(dump_tile(run.result, *args.dump_tile, out));
      }
      // True only after the last timed run, when i + 1 equals iterations. With 0 iterations the
      // phase prints no result line. The figures come from that last run's problem and result.
      if (schedule_ms.size() == args.iterations) {
        tools::PhaseResult line = phase_figures(run.problem(), run.result);
        // set_times receives both lists sorted in ascending order.
        std::sort(schedule_ms.begin(), schedule_ms.end());
        std::sort(validation_ms.begin(), validation_ms.end());
        tools::set_times(line, schedule_ms, validation_ms);
        progress.erase();
        fmt::print(out, "{}", tools::format_result_line(line));
        std::fflush(out);
      }
    }
  }
  // The total covers every phase from the start of run_phases; setup time is not included.
  progress.erase();
  fmt::print(out, "{}", tools::format_total_line(elapsed_ms(total_start)));
  std::fflush(out);
  return {};
}

}  // namespace tessel::bench
