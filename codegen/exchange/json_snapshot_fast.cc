// The snapshot reader's fast path: one forward pass over text followed by
// zero bytes, with no position bookkeeping and no messages, over the format
// of snapshot_format.h.
//
// It accepts what the exporter writes and whatever else is plainly valid, and
// gives up (nullopt) wherever the streaming decoder might judge differently:
// - keys and width names with characters beyond ASCII (the streaming decoder
//   checks their UTF-8 and the pairing of their surrogates),
// - record numbers that are not plain unsigned integers of the field's width
//   (a sign, a fraction, an exponent, a leading zero, more than 10 digits),
// - any syntax error at all.
// The padding ends every scan: a zero byte is never whitespace, a digit or
// part of a string, so no loop checks for the end; only the last check does.
//
// Every array's elements are gathered in a scratch vector kept per element
// type, and the record's vector is then allocated once at its exact size.
#include "codegen/exchange/json_snapshot_fast.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codegen/exchange/json_lexer.h"
#include "codegen/exchange/snapshot_format.h"

namespace tessel::codegen::exchange::detail {
namespace {

constexpr bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// A quoted name, `"name"`, as masked little-endian words, so that matching it
// at the cursor is a few loads and compares (the padding covers the reads).
struct QuotedName {
  std::array<uint64_t, 4> word{};
  std::array<uint64_t, 4> mask{};
  size_t words = 0;
  size_t size = 0;
};

constexpr QuotedName quoted(std::string_view name) {
  QuotedName out;
  const size_t size = name.size() + 2;
  for (size_t i = 0; i < size; ++i) {
    const char c = i == 0 || i + 1 == size ? '"' : name[i - 1];
    out.word[i / 8] |= uint64_t{static_cast<unsigned char>(c)} << (8 * (i % 8));
    out.mask[i / 8] |= uint64_t{0xFF} << (8 * (i % 8));
  }
  out.words = (size + 7) / 8;
  out.size = size;
  return out;
}

// Every name the decoder matches must fit the words above.
static_assert([] {
  for (const auto& variant : kWidthVariants) {
    if (variant.name.size() + 2 > 32) return false;
  }
  return true;
}());

class FastDecoder {
 public:
  FastDecoder(const char* data, size_t size, FastDecodeWindow* window)
      : p_(data), end_(data + size), window_(window), report_at_(data) {}

  bool snapshot(ExchangeScheduleSnapshot& out) {
    if (!value(out)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) {
      ++p_;
    }
  }

  bool expect(char c) {
    skip_ws();
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  template <class T>
  requires std::is_unsigned_v<T>
  bool value(T& out) {
    skip_ws();
    const char* start = p_;
    auto [v, digits] = leading_digits(p_);
    p_ += digits;
    if (digits == 8) {
      while (is_digit(*p_)) v = v * 10 + static_cast<unsigned>(*p_++ - '0');
      digits = static_cast<size_t>(p_ - start);
    }
    if (digits == 0 || digits > 10 || (*start == '0' && digits > 1)) return false;
    if (v > std::numeric_limits<T>::max() || *p_ == '.' || (*p_ | 0x20) == 'e') return false;
    out = static_cast<T>(v);
    return true;
  }

  // The value and count of the decimal digits at `p`, up to 8 of them, from
  // one 8-byte load: no branch depends on the number's length.
  static std::pair<uint64_t, size_t> leading_digits(const char* p) {
    uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
    x ^= 0x3030303030303030u;  // a digit's byte becomes its value
    // A byte is not a digit when it is above 9: either its top bit is set
    // already or adding 0x76 sets it. A carry out of a byte only reaches
    // bytes after the first non-digit, which do not count.
    const uint64_t other = (x | (x + 0x7676767676767676u)) & 0x8080808080808080u;
    const auto count = static_cast<size_t>(std::countr_zero(other) / 8);  // 8 when none
    if (count == 0) return {0, 0};
    // The digits to the top bytes, zeros (leading zero digits) below them.
    x <<= 8 * (8 - count);
    x = (x & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;
    x = (x & 0x00FF00FF00FF00FFu) * 6553601 >> 16;
    x = (x & 0x0000FFFF0000FFFFu) * 42949672960001u >> 32;
    return {x, count};
  }

  // After the opening quote: a string of ASCII characters, escapes decoded,
  // and its closing quote. `out` views the text or the decoder's scratch.
  bool ascii_string(std::string_view& out) {
    const char* start = p_;
    while (plain(*p_)) ++p_;
    if (*p_ == '"') {
      out = std::string_view(start, static_cast<size_t>(p_++ - start));
      return true;
    }
    text_.assign(start, p_);
    for (;;) {
      while (plain(*p_)) text_.push_back(*p_++);
      if (*p_ == '"') break;
      if (*p_ != '\\') return false;
      ++p_;
      const int c = escape();
      if (c < 0 || c >= 0x80) return false;
      text_.push_back(static_cast<char>(c));
    }
    ++p_;
    out = text_;
    return true;
  }

  static bool plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
  }

  // After a backslash: the escape's UTF-16 code unit, or -1 when it is malformed.
  int escape() {
    const char e = *p_++;
    if (const char decoded = json_simple_escape(e)) return decoded;
    if (e != 'u') return -1;
    int cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = json_hex_value(*p_++);
      if (digit < 0) return -1;
      cp = cp << 4 | digit;
    }
    return cp;
  }

