/*
 * Scans one JSON value at a time from the input `in_`, moving `pos_` forward and keeping
 * `examined_` as the furthest point read, so that `fail` can record where an error happened and
 * `error_text` can later give its line and column. Strings are checked for escapes and UTF-8, with
 * their text built in `scratch_` only when it will be kept. Numbers come out as unsigned 64-bit,
 * negative 64-bit or double values; the double is composed from a 64-bit significand and a decimal
 * exponent. `invalid_type` reads the offending value so it can describe it in a message.
 * `ignore_value` skips a whole value of any depth without recursion.
 */
#include "codegen/exchange/reader/json_lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "support/debug_quote.h"

namespace tessel::codegen::exchange::detail {
namespace {

// Shortest round-trip digits of `value`, written without an exponent, with
// ".0" appended when no fraction digit remains (1e20 -> "100000000000000000000.0").
std::string float_text(double value) {
  // The buffer easily holds any shortest scientific double. Examples: 123.45 gives "1.2345e+02",
  // digits "12345" and exponent 2, so the middle branch writes "123.45"; 0.0015 gives exponent -3
  // and the last branch writes "0." then two zeros then "15".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // Skips a '+' after the 'e', because from_chars for integers accepts a leading '-' but not '+'.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  // Every digit sits before the point, so the rest is padded with zeros: 1.0 has digits "1" and
  // exponent 0, giving "1" + "" + ".0".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
    out += ".0";
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<size_t>(exponent + 1));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Leads C0, C1 and F5 to FF are refused outright; for E0, ED, F0 and F4 the second byte is
// range-checked to reject overlong forms, surrogates and code points above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    // Checks the bound before reading, so a sequence cut off at the end of input fails instead of
    // reading past it.
    auto cont = [&](size_t k) {
      return i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b0 == 0xE0 && b1 < 0xA0) return false;   // overlong
      if (b0 == 0xED && b1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      const auto b1 = static_cast<unsigned char>(s[i + 1]);
      if (b0 == 0xF0 && b1 < 0x90) return false;   // overlong
      if (b0 == 0xF4 && b1 >= 0x90) return false;  // beyond U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Powers of ten as correctly rounded doubles, 1e0 to 1e308. A number's value
// is composed from its significand by one multiplication or division with
// them (not a correctly rounded conversion); the floating-point values shown
// in messages are defined by exactly that composition.
const std::array<double, 309>& powers_of_ten() {
  // Built once, on first use; each strtod of "1e<i>" gives the correctly rounded double.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i)
      t[static_cast<size_t>(i)] = std::strtod(fmt::format("1e{}", i).c_str(), nullptr);
    return t;
  }();
  return table;
}

// True when value * 10 + digit would exceed UINT64_MAX. With kMax / 10 = 1844674407370955161 and
// kMax % 10 = 5, that value followed by 6 overflows, but followed by 5 fits.
bool overflows_u64(uint64_t value, uint64_t digit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return value >= kMax / 10 && (value > kMax / 10 || digit > kMax % 10);
}

}  // namespace

std::string JsonNumber::unexpected() const {
  switch (kind) {
    case Kind::Unsigned:
      return fmt::format("integer `{}`", u);
    case Kind::Negative:
      return fmt::format("integer `{}`", i);
    case Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", float_text(f));
}

// Always returns false, so callers can `return fail(...)`; the error points at `examined_`, not
// `pos_`.
bool JsonLexer::fail(std::string message) {
  message_ = std::move(message);
  error_at_ = examined_;
  return false;
}

std::string JsonLexer::error_text() const {
  size_t line = 1;
  size_t column = 0;
  if (error_at_ > 0) {
    const std::string_view seen = in_.substr(0, error_at_);
    line += static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n'));
    const size_t last = error_at_ - 1;
    if (seen[last] != '\n') {
      const size_t nl = seen.rfind('\n');
      column = nl == std::string_view::npos ? last + 1 : last - nl;
    }
  }
  return fmt::format("{} at line {} column {}", message_, line, column);
}

bool JsonLexer::colon() {
  const int c = skip_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

bool JsonLexer::ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return fail("EOF while parsing a value");
    if (c != static_cast<unsigned char>(expected)) return fail("expected ident");
  }
  return true;
}

// Reads four hex digits, most significant first: "00e9" gives 0xE9.
bool JsonLexer::hex4(uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = next();
    if (c < 0) return fail("EOF while parsing a string");
    const int v = json_hex_value(c);
    if (v < 0) return fail("invalid escape");
    out = (out << 4) | static_cast<uint32_t>(v);
  }
  return true;
}

