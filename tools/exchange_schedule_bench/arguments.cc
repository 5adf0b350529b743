/*
 * Builds the bench's command line with CLI11 and converts what was typed into an Arguments value.
 * Every numeric option is taken as text and range-checked with decimal(), so a bad value is a
 * usage error reported by the parser. Help, version and usage errors end in an exit status from
 * the shared parse step. When parsing succeeds each text has already passed its check, which is
 * why the conversions afterwards dereference parse_decimal without testing it.
 */
#include "tools/exchange_schedule_bench/arguments.h"

#include <fmt/format.h>

#include <limits>

#include "tools/common/cli.h"

namespace tessel::bench {

namespace {

using tools::decimal;
using tools::parse_decimal;

// Upper bounds for the checks and conversions. Only values bounded by kU32 are narrowed to
// uint32_t afterwards, so the narrowing matches the range the check allowed.
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

}  // namespace

std::variant<Arguments, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app(kCommandAbout, kCommandName);
  app.set_version_flag("-V,--version", fmt::format("{} {}", kCommandName, tools::project_version()),
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");
  app.footer(
      "Snapshot format: docs/snapshot-format.md. Output, exit codes and run modes: "
      "docs/output.md.");
  // Every option added after this line fails when it is repeated and is listed under "Arguments"
  // in help. --phase overrides the repetition policy so that it can collect every occurrence.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw)->group("Arguments");

  std::string snapshot;
  std::vector<std::string> phases;
  // Defaults are kept as text so that help can show them through capture_default_str, and a given
  // value and a default go through the same conversion. For example, with no --iterations the text
  // "1" becomes 1.
  std::string warmup = "0", iterations = "1", relocate_by = "0", dump_tile;
  bool first_iteration_only = false, select_widths = false, replay_cache = false;

  app.add_option("SNAPSHOT", snapshot,
                 "JSON snapshot written by tessel-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("SNAPSHOT");
  // Each --phase occurrence takes one value, because extra arguments are refused, so several
  // phases need the option repeated. For example, --phase 3 --phase 5 gives {3, 5}.
  app.add_option("--phase", phases, "Restrict the benchmark to these physical exchange phase IDs")
      ->type_name("PHASES")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false)
      ->check(decimal(0, kU32, "u32"));
  app.add_option("--warmup", warmup, "Untimed scheduler/codegen runs before measurement")
      ->type_name("WARMUP")
      ->capture_default_str()
      ->check(decimal(0, kU64, "u64"));
  app.add_option("--iterations", iterations, "Timed scheduler/codegen runs per selected phase")
      ->type_name("ITERATIONS")
      ->capture_default_str()
      ->check(decimal(0, kU64, "u64"));
  app.add_flag("--first-iteration-only", first_iteration_only,
               "Ignore sender addresses after the first Repeat iteration. This reproduces the "
               "unsafe scheduler behavior used before Repeat-aware memory-element hazard checking");
  app.add_flag("--select-widths", select_widths,
               "Include the production comparison of ordinary and paired transfers");
  app.add_flag("--replay-cache", replay_cache,
               "Populate the production recipe cache before timing, then measure replay");
  app.add_option("--relocate-by", relocate_by,
                 "Relocate every source/destination by this many bytes after cache warmup")
      ->type_name("RELOCATE_BY")
      ->capture_default_str()
      ->check(decimal(0, kU32, "u32"));
  // A switch given twice is as much a usage error as any repeated argument.
  for (CLI::Option* flag : {app.get_option("--first-iteration-only"),
                            app.get_option("--select-widths"), app.get_option("--replay-cache")}) {
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // The option is kept so that its count can tell an absent --dump-tile from a given one;
  // dump_tile has no default text to convert.
  CLI::Option* dump = app.add_option("--dump-tile", dump_tile,
                                     "Decode the generated exchange program for this logical tile")
                          ->type_name("DUMP_TILE")
                          ->check(decimal(0, kU64, "u64"));

  // Values are taken as text and converted after parsing, so that the checks
  // above see exactly what was typed.
  if (auto status = tools::parse_command_line(app, kCommandName, argc, argv)) return *status;

  Arguments args;
  args.snapshot = snapshot;
  // Order and duplicates stay exactly as typed. The dereference holds because the check above
  // already accepted each value within u32.
  for (const std::string& p : phases) args.phases.push_back(uint32_t(*parse_decimal(p, kU32)));
  args.warmup = *parse_decimal(warmup, kU64);
  args.iterations = *parse_decimal(iterations, kU64);
  args.first_iteration_only = first_iteration_only;
  args.select_widths = select_widths;
  args.replay_cache = replay_cache;
  args.relocate_by = uint32_t(*parse_decimal(relocate_by, kU32));
  // Set only when the option appeared; otherwise dump_tile stays empty and no tile is dumped.
  if (dump->count() > 0) args.dump_tile = *parse_decimal(dump_tile, kU64);
  return args;
}

}  // namespace tessel::bench
