#pragma once
// A result file: what exchange_schedule_bench prints on standard output, read
// back into typed records, and the lines of that output written from them.
//
// What it promises:
//  - parse_result_file() accepts exactly the line forms the bench prints: the
//    header line, per phase an optional tile dump and one result line, then
//    the totalMs line. Every field is checked for its type and range
//    (decimal only, no signs, no hex except the 16-digit fingerprint).
//  - The snapshot path of the header is everything before the last " tiles=",
//    so paths with spaces survive.
//  - A run that did not finish is never mistaken for a complete one: a file
//    that ends before its totalMs line, whose last line has no end of line, or
//    that holds an "Error: " report (standard error captured into the same
//    file) is an error, unless ParseOptions::allow_incomplete asks for the
//    phases read so far together with ResultFile::end saying how it ended.
//  - A complete file holds exactly as many result lines as its header
//    announces, and no phase id twice.
//  - Errors name the 1-based line and what was expected there.
//  - format_*_line() write the lines exactly as the bench prints them, so a
//    parsed file written back is byte-identical (tile dumps kept verbatim).
// What it costs: one pass over the text; tile dumps are skipped without a
// copy unless ParseOptions::keep_tile_dumps asks for them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel::results {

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

// The --dump-tile output of one phase: its activity lines, the program
// heading and the rendered program, verbatim and without line ends.
struct TileDump {
  uint32_t phase = 0;
  uint64_t tile = 0;
  std::vector<std::string> lines;

  bool operator==(const TileDump&) const = default;
};

enum class RunEnd {
  Complete,   // the totalMs line was read
  Truncated,  // the text ends before it (or in the middle of a line)
  Failed,     // an "Error: " report stands where the next line should be
};

struct ResultFile {
  RunHeader header;
  std::vector<PhaseResult> phases;   // file order
  std::vector<std::size_t> lines;    // 1-based line number of each phases[i]
  std::vector<TileDump> tile_dumps;  // only with ParseOptions::keep_tile_dumps
  RunEnd end = RunEnd::Truncated;
  double total_ms = 0;       // when end == Complete
  std::string error_report;  // when end == Failed: the report after "Error: "
};

// The fields of a result line in print order ("invariants=PASS", which never
// varies, excluded). The parser, the writer and every export read this one
// table, so they agree on names, order and types.
enum class FieldKind {
  Unsigned,      // decimal integer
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

struct ParseOptions {
  bool keep_tile_dumps = false;
  // Return what was read from a truncated or failed run instead of an error.
  // The header line is required either way.
  bool allow_incomplete = false;
};

struct ParseError {
  std::size_t line = 0;  // 1-based; 0 when the error is not about a line (reading the file)
  std::string message;

  // "SOURCE:LINE: MESSAGE", or "SOURCE: MESSAGE" for line 0.
  std::string display(std::string_view source) const;
  bool operator==(const ParseError&) const = default;
};

std::expected<ResultFile, ParseError> parse_result_file(std::string_view text,
                                                        const ParseOptions& options = {});

// Reads the whole file at `path` ("-" is standard input) and parses it.
std::expected<ResultFile, ParseError> read_result_file(const std::string& path,
                                                       const ParseOptions& options = {});

// The bench's lines, each with its "\n".
std::string format_header_line(const RunHeader& header);
std::string format_result_line(const PhaseResult& result);
std::string format_total_line(double total_ms);

}  // namespace tessel::results
