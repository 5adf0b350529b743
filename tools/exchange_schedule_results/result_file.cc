/*
 * Reads a bench run's text output into a ResultFile and writes one back. A single-pass Parser
 * takes complete lines in order: the header line, then result lines, each optionally preceded by
 * one tile dump of its phase, then the totalMs line and nothing after it. An "Error: " line marks
 * a failed run. With allow_incomplete a failed or cut-off run returns what was read; otherwise
 * every deviation is a ParseError carrying its 1-based line. format_result_file reverses the
 * parse, placing each kept dump before its phase's result line.
 */
#include "tools/exchange_schedule_results/result_file.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "support/result.h"

namespace tessel::results {
namespace {

using tools::is_result_line;
using tools::is_total_line;
using tools::keyed_value;
using tools::kHeaderLineForm;
using tools::quoted;
using tools::split_fields;
using tools::unsigned_value;

constexpr std::string_view kErrorPrefix = "Error: ";

// substr clamps to the text's length, so text shorter than the prefix never matches.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// "phase=P logicalTile=T" followed by nothing (the program heading) or by an
// activity (" transfer=..."). Only the two leading fields are checked: the
// dump is kept as text, not interpreted.
struct DumpLine {
  uint32_t phase;
  uint64_t tile;
  bool heading;
};
// With exactly two fields the line is a program heading. For example, "phase=3 logicalTile=5"
// opens a rendered program whose following lines are kept unparsed.
std::expected<DumpLine, std::string> parse_dump_line(std::string_view line) {
  const auto tokens = split_fields(line);
  constexpr std::string_view kWhat = "a tile dump line";
  const std::string_view phase_text = TESSEL_TRY(keyed_value(tokens[0], "phase", kWhat));
  const auto phase =
      TESSEL_TRY(unsigned_value("phase", phase_text, std::numeric_limits<uint32_t>::max()));
  const std::string_view tile_text = TESSEL_TRY(keyed_value(tokens[1], "logicalTile", kWhat));
  const auto tile =
      TESSEL_TRY(unsigned_value("logicalTile", tile_text, std::numeric_limits<uint64_t>::max()));
  if (tokens.size() > 2 && !starts_with(tokens[2], "transfer=")) {
    return std::unexpected(fmt::format(
        "expected \"transfer=\" or the end of the line in {}, found {}", kWhat, quoted(tokens[2])));
  }
  // The cast cannot narrow, because phase was bounded by the uint32 maximum above.
  return DumpLine{static_cast<uint32_t>(phase), tile, tokens.size() == 2};
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  std::expected<ResultFile, ParseError> run() {
    auto first = next_line();
    // No complete first line: cut_ tells a text without any newline apart from an empty one.
    if (!first) {
      return fail(1, fmt::format("expected the header line \"{}\", found {}", kHeaderLineForm,
                                 cut_ ? "a cut-off line" : "the end of the file"));
    }
    // A failure before the header is refused even with allow_incomplete, since no header is known
    // yet.
    if (starts_with(*first, kErrorPrefix)) {
      return fail(line_, fmt::format("the run failed before its header line: {}", *first));
    }
    auto header = tools::parse_header_line(*first);
    if (!header) return fail(line_, std::move(header).error());
    file_.header = std::move(*header);

    while (auto line = next_line()) {
      if (starts_with(*line, kErrorPrefix)) return failed(*line);
      // Inside a rendered program, lines are kept verbatim whatever they look like. This lasts
      // until the dumped phase's result line or the totalMs line, and that line then falls through
      // to the checks below.
      if (rendering_) {
        if (!is_result_of(*line, current_dump_->phase) && !is_total_line(*line)) {
          keep(*line);
          continue;
        }
        rendering_ = false;
      }
      if (is_total_line(*line)) return total(*line);
      if (is_result_line(*line)) {
        TESSEL_TRY(result(*line));
        continue;
      }
      // A dump line needs both leading keys; any other unknown line is an error, not skipped.
      if (starts_with(*line, "phase=") && line->find(" logicalTile=") != std::string_view::npos) {
        TESSEL_TRY(dump(*line));
        continue;
      }
      return fail(line_, fmt::format("expected a phase result line (phase=... invariants=PASS), a "
                                     "tile dump line or the totalMs line, found {}",
                                     quoted(*line)));
    }
    // cut_ is set only when text remains without a newline, and that partial line is numbered
    // line_ + 1.
    if (cut_) {
      if (options_.allow_incomplete) return file_;
      return fail(line_ + 1, "the last line has no end of line: the output was cut off");
    }
    if (options_.allow_incomplete) return file_;
    return fail(line_ + 1,
                fmt::format("expected the totalMs line, found the end of the file after {} of {} "
                            "phase result lines: the run did not finish or its output was cut off",
                            file_.phases.size(), file_.header.phases));
  }

 private:
  // The next complete line; nullopt at the end of the text or when only a
  // line without its end remains (cut_ is then set).
  std::optional<std::string_view> next_line() {
    // On a cut line pos_ does not advance, so later calls also return nullopt.
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      cut_ = true;
      return std::nullopt;
    }
    const std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++line_;
    return line;
  }

