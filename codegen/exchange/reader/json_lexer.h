#pragma once
// The streaming decoder's cursor and lexer: JSON tokens read one character at
// a time from text in memory, failing with the texts and positions of a
// byte-at-a-time streaming reader. Internal to the snapshot reader.
//
// Position rule: an error is reported at the last character examined, whether
// consumed or only peeked. The cursor therefore keeps `examined_`, which is
// always `pos_` (nothing peeked past the consumed prefix) or `pos_ + 1` (the
// character at `pos_` has been peeked); line and column are derived from it
// only when an error is reported.
//
// The lexer also notes whether it ever looked for a character past the end of
// its text. An error found without looking there is the error of every longer
// text that begins the same way, which lets a reader of an endless stream give
// up as soon as the bytes it holds prove the stream wrong.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel::codegen::exchange::detail {

// JSON's escapes, for both decoders. The value of a hexadecimal digit, or -1.
constexpr int json_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character a one-letter escape stands for; 0 when it stands for none.
constexpr char json_simple_escape(int e) {
  switch (e) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// A JSON number as the reader classifies it.
struct JsonNumber {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  // "integer `5`", "floating point `1.5`": the number in "invalid ..." texts.
  std::string unexpected() const;
};

class JsonLexer {
 public:
  explicit JsonLexer(std::string_view text) : in_(text) {}

  // ---- cursor: characters as unsigned values, -1 past the end --------------

  int peek() {
    if (pos_ >= in_.size()) return past_end();
    examined_ = pos_ + 1;
    return static_cast<unsigned char>(in_[pos_]);
  }
  void eat() { ++pos_; }
  int next() {
    if (pos_ >= in_.size()) return past_end();
    examined_ = pos_ + 1;
    return static_cast<unsigned char>(in_[pos_++]);
  }
  // Skips JSON whitespace and peeks the next character.
  int skip_ws() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        examined_ = pos_ + 1;
        return static_cast<unsigned char>(c);
      }
      ++pos_;
    }
    examined_ = pos_;
    return past_end();
  }

  // Records `message` at the current position; returns false.
  bool fail(std::string message);
  // "<message> at line L column C" for the recorded failure.
  std::string error_text() const;
  bool looked_past_end() const { return looked_past_end_; }

  // ---- tokens -------------------------------------------------------------------

  // The rest of a literal whose first character has been consumed ("ull").
  bool ident(std::string_view rest);
  // After the opening quote, up to and including the closing quote. With
  // `keep`, the decoded text is left in text() and must be UTF-8 with paired
  // surrogates; without, only the escapes' syntax and control characters are
  // checked (a skipped value may hold any bytes).
  bool string(bool keep) {
    // Mostly a run of ASCII up to the closing quote: nothing to decode or
    // check, and text() views it where it stands, however long it is.
    size_t end = pos_;
    while (end < in_.size() && plain(in_[end])) ++end;
    if (end == in_.size() || in_[end] != '"') return any_string(keep);
    if (keep) text_ = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    examined_ = pos_;
    return true;
  }
  // Valid until the next string is read.
  std::string_view text() const { return text_; }
  // A number whose sign (if any) has been consumed.
  bool number(bool positive, JsonNumber& out);
  // An unsigned integer of at most `max`, named `name` in messages ("u32").
  bool unsigned_value(uint64_t max, std::string_view name, uint64_t& out) {
    // Mostly up to 19 digits without a leading zero, then a character that
    // ends the number: read here, with the same final position.
    const int c = skip_ws();
    if (c >= '0' && c <= '9') {
      uint64_t value = static_cast<uint64_t>(c - '0');
      size_t end = pos_ + 1;
      while (end < in_.size() && end - pos_ < 19 && digit(in_[end])) {
        value = value * 10 + static_cast<uint64_t>(in_[end++] - '0');
      }
      if (end < in_.size() && !digit(in_[end]) && in_[end] != '.' && (in_[end] | 0x20) != 'e' &&
          value <= max && (c != '0' || end == pos_ + 1)) {
        pos_ = end;
        examined_ = end + 1;
        out = value;
        return true;
      }
    }
    return any_unsigned(max, name, out);
  }
  bool colon();
  // The value at the peeked character is of the wrong type: reads it far
  // enough to describe it and reports "invalid type". Always fails.
  bool invalid_type(std::string_view expected);
  // Skips one value of any type, checking its syntax, at any depth.
  bool ignore_value();

 private:
  static bool plain(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  // The general cases of string() and unsigned_value().
  bool any_string(bool keep);
  bool any_unsigned(uint64_t max, std::string_view name, uint64_t& out);
  int past_end() {
    looked_past_end_ = true;
    return -1;
  }
  bool hex4(uint32_t& out);
  bool from_parts(bool positive, uint64_t significand, int exponent, JsonNumber& out);
  bool number_exponent(bool positive, uint64_t significand, int starting, JsonNumber& out);
  bool number_fraction(bool positive, uint64_t significand, int exponent, JsonNumber& out);
  bool number_long(bool positive, uint64_t significand, JsonNumber& out);
  bool number_tail(bool positive, uint64_t significand, JsonNumber& out);
  bool ignore_number();
  bool ignore_key(int c);

  std::string_view in_;
  size_t pos_ = 0;
  size_t examined_ = 0;
  bool looked_past_end_ = false;
  std::string_view text_;
  std::string scratch_;  // a decoded string that is not in the text as it stands
  std::string frames_;
  std::string message_;
  size_t error_at_ = 0;
};

}  // namespace tessel::codegen::exchange::detail
