// The authoritative snapshot decoder: records over the streaming lexer
// (json_lexer.h), in the format of snapshot_format.h. Every record, its
// fields and its error texts come from that one table; the recursion follows
// the records, so its depth is bounded by the format (kNesting), and values of
// unknown fields are skipped by the lexer's iterative walk.
#include "codegen/exchange/reader/json_snapshot_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include "codegen/exchange/reader/gathered.h"
#include "codegen/exchange/reader/json_lexer.h"
#include "codegen/exchange/reader/snapshot_format.h"
#include "support/debug_quote.h"

namespace tessel::codegen::exchange::detail {
namespace {

// Decodes one document by recursive descent over the record tables. Each record type is accepted
// either as an array, with its fields in kFieldNames order, or as an object keyed by field name.
// The `gathered_` stacks are shared by every nesting level of a document, so one decoder must not
// be reused for a second document.
class StreamDecoder {
 public:
  explicit StreamDecoder(std::string_view input) : lex_(input) {}

  // The snapshot, or false with the error in lex().
  bool run(ExchangeScheduleSnapshot& snapshot) {
    // The top-level value is decoded first, and then only whitespace may follow; a negative
    // skip_ws result means the input has ended.
    if (!parse_value(snapshot)) return false;
    if (lex_.skip_ws() < 0) return true;
    return lex_.fail("trailing characters");
  }
  const JsonLexer& lex() const { return lex_; }

 private:
  bool fail(std::string message) { return lex_.fail(std::move(message)); }

  template <class T>
  requires std::is_unsigned_v<T>
  bool parse_value(T& out) {
    uint64_t value = 0;
    // The lexer checks the value against T's maximum and uses kUnsignedName<T> in its error, so
    // the cast cannot truncate: 70000 for a uint16_t fails, naming "u16".
    if (!lex_.unsigned_value(std::numeric_limits<T>::max(), kUnsignedName<T>, value)) return false;
    out = static_cast<T>(value);
    return true;
  }

  bool width_variant(ExchangeItemWidth& out) {
    const WidthVariant* variant = find_width_variant(lex_.text());
    if (variant == nullptr) {
      return fail(fmt::format("unknown variant {}, expected {}",
                              support::quoted_input(lex_.text(), support::InputQuote::Backtick),
                              expected_width_variants()));
    }
    out = variant->width;
    return true;
  }

  // A width is either a bare variant string, like "Word32", or a one-key object whose value is
  // null, like {"Word32": null}. A second key or any other value is rejected.
  bool parse_value(ExchangeItemWidth& out) {
    int c = lex_.skip_ws();
    if (c < 0) return fail("EOF while parsing a value");
    if (c == '"') {
      lex_.eat();
      return lex_.string(true) && width_variant(out);
    }
    if (c != '{') return fail("expected value");
    lex_.eat();
    c = lex_.skip_ws();
    if (c < 0) return fail("EOF while parsing a value");
    if (c != '"') return lex_.invalid_type("variant identifier");
    lex_.eat();
    if (!lex_.string(true) || !width_variant(out) || !lex_.colon()) return false;
    c = lex_.skip_ws();
    if (c < 0) return fail("EOF while parsing a value");
    if (c != 'n') return lex_.invalid_type("unit");
    lex_.eat();
    if (!lex_.ident("ull")) return false;
    c = lex_.skip_ws();
    if (c == '}') {
      lex_.eat();
      return true;
    }
    return fail(c < 0 ? "EOF while parsing an object" : "expected value");
  }

  template <class T>
  bool parse_value(std::vector<T>& out) {
    int c = lex_.skip_ws();
    if (c < 0) return fail("EOF while parsing a value");
    if (c != '[') return lex_.invalid_type("a sequence");
    lex_.eat();
    // A failure abandons the whole document, so the gathered elements are
    // left as they are.
    auto& gathered = std::get<Gathered<T>>(gathered_);
    // Nested lists of the same element type push onto this same stack while this list is still
    // open. `base` marks where this list's elements begin, so that only those elements are moved
    // into `out`.
    const size_t base = gathered.size();
    for (bool first = true;; first = false) {
      c = lex_.skip_ws();
      if (c < 0) return fail("EOF while parsing a list");
      if (c == ']') break;
      if (!first) {
        if (c != ',') return fail("expected `,` or `]`");
        lex_.eat();
        c = lex_.skip_ws();
        if (c < 0) return fail("EOF while parsing a value");
        // A comma followed directly by ']' is reported as a trailing comma, not as a bad value.
        if (c == ']') return fail("trailing comma");
      }
      if (!parse_value(gathered.push())) return false;
    }
    lex_.eat();
    gathered.pop_into(base, out);
    return true;
  }

  bool parse_field(Record auto& record, size_t i) {
    // Maps the runtime field index to the member's static type, so the matching parse_value
    // overload is chosen for that member.
    return visit_field(record, i, [&](auto& member) { return parse_value(member); });
  }

