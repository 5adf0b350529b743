#pragma once
// The lines exchange_schedule_bench prints on standard output, defined once:
// the header line, one result line per phase and the total line, their
// records, the table of the result line's fields, how each is written and how
// it is read back. The bench writes its lines from here, and the results
// program reads, exports, compares and merges them with it, so the two agree
// on every key, order, type and text.
//
// What it promises:
//  - format_*_line(parse_*_line(line)) gives back `line` byte for byte for
//    every line the bench prints, and parse_*_line(format_*_line(record))
//    gives back `record` when its times are as a line holds them (read from
//    three decimals): a measured time comes back rounded to the microsecond.
//  - parse_*_line() accepts exactly the form the bench prints: every field is
//    checked for its type and range (decimal only, no signs, no hex except the
//    16-digit fingerprint), in order, and nothing follows the last one. An
//    error says which key and what was expected there.
//  - The snapshot path of the header is everything before the last " tiles=",
//    so paths with spaces survive.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel::tools {

// "snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}"
struct RunHeader {
  std::string snapshot;
  uint16_t tiles = 0;
  uint64_t phases = 0;  // number of selected phases, so of result lines
  uint64_t warmup = 0;
  uint64_t iterations = 0;
  bool repeat_aware = true;  // false under --first-iteration-only

  bool operator==(const RunHeader&) const = default;
};

// One "phase=... invariants=PASS" line; the names follow the line's keys.
struct PhaseResult {
  uint32_t phase = 0;
  uint64_t transfers = 0;
  uint64_t destinations = 0;
  uint32_t initial_horizon_cycles = 0;
  uint32_t horizon_cycles = 0;
  uint32_t endpoint_lower_bound_cycles = 0;
  uint32_t lower_bound_gap_cycles = 0;
  uint64_t neighborhood_improvements = 0;
  uint64_t row_words = 0;
  uint64_t maximum_row_words = 0;
  double schedule_codegen_min_ms = 0;
  double schedule_codegen_median_ms = 0;
  double schedule_codegen_p95_ms = 0;
  double schedule_codegen_max_ms = 0;
  double validation_median_ms = 0;
  bool reused = false;
  uint64_t row_fingerprint = 0;

  bool operator==(const PhaseResult&) const = default;
};

// The fields of a result line in print order ("invariants=PASS", which never
// varies, excluded). The parser, the writer and every export read this one
// table, so they agree on names, order and types.
enum class FieldKind {
  Unsigned,      // decimal integer, as wide as its member
  Milliseconds,  // printed with three decimals
  Boolean,       // "true" / "false"
  Fingerprint,   // 16 lower-case hexadecimal digits
};
struct ResultField {
  std::string_view key;  // as printed, e.g. "horizonCycles"
  FieldKind kind;
};
std::span<const ResultField> result_fields();
// Field `index` of result_fields(): Unsigned and Fingerprint as uint64_t,
// Milliseconds as double, Boolean as bool.
std::variant<uint64_t, double, bool> field_value(const PhaseResult& result, std::size_t index);
// The text the bench prints for it.
std::string field_text(const PhaseResult& result, std::size_t index);

// Entry clamp(ceil(n * p / 100), 1, n) - 1 of an ascending, non-empty list:
// the nearest rank, so every figure is one of the runs.
double percentile(std::span<const double> sorted, uint64_t p);

// Sets the five times of `result` from a phase's timed runs: the fastest,
// median, 95th percentile and slowest scheduling run and the median
// validation. Both lists ascending and non-empty, in milliseconds.
void set_times(PhaseResult& result, std::span<const double> schedule_ms,
               std::span<const double> validation_ms);

// The lines, each with its "\n".
std::string format_header_line(const RunHeader& header);
std::string format_result_line(const PhaseResult& result);
std::string format_total_line(double total_ms);

// The lines without their "\n". An error is the message, without the line's
// number, which only the reader of a whole file knows.
std::expected<RunHeader, std::string> parse_header_line(std::string_view line);
std::expected<PhaseResult, std::string> parse_result_line(std::string_view line);
std::expected<double, std::string> parse_total_line(std::string_view line);

// What tells the lines apart in a file: a result line starts with its first
// two keys (a tile dump line also starts with "phase="), the total line with
// "totalMs=".
bool is_result_line(std::string_view line);
bool is_total_line(std::string_view line);

// The header's form as error messages show it.
inline constexpr std::string_view kHeaderLineForm =
    "snapshot=PATH tiles=N phases=N warmup=N iterations=N repeatAware=true|false";

// The grammar the lines share, for a file's other lines (a tile dump's
// leading "phase=P logicalTile=T") to be read by the same rules.

// The space-separated tokens of `line`.
std::vector<std::string_view> split_fields(std::string_view line);
// The value of "KEY=VALUE" with the expected key, or an error naming both
// ("expected \"KEY=\" in WHAT, found ...").
std::expected<std::string_view, std::string> keyed_value(std::string_view token,
                                                         std::string_view key,
                                                         std::string_view what);
// A decimal integer of at most `max`, or an error naming `key`.
std::expected<uint64_t, std::string> unsigned_value(std::string_view key, std::string_view value,
                                                    uint64_t max);
// `text` quoted for a message, shortened so that one bad line cannot flood it.
std::string quoted(std::string_view text);

}  // namespace tessel::tools