  // The trailing space keeps phase 1 from matching "phase=12 ...".
  static bool is_result_of(std::string_view line, uint32_t phase) {
    return is_result_line(line) && starts_with(line, fmt::format("phase={} ", phase));
  }

  std::expected<ResultFile, ParseError> fail(std::size_t line, std::string message) const {
    return std::unexpected(ParseError{line, std::move(message)});
  }

  std::expected<ResultFile, ParseError> failed(std::string_view line) {
    if (!options_.allow_incomplete) {
      return fail(line_, fmt::format("the run failed: {}", line));
    }
    file_.end = RunEnd::Failed;
    // The report runs from after "Error: " to the end of the text ("Caused
    // by:" and its lines); `line` is a view into text_.
    const std::size_t line_start = std::size_t(line.data() - text_.data());
    std::string_view report = text_.substr(line_start + kErrorPrefix.size());
    while (!report.empty() && report.back() == '\n') report.remove_suffix(1);
    file_.error_report = std::string(report);
    return file_;
  }

  // Checks run in order: the line itself, no dump still waiting for its result, the header's phase
  // count reached, then nothing after. Only then is the run Complete.
  std::expected<ResultFile, ParseError> total(std::string_view line) {
    const auto ms = tools::parse_total_line(line);
    if (!ms) return fail(line_, ms.error());
    if (current_dump_) {
      return fail(line_, fmt::format("expected the result line of phase {} after its tile dump, "
                                     "found the totalMs line",
                                     current_dump_->phase));
    }
    if (file_.phases.size() != file_.header.phases) {
      return fail(line_,
                  fmt::format("expected {} phase result lines before the totalMs line (the "
                              "header's phases={}), found {}",
                              file_.header.phases, file_.header.phases, file_.phases.size()));
    }
    const std::size_t total_line = line_;
    // A complete extra line is reported at its own number, and a trailing fragment without a
    // newline at line_ + 1.
    if (auto extra = next_line()) {
      return fail(line_, fmt::format("expected the end of the file after the totalMs line (line "
                                     "{}), found {}",
                                     total_line, quoted(*extra)));
    }
    if (cut_) {
      return fail(line_ + 1, fmt::format("expected the end of the file after the totalMs line "
                                         "(line {}), found more text",
                                         total_line));
    }
    file_.end = RunEnd::Complete;
    file_.total_ms = *ms;
    return file_;
  }

  std::expected<void, ParseError> result(std::string_view line) {
    auto parsed = tools::parse_result_line(line);
    if (!parsed) return std::unexpected(ParseError{line_, std::move(parsed).error()});
    // A result line closes the open dump, which must belong to the same phase.
    if (current_dump_ && current_dump_->phase != parsed->phase) {
      return std::unexpected(ParseError{
          line_, fmt::format("expected the result line of phase {} after its tile dump, found "
                             "phase {}",
                             current_dump_->phase, parsed->phase)});
    }
    current_dump_.reset();
    // The header count is a limit: a result beyond it is refused here, before any totalMs line.
    if (file_.phases.size() == file_.header.phases) {
      return std::unexpected(ParseError{
          line_, fmt::format("expected the totalMs line after {} phase result lines (the header's "
                             "phases={}), found another result line",
                             file_.header.phases, file_.header.phases)});
    }
    // A linear scan over the earlier phases finds a duplicate and reports the first one's line.
    for (std::size_t i = 0; i < file_.phases.size(); ++i) {
      if (file_.phases[i].phase == parsed->phase) {
        return std::unexpected(ParseError{
            line_, fmt::format("phase {} has a second result line (the first is line {})",
                               parsed->phase, file_.lines[i])});
      }
    }
    file_.phases.push_back(*parsed);
    file_.lines.push_back(line_);
    return {};
  }

