/*
 * Writes and reads back the bench's three kinds of output lines: the run header, one result line
 * per phase and the total line. The result line is driven by one table that pairs each printed key
 * and kind with a pointer to a PhaseResult member. Formatting walks it in order, and parsing walks
 * it in the same order, checking each token's key at its position and converting the value by the
 * member's type and the field's kind. The token helpers, key checks, integer reader and message
 * quoting are shared by all three parsers and exported so other lines in a file follow the same
 * rules. Errors are returned as std::expected strings naming the key and what was expected.
 */
#include "tools/common/result_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <type_traits>

#include "support/result.h"

namespace tessel::tools {
namespace {

using Member = std::variant<uint32_t PhaseResult::*, uint64_t PhaseResult::*, double PhaseResult::*,
                            bool PhaseResult::*>;

// One table row: the printed key and kind, and the PhaseResult member written and read for it.
struct Slot {
  ResultField field;
  Member member;
};

constexpr FieldKind U = FieldKind::Unsigned;
constexpr FieldKind M = FieldKind::Milliseconds;

// Row order is print and parse order, and it fixes the indices field_value and field_text take.
// rowFingerprint is a uint64_t member like the counts; only its Fingerprint kind sets it apart.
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

// The keys and kinds alone, copied from kSlots once; result_fields() returns a span into this
// array, which lives for the whole program.
const std::array<ResultField, kSlots.size()> kFields = [] {
  std::array<ResultField, kSlots.size()> fields{};
  for (std::size_t i = 0; i < kSlots.size(); ++i) fields[i] = kSlots[i].field;
  return fields;
}();

// The '=' is part of the key, so "totalMss=" does not match.
constexpr std::string_view kTotalKey = "totalMs=";
constexpr std::string_view kLastField = "invariants=PASS";

// Digits, optionally followed by '.' and digits: what "{:.3f}" prints for a
// duration. No sign, exponent, "inf" or "nan".
std::optional<double> parse_milliseconds(std::string_view text) {
  // Examples: "12.500" splits into "12" and "500"; "12" has no dot and stands in "0" as its
  // fraction, so it passes; ".873" (empty whole) and "0." (empty fraction) are rejected, as are
  // "-0.873", "inf" and "1e3" by the digit check.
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
  // The form is already known to be fixed-point digits; from_chars must still succeed and consume
  // the whole text.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the exact lower-case words; "True" is rejected.
std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::optional<uint64_t> parse_fingerprint(std::string_view text) {
  // Exactly 16 digits, leading zeros included: 0xab must appear as "00000000000000ab". Sixteen
  // hexadecimal digits always fit in uint64_t, so this from_chars call cannot overflow.
  if (text.size() != 16) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// Gives "KEY: expected WHAT, found \"VALUE\"", with the value shortened by quoted().
std::string bad_value(std::string_view key, std::string_view expected, std::string_view value) {
  return fmt::format("{}: expected {}, found {}", key, expected, quoted(value));
}

// Reads with T's maximum as the limit, so the cast to T never drops bits.
template <typename T>
std::expected<T, std::string> unsigned_field(std::string_view key, std::string_view value) {
  return static_cast<T>(TESSEL_TRY(unsigned_value(key, value, std::numeric_limits<T>::max())));
}

// One field's value into its member; an error names the key.
std::expected<void, std::string> read_field(PhaseResult& result, const Slot& slot,
                                            std::string_view value) {
  const ResultField& field = slot.field;
  // bool and double members are told apart by type at compile time; among integer members the
  // Fingerprint kind is chosen at run time, because row_fingerprint is a uint64_t just like
  // transfers.
  return std::visit(
      [&](auto member) -> std::expected<void, std::string> {
        using T = std::remove_cvref_t<decltype(result.*member)>;
        if constexpr (std::is_same_v<T, bool>) {
          const auto b = parse_bool(value);
          if (!b) return std::unexpected(bad_value(field.key, "true or false", value));
          result.*member = *b;
        } else if constexpr (std::is_same_v<T, double>) {
          const auto ms = parse_milliseconds(value);
          if (!ms)
            return std::unexpected(bad_value(field.key, "milliseconds such as 1.250", value));
          result.*member = *ms;
        } else if (field.kind == FieldKind::Fingerprint) {
          const auto f = parse_fingerprint(value);
          if (!f) {
            return std::unexpected(bad_value(field.key, "16 lower-case hexadecimal digits", value));
          }
          result.*member = *f;
        } else {
          // The range check uses the member's own width: phase (uint32_t) rejects 4294967296,
          // while transfers (uint64_t) accepts up to 18446744073709551615.
          result.*member = TESSEL_TRY(unsigned_field<T>(field.key, value));
        }
        return {};
      },
      slot.member);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text, so a prefix longer than the text simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// "KEY=..." for this key.
bool has_key(std::string_view token, std::string_view key) {
  // Requires the '=' right after the key, so "phases=0" does not count as key "phase". "KEY=" with
  // nothing after it still counts, leaving the empty value for the field's reader to reject.
  return token.size() > key.size() && starts_with(token, key) && token[key.size()] == '=';
}

}  // namespace

std::span<const ResultField> result_fields() {
  return kFields;
}

// 32-bit members are widened to uint64_t, which the fingerprint already is. kSlots.at throws
// std::out_of_range for an index of 17 or more.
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
    // "{:.3f}": fmt's "{:.3}" would mean three significant digits.
    case FieldKind::Milliseconds:
      return fmt::format("{:.3f}", std::get<double>(value));
    case FieldKind::Boolean:
      return std::get<bool>(value) ? "true" : "false";
    case FieldKind::Fingerprint:
      // Zero-padded lower-case hex, the only form parse_fingerprint accepts.
      return fmt::format("{:016x}", std::get<uint64_t>(value));
  }
  return {};
}

double percentile(std::span<const double> sorted, uint64_t p) {
  const uint64_t n = sorted.size();
  // (n * p + 99) / 100 is the ceiling of n * p / 100 in integers. Examples: n = 20, p = 50 gives
  // rank 10 and entry 9; n = 12, p = 95 gives 1239 / 100 = 12; p = 0 gives 0, clamped to rank 1.
  const uint64_t rank = std::clamp<uint64_t>((n * p + 99) / 100, 1, n);
  return sorted[rank - 1];
}

void set_times(PhaseResult& result, std::span<const double> schedule_ms,
               std::span<const double> validation_ms) {
  // front() and back() are the fastest and slowest runs only because both lists arrive ascending.
  result.schedule_codegen_min_ms = schedule_ms.front();
  result.schedule_codegen_median_ms = percentile(schedule_ms, 50);
  result.schedule_codegen_p95_ms = percentile(schedule_ms, 95);
  result.schedule_codegen_max_ms = schedule_ms.back();
  result.validation_median_ms = percentile(validation_ms, 50);
}

std::string format_header_line(const RunHeader& h) {
  // Keys in the order parse_header_line expects; fmt prints the bool as true or false.
  return fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n",
                     h.snapshot, h.tiles, h.phases, h.warmup, h.iterations, h.repeat_aware);
}

std::string format_result_line(const PhaseResult& result) {
  std::string line;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    // Every field is followed by exactly one space, which split_fields relies on: a doubled space
    // would read back as an empty token.
    line += fmt::format("{}={} ", kSlots[i].field.key, field_text(result, i));
  }
  return fmt::format("{}{}\n", line, kLastField);
}

