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
// Every array's elements are gathered in blocks kept per element type, and
// the record's vector is then allocated once at its exact size.
#include "codegen/exchange/reader/json_snapshot_fast.h"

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

#include "codegen/exchange/reader/gathered.h"
#include "codegen/exchange/reader/json_lexer.h"
#include "codegen/exchange/reader/snapshot_format.h"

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

// `"name"` with the given bytes before and after it.
constexpr QuotedName quoted(std::string_view name, std::string_view after = "",
                            std::string_view before = "") {
  QuotedName out;
  const size_t size = before.size() + name.size() + 2 + after.size();
  for (size_t i = 0; i < size; ++i) {
    const size_t j = i - before.size();  // within `"name"` when below name.size() + 2
    const char c = i < before.size()                ? before[i]
                   : j == 0 || j == name.size() + 1 ? '"'
                   : j <= name.size()               ? name[j - 1]
                                                    : after[j - name.size() - 2];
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

// Every reader takes the cursor and returns the position after what it read,
// or nullptr when it gives up. The cursor lives in locals and arguments, not
// in a member, so that the compiler keeps it in a register through the
// stores into the records (which it cannot prove do not overwrite a member).
class FastDecoder {
 public:
  FastDecoder(const char* data, size_t size, FastDecodeWindow* window)
      : begin_(data), end_(data + size), window_(window), report_at_(data) {}

  bool snapshot(ExchangeScheduleSnapshot& out) {
    const char* p = value(begin_, out);
    return p != nullptr && skip_ws(p) == end_;
  }

 private:
  // The exporter writes no whitespace between tokens, and other writers one
  // space, so those cases take a compare or two and the loop stays out of line.
  static const char* skip_ws(const char* p) {
    if (static_cast<unsigned char>(*p) > ' ') [[likely]]
      return p;
    if (*p == ' ' && static_cast<unsigned char>(p[1]) > ' ') return p + 1;
    return skip_some_ws(p);
  }
  [[gnu::noinline]] static const char* skip_some_ws(const char* p) {
    while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') ++p;
    return p;
  }

  static const char* expect(const char* p, char c) {
    p = skip_ws(p);
    return *p == c ? p + 1 : nullptr;
  }

  // A plain unsigned integer. What may follow it is not checked here: every
  // caller next expects whitespace, a comma or a closing bracket, so a
  // fraction or an exponent fails there.
  template <class T>
  requires std::is_unsigned_v<T>
  static const char* value(const char* p, T& out) { return digits(skip_ws(p), out); }

  template <class T>
  requires std::is_unsigned_v<T>
  static const char* digits(const char* p, T& out) {
    const auto [v, count] = leading_digits(p);
    if (count == 8) [[unlikely]]
      return long_number(p, out);
    if (count == 0 || (*p == '0' && count > 1)) return nullptr;
    // Seven digits fit every width but the narrowest.
    if constexpr (std::numeric_limits<T>::max() < 9'999'999) {
      if (v > std::numeric_limits<T>::max()) return nullptr;
    }
    out = static_cast<T>(v);
    return p + count;
  }

  template <class T>
  static const char* long_number(const char* p, T& out) {
    if (*p == '0') return nullptr;
    const char* end = p;
    uint64_t v = 0;
    while (is_digit(*end) && end - p <= 10) v = v * 10 + static_cast<unsigned>(*end++ - '0');
    if (end - p > 10 || v > std::numeric_limits<T>::max()) return nullptr;
    out = static_cast<T>(v);
    return end;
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
    // The digits to the top bytes, zeros (leading zero digits) below them;
    // with no digit at all the value is meaningless (and the shift defined).
    x <<= 8 * (8 - count) & 63;
    x = (x & 0x0F0F0F0F0F0F0F0Fu) * 2561 >> 8;
    x = (x & 0x00FF00FF00FF00FFu) * 6553601 >> 16;
    x = (x & 0x0000FFFF0000FFFFu) * 42949672960001u >> 32;
    return {x, count};
  }

  // After the opening quote: a string of ASCII characters, escapes decoded,
  // and its closing quote. `out` views the text or the decoder's scratch.
  const char* ascii_string(const char* p, std::string_view& out) {
    const char* start = p;
    while (plain(*p)) ++p;
    if (*p == '"') {
      out = std::string_view(start, static_cast<size_t>(p - start));
      return p + 1;
    }
    // Anything but an escape gives up here, before the text so far is
    // copied: it may be megabytes long (a hostile width).
    if (*p != '\\') return nullptr;
    text_.assign(start, p);
    for (;;) {
      while (plain(*p)) text_.push_back(*p++);
      if (*p == '"') break;
      if (*p != '\\') return nullptr;
      ++p;
      const int c = escape(p);
      if (c < 0 || c >= 0x80) return nullptr;
      text_.push_back(static_cast<char>(c));
    }
    out = text_;
    return p + 1;
  }

  static bool plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
  }

  // After a backslash: the escape's UTF-16 code unit, or -1 when it is
  // malformed; `p` moves past what it read.
  static int escape(const char*& p) {
    const char e = *p++;
    if (const char decoded = json_simple_escape(e)) return decoded;
    if (e != 'u') return -1;
    int cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = json_hex_value(*p++);
      if (digit < 0) return -1;
      cp = cp << 4 | digit;
    }
    return cp;
  }

  // Past `"name"` when it is at `p`.
  static const char* take(const char* p, const QuotedName& name) {
    for (size_t w = 0; w < name.words; ++w) {
      uint64_t x = 0;
      std::memcpy(&x, p + 8 * w, sizeof x);
      if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
      if ((x & name.mask[w]) != name.word[w]) return nullptr;
    }
    return p + name.size;
  }

  // A width written as a plain variant name, recognised by its bytes.
  static const char* known_variant(const char* p, ExchangeItemWidth& out) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      const char* after = nullptr;
      (void)(((after = take(p, kVariantNames[I])) != nullptr &&
              (out = kWidthVariants[I].width, true)) ||
             ...);
      return after;
    }
    (std::make_index_sequence<kWidthVariants.size()>());
  }
  static constexpr auto kVariantNames = [] {
    std::array<QuotedName, kWidthVariants.size()> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = quoted(kWidthVariants[i].name);
    return out;
  }();

  // After the opening quote.
  const char* width_name(const char* p, ExchangeItemWidth& out) {
    std::string_view name;
    p = ascii_string(p, name);
    if (p == nullptr) return nullptr;
    const WidthVariant* variant = find_width_variant(name);
    if (variant == nullptr) return nullptr;
    out = variant->width;
    return p;
  }

  const char* value(const char* p, ExchangeItemWidth& out) {
    p = skip_ws(p);
    if (*p == '"') {
      if (const char* after = known_variant(p, out)) return after;
      return width_name(p + 1, out);
    }
    if (*p != '{') return nullptr;
    p = expect(p + 1, '"');
    if (p == nullptr || (p = width_name(p, out)) == nullptr || (p = expect(p, ':')) == nullptr) {
      return nullptr;
    }
    p = skip_ws(p);
    if (std::memcmp(p, "null", 4) != 0) return nullptr;
    return expect(p + 4, '}');
  }

  template <class T>
  const char* value(const char* p, std::vector<T>& out) {
    p = expect(p, '[');
    if (p == nullptr) return nullptr;
    p = skip_ws(p);
    if (*p == ']') {
      out.clear();
      return p + 1;
    }
    // A failure abandons the whole document, so the scratch is left as it is.
    auto& scratch = std::get<Gathered<T>>(scratch_);
    const size_t base = scratch.size();
    for (;;) {
      p = value(p, scratch.push());
      if (p == nullptr) return nullptr;
      // After every element, not only records: one record may run to
      // megabytes (a Repeat of millions of addresses), and the window must
      // stay ahead of it.
      if (window_ != nullptr && p >= report_at_) [[unlikely]]
        report_at_ = window_->advance(p);
      p = skip_ws(p);
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p != ']') return nullptr;
      ++p;
      break;
    }
    scratch.pop_into(base, out);
    return p;
  }

  const char* field(const char* p, Record auto& record, size_t i) {
    visit_field(record, i, [&](auto& member) { return (p = value(p, member)) != nullptr; });
    return p;
  }

  template <Record R>
  const char* value(const char* p, R& out) {
    p = skip_ws(p);
    if constexpr (kOnlyNumbers<R>) {
      if (const char* after = tight(p, out)) return after;
    }
    if (*p == '{') return object(p + 1, out);
    if (*p != '[') return nullptr;
    ++p;
    for (size_t i = 0; i < kFieldCount<R>; ++i) {
      if (i > 0 && (p = expect(p, ',')) == nullptr) return nullptr;
      if ((p = field(p, out, i)) == nullptr) return nullptr;
    }
    return expect(p, ']');
  }

  // Records of numbers only (destinations, the most numerous) as the
  // exporter spells them, `{"tile":1,"address":2}`, or with one space after
  // each colon and comma as some other writers put them: each key with the
  // punctuation around it is one compare. nullptr when the record is spelt
  // any other way, which the general path then reads from the start.
  template <Record R>
  static const char* tight(const char* p, R& out) {
    if (const char* after = tight<R, false>(p, out)) return after;
    return tight<R, true>(p, out);
  }
  template <Record R, bool kSpaced>
  static const char* tight(const char* p, R& out) {
    const bool whole = [&]<size_t... I>(std::index_sequence<I...>) {
      return (tight_field<R, I, kSpaced>(p, out) && ...);
    }
    (std::make_index_sequence<kFieldCount<R>>());
    return whole && *p == '}' ? p + 1 : nullptr;
  }

  // Moves `p` past `{"name":1` (the first field) or `,"name":1`, spaced or
  // not; false when that is not there.
  template <Record R, size_t I, bool kSpaced>
  static bool tight_field(const char*& p, R& out) {
    static_assert(kFieldNames<R>[I].size() + 6 <= 32, "a longer name needs more words");
    static constexpr QuotedName kKey = quoted(kFieldNames<R>[I], kSpaced ? ": " : ":",
                                              I == 0    ? "{"
                                              : kSpaced ? ", "
                                                        : ",");
    const char* after = take(p, kKey);
    if (after == nullptr) return false;
    p = digits(after, out.*std::get<I>(RecordFormat<R>::fields).member);
    return p != nullptr;
  }

  template <Record R>
  const char* object(const char* p, R& out) {
    constexpr auto& names = kFieldNames<R>;
    constexpr size_t n = names.size();
    uint32_t seen = 0;
    bool done = false;
    p = in_order<R, 0>(skip_ws(p), out, seen, done);
    if (p == nullptr || done) return p;
    for (;;) {
      if (*p != '"') return nullptr;
      std::string_view key;
      p = ascii_string(p + 1, key);
      if (p == nullptr || (p = expect(p, ':')) == nullptr) return nullptr;
      const auto index =
          static_cast<size_t>(std::find(names.begin(), names.end(), key) - names.begin());
      if (index == n) {
        p = skip_value(p);
      } else {
        if ((seen >> index & 1u) != 0) return nullptr;
        seen |= 1u << index;
        p = field(p, out, index);
      }
      if (p == nullptr) return nullptr;
      p = skip_ws(p);
      if (*p == '}') return seen == (uint32_t{1} << n) - 1 ? p + 1 : nullptr;
      if (*p != ',') return nullptr;
      p = skip_ws(p + 1);
    }
  }

  // The exporter writes every field, in the format's order. That case is
  // unrolled: each key is compared as bytes of known length and each value
  // decoded without a dispatch. At the first other key it returns where that
  // key starts, with the fields decoded so far marked in `seen`; after the
  // closing brace of a complete record it sets `done`.
  template <Record R, size_t I>
  const char* in_order(const char* p, R& out, uint32_t& seen, bool& done) {
    if constexpr (I == kFieldCount<R>) {
      return p;
    } else {
      static constexpr QuotedName kName = quoted(kFieldNames<R>[I]);
      static constexpr QuotedName kKey = quoted(kFieldNames<R>[I], ":");
      static_assert(kFieldNames<R>[I].size() + 3 <= 32, "a longer name needs more words");
      if (const char* after = take(p, kKey)) {
        p = after;
      } else {
        after = take(p, kName);
        if (after == nullptr) return p;
        p = expect(after, ':');
        if (p == nullptr) return nullptr;
      }
      p = value(p, out.*std::get<I>(RecordFormat<R>::fields).member);
      if (p == nullptr) return nullptr;
      seen |= 1u << I;
      p = skip_ws(p);
      if (*p == '}') {
        done = true;
        return I + 1 == kFieldCount<R> ? p + 1 : nullptr;
      }
      if (*p != ',') return nullptr;
      return in_order<R, I + 1>(skip_ws(p + 1), out, seen, done);
    }
  }

  // ---- values of unknown fields ------------------------------------------------

  static const char* skip_number(const char* p) {
    if (*p == '-') ++p;
    if (*p == '0') {
      ++p;
    } else if (is_digit(*p)) {
      while (is_digit(*p)) ++p;
    } else {
      return nullptr;
    }
    if (*p == '.') {
      ++p;
      if (!is_digit(*p)) return nullptr;
      while (is_digit(*p)) ++p;
    }
    if ((*p | 0x20) == 'e') {
      ++p;
      if (*p == '+' || *p == '-') ++p;
      if (!is_digit(*p)) return nullptr;
      while (is_digit(*p)) ++p;
    }
    return p;
  }

  // After the opening quote: any bytes but control characters, and escapes.
  static const char* skip_string(const char* p) {
    for (;;) {
      while (static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
      if (*p == '"') break;
      if (*p != '\\') return nullptr;
      ++p;
      if (escape(p) < 0) return nullptr;
    }
    return p + 1;
  }

  static const char* literal(const char* p, std::string_view word) {
    return std::memcmp(p, word.data(), word.size()) == 0 ? p + word.size() : nullptr;
  }

  // A key of a skipped object and its colon, after optional whitespace.
  static const char* skip_key(const char* p) {
    p = expect(p, '"');
    if (p == nullptr || (p = skip_string(p)) == nullptr) return nullptr;
    return expect(p, ':');
  }

  // Iterative, so any depth is safe: `frames_` holds the open containers.
  const char* skip_value(const char* p) {
    frames_.clear();
    for (;;) {
      p = skip_ws(p);
      const char c = *p;
      bool opened = false;
      switch (c) {
        case '"':
          p = skip_string(p + 1);
          break;
        case 'n':
          p = literal(p, "null");
          break;
        case 't':
          p = literal(p, "true");
          break;
        case 'f':
          p = literal(p, "false");
          break;
        case '[':
        case '{':
          p = skip_ws(p + 1);
          if (*p == (c == '[' ? ']' : '}')) {
            ++p;
            break;
          }
          frames_.push_back(c);
          if (c == '{') p = skip_key(p);
          opened = true;
          break;
        default:
          p = skip_number(p);
      }
      if (p == nullptr) return nullptr;
      if (opened) continue;
      // A value is complete: close containers until one continues with ','.
      for (;;) {
        if (frames_.empty()) return p;
        const bool object = frames_.back() == '{';
        p = skip_ws(p);
        if (*p == ',') {
          ++p;
          if (object && (p = skip_key(p)) == nullptr) return nullptr;
          break;
        }
        if (*p != (object ? '}' : ']')) return nullptr;
        ++p;
        frames_.pop_back();
      }
    }
  }

  const char* begin_;
  const char* end_;
  FastDecodeWindow* window_;
  const char* report_at_;
  std::string text_;
  std::string frames_;
  // One per element type of the format's arrays; std::get fails to compile
  // when a new field brings a new one.
  std::tuple<Gathered<uint32_t>, Gathered<ExchangeScheduleDestination>,
             Gathered<ExchangeScheduleTransfer>, Gathered<ExchangeScheduleProblem>>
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
