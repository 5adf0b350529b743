#pragma once
// A result file: what exchange_schedule_bench prints on standard output, read
// back into typed records. Each line is read by the one table of the bench's
// lines (tools/common/result_line.h); what is here is what only the whole
// file knows: the order of the lines, tile dumps, and how a run ended.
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
//  - The table's format_*_line() write the lines exactly as the bench prints
//    them, so a parsed file written back is byte-identical (tile dumps kept
//    verbatim).
// What it costs: one pass over the text; tile dumps are skipped without a
// copy unless ParseOptions::keep_tile_dumps asks for them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/result_line.h"

namespace tessel::results {

// The records of the header and result lines, and their lines, are the
// table's.
using tools::field_text;
using tools::field_value;
using tools::FieldKind;
using tools::format_header_line;
using tools::format_result_line;
using tools::format_total_line;
using tools::PhaseResult;
using tools::result_fields;
using tools::ResultField;
using tools::RunHeader;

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

// The text the bench prints for `file` (a complete run), tile dumps included:
// a file parsed with keep_tile_dumps gives back its own text.
std::string format_result_file(const ResultFile& file);

}  // namespace tessel::results