  // Consumes `"name"` when it is at the cursor.
  bool take(const QuotedName& name) {
    for (size_t w = 0; w < name.words; ++w) {
      uint64_t x = 0;
      std::memcpy(&x, p_ + 8 * w, sizeof x);
      if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
      if ((x & name.mask[w]) != name.word[w]) return false;
    }
    p_ += name.size;
    return true;
  }

  // A width written as a plain variant name, recognised by its bytes.
  bool known_variant(ExchangeItemWidth& out) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return ((take(kVariantNames[I]) && (out = kWidthVariants[I].width, true)) || ...);
    }
    (std::make_index_sequence<kWidthVariants.size()>());
  }
  static constexpr auto kVariantNames = [] {
    std::array<QuotedName, kWidthVariants.size()> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = quoted(kWidthVariants[i].name);
    return out;
  }();

  // After the opening quote.
  bool width_name(ExchangeItemWidth& out) {
    std::string_view name;
    if (!ascii_string(name)) return false;
    const WidthVariant* variant = find_width_variant(name);
    if (variant == nullptr) return false;
    out = variant->width;
    return true;
  }

  bool value(ExchangeItemWidth& out) {
    skip_ws();
    if (*p_ == '"') {
      if (known_variant(out)) return true;
      ++p_;
      return width_name(out);
    }
    if (*p_ != '{') return false;
    ++p_;
    if (!expect('"') || !width_name(out) || !expect(':')) return false;
    skip_ws();
    if (std::memcmp(p_, "null", 4) != 0) return false;
    p_ += 4;
    return expect('}');
  }

