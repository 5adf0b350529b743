#include "tools/exchange_schedule_results/result_file.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "support/result.h"

namespace tessel::results {
namespace {

using Member = std::variant<uint32_t PhaseResult::*, uint64_t PhaseResult::*, double PhaseResult::*,
                            bool PhaseResult::*>;

struct Slot {
  ResultField field;
  Member member;
};

constexpr FieldKind U = FieldKind::Unsigned;
constexpr FieldKind M = FieldKind::Milliseconds;

const std::array<Slot, 17> kSlots = {{
    {{"phase", U}, &PhaseResult::phase},
    {{"transfers", U}, &PhaseResult::transfers},
    {{"destinations", U}, &PhaseResult::destinations},
    {{"initialHorizonCycles", U}, &PhaseResult::initial_horizon_cycles},
    {{"horizonCycles", U}, &PhaseResult::horizon_cycles},
    {{"endpointLowerBoundCycles", U}, &PhaseResult::endpoint_lower_bound_cycles},
    {{"lowerBoundGapCycles", U}, &PhaseResult::lower_bound_gap_cycles},
    {{"neighborhoodImprovements", U}, &PhaseResult::neighborhood_improvements},
    {{"rowWords", U}, &PhaseResult::row_words},
    {{"maximumRowWords", U}, &PhaseResult::maximum_row_words},
    {{"scheduleCodegenMinMs", M}, &PhaseResult::schedule_codegen_min_ms},
    {{"scheduleCodegenMedianMs", M}, &PhaseResult::schedule_codegen_median_ms},
    {{"scheduleCodegenP95Ms", M}, &PhaseResult::schedule_codegen_p95_ms},
    {{"scheduleCodegenMaxMs", M}, &PhaseResult::schedule_codegen_max_ms},
    {{"validationMedianMs", M}, &PhaseResult::validation_median_ms},
    {{"reused", FieldKind::Boolean}, &PhaseResult::reused},
    {{"rowFingerprint", FieldKind::Fingerprint}, &PhaseResult::row_fingerprint},
}};

const std::array<ResultField, kSlots.size()> kFields = [] {
  std::array<ResultField, kSlots.size()> fields{};
  for (std::size_t i = 0; i < kSlots.size(); ++i) fields[i] = kSlots[i].field;
  return fields;
}();

constexpr std::string_view kErrorPrefix = "Error: ";
constexpr std::string_view kHeaderForm =
    "snapshot=PATH tiles=N phases=N warmup=N iterations=N repeatAware=true|false";

// Quoted for a message, shortened so that one bad line cannot flood it.
std::string quote(std::string_view text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\"", text.substr(0, kShown));
}

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Digits, optionally followed by '.' and digits: what "{:.3f}" prints for a
// duration. No sign, exponent, "inf" or "nan".
std::optional<double> parse_milliseconds(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "0" : text.substr(dot + 1);
  for (std::string_view part : {whole, fraction}) {
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<uint64_t> parse_fingerprint(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    tokens.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return tokens;
    start = space + 1;
  }
}

// "KEY=VALUE" with the expected key; the value, or an error naming both.
std::expected<std::string_view, std::string> keyed(std::string_view token, std::string_view key,
                                                   std::string_view what) {
  if (token.size() > key.size() && token.substr(0, key.size()) == key && token[key.size()] == '=') {
    return token.substr(key.size() + 1);
  }
  return std::unexpected(fmt::format("expected \"{}=\" in {}, found {}", key, what, quote(token)));
}

std::string bad_value(std::string_view key, std::string_view expected, std::string_view value) {
  return fmt::format("{}: expected {}, found {}", key, expected, quote(value));
}

const char* unsigned_name(uint64_t max) {
  if (max == std::numeric_limits<uint16_t>::max()) return "an unsigned 16-bit decimal integer";
  if (max == std::numeric_limits<uint32_t>::max()) return "an unsigned 32-bit decimal integer";
  return "an unsigned 64-bit decimal integer";
}

template <typename T>
std::expected<T, std::string> unsigned_field(std::string_view key, std::string_view value) {
  constexpr uint64_t max = std::numeric_limits<T>::max();
  const auto parsed = parse_unsigned(value, max);
  if (!parsed) return std::unexpected(bad_value(key, unsigned_name(max), value));
  return static_cast<T>(*parsed);
}

std::expected<RunHeader, std::string> parse_header(std::string_view line) {
  constexpr std::string_view kPrefix = "snapshot=";
  const std::size_t tiles_at = line.rfind(" tiles=");
  if (line.substr(0, kPrefix.size()) != kPrefix || tiles_at == std::string_view::npos ||
      tiles_at < kPrefix.size()) {
    return std::unexpected(
        fmt::format("expected the header line \"{}\", found {}", kHeaderForm, quote(line)));
  }
  RunHeader header;
  header.snapshot = std::string(line.substr(kPrefix.size(), tiles_at - kPrefix.size()));
  const auto tokens = split_spaces(line.substr(tiles_at + 1));
  constexpr std::array<std::string_view, 5> kKeys = {"tiles", "phases", "warmup", "iterations",
                                                     "repeatAware"};
  if (tokens.size() != kKeys.size()) {
    return std::unexpected(
        fmt::format("expected {} fields after the snapshot path (\"{}\"), found {}", kKeys.size(),
                    kHeaderForm, tokens.size()));
  }
  std::array<std::string_view, 5> values;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    values[i] = TESSEL_TRY(keyed(tokens[i], kKeys[i], "the header line"));
  }
  auto tiles = unsigned_field<uint16_t>("tiles", values[0]);
  auto phases = unsigned_field<uint64_t>("phases", values[1]);
  auto warmup = unsigned_field<uint64_t>("warmup", values[2]);
  auto iterations = unsigned_field<uint64_t>("iterations", values[3]);
  for (auto* field : {&phases, &warmup, &iterations}) {
    if (!*field) return std::unexpected(std::move(*field).error());
  }
  if (!tiles) return std::unexpected(std::move(tiles).error());
  const auto repeat_aware = parse_bool(values[4]);
  if (!repeat_aware) return std::unexpected(bad_value("repeatAware", "true or false", values[4]));
  header.tiles = *tiles;
  header.phases = *phases;
  header.warmup = *warmup;
  header.iterations = *iterations;
  header.repeat_aware = *repeat_aware;
  return header;
}

std::expected<PhaseResult, std::string> parse_result(std::string_view line) {
  const auto tokens = split_spaces(line);
  constexpr std::string_view kWhat = "a phase result line";
  PhaseResult result;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    const ResultField& field = kSlots[i].field;
    if (i >= tokens.size()) {
      return std::unexpected(
          fmt::format("expected \"{}=\" in {}, found the end of the line", field.key, kWhat));
    }
    const std::string_view value = TESSEL_TRY(keyed(tokens[i], field.key, kWhat));
    std::string problem;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(result.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            const auto b = parse_bool(value);
            if (b)
              result.*member = *b;
            else
              problem = bad_value(field.key, "true or false", value);
          } else if constexpr (std::is_same_v<T, double>) {
            const auto ms = parse_milliseconds(value);
            if (ms)
              result.*member = *ms;
            else
              problem = bad_value(field.key, "milliseconds such as 1.250", value);
          } else if (field.kind == FieldKind::Fingerprint) {
            const auto f = parse_fingerprint(value);
            if (f)
              result.*member = *f;
            else
              problem = bad_value(field.key, "16 lower-case hexadecimal digits", value);
          } else {
            auto n = unsigned_field<T>(field.key, value);
            if (n)
              result.*member = *n;
            else
              problem = std::move(n).error();
          }
        },
        kSlots[i].member);
    if (!problem.empty()) return std::unexpected(std::move(problem));
  }
  const std::size_t last = kSlots.size();
  if (last >= tokens.size()) {
    return std::unexpected(
        fmt::format("expected \"invariants=PASS\" in {}, found the end of the line", kWhat));
  }
  if (tokens[last] != "invariants=PASS") {
    return std::unexpected(
        fmt::format("expected \"invariants=PASS\" in {}, found {}", kWhat, quote(tokens[last])));
  }
  if (tokens.size() > last + 1) {
    return std::unexpected(fmt::format("expected the end of {} after \"invariants=PASS\", found {}",
                                       kWhat, quote(tokens[last + 1])));
  }
  return result;
}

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
std::expected<DumpLine, std::string> parse_dump_line(std::string_view line) {
  const auto tokens = split_spaces(line);
  constexpr std::string_view kWhat = "a tile dump line";
  const std::string_view phase_text = TESSEL_TRY(keyed(tokens[0], "phase", kWhat));
  const auto phase = TESSEL_TRY(unsigned_field<uint32_t>("phase", phase_text));
  const std::string_view tile_text = TESSEL_TRY(keyed(tokens[1], "logicalTile", kWhat));
  const auto tile = TESSEL_TRY(unsigned_field<uint64_t>("logicalTile", tile_text));
  if (tokens.size() > 2 && !starts_with(tokens[2], "transfer=")) {
    return std::unexpected(fmt::format(
        "expected \"transfer=\" or the end of the line in {}, found {}", kWhat, quote(tokens[2])));
  }
  return DumpLine{phase, tile, tokens.size() == 2};
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  std::expected<ResultFile, ParseError> run() {
    auto first = next_line();
    if (!first) {
      return fail(1, fmt::format("expected the header line \"{}\", found {}", kHeaderForm,
                                 cut_ ? "a cut-off line" : "the end of the file"));
    }
    if (starts_with(*first, kErrorPrefix)) {
      return fail(line_, fmt::format("the run failed before its header line: {}", *first));
    }
    auto header = parse_header(*first);
    if (!header) return fail(line_, std::move(header).error());
    file_.header = std::move(*header);

    while (auto line = next_line()) {
      if (starts_with(*line, kErrorPrefix)) return failed(*line);
      if (rendering_) {
        if (!is_result_of(*line, current_dump_->phase) && !starts_with(*line, "totalMs=")) {
          keep(*line);
          continue;
        }
        rendering_ = false;
      }
      if (starts_with(*line, "totalMs=")) return total(*line);
      if (is_result(*line)) {
        TESSEL_TRY(result(*line));
        continue;
      }
      if (starts_with(*line, "phase=") && line->find(" logicalTile=") != std::string_view::npos) {
        TESSEL_TRY(dump(*line));
        continue;
      }
      return fail(line_, fmt::format("expected a phase result line (phase=... invariants=PASS), a "
                                     "tile dump line or the totalMs line, found {}",
                                     quote(*line)));
    }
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

  static bool is_result(std::string_view line) {
    const auto tokens = split_spaces(line);
    return tokens.size() > 1 && starts_with(tokens[0], "phase=") &&
           starts_with(tokens[1], "transfers=");
  }
  static bool is_result_of(std::string_view line, uint32_t phase) {
    return is_result(line) && starts_with(line, fmt::format("phase={} ", phase));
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

  std::expected<ResultFile, ParseError> total(std::string_view line) {
    const auto ms = parse_milliseconds(line.substr(8));
    if (!ms) return fail(line_, bad_value("totalMs", "milliseconds such as 1.250", line.substr(8)));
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
    if (auto extra = next_line()) {
      return fail(line_, fmt::format("expected the end of the file after the totalMs line (line "
                                     "{}), found {}",
                                     total_line, quote(*extra)));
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
    auto parsed = parse_result(line);
    if (!parsed) return std::unexpected(ParseError{line_, std::move(parsed).error()});
    if (current_dump_ && current_dump_->phase != parsed->phase) {
      return std::unexpected(ParseError{
          line_, fmt::format("expected the result line of phase {} after its tile dump, found "
                             "phase {}",
                             current_dump_->phase, parsed->phase)});
    }
    current_dump_.reset();
    if (file_.phases.size() == file_.header.phases) {
      return std::unexpected(ParseError{
          line_, fmt::format("expected the totalMs line after {} phase result lines (the header's "
                             "phases={}), found another result line",
                             file_.header.phases, file_.header.phases)});
    }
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
    if (current_dump_ &&
        (current_dump_->phase != parsed->phase || current_dump_->tile != parsed->tile)) {
      return std::unexpected(ParseError{
          line_,
          fmt::format("expected more of the tile dump of phase {} tile {} or its phase's "
                      "result line, found a dump line of phase {} tile {}",
                      current_dump_->phase, current_dump_->tile, parsed->phase, parsed->tile)});
    }
    if (!current_dump_) {
      current_dump_ = TileDump{parsed->phase, parsed->tile, {}};
      if (options_.keep_tile_dumps) file_.tile_dumps.push_back(*current_dump_);
    }
    keep(line);
    rendering_ = parsed->heading;
    return {};
  }

  void keep(std::string_view line) {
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

std::span<const ResultField> result_fields() {
  return kFields;
}

std::variant<uint64_t, double, bool> field_value(const PhaseResult& result, std::size_t index) {
  return std::visit(
      [&](auto member) -> std::variant<uint64_t, double, bool> {
        using T = std::remove_cvref_t<decltype(result.*member)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
          return result.*member;
        } else {
          return uint64_t{result.*member};
        }
      },
      kSlots.at(index).member);
}

std::string field_text(const PhaseResult& result, std::size_t index) {
  const auto value = field_value(result, index);
  switch (kSlots.at(index).field.kind) {
    case FieldKind::Unsigned:
      return fmt::format("{}", std::get<uint64_t>(value));
    // "{:.3f}" as the bench prints it; fmt's "{:.3}" would mean 3 significant digits.
    case FieldKind::Milliseconds:
      return fmt::format("{:.3f}", std::get<double>(value));
    case FieldKind::Boolean:
      return std::get<bool>(value) ? "true" : "false";
    case FieldKind::Fingerprint:
      return fmt::format("{:016x}", std::get<uint64_t>(value));
  }
  return {};
}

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
  const bool standard_input = path == "-";
  std::FILE* file = standard_input ? stdin : std::fopen(path.c_str(), "rb");
  if (!file)
    return std::unexpected(ParseError{0, fmt::format("cannot open: {}", std::strerror(errno))});
  std::string text;
  std::array<char, 1 << 16> buffer;
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
    text.append(buffer.data(), got);
  const int read_error = std::ferror(file) ? errno : 0;
  if (!standard_input) std::fclose(file);
  if (read_error != 0) {
    return std::unexpected(
        ParseError{0, fmt::format("cannot read: {}", std::strerror(read_error))});
  }
  return parse_result_file(text, options);
}

std::string format_header_line(const RunHeader& h) {
  return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
                     h.snapshot, h.tiles, h.phases, h.warmup, h.iterations, h.repeat_aware);
}

std::string format_result_line(const PhaseResult& result) {
  std::string line;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    line += fmt::format("{}={} ", kSlots[i].field.key, field_text(result, i));
  }
  return line + "invariants=PASS\n";
}

std::string format_total_line(double total_ms) {
  return fmt::format("totalMs={:.3f}\n", total_ms);
}

}  // namespace tessel::results