  std::expected<void, ParseError> dump(std::string_view line) {
    auto parsed = parse_dump_line(line);
    if (!parsed) return std::unexpected(ParseError{line_, std::move(parsed).error()});
    // An open dump continues only with the same phase and tile; a phase's dump covers one tile and
    // is closed by its result line.
    if (current_dump_ &&
        (current_dump_->phase != parsed->phase || current_dump_->tile != parsed->tile)) {
      return std::unexpected(ParseError{
          line_,
          fmt::format("expected more of the tile dump of phase {} tile {} or its phase's "
                      "result line, found a dump line of phase {} tile {}",
                      current_dump_->phase, current_dump_->tile, parsed->phase, parsed->tile)});
    }
    if (!current_dump_) {
      // The dump is stored only when keeping dumps, but current_dump_ still tracks its identity,
      // so the order checks run either way.
      current_dump_ = TileDump{parsed->phase, parsed->tile, {}};
      if (options_.keep_tile_dumps) file_.tile_dumps.push_back(*current_dump_);
    }
    keep(line);
    // A heading line switches to rendering and an activity line switches it off.
    rendering_ = parsed->heading;
    return {};
  }

  void keep(std::string_view line) {
    // back() exists because dump() pushed an entry when keeping dumps; without keeping, nothing is
    // stored.
    if (options_.keep_tile_dumps) file_.tile_dumps.back().lines.emplace_back(line);
  }

  std::string_view text_;
  const ParseOptions& options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 0;  // number of the last line returned
  bool cut_ = false;
  ResultFile file_;
  std::optional<TileDump> current_dump_;  // identity only; the lines go to file_
  bool rendering_ = false;                // inside a rendered program
};

}  // namespace

std::string ParseError::display(std::string_view source) const {
  if (line == 0) return fmt::format("{}: {}", source, message);
  return fmt::format("{}:{}: {}", source, line, message);
}

std::expected<ResultFile, ParseError> parse_result_file(std::string_view text,
                                                        const ParseOptions& options) {
  return Parser(text, options).run();
}

std::expected<ResultFile, ParseError> read_result_file(const std::string& path,
                                                       const ParseOptions& options) {
  // "-" reads standard input, which is not closed afterwards.
  const bool standard_input = path == "-";
  std::FILE* file = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  if (!file)
    return std::unexpected(ParseError{0, fmt::format("cannot open: {}", std::strerror(errno))});
  std::string text;
  std::array<char, 1 << 16> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
    text.append(buffer.data(), got);
  // errno is captured before fclose, which may change it.
  const int read_error = std::ferror(file) ? errno : 0;
  if (!standard_input) std::fclose(file);
  if (read_error != 0) {
    return std::unexpected(
        ParseError{0, fmt::format("cannot read: {}", std::strerror(read_error))});
  }
  return parse_result_file(text, options);
}

std::string format_result_file(const ResultFile& file) {
  std::string text = format_header_line(file.header);
  auto dump = file.tile_dumps.begin();
  for (const auto& result : file.phases) {
    // Dumps are consumed in step with phases, so they must be in the same order. A dump is written
    // only before the result of its own phase, and each of its lines gets its newline back.
    if (dump != file.tile_dumps.end() && dump->phase == result.phase) {
      for (const auto& line : dump->lines) text += line + "\n";
      ++dump;
    }
    text += format_result_line(result);
  }
  return text + format_total_line(file.total_ms);
}

}  // namespace tessel::results