bool JsonLexer::any_string(bool keep) {
  scratch_.clear();
  for (;;) {
    const size_t start = pos_;
    // Runs of plain bytes are scanned in one pass and, when kept, appended as a single piece.
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ > start) {
      examined_ = pos_;
      if (keep) scratch_.append(in_.substr(start, pos_ - start));
    }
    const int c = next();
    if (c < 0) return fail("EOF while parsing a string");
    if (c == '"') break;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    const int e = next();
    if (e < 0) return fail("EOF while parsing a string");
    if (e != 'u') {
      const char decoded = json_simple_escape(e);
      if (decoded == 0) return fail("invalid escape");
      if (keep) scratch_.push_back(decoded);
      continue;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (!keep) continue;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int b = next();
      if (b < 0) return fail("EOF while parsing a string");
      if (b != '\\') return fail("unexpected end of hex escape");
      const int u = next();
      if (u < 0) return fail("EOF while parsing a string");
      if (u != 'u') return fail("unexpected end of hex escape");
      uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    push_utf8(scratch_, cp);
  }
  // Plain runs are copied as raw input bytes, so the whole kept text is checked for UTF-8 once,
  // here.
  if (keep && !valid_utf8(scratch_)) return fail("invalid unicode code point");
  text_ = scratch_;
  return true;
}

// significand * 10^exponent, composed as described at powers_of_ten().
bool JsonLexer::from_parts(bool positive, uint64_t significand, int exponent, JsonNumber& out) {
  // Exponents outside the table are brought closer in steps of 1e308. A positive one fails unless
  // the significand is zero. A negative one divides down, possibly to a subnormal or 0: 5e-320
  // becomes 5 / 1e308, then / 1e12.
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    // Negates in unsigned arithmetic so that INT32_MIN, which the clamp in number_exponent can
    // produce, does not overflow.
    const unsigned magnitude =
        exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f)) return fail("number out of range");
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent >= 0) return fail("number out of range");
    f /= 1e308;
    exponent += 308;
  }
  out.kind = JsonNumber::Kind::Float;
  out.f = positive ? f : -f;
  return true;
}