  template <class T>
  bool value(std::vector<T>& out) {
    if (!expect('[')) return false;
    skip_ws();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    auto& scratch = std::get<std::vector<T>>(scratch_);
    const size_t base = scratch.size();
    for (;;) {
      T item{};
      if (!value(item)) return false;
      scratch.push_back(std::move(item));
      if constexpr (Record<T>) {
        if (window_ != nullptr && p_ >= report_at_) report_at_ = window_->advance(p_);
      }
      skip_ws();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    const auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
    out.assign(std::make_move_iterator(first), std::make_move_iterator(scratch.end()));
    scratch.erase(first, scratch.end());
    return true;
  }

  bool field(Record auto& record, size_t i) {
    return visit_field(record, i, [&](auto& member) { return value(member); });
  }

  template <Record R>
  bool value(R& out) {
    skip_ws();
    if (*p_ == '{') {
      ++p_;
      return object(out);
    }
    if (*p_ != '[') return false;
    ++p_;
    for (size_t i = 0; i < kFieldCount<R>; ++i) {
      if (i > 0 && !expect(',')) return false;
      if (!field(out, i)) return false;
    }
    return expect(']');
  }

  template <Record R>
  bool object(R& out) {
    constexpr auto& names = kFieldNames<R>;
    constexpr size_t n = names.size();
    uint32_t seen = 0;
    skip_ws();
    switch (in_order<R, 0>(out, seen)) {
      case Step::Done:
        return true;
      case Step::Fail:
        return false;
      case Step::Other:
        break;
    }
    for (;;) {
      if (*p_ != '"') return false;
      ++p_;
      std::string_view key;
      if (!ascii_string(key) || !expect(':')) return false;
      const auto index =
          static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
      if (index == n) {
        if (!skip_value()) return false;
      } else {
        if ((seen >> index & 1u) != 0) return false;
        seen |= 1u << index;
        if (!field(out, index)) return false;
      }
      skip_ws();
      if (*p_ == '}') {
        ++p_;
        return seen == (uint32_t{1} << n) - 1;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
  }

  enum class Step { Done, Fail, Other };

  // The exporter writes every field, in the format's order. That case is
  // unrolled: each key is compared as bytes of known length and each value
  // decoded without a dispatch. At the first other key it hands over (Other),
  // with the fields decoded so far marked in `seen`.
  template <Record R, size_t I>
  Step in_order(R& out, uint32_t& seen) {
    if constexpr (I == kFieldCount<R>) {
      return Step::Other;
    } else {
      static constexpr QuotedName kName = quoted(kFieldNames<R>[I]);
      static_assert(kFieldNames<R>[I].size() + 2 <= 32, "a longer name needs more words");
      if (!take(kName)) return Step::Other;
      if (!expect(':') || !value(out.*std::get<I>(RecordFormat<R>::fields).member)) {
        return Step::Fail;
      }
      seen |= 1u << I;
      skip_ws();
      if (*p_ == '}') {
        ++p_;
        return I + 1 == kFieldCount<R> ? Step::Done : Step::Fail;
      }
      if (*p_ != ',') return Step::Fail;
      ++p_;
      skip_ws();
      return in_order<R, I + 1>(out, seen);
    }
  }

  // ---- values of unknown fields ------------------------------------------------

  bool skip_number() {
    if (*p_ == '-') ++p_;
    if (*p_ == '0') {
      ++p_;
    } else if (is_digit(*p_)) {
      while (is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (*p_ == '.') {
      ++p_;
      if (!is_digit(*p_)) return false;
      while (is_digit(*p_)) ++p_;
    }
    if ((*p_ | 0x20) == 'e') {
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      if (!is_digit(*p_)) return false;
      while (is_digit(*p_)) ++p_;
    }
    return true;
  }

  // After the opening quote: any bytes but control characters, and escapes.
  bool skip_string() {
    for (;;) {
      while (static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
      if (*p_ == '"') break;
      if (*p_ != '\\') return false;
      ++p_;
      if (escape() < 0) return false;
    }
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A key of a skipped object and its colon, after optional whitespace.
  bool skip_key() { return expect('"') && skip_string() && expect(':'); }

  // Iterative, so any depth is safe: `frames_` holds the open containers.
  bool skip_value() {
    frames_.clear();
    for (;;) {
      skip_ws();
      const char c = *p_;
      bool opened = false;
      switch (c) {
        case '"':
          ++p_;
          if (!skip_string()) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case '[':
        case '{':
          ++p_;
          skip_ws();
          if (*p_ == (c == '[' ? ']' : '}')) {
            ++p_;
            break;
          }
          frames_.push_back(c);
          if (c == '{' && !skip_key()) return false;
          opened = true;
          break;
        default:
          if (!skip_number()) return false;
      }
      if (opened) continue;
      // A value is complete: close containers until one continues with ','.
      for (;;) {
        if (frames_.empty()) return true;
        const bool object = frames_.back() == '{';
        skip_ws();
        if (*p_ == ',') {
          ++p_;
          if (object && !skip_key()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        frames_.pop_back();
      }
    }
  }

  const char* p_;
  const char* end_;
  FastDecodeWindow* window_;
  const char* report_at_;
  std::string text_;
  std::string frames_;
  // One per element type of the format's arrays; std::get fails to compile
  // when a new field brings a new one.
  std::tuple<std::vector<uint32_t>, std::vector<ExchangeScheduleDestination>,
             std::vector<ExchangeScheduleTransfer>, std::vector<ExchangeScheduleProblem>>
      scratch_;
};

}  // namespace

std::optional<ExchangeScheduleSnapshot> fast_decode(const char* data, size_t size,
                                                    FastDecodeWindow* window) {
  ExchangeScheduleSnapshot snapshot;
  if (!FastDecoder(data, size, window).snapshot(snapshot)) return std::nullopt;
  return snapshot;
}

}  // namespace tessel::codegen::exchange::detail