  template <Record R>
  bool parse_value(R& out) {
    const int c = lex_.skip_ws();
    if (c < 0) return fail("EOF while parsing a value");
    if (c != '[' && c != '{') return lex_.invalid_type(RecordFormat<R>::expecting);
    lex_.eat();
    return c == '[' ? record_array(out) : record_object(out);
  }

  template <Record R>
  bool record_array(R& out) {
    // The array form must hold exactly n elements. For ExchangeScheduleDestination (n = 2), "[1]"
    // fails with "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements".
    // "[1,2,]" fails as a trailing comma, and "[1,2,3]" as trailing characters.
    constexpr size_t n = kFieldCount<R>;
    for (size_t i = 0; i < n; ++i) {
      int c = lex_.skip_ws();
      if (c < 0) return fail("EOF while parsing a list");
      if (c == ']') {
        return fail(fmt::format("invalid length {}, expected {} with {} elements", i,
                                RecordFormat<R>::expecting, n));
      }
      if (i > 0) {
        if (c != ',') return fail("expected `,` or `]`");
        lex_.eat();
        c = lex_.skip_ws();
        if (c < 0) return fail("EOF while parsing a value");
        if (c == ']') return fail("trailing comma");
      }
      if (!parse_field(out, i)) return false;
    }
    int c = lex_.skip_ws();
    if (c == ']') {
      lex_.eat();
      return true;
    }
    if (c < 0) return fail("EOF while parsing a list");
    if (c == ',') {
      lex_.eat();
      c = lex_.skip_ws();
      return fail(c == ']' ? "trailing comma" : "trailing characters");
    }
    return fail("trailing characters");
  }

  template <Record R>
  bool record_object(R& out) {
    constexpr auto& names = kFieldNames<R>;
    // Holds one bit per field index, so at most 32 fields can be tracked. A repeated key is
    // detected through this mask.
    uint32_t seen = 0;
    for (bool first = true;; first = false) {
      int c = lex_.skip_ws();
      if (c < 0) return fail("EOF while parsing an object");
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail("expected `,` or `}`");
        lex_.eat();
        c = lex_.skip_ws();
        if (c < 0) return fail("EOF while parsing a value");
      }
      // This check can only succeed after a comma, because a '}' in the first iteration has
      // already left the loop.
      if (c == '}') return fail("trailing comma");
      if (c != '"') return fail("key must be a string");
      lex_.eat();
      if (!lex_.string(true)) return false;
      const auto found = std::find(names.begin(), names.end(), lex_.text());
      // When the key is unknown, `index` equals names.size(). That index never sets a bit in
      // `seen`, and the key's value is skipped with ignore_value.
      const auto index = static_cast<size_t>(found - names.begin());
      if (found != names.end() && (seen >> index & 1u) != 0) {
        // The record's end is looked for before the error is placed, so it
        // points at whatever follows the key (usually its ':').
        lex_.skip_ws();
        return fail(fmt::format("duplicate field `{}`", *found));
      }
      if (!lex_.colon()) return false;
      if (found == names.end()) {
        if (!lex_.ignore_value()) return false;
        continue;
      }
      seen |= 1u << index;
      if (!parse_field(out, index)) return false;
    }
    // When several fields are missing, the one reported is the first in field order.
    for (size_t i = 0; i < names.size(); ++i) {
      if ((seen >> i & 1u) == 0) return fail(fmt::format("missing field `{}`", names[i]));
    }
    // The loop left on '}' without consuming it.
    lex_.eat();  // '}'
    return true;
  }

  JsonLexer lex_;
  std::tuple<Gathered<uint32_t>, Gathered<ExchangeScheduleDestination>,
             Gathered<ExchangeScheduleTransfer>, Gathered<ExchangeScheduleProblem>>
      gathered_;
};

}  // namespace

std::expected<ExchangeScheduleSnapshot, std::string> stream_decode_snapshot(std::string_view json) {
  StreamDecoder decoder(json);
  ExchangeScheduleSnapshot snapshot;
  // The decoder's error text, and the position recorded in it, come from the lexer.
  if (!decoder.run(snapshot)) return std::unexpected(decoder.lex().error_text());
  return snapshot;
}

std::optional<std::string> stream_decode_prefix_error(std::string_view prefix) {
  StreamDecoder decoder(prefix);
  ExchangeScheduleSnapshot snapshot;
  // Success on a prefix decides nothing, since more bytes could still turn out to be trailing
  // characters. A failure that came after the lexer ran into the end of the prefix may be due only
  // to truncation. In both cases nullopt is returned, meaning the outcome is not yet decided.
  if (decoder.run(snapshot) || decoder.lex().looked_past_end()) return std::nullopt;
  return decoder.lex().error_text();
}

}  // namespace tessel::codegen::exchange::detail