// `starting` is the decimal exponent already built up from dropped integer digits or from fraction
// digits.
bool JsonLexer::number_exponent(bool positive, uint64_t significand, int starting,
                                JsonNumber& out) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  const int sign = peek();
  if (sign == '+') {
    eat();
  } else if (sign == '-') {
    eat();
    positive_exp = false;
  }
  const int first = next();
  if (first < 0) return fail("EOF while parsing a value");
  if (!is_digit(first)) return fail("invalid number");
  int32_t exp = first - '0';
  while (is_digit(peek())) {
    const int digit = in_[pos_] - '0';
    eat();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // Once the written exponent passes INT32_MAX, a zero significand or a negative exponent can
    // only give zero, signed like the number; any other case is out of range.
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
      // The exponent alone no longer fits: the value is zero or too large.
      if (significand != 0 && positive_exp) return fail("number out of range");
      while (is_digit(peek())) eat();
      out.kind = JsonNumber::Kind::Float;
      out.f = positive ? 0.0 : -0.0;
      return true;
    }
    exp = exp * 10 + digit;
  }
  // Summed in 64 bits and clamped, so from_parts gets an int even at the extremes.
  const int64_t wide = positive_exp ? int64_t{starting} + exp : int64_t{starting} - exp;
  const int final_exp = static_cast<int>(std::clamp<int64_t>(
      wide, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  return from_parts(positive, significand, final_exp, out);
}

// Each fraction digit joins the significand and lowers the exponent: "1.25" gives 125 and -2. At
// least one digit must follow the '.'.
bool JsonLexer::number_fraction(bool positive, uint64_t significand, int exponent,
                                JsonNumber& out) {
  eat();  // '.'
  int after = 0;
  while (is_digit(peek())) {
    const auto digit = static_cast<uint64_t>(in_[pos_] - '0');
    // Digits past this point are dropped (truncated, not rounded).
    if (overflows_u64(significand, digit)) {
      // Further fraction digits cannot change the significand.
      while (is_digit(peek())) eat();
      if ((peek() | 0x20) == 'e')
        return number_exponent(positive, significand, exponent + after, out);
      return from_parts(positive, significand, exponent + after, out);
    }
    eat();
    significand = significand * 10 + digit;
    --after;
  }
  if (after == 0) return fail(peek() < 0 ? "EOF while parsing a value" : "invalid number");
  if ((peek() | 0x20) == 'e') return number_exponent(positive, significand, exponent + after, out);
  return from_parts(positive, significand, exponent + after, out);
}

// Integer digits after the 64-bit significand is full are dropped, each raising the exponent by
// one. So "18446744073709551616" keeps 1844674407370955161 with exponent 1 and becomes a Float.
bool JsonLexer::number_long(bool positive, uint64_t significand, JsonNumber& out) {
  int exponent = 0;
  for (;;) {
    const int c = peek();
    if (is_digit(c)) {
      eat();
      ++exponent;
    } else if (c == '.') {
      return number_fraction(positive, significand, exponent, out);
    } else if ((c | 0x20) == 'e') {
      return number_exponent(positive, significand, exponent, out);
    } else {
      return from_parts(positive, significand, exponent, out);
    }
  }
}

// A plain integer: unsigned when positive. When negative it is negated in 64-bit wraparound:
// -9223372036854775808 fits as Negative, while -0 and -9223372036854775809 wrap to non-negative
// values and become Float.
bool JsonLexer::number_tail(bool positive, uint64_t significand, JsonNumber& out) {
  const int c = peek();
  if (c == '.') return number_fraction(positive, significand, 0, out);
  if (c >= 0 && (c | 0x20) == 'e') return number_exponent(positive, significand, 0, out);
  if (positive) {
    out.kind = JsonNumber::Kind::Unsigned;
    out.u = significand;
    return true;
  }
  const auto negated = static_cast<int64_t>(uint64_t{0} - significand);
  if (negated >= 0) {  // -0, or below the signed 64-bit range
    out.kind = JsonNumber::Kind::Float;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = JsonNumber::Kind::Negative;
    out.i = negated;
  }
  return true;
}

// The sign is consumed by the caller. A leading 0 may not be followed by another digit, so "01"
// fails.
bool JsonLexer::number(bool positive, JsonNumber& out) {
  const int c = next();
  if (c < 0) return fail("EOF while parsing a value");
  if (c == '0') {
    if (is_digit(peek())) return fail("invalid number");
    return number_tail(positive, 0, out);
  }
  if (!is_digit(c)) return fail("invalid number");
  uint64_t significand = static_cast<uint64_t>(c - '0');
  for (;;) {
    const int d = peek();
    if (!is_digit(d)) return number_tail(positive, significand, out);
    const auto digit = static_cast<uint64_t>(d - '0');
    if (overflows_u64(significand, digit)) return number_long(positive, significand, out);
    eat();
    significand = significand * 10 + digit;
  }
}

// Reads the value found where `expected` was wanted, only to name it in the message. For '[' and
// '{' nothing is consumed. A parse error inside that value is reported instead of the type error.
bool JsonLexer::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      if (!ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '-': {
      eat();
      JsonNumber n;
      if (!number(false, n)) return false;
      unexpected = n.unexpected();
      break;
    }
    case '"':
      eat();
      if (!string(true)) return false;
      unexpected = "string " + support::quoted_input(text_, support::InputQuote::Debug);
      break;
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (!is_digit(c)) return fail("expected value");
      JsonNumber n;
      if (!number(true, n)) return false;
      unexpected = n.unexpected();
  }
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// With max 255: "300" and "-1" fail as invalid value: integer `300` or `-1`, while "1.0" fails as
// invalid type: floating point `1.0`.
bool JsonLexer::any_unsigned(uint64_t max, std::string_view name, uint64_t& out) {
  const int c = skip_ws();
  if (c < 0) return fail("EOF while parsing a value");
  JsonNumber n;
  if (c == '-') {
    eat();
    if (!number(false, n)) return false;
  } else if (is_digit(c)) {
    if (!number(true, n)) return false;
  } else {
    return invalid_type(name);
  }
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u > max) break;
      out = n.u;
      return true;
    case JsonNumber::Kind::Negative:
      break;
    case JsonNumber::Kind::Float:
      return fail(fmt::format("invalid type: {}, expected {}", n.unexpected(), name));
  }
  return fail(fmt::format("invalid value: {}, expected {}", n.unexpected(), name));
}