std::string format_total_line(double total_ms) {
  // Three decimals, so 0.0004 is written as "totalMs=0.000".
  return fmt::format("{}{:.3f}\n", kTotalKey, total_ms);
}

std::expected<RunHeader, std::string> parse_header_line(std::string_view line) {
  constexpr std::string_view kPrefix = "snapshot=";
  // rfind takes the last " tiles=", so a path that itself contains " tiles=" or spaces stays
  // whole; the path may be empty.
  const std::size_t tiles_at = line.rfind(" tiles=");
  if (!starts_with(line, kPrefix) || tiles_at == std::string_view::npos ||
      tiles_at < kPrefix.size()) {
    return std::unexpected(
        fmt::format("expected the header line \"{}\", found {}", kHeaderLineForm, quoted(line)));
  }
  RunHeader header;
  header.snapshot = std::string(line.substr(kPrefix.size(), tiles_at - kPrefix.size()));
  // Tokens from "tiles=..." onwards, which must be exactly the five keyed fields.
  const auto tokens = split_fields(line.substr(tiles_at + 1));
  constexpr std::array<std::string_view, 5> kKeys = {"tiles", "phases", "warmup", "iterations",
                                                     "repeatAware"};
  if (tokens.size() != kKeys.size()) {
    return std::unexpected(
        fmt::format("expected {} fields after the snapshot path (\"{}\"), found {}", kKeys.size(),
                    kHeaderLineForm, tokens.size()));
  }
  std::array<std::string_view, 5> values;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // Each token must carry its key at its position; the values are only converted afterwards.
    values[i] = TESSEL_TRY(keyed_value(tokens[i], kKeys[i], "the header line"));
  }
  // Checked in the order the results program reports them: the counts, then
  // the tiles.
  header.phases = TESSEL_TRY(unsigned_field<uint64_t>("phases", values[1]));
  header.warmup = TESSEL_TRY(unsigned_field<uint64_t>("warmup", values[2]));
  header.iterations = TESSEL_TRY(unsigned_field<uint64_t>("iterations", values[3]));
  // Read with the 16-bit limit, so tiles=65536 is rejected.
  header.tiles = TESSEL_TRY(unsigned_field<uint16_t>("tiles", values[0]));
  const auto repeat_aware = parse_bool(values[4]);
  if (!repeat_aware) return std::unexpected(bad_value("repeatAware", "true or false", values[4]));
  header.repeat_aware = *repeat_aware;
  return header;
}

