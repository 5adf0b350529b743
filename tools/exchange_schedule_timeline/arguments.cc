/*
 * Turns the timeline's argv into TimelineArguments with CLI11. Every value is taken as a string
 * and checked by hand-written validators, and only after tools::parse_command_line succeeds is the
 * text converted into numbers, a picture format and optional ranges. This second conversion
 * repeats the validators' parsing, so each check and its conversion have to stay in step.
 * parse_range is shared between --tiles and --cycles; only the upper limit and the ordering rule
 * differ between the two.
 */
#include "tools/exchange_schedule_timeline/arguments.h"

#include <fmt/format.h>

#include <limits>

#include "tools/common/cli.h"

namespace tessel::timeline {

namespace {

// These are the largest values a range's numbers may take: tiles fit in 16 bits, cycles and phase
// ids in 32.
constexpr uint64_t kU16 = std::numeric_limits<uint16_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

// Values are taken as text and checked here, as every program does: CLI11's
// own conversion would accept hexadecimal and wrapped negatives.
CLI::Validator text_check(std::function<std::string(const std::string&)> check,
                          const char* type_name) {
  // The validator may rewrite the text it is given, but this one only returns the check's message,
  // where an empty string means the value is accepted.
  return CLI::Validator([check](std::string& text) { return check(text); }, "", type_name);
}

}  // namespace

// Splits at the first "..". Either side failing parse_decimal against max rejects the whole text,
// and an empty right side means open-ended. For example, "3.." gives {3, none}, "3..9" gives {3,
// 9}, and "3" or "..9" give nullopt.
std::optional<NumberRange> parse_range(std::string_view text, uint64_t max) {
  const std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const auto first = tools::parse_decimal(std::string(text.substr(0, dots)), max);
  if (!first) return std::nullopt;
  NumberRange range{*first, std::nullopt};
  const std::string_view rest = text.substr(dots + 2);
  if (rest.empty()) return range;
  const auto last = tools::parse_decimal(std::string(rest), max);
  if (!last) return std::nullopt;
  range.last = *last;
  return range;
}

std::variant<TimelineArguments, int> parse_timeline_command_line(int argc,
                                                                 const char* const* argv) {
  CLI::App app("Draw where the cycles of one scheduled exchange phase go, tile by tile",
               kTimelineName);
  app.set_version_flag("-V,--version",
                       fmt::format("{} {}", kTimelineName, tools::project_version()),
                       "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Giving an option twice is a usage error, not a silent choice of the first or last value.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  std::string snapshot, phase, output, tiles, cycles, explain_json;
  bool explain = false;
  app.add_option("SNAPSHOT", snapshot,
                 "JSON snapshot written by tessel-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("SNAPSHOT");
  app.add_option("--phase", phase, "Physical exchange phase ID to schedule and draw")
      ->required()
      ->type_name("ID")
      ->check(tools::decimal(0, kU32, "u32"));
  app.add_option("-o,--output", output, "Picture to write: .png, .svg or .pdf")
      ->required()
      ->type_name("FILE")
      ->check(text_check(
          [](const std::string& text) -> std::string {
            if (picture_format_of(text)) return {};
            return fmt::format("'{}' does not end in .png, .svg or .pdf", text);
          },
          "FILE"));
  app.add_option("--tiles", tiles, "Draw only tiles FIRST to LAST (inclusive); FIRST.. to the end")
      ->type_name("FIRST..LAST")
      ->check(text_check(
          [](const std::string& text) -> std::string {
            const auto range = parse_range(text, kU16);
            // Tile ranges are inclusive, so FIRST == LAST is accepted and draws one tile.
            if (range && (!range->last || range->first <= *range->last)) return {};
            return fmt::format("invalid tile range '{}': expected FIRST..LAST with FIRST <= LAST",
                               text);
          },
          "FIRST..LAST"));
  app.add_option("--cycles", cycles,
                 "Draw only cycles FROM up to TO (the axis's right end); FROM.. to the end")
      ->type_name("FROM..TO")
      ->check(text_check(
          [](const std::string& text) -> std::string {
            const auto range = parse_range(text, kU32);
            // Cycle ranges end before TO, so FROM must be strictly less. For example, 5..5 would
            // be empty and is refused.
            if (range && (!range->last || range->first < *range->last)) return {};
            return fmt::format("invalid cycle range '{}': expected FROM..TO with FROM < TO", text);
          },
          "FROM..TO"));

  app.add_flag("--explain", explain,
               "Print both lower bounds and the critical chain, each transfer with what it "
               "waited for, and draw the chain on the picture");
  app.add_option("--explain-json", explain_json,
                 "Write the same explanation as JSON to FILE (and draw the chain)")
      ->type_name("FILE");

  // A status comes back after help, version or a usage error, and it is returned as the exit
  // status.
  if (auto status = tools::parse_command_line(app, kTimelineName, argc, argv)) return *status;

  TimelineArguments args;
  args.snapshot = snapshot;
  // --phase is required and its check has accepted the text, so the parsed optional holds a value
  // here.
  args.phase = static_cast<uint32_t>(*tools::parse_decimal(phase, kU32));
  args.output = output;
  args.format = *picture_format_of(output);
  // An empty string means the option was not given. Given text has already passed parse_range in
  // its validator.
  if (!tiles.empty()) args.tiles = parse_range(tiles, kU16);
  if (!cycles.empty()) args.cycles = parse_range(cycles, kU32);
  args.explain = explain;
  args.explain_json = explain_json;
  return args;
}

}  // namespace tessel::timeline