// Checks the number grammar only and builds no value, so a skipped number can never be out of
// range.
bool JsonLexer::ignore_number() {
  if (peek() == '-') eat();
  const int c = next();
  if (c == '0') {
    if (is_digit(peek())) return fail("invalid number");
  } else if (is_digit(c)) {
    while (is_digit(peek())) eat();
  } else {
    return fail("invalid number");
  }
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) return fail("invalid number");
    while (is_digit(peek())) eat();
  }
  const int e = peek();
  if (e >= 0 && (e | 0x20) == 'e') {
    eat();
    const int sign = peek();
    if (sign == '+' || sign == '-') eat();
    if (!is_digit(next())) return fail("invalid number");
    while (is_digit(peek())) eat();
  }
  return true;
}

// After '{' or ',' inside a skipped object: a key and its colon.
bool JsonLexer::ignore_key(int c) {
  if (c < 0) return fail("EOF while parsing a value");
  if (c != '"') return fail("key must be a string");
  eat();
  return string(false) && colon();
}

// Iterative, so any depth is safe: `frames` holds the open arrays and objects.
bool JsonLexer::ignore_value() {
  // `frames_` is reused between calls and holds one '[' or '{' per open container, innermost last.
  std::string& frames = frames_;
  frames.clear();
  for (;;) {
    // A value is expected here.
    const int c = skip_ws();
    bool opened = false;
    switch (c) {
      case -1:
        return fail("EOF while parsing a value");
      case 'n':
        eat();
        if (!ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!ident("alse")) return false;
        break;
      case '"':
        eat();
        if (!string(false)) return false;
        break;
      case '[':
      case '{': {
        eat();
        frames.push_back(static_cast<char>(c));
        const int inner = skip_ws();
        // An empty container closes at once and, with `opened` false, counts as a complete value.
        if (inner == (c == '[' ? ']' : '}')) {
          eat();
          frames.pop_back();
          break;
        }
        if (inner < 0)
          return fail(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (c == '{' && !ignore_key(inner)) return false;
        opened = true;
        break;
      }
      default:
        if (c != '-' && !is_digit(c)) return fail("expected value");
        if (!ignore_number()) return false;
    }
    if (opened) continue;
    // A value is complete: close frames until one continues with ','.
    for (;;) {
      // With no frame open, the completed value was the top-level one.
      if (frames.empty()) return true;
      const char frame = frames.back();
      const int d = skip_ws();
      if (d < 0)
        return fail(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d == ',') {
        eat();
        // After a comma inside an object, a key and its colon come before the next value.
        if (frame == '{' && !ignore_key(skip_ws())) return false;
        break;
      }
      if (d != (frame == '[' ? ']' : '}')) {
        return fail(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      eat();
      frames.pop_back();
    }
  }
}

}  // namespace tessel::codegen::exchange::detail