std::expected<PhaseResult, std::string> parse_result_line(std::string_view line) {
  // Tokens are matched to table rows by position, so a missing, reordered or empty token fails at
  // the first row it does not fit. Example: "transfers=48  destinations=..." yields an empty token
  // where "destinations=" is expected.
  const auto tokens = split_fields(line);
  constexpr std::string_view kWhat = "a phase result line";
  PhaseResult result;
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    const std::string_view key = kSlots[i].field.key;
    // The line ended before every table field was read.
    if (i >= tokens.size()) {
      return std::unexpected(
          fmt::format("expected \"{}=\" in {}, found the end of the line", key, kWhat));
    }
    const std::string_view value = TESSEL_TRY(keyed_value(tokens[i], key, kWhat));
    TESSEL_TRY(read_field(result, kSlots[i], value));
  }
  // The token after the last field must be exactly "invariants=PASS", and it must be the final
  // token.
  const std::size_t last = kSlots.size();
  if (last >= tokens.size()) {
    return std::unexpected(
        fmt::format("expected \"{}\" in {}, found the end of the line", kLastField, kWhat));
  }
  if (tokens[last] != kLastField) {
    return std::unexpected(
        fmt::format("expected \"{}\" in {}, found {}", kLastField, kWhat, quoted(tokens[last])));
  }
  if (tokens.size() > last + 1) {
    return std::unexpected(fmt::format("expected the end of {} after \"{}\", found {}", kWhat,
                                       kLastField, quoted(tokens[last + 1])));
  }
  return result;
}

std::expected<double, std::string> parse_total_line(std::string_view line) {
  if (!starts_with(line, kTotalKey)) {
    return std::unexpected(fmt::format("expected the totalMs line, found {}", quoted(line)));
  }
  // Same fixed three-decimal form as the result line's times, so "1e3" is rejected.
  const std::string_view value = line.substr(kTotalKey.size());
  const auto ms = parse_milliseconds(value);
  if (!ms) return std::unexpected(bad_value("totalMs", "milliseconds such as 1.250", value));
  return *ms;
}

bool is_result_line(std::string_view line) {
  const auto tokens = split_fields(line);
  // The first two tokens must be "phase=..." and "transfers=..." in that order; a tile dump line
  // "phase=0 logicalTile=1 ..." fails on its second token.
  return tokens.size() > 1 && has_key(tokens[0], kFields[0].key) &&
         has_key(tokens[1], kFields[1].key);
}

bool is_total_line(std::string_view line) {
  // Only the key is checked here; the value is left to parse_total_line.
  return starts_with(line, kTotalKey);
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  while (true) {
    // Every single space ends a token: consecutive spaces give an empty token, a trailing space
    // gives a trailing empty one, and an empty line gives one empty token. Once no space is left,
    // substr takes the rest of the line.
    const std::size_t space = line.find(' ', start);
    tokens.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return tokens;
    start = space + 1;
  }
}

std::expected<std::string_view, std::string> keyed_value(std::string_view token,
                                                         std::string_view key,
                                                         std::string_view what) {
  // The value may be empty.
  if (has_key(token, key)) return token.substr(key.size() + 1);
  return std::unexpected(fmt::format("expected \"{}=\" in {}, found {}", key, what, quoted(token)));
}

std::expected<uint64_t, std::string> unsigned_value(std::string_view key, std::string_view value,
                                                    uint64_t max) {
  // The width in the message is taken from max; any limit other than the 16- or 32-bit maximum is
  // reported as 64-bit.
  const char* name = max == std::numeric_limits<uint16_t>::max()   ? "16"
                     : max == std::numeric_limits<uint32_t>::max() ? "32"
                                                                   : "64";
  const auto bad = [&] {
    return std::unexpected(
        bad_value(key, fmt::format("an unsigned {}-bit decimal integer", name), value));
  };
  // The digit check rejects empty values, signs, spaces and hex. from_chars then reports overflow
  // beyond uint64_t, and the max comparison handles narrower limits (65536 against 65535 fails).
  if (value.empty()) return bad();
  for (char c : value) {
    if (c < '0' || c > '9') return bad();
  }
  uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || parsed > max) return bad();
  return parsed;
}

std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 60;
  // Longer text is cut to its first 60 characters, with "..." inside the quotes.
  if (text.size() <= kShown) return fmt::format("\"{}\"", text);
  return fmt::format("\"{}...\"", text.substr(0, kShown));
}

}  // namespace tessel::tools
