// The snapshot reader: the file format's worked example, every record in both
// forms, the exact error texts and positions, and a differential check that
// the fast decoder and the streaming decoder agree.
#include "codegen/exchange/reader/snapshot_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codegen/exchange/reader/json_snapshot_stream.h"
#include "support/debug_quote.h"

namespace tessel::codegen::exchange {
namespace {

using detail::fast_decode_snapshot;
using detail::fast_read_file;
using detail::stream_decode_snapshot;
using Width = ExchangeItemWidth;

constexpr std::string_view kMinimal =
    "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [\n"
    "{\"phase\": 7, \"transfers\": [\n"
    "{\"source\": 0, \"source_addresses\": [4096], \"destinations\": [{\"tile\": 1, \"address\": "
    "8192}], \"words\": 16, \"width\": \"Word32\"}\n"
    "]}]}\n";

// The records kMinimal decodes to, in declaration order: schema_version 3, tile_count 4, and one
// phase 7 whose only transfer has source 0, source address 4096, one destination (tile 1, address
// 8192), 16 words and the Word32 width.
ExchangeScheduleSnapshot minimal_records() {
  return {3, 4, {{7, {{0, {4096}, {{1, 8192}}, 16, Width::Word32}}}}};
}

// A document whose line 2 is one transfer of phase 7.
std::string in_transfer(std::string_view transfer) {
  return "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 7, \"transfers\": "
         "[\n" +
         std::string(transfer) + "\n]}]}";
}

// With TESSEL_FUZZ_SEED_DIR set, the documents of the tables below are also
// written there as fuzzing seeds (codegen/exchange/fuzz/make-seeds does it),
// so every case the tests know starts the fuzzers' search.
void offer_as_seed(const std::string& kind, std::size_t index, std::string_view json) {
  // Without the variable this returns at once, so ordinary test runs write no files.
  const char* dir = std::getenv("TESSEL_FUZZ_SEED_DIR");
  if (dir == nullptr) return;
  // A seed is named by its table and its position in it: index 7 of the error table becomes
  // reader-error-007.json. Reordering a table therefore renames its seeds.
  const std::string path = fmt::format("{}/reader-{}-{:03}.json", dir, kind, index);
  // Opened in binary mode and written with fwrite over the view's full size, so zero bytes and
  // bytes that are not UTF-8 in the cases reach the file unchanged.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // ASSERT_NE returns only from this helper. A directory that cannot be written fails the test,
  // but the caller's loop still goes on to check the case itself.
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(json.data(), 1, json.size(), file);
  std::fclose(file);
}

// The header's three entry points must agree on the worked example. fast_decode_snapshot returns
// an optional, which compares equal to the records only when it holds them, so a decline fails
// here.
TEST(SnapshotReader, ReadsTheMinimalExampleOnBothPaths) {
  EXPECT_EQ(parse_snapshot(kMinimal), minimal_records());
  EXPECT_EQ(fast_decode_snapshot(kMinimal), minimal_records());
  EXPECT_EQ(stream_decode_snapshot(kMinimal), minimal_records());
}

struct ValidCase {
  std::string json;
  ExchangeScheduleSnapshot expected;
  // When false, the fast decoder may decline the document, but anything it does return must still
  // equal `expected`.
  bool fast;  // whether the fast decoder is expected to vouch for it
};

TEST(SnapshotReader, AcceptsEveryRecordFormAndSkipsUnknownFields) {
  const ExchangeScheduleSnapshot minimal = minimal_records();
  const std::vector<ValidCase> cases = {
      {"[3, 4, [[7, [[0, [4096], [[1, 8192]], 16, \"Word32\"]]]]]", minimal, true},
      {"\t{\"phases\":[{\"transfers\":[{\"width\":{ \"Word32\" : null "
       "},\"words\":16,\"destinations\":"
       "[[1,8192]],\"source_addresses\":[4096],\"source\":0}],\"phase\":7}],\r\n\"tile_count\":4,"
       "\"schema_version\":3} \n\r\t",
       minimal, true},
      {in_transfer(
           "{\"comment\": \"extra\", \"source\": 0, \"source_addresses\": [4096], "
           "\"destinations\": [{\"tile\": 1, \"address\": 8192, \"note\": [1, {\"a\": [true, "
           "false, null, 2.5e3, \"x\\u00e9\\\"\\n\"]}, []]}], \"words\": 16, \"width\": "
           "\"Word32\", \"x\": {}}"),
       minimal, true},
      {"{\"sch\\u0065ma_version\": 3, \"tile_count\": 4, \"phases\": [[7, [[0, [4096], [[1, "
       "8192]], "
       "16, \"Word\\u00332\"]]]]}",
       minimal, true},
      // Unknown values are checked for syntax only: lone surrogates, bytes that
      // are not UTF-8, numbers no double holds, -0 and deep nesting all pass.
      {"{\"x\": [\"\\ud800\", \"\xff\xfe\", 1e999, -0, 18446744073709551616, -0.0e-5, "
       "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]], {\"\xff\": 1}], \"schema_version\": 3, "
       "\"tile_count\": 4, \"phases\": [[7, [[0, [4096], [[1, 8192]], 16, \"Word32\"]]]]}",
       minimal, false},
      {"{\"schema_version\": 3, \"tile_count\": 1472, \"phases\": []}", {3, 1472, {}}, true},
      {"[4294967295, 65535, [[4294967295, [[65535, [], [], 0, {\"Paired64\": null}], [0, [0, "
       "4294967295], [[0, 0], [65535, 4294967295]], 4294967295, \"Paired64\"]]], [0, []]]]",
       {4294967295u,
        65535,
        {{4294967295u,
          {{65535, {}, {}, 0, Width::Paired64},
           {0, {0, 4294967295u}, {{0, 0}, {65535, 4294967295u}}, 4294967295u, Width::Paired64}}},
         {0, {}}}},
       true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ValidCase& c = cases[i];
    SCOPED_TRACE(c.json);
    offer_as_seed("valid", i, c.json);
    // parse_snapshot falls back to the streaming decoder whenever the fast one declines, so it
    // must reach the same records on either path.
    EXPECT_EQ(parse_snapshot(c.json), c.expected);
    EXPECT_EQ(stream_decode_snapshot(c.json), c.expected);
    const auto fast = fast_decode_snapshot(c.json);
    // A case marked fast must be vouched for: a nullopt here fails the comparison, so the fast
    // path cannot quietly stop taking these spellings.
    if (c.fast) {
      EXPECT_EQ(fast, c.expected);
    } else if (fast) {
      EXPECT_EQ(*fast, c.expected);
    }
  }
}

// Each message carries the position of the last character examined.
TEST(SnapshotReader, ReportsExactErrorsAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[3, 4, [[7, [[0, [4096], [], 16, \"Word32",
       "EOF while parsing a string at line 1 column 40"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": []} x",
       "trailing characters at line 1 column 54"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": []}\n\n}",
       "trailing characters at line 3 column 1"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [] ",
       "EOF while parsing an object at line 1 column 52"},
      {"{\"schema_version\": 3,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\"schema_version\": 3, \"tile_count\": 4}", "missing field `phases` at line 1 column 38"},
      {"{\"tile_count\": 4, \"phases\": []}", "missing field `schema_version` at line 1 column 31"},
      {"{}", "missing field `schema_version` at line 1 column 2"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"schema_version\": 3}",
       "duplicate field `schema_version` at line 1 column 70"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [],}",
       "trailing comma at line 1 column 53"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], ",
       "EOF while parsing a value at line 1 column 53"},
      {"{\"schema_version\": 3 \"tile_count\": 4}", "expected `,` or `}` at line 1 column 22"},
      {"{\"schema_version\" 3}", "expected `:` at line 1 column 19"},
      {"{\"schema_version\"", "EOF while parsing an object at line 1 column 17"},
      {"{schema_version: 3}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[3, 4]",
       "invalid length 2, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 "
       "column 6"},
      {"[]",
       "invalid length 0, expected struct ExchangeScheduleSnapshot with 3 elements at line 1 "
       "column 2"},
      {"[3, 4, [], 5]", "trailing characters at line 1 column 12"},
      {"[3, 4, [],  ]", "trailing comma at line 1 column 13"},
      {"[3, 4, [] 5]", "trailing characters at line 1 column 11"},
      {"[3, 4, [], ", "trailing characters at line 1 column 11"},
      {"[3 4]", "expected `,` or `]` at line 1 column 4"},
      {"[3,]", "trailing comma at line 1 column 4"},
      {"[3, 4", "EOF while parsing a list at line 1 column 5"},
      {"\"snapshot\"",
       "invalid type: string \"snapshot\", expected struct ExchangeScheduleSnapshot at line 1 "
       "column 10"},
      {"5",
       "invalid type: integer `5`, expected struct ExchangeScheduleSnapshot at line 1 column 1"},
      {"null", "invalid type: null, expected struct ExchangeScheduleSnapshot at line 1 column 4"},
      {"false ",
       "invalid type: boolean `false`, expected struct ExchangeScheduleSnapshot at line 1 column "
       "5"},
      {"x", "expected value at line 1 column 1"},
      {"\357\273\277{}", "expected value at line 1 column 1"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": {}}",
       "invalid type: map, expected a sequence at line 1 column 50"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [5]}",
       "invalid type: integer `5`, expected struct ExchangeScheduleProblem at line 1 column 52"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": \"x\\\"y\\\\z\\n\\t\\u0001\"}",
       "invalid type: string \"x\\\"y\\\\z\\n\\t\\u{1}\", expected a sequence at line 1 column 68"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [{\"phase\": 1}]}",
       "missing field `transfers` at line 1 column 62"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [[1]]}",
       "invalid length 1, expected struct ExchangeScheduleProblem with 2 elements at line 1 column "
       "53"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [[1, [], 2]]}",
       "trailing characters at line 1 column 59"},
      {"{\"schema_version\": 3, \"tile_count\": 65536, \"phases\": []}",
       "invalid value: integer `65536`, expected u16 at line 1 column 42"},
      {"{\"schema_version\": 4294967296,",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {"{\"schema_version\": 4294967296",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"{\"schema_version\": -1,", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"{\"schema_version\": 1.5,",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {"{\"schema_version\": 1e3,",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
      {"{\"schema_version\": 1E20}",
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 24"},
      {"{\"schema_version\": 1e-7 ",
       "invalid type: floating point `0.0000001`, expected u32 at line 1 column 24"},
      {"{\"schema_version\": -0,",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
      {"{\"schema_version\": 18446744073709551616,",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 40"},
      {"{\"schema_version\": 18446744073709551615,",
       "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 40"},
      {"{\"schema_version\": -9223372036854775808,",
       "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 40"},
      {"{\"schema_version\": -9223372036854775809,",
       "invalid type: floating point `-9223372036854776000.0`, expected u32 at line 1 column 40"},
      {"{\"schema_version\": \"3\",",
       "invalid type: string \"3\", expected u32 at line 1 column 22"},
      {"{\"schema_version\": null,", "invalid type: null, expected u32 at line 1 column 23"},
      {"{\"schema_version\": true,",
       "invalid type: boolean `true`, expected u32 at line 1 column 23"},
      {"{\"schema_version\": [3],", "invalid type: sequence, expected u32 at line 1 column 20"},
      {"{\"schema_version\": {},", "invalid type: map, expected u32 at line 1 column 20"},
      {"{\"schema_version\": 01,", "invalid number at line 1 column 21"},
      {"{\"schema_version\": 1.,", "invalid number at line 1 column 22"},
      {"{\"schema_version\": 1e,", "invalid number at line 1 column 22"},
      {"{\"schema_version\": -,", "invalid number at line 1 column 21"},
      {"{\"schema_version\": 1e400,", "number out of range at line 1 column 25"},
      {"{\"schema_version\": tru}", "expected ident at line 1 column 23"},
      {"{\"schema_version\": nul", "EOF while parsing a value at line 1 column 22"},
      {"{\"schema_version\": 3,\n\"tile_count\": 65536\n}",
       "invalid value: integer `65536`, expected u16 at line 3 column 0"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": [1,]}",
       "expected value at line 1 column 68"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": {\"a\" 1}}",
       "expected `:` at line 1 column 70"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": {\"a\": 1,}}",
       "key must be a string at line 1 column 73"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": [1 2]}",
       "expected `,` or `]` at line 1 column 68"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": {\"a\": 1 2}}",
       "expected `,` or `}` at line 1 column 73"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": tru}",
       "expected ident at line 1 column 68"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": \"\\x\"}",
       "invalid escape at line 1 column 67"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": \"a\tb",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 67"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": [{\"a\": [1, "
       "{\"b\": ",
       "EOF while parsing a value at line 1 column 81"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": [{\"a\": [1, "
       "{\"b\": 2}",
       "EOF while parsing a list at line 1 column 83"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": [{",
       "EOF while parsing an object at line 1 column 66"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": 01}",
       "invalid number at line 1 column 66"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": 1.e}",
       "invalid number at line 1 column 67"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": }",
       "expected value at line 1 column 65"},
      {"{\"sou\\xrce\": 0}", "invalid escape at line 1 column 7"},
      {"{\"sou\\u00g0\": 0}", "invalid escape at line 1 column 10"},
      {"{\"a\377\": 0}", "invalid unicode code point at line 1 column 5"},
      {"{\"a\\ud800\": 0}", "unexpected end of hex escape at line 1 column 10"},
      {"{\"a\\udc00\": 0}", "lone leading surrogate in hex escape at line 1 column 9"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comment\": \"\377\376\"}\377",
       "trailing characters at line 1 column 70"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comm\n",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [], \"comm",
       "EOF while parsing a string at line 1 column 58"},
      {in_transfer("{\"source\": 0, \"destinations\": [], \"words\": 16, \"width\": \"Word32\"}"),
       "missing field `source_addresses` at line 2 column 65"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [], \"words\": 16, "
                   "\"words\": 17, \"width\": \"Word32\"}"),
       "duplicate field `words` at line 2 column 79"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [], \"words\": "
                   "4294967296, \"width\": \"Word32\"}"),
       "invalid value: integer `4294967296`, expected u32 at line 2 column 78"},
      {in_transfer("{\"source\": 65536, \"source_addresses\": []}"),
       "invalid value: integer `65536`, expected u16 at line 2 column 17"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [1, -1]}"),
       "invalid value: integer `-1`, expected u32 at line 2 column 41"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [1, 2,]}"),
       "trailing comma at line 2 column 41"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [1 2]}"),
       "expected `,` or `]` at line 2 column 38"},
      {in_transfer("{\"source\": 0, \"source_addresses\": {}}"),
       "invalid type: map, expected a sequence at line 2 column 35"},
      {in_transfer("{\"source\": 0, \"source_addresses\": 4096,}"),
       "invalid type: integer `4096`, expected a sequence at line 2 column 39"},
      {in_transfer("{\"source\": 0, \"source_addresses\": null}"),
       "invalid type: null, expected a sequence at line 2 column 38"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [5]}"),
       "invalid type: integer `5`, expected struct ExchangeScheduleDestination at line 2 column "
       "57"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [{\"tile\": 65536, "
                   "\"address\": 0}]}"),
       "invalid value: integer `65536`, expected u16 at line 2 column 70"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [{\"tile\": 1}]}"),
       "missing field `address` at line 2 column 66"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [{\"tile\": 1, "
                   "\"address\": 1.0}]}"),
       "invalid type: floating point `1.0`, expected u32 at line 2 column 82"},
      {in_transfer("[0, [4096], [[1, 8192]], 16]"),
       "invalid length 4, expected struct ExchangeScheduleTransfer with 5 elements at line 2 "
       "column 28"},
      {in_transfer("[0, [4096], [], 16, \"Word32\", 1]"),
       "trailing characters at line 2 column 31"},
      {in_transfer("[0, [4096], [[1]], 16, \"Word32\"]"),
       "invalid length 1, expected struct ExchangeScheduleDestination with 2 elements at line 2 "
       "column 16"},
      {in_transfer("[0, [4096], [[1, 2, 3]], 16, \"Word32\"]"),
       "trailing characters at line 2 column 21"},
      {in_transfer("[0, [4096], [], 16, \"Word64\"]"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 28"},
      {in_transfer("[0, [4096], [], 16, \"word32\"]"),
       "unknown variant `word32`, expected `Word32` or `Paired64` at line 2 column 28"},
      {in_transfer("[0, [4096], [], 16, {\"Word64\": null}]"),
       "unknown variant `Word64`, expected `Word32` or `Paired64` at line 2 column 29"},
      {in_transfer("[0, [4096], [], 16, {\"Word32\": 1}]"),
       "invalid type: integer `1`, expected unit at line 2 column 33"},
      {in_transfer("[0, [4096], [], 16, {\"Word32\": []}]"),
       "invalid type: sequence, expected unit at line 2 column 32"},
      {in_transfer("[0, [4096], [], 16, {\"Word32\" null}]"), "expected `:` at line 2 column 31"},
      {in_transfer("[0, [4096], [], 16, {\"Word32\": null, \"x\": 1}]"),
       "expected value at line 2 column 36"},
      {in_transfer("[0, [4096], [], 16, {\"Word32\": null ]"),
       "expected value at line 2 column 37"},
      {in_transfer("[0, [4096], [], 16, {5: null}]"),
       "invalid type: integer `5`, expected variant identifier at line 2 column 23"},
      {in_transfer("[0, [4096], [], 16, {}]"), "expected value at line 2 column 22"},
      {in_transfer("[0, [4096], [], 16, 5]"), "expected value at line 2 column 21"},
      {in_transfer("[0, [4096], [], 16, null]"), "expected value at line 2 column 21"},
      {in_transfer("[0, [4096], [], 16, true]"), "expected value at line 2 column 21"},
      {in_transfer("[0, [4096], [], 16, [\"Word32\"]]"), "expected value at line 2 column 21"},
      {in_transfer("[0, [4096], [], 16, \"Word\377\"]"),
       "invalid unicode code point at line 2 column 27"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [], \"destinations\": [], \"words\": 16, "
                   "\"width\": \"Word32\", }"),
       "trailing comma at line 2 column 91"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [json, message] = cases[i];
    SCOPED_TRACE(json);
    offer_as_seed("error", i, json);
    const auto result = parse_snapshot(json);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
    // Each of these must be declined by the fast decoder as well. Otherwise parse_snapshot would
    // return records where the streaming decoder reports an error.
    EXPECT_FALSE(fast_decode_snapshot(json).has_value());
  }
}

// Every message that quotes a string of the input quotes at most
// support::kQuotedInputCharacters characters of it, then says how long it was;
// the position is where the whole string ends, as for a short one. Keys are
// never quoted: a duplicate is named by the format's own field name, and an
// unknown key is skipped however long it is.
TEST(SnapshotReader, QuotesAtMostTheLimitOfAnyInputString) {
  // The case sizes below (256, 257 and 3000 characters) are written against this limit, so
  // changing it fails here first rather than in every expected message.
  static_assert(support::kQuotedInputCharacters == 256);
  const std::string at_limit(256, 'W');
  const std::string over(3000, 'W');
  const std::string shown = over.substr(0, 256);
  // A cut quotation: the first characters inside their quotes or backticks, an ellipsis, then the
  // total length. For example, 3000 W's show as 256 of them followed by "(3000 characters in
  // all)".
  const auto cut = [](std::string_view quoted, size_t total) {
    return fmt::format("{}\u2026 ({} characters in all)", quoted, total);
  };
  // 300 characters written as escapes: 6 bytes of input each.
  std::string escaped;
  std::string decoded_shown;
  // Each escape is six bytes of input but one character: 300 of them take 1800 bytes. The closing
  // quote after the 19-character head and the opening quote is therefore at column 19 + 1 + 1800 +
  // 1 = 1821, while the count in the message is 300.
  for (int i = 0; i < 300; ++i) escaped += i % 2 == 0 ? "\\u00e9" : "\\u0001";
  for (int i = 0; i < 128; ++i) decoded_shown += "\xc3\xa9\\u{1}";
  // Nineteen characters long, so a string value after it opens at column 20 and closes at 19 + 2 +
  // its length: column 277 for 256 characters.
  const std::string head = "{\"schema_version\": ";
  // Inside a transfer, `[0, [4096], [], 16, ` is 20 characters. A 256-character variant name thus
  // closes at column 278, and the object form adds its `{` for one column more.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A variant name: as it stands, between backticks.
      {in_transfer("[0, [4096], [], 16, \"" + at_limit + "\"]"),
       "unknown variant `" + at_limit + "`, expected `Word32` or `Paired64` at line 2 column 278"},
      {in_transfer("[0, [4096], [], 16, \"" + at_limit + "X\"]"),
       "unknown variant " + cut("`" + at_limit + "`", 257) +
           ", expected `Word32` or `Paired64` at line 2 column 279"},
      {in_transfer("[0, [4096], [], 16, \"" + over + "\"]"),
       "unknown variant " + cut("`" + shown + "`", 3000) +
           ", expected `Word32` or `Paired64` at line 2 column 3022"},
      {in_transfer("[0, [4096], [], 16, {\"" + over + "\": null}]"),
       "unknown variant " + cut("`" + shown + "`", 3000) +
           ", expected `Word32` or `Paired64` at line 2 column 3023"},
      // A string where something else is expected: debug-quoted.
      {head + "\"" + at_limit + "\", ",
       "invalid type: string \"" + at_limit + "\", expected u32 at line 1 column 277"},
      {head + "\"" + at_limit + "X\", ", "invalid type: string " +
                                             cut("\"" + at_limit + "\"", 257) +
                                             ", expected u32 at line 1 column 278"},
      {head + "\"" + over + "\", ", "invalid type: string " + cut("\"" + shown + "\"", 3000) +
                                        ", expected u32 at line 1 column 3021"},
      {head + "\"" + escaped + "\", ", "invalid type: string " +
                                           cut("\"" + decoded_shown + "\"", 300) +
                                           ", expected u32 at line 1 column 1821"},
      {in_transfer("{\"source\": 0, \"source_addresses\": [1, \"" + over + "\"]}"),
       "invalid type: string " + cut("\"" + shown + "\"", 3000) +
           ", expected u32 at line 2 column 3040"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [\"" + over + "\"]}",
       "invalid type: string " + cut("\"" + shown + "\"", 3000) +
           ", expected struct ExchangeScheduleProblem at line 1 column 3052"},
      {"{\"schema_version\": 3, \"tile_count\": 4, \"phases\": \"" + over + "\"}",
       "invalid type: string " + cut("\"" + shown + "\"", 3000) +
           ", expected a sequence at line 1 column 3051"},
      {in_transfer("[0, [4096], [], 16, {\"Word32\": \"" + over + "\"}]"),
       "invalid type: string " + cut("\"" + shown + "\"", 3000) +
           ", expected unit at line 2 column 3033"},
      {"\"" + over + "\"", "invalid type: string " + cut("\"" + shown + "\"", 3000) +
                               ", expected struct ExchangeScheduleSnapshot at line 1 column 3002"},
      // Keys.
      {"{\"" + over + "\": 0, \"schema_version\": 3, \"schema_version\": 3}",
       "duplicate field `schema_version` at line 1 column 3046"},
      {"{\"" + over + "\": 0, \"tile_count\": 4, \"phases\": []}",
       "missing field `schema_version` at line 1 column 3038"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [json, message] = cases[i];
    SCOPED_TRACE(message);
    offer_as_seed("long", i, json);
    const auto result = parse_snapshot(json);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
    // Caps the message length independently of the expected text, so a case whose expected text
    // itself quoted the whole string would still fail.
    EXPECT_LT(result.error().size(), 1024u);
    EXPECT_FALSE(fast_decode_snapshot(json).has_value());
  }
}

// Cuts kMinimal at chosen offsets. Each error names the construct still open when the text ran out
// and the position of the last character kept.
TEST(SnapshotReader, ReportsTruncationAtTheLastCharacterRead) {
  // `words` and `width` locate two fields of the transfer. words + 9 ends just after `"words": `,
  // where a value is expected. words + 10 keeps the digit 1, which counts as a finished number and
  // leaves the object open. width + 3 ends inside `"Wo`.
  const size_t words = kMinimal.find("\"words\": 16");
  const size_t width = kMinimal.find("\"Word32\"");
  const std::vector<std::pair<size_t, std::string>> cases = {
      {1, "EOF while parsing an object at line 1 column 1"},
      {5, "EOF while parsing a string at line 1 column 5"},
      {18, "EOF while parsing a value at line 1 column 18"},
      {19, "EOF while parsing a value at line 1 column 19"},
      {20, "EOF while parsing an object at line 1 column 20"},
      {50, "EOF while parsing a list at line 1 column 50"},
      {51, "EOF while parsing a list at line 2 column 0"},
      {52, "EOF while parsing an object at line 2 column 1"},
      {words + 9, "EOF while parsing a value at line 3 column 99"},
      {words + 10, "EOF while parsing an object at line 3 column 100"},
      {width + 3, "EOF while parsing a string at line 3 column 115"},
      {kMinimal.size() - 2, "EOF while parsing an object at line 4 column 3"},
  };
  for (const auto& [size, message] : cases) {
    // A view into kMinimal that ends exactly at the cut; nothing is copied.
    const auto prefix = kMinimal.substr(0, size);
    SCOPED_TRACE(prefix);
    const auto result = parse_snapshot(prefix);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), message);
  }
}

TEST(SnapshotReader, LimitsNestingWithoutRecursingIntoIt) {
  // Puts an unknown field "x", nested `depth` levels deep, ahead of the real fields. Arrays nest
  // empty and objects wrap a final 0, so both forms are valid JSON at every depth.
  const auto nested = [](std::string_view open, std::string_view close, size_t depth) {
    std::string junk;
    for (size_t i = 0; i < depth; ++i) junk += open;
    junk += open == "[" ? "" : "0";
    for (size_t i = 0; i < depth; ++i) junk += close;
    return "{\"x\": " + junk + ", \"schema_version\": 3, \"tile_count\": 4, \"phases\": []}";
  };
  // Skipped values may nest to any depth: they are walked iteratively and do
  // not count towards the nesting of the records themselves.
  const ExchangeScheduleSnapshot empty{3, 4, {}};
  // Depths 126 and 127, then far deeper ones, must all decode to the empty snapshot on the whole
  // reader.
  for (size_t depth : {size_t{126}, size_t{127}, size_t{5000}, size_t{100000}}) {
    EXPECT_EQ(parse_snapshot(nested("[", "]", depth)), empty) << depth;
    EXPECT_EQ(parse_snapshot(nested("{\"k\": ", "}", depth)), empty) << depth;
  }
  // The fast decoder is required to vouch only for this shallower skipped array. At the deeper
  // ones it may decline and leave the result to the streaming decoder.
  EXPECT_EQ(fast_decode_snapshot(nested("[", "]", 126)), empty);
  // With 5000 brackets at the top, the array form expects a u32 first, so the error falls on the
  // second `[` at column 2, long before depth matters. The second case runs out inside 100000 open
  // arrays: the 6 characters of `{"x": ` plus 100000 brackets end at column 100006.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(5000, '['), "invalid type: sequence, expected u32 at line 1 column 2"},
      {"{\"x\": " + std::string(100000, '['), "EOF while parsing a list at line 1 column 100006"},
  };
  for (const auto& [json, message] : cases) {
    EXPECT_EQ(parse_snapshot(json).error(), message);
    // Both texts are errors, so the fast decoder must decline them whatever their depth.
    EXPECT_FALSE(fast_decode_snapshot(json).has_value());
  }
}

// Writes random valid snapshots: whitespace, field order, object and array
// forms, escaped keys, both width forms and unknown fields of every kind.
class SnapshotWriter {
 public:
  // `hostile` adds unknown content that only the streaming decoder accepts.
  SnapshotWriter(uint64_t seed, bool hostile) : rng_(seed), hostile_(hostile) {}

  // Draws the records first, then writes them with optional whitespace before and after. It
  // returns the text together with what the text must decode to. out_ is cleared, so one writer
  // can make several documents.
  std::pair<std::string, ExchangeScheduleSnapshot> make() {
    out_.clear();
    ExchangeScheduleSnapshot s;
    // u32 returns 0 or the maximum half the time, so the edge values of every field come up often.
    s.schema_version = u32();
    // The u16 fields take u32's low 16 bits, which keeps 0 and 65535 among their values.
    s.tile_count = static_cast<uint16_t>(u32() & 0xFFFF);
    // pick(4) may be 0, so phases, transfers, addresses and destinations all come out empty at
    // times.
    for (uint64_t p = pick(4); p > 0; --p) {
      ExchangeScheduleProblem problem{u32(), {}};
      for (uint64_t t = pick(4); t > 0; --t) {
        ExchangeScheduleTransfer transfer;
        transfer.source = static_cast<uint16_t>(u32() & 0xFFFF);
        for (uint64_t a = pick(3); a > 0; --a) transfer.source_addresses.push_back(u32());
        for (uint64_t d = pick(3); d > 0; --d) {
          transfer.destinations.push_back({static_cast<uint16_t>(u32() & 0xFFFF), u32()});
        }
        transfer.words = u32();
        transfer.width = pick(2) == 0 ? Width::Word32 : Width::Paired64;
        problem.transfers.push_back(std::move(transfer));
      }
      s.phases.push_back(std::move(problem));
    }
    ws();
    write(s);
    ws();
    return {out_, s};
  }

 private:
  // Uniform over 0 to n - 1 inclusive, drawn from the one generator so that a seed fixes the whole
  // document.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  uint32_t u32() {
    switch (pick(4)) {
      case 0:
        return 0;
      case 1:
        return 0xFFFFFFFF;
      default:
        return static_cast<uint32_t>(rng_() >> pick(32));
    }
  }
  // One call in four writes zero to two whitespace characters; the others write none, so compact
  // spellings stay common.
  void ws() {
    static constexpr char kSpace[] = {' ', '\t', '\n', '\r'};
    for (uint64_t n = pick(4) == 0 ? pick(3) : 0; n > 0; --n) out_ += kSpace[pick(4)];
  }
  void key(std::string_view name) {
    out_ += '"';
    // When `escaped` equals name.size() it matches no index, and the key is written plain.
    const size_t escaped = pick(8) == 0 ? pick(name.size()) : name.size();
    for (size_t i = 0; i < name.size(); ++i) {
      if (i == escaped) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(name[i]));
        out_ += buf;
      } else {
        out_ += name[i];
      }
    }
    out_ += '"';
  }
  // Writes an unknown value: a scalar from the tables, or an array or object of up to three
  // elements. Past depth 3 only scalars are drawn, so containers nest at most four deep.
  void junk(int depth) {
    // Values both decoders are expected to skip: every scalar kind, escapes including a surrogate
    // pair, raw UTF-8 and the largest i64.
    static const std::vector<std::string> kFriendly = {"null",
                                                       "true",
                                                       "false",
                                                       "0",
                                                       "17",
                                                       "2.5",
                                                       "1e3",
                                                       "-4",
                                                       "-12.5E+2",
                                                       "\"\"",
                                                       "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"",
                                                       "\"\\u00e9\\ud83d\\ude00\"",
                                                       "\"caf\xc3\xa9\"",
                                                       "9223372036854775807"};
    // Valid JSON that only the streaming decoder is required to accept: negative zero, numbers
    // beyond a double or a 64-bit integer, a lone surrogate and a byte that is never UTF-8.
    static const std::vector<std::string> kHostile = {"-0",
                                                      "-0.0",
                                                      "1e999",
                                                      "18446744073709551616",
                                                      "\"\\udc00\"",
                                                      "\"\xff\"",
                                                      "-9223372036854775809"};
    // Kind 0 is a scalar, 1 an array, and 2 or 3 an object, so objects come twice as often as
    // arrays.
    const uint64_t kind = pick(depth > 3 ? 1 : 4);
    if (kind == 0) {
      if (hostile_ && pick(3) == 0) {
        // Hostile scalars appear only in hostile mode, and then one time in three.
        out_ += kHostile[pick(kHostile.size())];
      } else {
        out_ += kFriendly[pick(kFriendly.size())];
      }
      return;
    }
    const bool array = kind == 1;
    out_ += array ? '[' : '{';
    for (uint64_t n = pick(4), i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      ws();
      if (!array) {
        // Inner keys include "source", which inside an unknown value must never be taken for the
        // transfer's field.
        key(pick(2) == 0 ? "k" : "source");
        ws();
        out_ += ':';
        ws();
      }
      junk(depth + 1);
      ws();
    }
    out_ += array ? ']' : '}';
  }
  // Plain decimal from to_string: no sign, no leading zero, no fraction, so every number written
  // is valid for its field.
  void number(uint64_t v) { out_ += std::to_string(v); }
  void value(uint16_t v) { number(v); }
  void value(uint32_t v) { number(v); }
  // One width in four is written in object form, as in `{"Word32": null}`. Both forms write the
  // name through key(), so variant names get escaped as often as keys do.
  void value(Width w) {
    const std::string_view name = w == Width::Word32 ? "Word32" : "Paired64";
    if (pick(4) == 0) {
      out_ += '{';
      ws();
      key(name);
      ws();
      out_ += ':';
      ws();
      out_ += "null";
      ws();
      out_ += '}';
    } else {
      key(name);
    }
  }
  template <class T>
  void value(const std::vector<T>& items) {
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      ws();
      value(items[i]);
      ws();
    }
    out_ += ']';
  }
  void value(const ExchangeScheduleDestination& d) {
    record({{"tile", [&] { value(d.tile); }}, {"address", [&] { value(d.address); }}});
  }
  void value(const ExchangeScheduleTransfer& t) {
    record({{"source", [&] { value(t.source); }},
            {"source_addresses", [&] { value(t.source_addresses); }},
            {"destinations", [&] { value(t.destinations); }},
            {"words", [&] { value(t.words); }},
            {"width", [&] { value(t.width); }}});
  }
  void value(const ExchangeScheduleProblem& p) {
    record({{"phase", [&] { value(p.phase); }}, {"transfers", [&] { value(p.transfers); }}});
  }
  void write(const ExchangeScheduleSnapshot& s) {
    record({{"schema_version", [&] { value(s.schema_version); }},
            {"tile_count", [&] { value(s.tile_count); }},
            {"phases", [&] { value(s.phases); }}});
  }
  // One record in three is written as an array in field order, a form with no room for unknown
  // fields. An object has its fields shuffled and, one time in three, gains one or two unknown
  // fields at any position, including first and last.
  void record(std::vector<std::pair<std::string_view, std::function<void()>>> fields) {
    const bool array = pick(3) == 0;
    if (!array) {
      std::shuffle(fields.begin(), fields.end(), rng_);
      // "Source" differs from the field "source" only in case, so keys must match exactly for it
      // to be skipped.
      for (uint64_t n = pick(3) == 0 ? 1 + pick(2) : 0; n > 0; --n) {
        fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(pick(fields.size() + 1)),
                      {pick(2) == 0 ? "comment" : "Source", [this] { junk(0); }});
      }
    }
    out_ += array ? '[' : '{';
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out_ += ',';
      ws();
      if (!array) {
        key(fields[i].first);
        ws();
        out_ += ':';
        ws();
      }
      // Field writers run in text order, so nested records and junk draw from the generator in the
      // order they appear.
      fields[i].second();
      ws();
    }
    out_ += array ? ']' : '}';
  }

  std::mt19937_64 rng_;
  bool hostile_;
  std::string out_;
};

// Seeds 0 to 399, the odd ones hostile. The streaming decoder must always return the records. The
// fast decoder must vouch for friendly documents and may decline hostile ones, and parse_snapshot
// must match either way.
TEST(SnapshotReader, FastAndStreamingPathsDecodeRandomSnapshotsAlike) {
  for (uint64_t seed = 0; seed < 400; ++seed) {
    const bool hostile = seed % 2 == 1;
    const auto [json, expected] = SnapshotWriter(seed, hostile).make();
    SCOPED_TRACE(json);
    ASSERT_EQ(stream_decode_snapshot(json), expected);
    const auto fast = fast_decode_snapshot(json);
    if (!hostile) {
      ASSERT_EQ(fast, expected);
    } else if (fast) {
      ASSERT_EQ(*fast, expected);
    }
    ASSERT_EQ(parse_snapshot(json), expected);
  }
}

// The fast decoder accepts exactly what the streaming decoder accepts here
// (valid documents it cannot take are not among them), with equal records.
void expect_decoders_agree(const std::string& json) {
  SCOPED_TRACE(json);
  const auto stream = stream_decode_snapshot(json);
  const auto fast = fast_decode_snapshot(json);
  // When the streaming decoder fails, the fast one must decline too; when it succeeds, the fast
  // one must return equal records, not merely decline.
  if (stream) {
    EXPECT_EQ(fast, *stream);
  } else {
    EXPECT_FALSE(fast.has_value());
  }
}

// The fast path reads up to eight digits at once and leaves what follows a
// number to its caller; in the exporter's spelling (no whitespace) every
// number it accepts must be the streaming decoder's, and it must give up on
// every number the streaming decoder refuses.
TEST(SnapshotReader, FastPathReadsNumbersOfEveryLengthLikeTheStreamingDecoder) {
  // Each number is tried where a u32 or u16 is expected. The list covers leading zeros, fractions
  // and exponents, a lone dot or e, signs, digits after eight, and the u16 and u32 bounds with one
  // above each.
  std::vector<std::string> numbers = {
      "0",     "00",     "01",         "007",        "0.5",        "1.0",
      "1e2",   "1E2",    "2.",         "3e",         "65535",      "65536",
      "99999", "100000", "4294967295", "4294967296", "9999999999", "12345678901",
      "-1",    "+1",     "1-",         "12345678e1", "1234567.8"};
  // For lengths 1 to 12: the all-nines number, a one followed by zeros, and a zero followed by
  // ones. Together they cover lengths on both sides of eight digits, in and out of range, plus
  // invalid leading zeros.
  for (int length = 1; length <= 12; ++length) {
    const auto digits = [&](int count, char c) {
      return std::string(static_cast<size_t>(count), c);
    };
    numbers.push_back(digits(length, '9'));
    numbers.push_back(fmt::format("1{}", digits(length - 1, '0')));
    numbers.push_back(fmt::format("0{}", digits(length, '1')));
  }
  for (const std::string& n : numbers) {
    // At a u32 followed by '}', a u16 followed by ',' and a u32 followed by ']'.
    for (const std::string& json :
         {fmt::format("{{\"tile_count\":4,\"phases\":[],\"schema_version\":{}}}", n),
          fmt::format("{{\"schema_version\":3,\"tile_count\":{},\"phases\":[]}}", n),
          fmt::format("{{\"schema_version\":3,\"tile_count\":4,\"phases\":[{{\"phase\":1,"
                      "\"transfers\":[{{\"source\":0,\"source_addresses\":[{}],"
                      "\"destinations\":[],\"words\":1,\"width\":\"Word32\"}}]}}]}}",
                      n)}) {
      expect_decoders_agree(json);
    }
  }
}

// Destinations spelt as the exporter writes them take a shortcut on the fast
// path; any other spelling, met anywhere along the record, must end the same
// as on the streaming path.
TEST(SnapshotReader, FastPathReadsDestinationsSpeltAnyWay) {
  // Covers whitespace at each gap, reordered, duplicated, missing, misnamed and out-of-range
  // fields, a float, a wrong closing bracket, the array form and unknown fields. Each spelling
  // either takes the shortcut or must end as the streaming decoder ends.
  const std::vector<std::string> spellings = {
      "{\"tile\":1,\"address\":8192}",
      "{\"tile\":1,\"address\":8192,\"x\":[]}",
      "{\"tile\":1, \"address\":8192}",
      "{\"tile\": 1,\"address\":8192}",
      "{\"tile\":1,\"address\":8192 }",
      "{ \"tile\":1,\"address\":8192}",
      "{\"address\":8192,\"tile\":1}",
      "{\"tile\":1,\"tile\":1,\"address\":8192}",
      "{\"tile\":1}",
      "{\"tile\":01,\"address\":8192}",
      "{\"tile\":1,\"address\":08192}",
      "{\"tile\":65536,\"address\":8192}",
      "{\"tile\":1,\"address\":8192.0}",
      "{\"tile\":1,\"addresses\":8192}",
      "{\"tiles\":1,\"address\":8192}",
      "{\"tile\":1,\"address\":4294967295}",
      "{\"tile\":1,\"address\":8192]",
      "[1,8192]",
      "{\"tile\": 1, \"address\": 8192}",
      "{\"tile\": 1,\"address\": 8192}",
      "{\"tile\": 1, \"address\":8192}",
      "{\"tile\":  1, \"address\": 8192}",
      "{ \"tile\": 1, \"address\": 8192}",
      "{\"tile\": 1, \"address\": 8192, \"x\": 0}",
      "{\"tile\": 1, \"address\": 01}",
  };
  for (const std::string& d : spellings) {
    // Each spelling appears twice in one destinations array, so it is met both first and after a
    // comma.
    const std::string json = fmt::format(
        "{{\"schema_version\":3,\"tile_count\":4,\"phases\":[{{\"phase\":7,\"transfers\":[{{"
        "\"source\":0,\"source_addresses\":[4096],\"destinations\":[{},{}],\"words\":16,"
        "\"width\":\"Word32\"}}]}}]}}",
        d, d);
    expect_decoders_agree(json);
  }
}

// Damaged documents: the fast path may give up, but whatever it accepts the
// streaming decoder must accept with the same records.
TEST(SnapshotReader, FastPathNeverAcceptsWhatTheStreamingDecoderRejects) {
  // The edit alphabet: JSON punctuation, digits, the letters of true, false and null, exponent
  // letters, whitespace, a control byte and a byte that is never UTF-8.
  static constexpr std::string_view kBytes = "{}[],:\"\\-0123456789.eE+nultrfas \n\t\x01\xff";
  std::mt19937_64 rng(7);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    // Fifty seeds are reused over 3000 rounds, so most variety comes from the edits; every third
    // round uses hostile unknown values.
    std::string json = SnapshotWriter(1000 + round % 50, round % 3 == 0).make().first;
    // One or two edits per round. The loop stops once a cut empties the text, because each edit
    // position is drawn from the text's length.
    for (size_t edits = 1 + pick(2); edits > 0 && !json.empty(); --edits) {
      const size_t at = pick(json.size());
      // Delete a byte, insert or overwrite one from the alphabet, copy a slice of up to 12 bytes
      // from elsewhere (substr shortens it at the end), or cut the text at `at`.
      switch (pick(5)) {
        case 0:
          json.erase(at, 1);
          break;
        case 1:
          json.insert(at, 1, kBytes[pick(kBytes.size())]);
          break;
        case 2:
          json[at] = kBytes[pick(kBytes.size())];
          break;
        case 3:
          json.insert(at, json.substr(pick(json.size()), 1 + pick(12)));
          break;
        default:
          json.resize(at);
          break;
      }
    }
    SCOPED_TRACE(json);
    const auto stream = stream_decode_snapshot(json);
    // Checked in one direction only: the fast decoder may decline anything, but whatever it
    // accepts must be accepted with equal records.
    if (const auto fast = fast_decode_snapshot(json)) {
      ASSERT_TRUE(stream.has_value()) << stream.error();
      ASSERT_EQ(*fast, *stream);
    }
    // parse_snapshot must equal the streaming result exactly, error text and position included,
    // whichever path it took.
    ASSERT_EQ(parse_snapshot(json), stream);
  }
}

TEST(SnapshotReader, ReadsWholeFilesAndPipes) {
  char path[] = "/tmp/snapshot_reader_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kMinimal.data(), kMinimal.size()), static_cast<ssize_t>(kMinimal.size()));
  // Rewound because read_snapshot reads from the current offset, which the write left at the end.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(read_snapshot(fd), minimal_records());
  close(fd);
  unlink(path);

  // A pipe has no size to start from, and this one outgrows the first buffer.
  auto [big, expected] = SnapshotWriter(99, false).make();
  // Trailing whitespace keeps the document valid while making it larger.
  big += std::string(300000, ' ');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The writer runs on its own thread because a pipe holds a bounded amount, so writing all of
  // `big` before reading would block. Closing the write end is what gives the reader its end of
  // input.
  std::thread writer([&, out = fds[1]] {
    size_t done = 0;
    while (done < big.size()) {
      const ssize_t n = write(out, big.data() + done, big.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(out);
  });
  EXPECT_EQ(read_snapshot(fds[0]), expected);
  writer.join();
  close(fds[0]);
}

TEST(SnapshotReader, ReportsReadFailuresWithTheSystemText) {
  // Reading a directory descriptor fails with EISDIR, errno 21, and the message must carry the
  // system's text and number.
  const int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const auto result = read_snapshot(fd);
  close(fd);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
}

// A file under /tmp holding `content`, removed again when dropped.
class TempFile {
 public:
  // Writes in a loop because write may take fewer bytes than asked, then rewinds so that reading
  // starts at the content.
  explicit TempFile(std::string_view content) {
    fd_ = mkstemp(path_);
    size_t done = 0;
    while (fd_ >= 0 && done < content.size()) {
      const ssize_t n = write(fd_, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written_ = done == content.size();
    if (fd_ >= 0) lseek(fd_, 0, SEEK_SET);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_);
  }
  // Gives -1 unless every byte was written, so the callers' ASSERT_GE stops a test instead of
  // decoding a partial file.
  int fd() const { return written_ ? fd_ : -1; }

 private:
  // mkstemp replaces the six X's in place, so the path must be a writable array. Its 31 characters
  // and terminator fill the 32 bytes, and the destructor unlinks the generated name.
  char path_[32] = "/tmp/snapshot_reader_testXXXXXX";
  int fd_ = -1;
  bool written_ = false;
};

// Shaped like an exported snapshot, one transfer per line: `phases` phases
// of `transfers` transfers, about 150 bytes each.
std::string exported_shape(int phases, int transfers) {
  // A fixed seed, so every run builds the same document and the line numbers in expected errors
  // hold.
  std::mt19937_64 rng(5);
  std::string out = "{\"schema_version\":3,\"tile_count\":1472,\"phases\":[\n";
  for (int p = 0; p < phases; ++p) {
    out += fmt::format("{}{{\"phase\":{},\"transfers\":[\n", p > 0 ? ",\n" : "", p);
    for (int t = 0; t < transfers; ++t) {
      out += fmt::format(
          "{}{{\"source\":{},\"source_addresses\":[{}],\"destinations\":[{{\"tile\":{},"
          "\"address\":{}}},{{\"tile\":{},\"address\":{}}}],\"words\":{},\"width\":\"{}\"}}",
          t > 0 ? ",\n" : "", rng() % 1472, rng() % 600000 * 4, rng() % 1472, rng() % 600000 * 4,
          rng() % 1472, rng() % 600000 * 4, 1 + rng() % 4000,
          rng() % 2 == 0 ? "Word32" : "Paired64");
    }
    out += "]}";
  }
  out += "\n]}\n";
  return out;
}

// A file is read a few megabytes ahead of the fast decoder, and the text
// behind it is released; when the fast decoder then gives up near the end,
// the streaming decoder must still see every byte. Single records longer
// than that window must come out whole too: a Repeat of millions of
// addresses, which the window keeps up with, and an unknown field holding a
// long string, which outruns it.
TEST(SnapshotReader, ReadsLargeFilesWhereverTheFastPathGivesUp) {
  const std::string valid = exported_shape(3, 30000);  // about 14 MB
  ASSERT_GT(valid.size(), size_t{12} << 20);
  // Inserting before the last `"width"` key puts a field into the final transfer, after the fast
  // decoder has read nearly the whole file. Inserting before the first `"words"` puts one into the
  // very first transfer.
  const size_t last = valid.rfind("\"width\"");
  const size_t first = valid.find("\"words\"");
  std::string addresses;
  for (int i = 0; i < 2'000'000; ++i) addresses += fmt::format(",{}", 4 * i);
  std::vector<std::string> cases = {
      valid,
      // A duplicate field in the last transfer.
      std::string(valid).insert(last, "\"words\":1,"),
      // An unknown key beyond ASCII, which the fast decoder leaves alone.
      std::string(valid).insert(last, "\"caf\xc3\xa9\":1,"),
      // Bytes after the document.
      valid + "x",
      // 17 MB of source addresses in the first transfer.
      std::string(valid).insert(valid.find(']', valid.find("\"source_addresses\"")), addresses),
      // A skipped string of 12 MB, in the first transfer and in the last.
      std::string(valid).insert(first, fmt::format("\"note\":\"{}\",", std::string(12 << 20, 'n'))),
      std::string(valid).insert(last, fmt::format("\"note\":\"{}\",", std::string(12 << 20, 'n'))),
  };
  for (const std::string& json : cases) {
    // Only the tail is traced, since each document runs to megabytes.
    SCOPED_TRACE(json.substr(json.size() - 80));
    // The in-memory streaming result is the reference. The file read must end the same whether the
    // fast decoder finished through its window or gave up and the file was read again.
    const auto expected = stream_decode_snapshot(json);
    TempFile file(json);
    ASSERT_GE(file.fd(), 0);
    EXPECT_EQ(read_snapshot(file.fd()), expected);
  }
  // Pins which cases are valid: 1 and 3 are errors, while 0, 2 and 4 to 6 are valid. The fast
  // decoder must take 4 to 6 in memory, so a file read of those exercises its window rather than a
  // fallback.
  EXPECT_TRUE(stream_decode_snapshot(cases[0]).has_value());
  EXPECT_EQ(stream_decode_snapshot(cases[1]).error(),
            "duplicate field `words` at line 90004 column 141");
  EXPECT_TRUE(stream_decode_snapshot(cases[2]).has_value());
  for (size_t i = 4; i < cases.size(); ++i) {
    EXPECT_TRUE(stream_decode_snapshot(cases[i]).has_value());
    EXPECT_TRUE(fast_decode_snapshot(cases[i]).has_value());
  }
  // The fast decoder reads the valid file, and the long Repeat, through the
  // window on its own.
  for (size_t i : {size_t{0}, size_t{4}}) {
    TempFile file(cases[i]);
    ASSERT_GE(file.fd(), 0);
    // fast_read_file alone, with no streaming fallback to mask a window that dropped or repeated
    // text.
    EXPECT_EQ(fast_read_file(file.fd()), stream_decode_snapshot(cases[i]).value()) << i;
  }
  EXPECT_EQ(stream_decode_snapshot(cases[4])->phases[0].transfers[0].source_addresses.size(),
            2'000'001u);
}

// A 25 MB file of records of one length, each with its own address, through
// the window alone: every stretch must be read in full, in its place, and
// nothing released before the decoder has passed it.
TEST(SnapshotReader, ReadsEveryStretchOfAFileWhoseRecordsRepeat) {
  // Every piece is padded with spaces to 128 bytes: the head and 200000 transfers make (1 +
  // 200000) × 128 bytes, plus four for the final `]}]}`, about 25.6 MB. The comma comes before the
  // padding, so the spaces are whitespace between elements.
  constexpr size_t kRecord = 128;
  const auto padded_to_record = [&](std::string text) {
    text.resize(kRecord, ' ');
    return text;
  };
  std::string json = padded_to_record(
      R"({"schema_version":3,"tile_count":1472,"phases":[{"phase":0,"transfers":[)");
  constexpr int kTransfers = 200'000;  // 25 MB
  for (int i = 0; i < kTransfers; ++i) {
    json += padded_to_record(fmt::format(
        R"({{"source":1,"source_addresses":[{}],"destinations":[{{"tile":2,"address":4}}],)"
        R"("words":1,"width":"Word32"}}{})",
        10'000'000 + 4 * i, i + 1 < kTransfers ? "," : ""));
  }
  json += "]}]}";
  TempFile file(json);
  ASSERT_GE(file.fd(), 0);
  // The fast decoder alone: the whole text read again after it gave up
  // would hide what the window got wrong.
  const auto snapshot = fast_read_file(file.fd());
  ASSERT_TRUE(snapshot.has_value());
  // The whole reader must return the same records the window alone produced.
  EXPECT_EQ(read_snapshot(file.fd()), *snapshot);
  const auto& transfers = snapshot->phases.at(0).transfers;
  ASSERT_EQ(transfers.size(), size_t{kTransfers});
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_EQ(transfers[i].source_addresses, std::vector<uint32_t>{10'000'000u + 4u * i}) << i;
  }
}

TEST(SnapshotReader, ReadsAFileFromItsCurrentOffset) {
  // "xyz" is not JSON, so decoding from offset 0 would fail; success shows that reading began at
  // the offset the seek left.
  const std::string json = "xyz" + std::string(kMinimal);
  TempFile file(json);
  ASSERT_GE(file.fd(), 0);
  ASSERT_EQ(lseek(file.fd(), 3, SEEK_SET), 3);
  EXPECT_EQ(read_snapshot(file.fd()), minimal_records());
}

// A prefix's error, when the prefix already decides it, is the whole text's
// error: the reader of a stream stops at it.
TEST(SnapshotReader, PrefixErrorsAreTheWholeTextsErrors) {
  std::mt19937_64 rng(11);
  int decided = 0;
  for (int round = 0; round < 300; ++round) {
    std::string json = SnapshotWriter(2000 + round, round % 2 == 0).make().first;
    // In two rounds out of three, one byte is overwritten, so both decided errors and valid texts
    // are among the prefixes.
    if (round % 3 != 0) json[rng() % json.size()] = "{}[],:\"\\-0x \n\xff"[rng() % 15];
    const auto whole = stream_decode_snapshot(json);
    // Every prefix from empty to whole. A prefix reports an error only once its bytes alone decide
    // one, and that error, text and position included, must be the whole text's.
    for (size_t cut = 0; cut <= json.size(); ++cut) {
      const auto error = detail::stream_decode_prefix_error(std::string_view(json).substr(0, cut));
      if (!error) continue;
      ++decided;
      ASSERT_FALSE(whole.has_value()) << json.substr(0, cut);
      ASSERT_EQ(*error, whole.error()) << json.substr(0, cut);
    }
  }
  // Makes sure the loop tested something: across the rounds, more than 1000 prefixes must have
  // decided an error.
  EXPECT_GT(decided, 1000);
  // Wherever a text ends, it has not decided anything yet.
  EXPECT_EQ(detail::stream_decode_prefix_error(kMinimal.substr(0, 40)), std::nullopt);
  EXPECT_EQ(detail::stream_decode_prefix_error(kMinimal), std::nullopt);
  EXPECT_EQ(detail::stream_decode_prefix_error(std::string(kMinimal) + " "), std::nullopt);
}

// Writes `head` and then `chunk` over and over into a pipe until the reader
// closes it.
class EndlessPipe {
 public:
  EndlessPipe(std::string head, std::string_view chunk) {
    // Ignored for the whole process, so a write after the reader closes its end fails with an
    // error that stops the writer thread instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::string block;  // many chunks, so that the writer is not slowed by small writes
    while (block.size() < 65536) block += chunk;
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) return;
    read_end_ = fds[0];
    // The thread takes its own copies of head and block and writes until a write fails, which
    // happens only once the read end is closed.
    writer_ = std::thread([out = fds[1], head = std::move(head), block = std::move(block)] {
      bool open = write_all(out, head);
      while (open) open = write_all(out, block);
      close(out);
    });
  }
  EndlessPipe(const EndlessPipe&) = delete;
  EndlessPipe& operator=(const EndlessPipe&) = delete;
  ~EndlessPipe() { finish(); }

  int fd() const { return read_end_; }
  // Closes the read end before joining: the writer blocks in write while the pipe is full, and
  // only a closed read end makes that write fail. Joining first would wait forever.
  void finish() {
    if (read_end_ >= 0) close(read_end_);
    read_end_ = -1;
    if (writer_.joinable()) writer_.join();
  }

 private:
  static bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = write(fd, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int read_end_ = -1;
  std::thread writer_;
};

TEST(SnapshotReader, EndlessStreamsEndInAnError) {
  // A 1 MiB limit, so the endless cases end after a megabyte instead of kMaxSnapshotBytes.
  constexpr size_t kLimit = size_t{1} << 20;
  struct Case {
    std::string head;
    std::string chunk;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Nothing in what arrives proves it wrong: it ends at the limit.
      {"", "    \n", "snapshot exceeds the limit of 1048576 bytes"},
      {"{\"schema_version\": 3, \"x\": [", "0, ", "snapshot exceeds the limit of 1048576 bytes"},
      {"[3, 4, [[7, [[0, [", "4096, ", "snapshot exceeds the limit of 1048576 bytes"},
      // What arrives first is wrong already: it ends there, before the limit.
      {"", std::string(4096, '\0'), "expected value at line 1 column 1"},
      {"", "[", "invalid type: sequence, expected u32 at line 1 column 2"},
      {"{\"schema_version\": 3,\n", "\"schema_version\": 3,\n",
       "duplicate field `schema_version` at line 2 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head + c.chunk.substr(0, 16));
    EndlessPipe pipe(c.head, c.chunk);
    ASSERT_GE(pipe.fd(), 0);
    const auto result = read_snapshot(pipe.fd(), kLimit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(SnapshotReader, LimitsTheSizeOfFilesAndStreams) {
  const std::string json = std::string(kMinimal);
  const size_t n = json.size();
  {
    TempFile file(json);
    // A regular file whose size is exactly the limit is read.
    EXPECT_EQ(read_snapshot(file.fd(), n), minimal_records());
  }
  {
    TempFile file(json);
    // One byte over: the file's size is known before reading, so the message names it.
    EXPECT_EQ(read_snapshot(file.fd(), n - 1).error(),
              fmt::format("snapshot of {} bytes exceeds the limit of {} bytes", n, n - 1));
  }
  // A stream of exactly the limit passes; one byte more does not, even when
  // that byte is only whitespace.
  for (const auto& [text, limit, ok] : {std::tuple{json, n, true}, std::tuple{json + " ", n, false},
                                        std::tuple{json, n - 1, false}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The short text fits the pipe's buffer, so this write returns before any read. Closing the
    // write end then marks the end of the stream.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    const auto result = read_snapshot(fds[0], limit);
    close(fds[0]);
    if (ok) {
      EXPECT_EQ(result, minimal_records());
    } else {
      EXPECT_EQ(result.error(), fmt::format("snapshot exceeds the limit of {} bytes", limit));
    }
  }
}

// The fast decoder finds the end of its text by the zero bytes after it, so a
// zero byte inside the text must never pass for the end, whatever it cuts.
TEST(SnapshotReader, ZeroBytesInsideTheTextAreErrorsOnBothPaths) {
  const std::string json(kMinimal);
  // at == json.size() inserts a zero byte after the whole document, which must fail as trailing
  // text.
  for (size_t at = 0; at <= json.size(); ++at) {
    for (const bool replace : {false, true}) {
      // Past the end there is no byte to replace.
      if (replace && at == json.size()) continue;
      std::string damaged = json;
      if (replace) {
        damaged[at] = '\0';
      } else {
        damaged.insert(at, 1, '\0');
      }
      SCOPED_TRACE(at);
      const auto stream = stream_decode_snapshot(damaged);
      const auto fast = fast_decode_snapshot(damaged);
      // JSON allows a raw zero byte nowhere, not even inside a string.
      EXPECT_FALSE(stream.has_value());
      EXPECT_FALSE(fast.has_value());
      // The whole reader must give the streaming decoder's error, text included, since the fast
      // decoder declined.
      EXPECT_EQ(parse_snapshot(damaged), stream);
    }
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
