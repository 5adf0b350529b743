// Every export form read back: JSON through a JSON parser, CSV and Markdown
// by splitting cells. Each must give back exactly the bench's result lines.
#include "tools/exchange_schedule_results/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/exchange_schedule_results/testing.h"

namespace tessel::results {
namespace {

// Parses test text with the given options. A refusal fails the test with the parser's own message
// and returns an empty ResultFile, so the test goes on and reports its other mismatches instead of
// using a missing value.
ResultFile parsed(const std::string& text, const ParseOptions& options = {}) {
  auto file = parse_result_file(text, options);
  EXPECT_TRUE(file) << file.error().display("test");
  return file ? *file : ResultFile{};
}

// "key=value ... invariants=PASS\n" from parallel keys and values.
std::string line_of(const std::vector<std::string>& keys, const std::vector<std::string>& values) {
  // Each key is followed by "=value " and the line ends as the bench ends it: keys {a,b} and
  // values {1,2} give "a=1 b=2 invariants=PASS\n". Every key reads values[i], so the caller must
  // pass at least as many values as keys.
  std::string line;
  for (std::size_t i = 0; i < keys.size(); ++i) line += keys[i] + "=" + values[i] + " ";
  return line + "invariants=PASS\n";
}

// Runs every test below once for each captured bench output named in INSTANTIATE_TEST_SUITE_P.
// Each test loads its file through testdata.
class Export : public ::testing::TestWithParam<const char*> {};

// Each JSON value is printed back as text according to its field's kind, and the line is rebuilt
// from those texts. Equality with format_result_line shows that both the JSON type and the value
// survived the export.
TEST_P(Export, JsonHoldsTypedValuesOfEveryLine) {
  const ResultFile file = parsed(testdata(GetParam()));
  const auto doc = nlohmann::json::parse(export_json(file));
  EXPECT_EQ(doc["schemaVersion"], 1);
  const auto& h = doc["header"];
  // The header is compared through format_header_line, so every header key has to read back with a
  // type that the RunHeader fields accept.
  EXPECT_EQ(format_header_line(RunHeader{h["snapshot"], h["tiles"], h["phases"], h["warmup"],
                                         h["iterations"], h["repeatAware"]}),
            format_header_line(file.header));
  ASSERT_EQ(doc["phases"].size(), file.phases.size());
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    const auto& object = doc["phases"][p];
    std::vector<std::string> keys, values;
    for (const ResultField& f : result_fields()) {
      const auto& v = object.at(std::string(f.key));
      keys.emplace_back(f.key);
      switch (f.kind) {
        case FieldKind::Unsigned:
          ASSERT_TRUE(v.is_number_unsigned()) << f.key;
          values.push_back(fmt::format("{}", v.get<uint64_t>()));
          break;
        case FieldKind::Milliseconds:
          ASSERT_TRUE(v.is_number()) << f.key;
          // Times are printed again with three decimals, so 1.5 becomes "1.500". Matching the
          // printed line therefore only requires the precision that the line itself shows.
          values.push_back(fmt::format("{:.3f}", v.get<double>()));
          break;
        case FieldKind::Boolean:
          ASSERT_TRUE(v.is_boolean()) << f.key;
          values.push_back(v.get<bool>() ? "true" : "false");
          break;
        case FieldKind::Fingerprint:
          // The fingerprint stays a string, so the 64-bit value never passes through a double.
          ASSERT_TRUE(v.is_string()) << f.key;
          values.push_back(v.get<std::string>());
          break;
      }
    }
    EXPECT_EQ(object["invariants"], "PASS");
    EXPECT_EQ(line_of(keys, values), format_result_line(file.phases[p]));
  }
  EXPECT_EQ(doc["end"], "complete");
  // The totals are compared after both are formatted, so a double that carries extra digits still
  // matches what the total line prints.
  EXPECT_EQ(format_total_line(doc["totalMs"].get<double>()), format_total_line(file.total_ms));
  EXPECT_FALSE(doc.contains("error"));
}

TEST_P(Export, CsvRowsGiveBackTheLines) {
  const ResultFile file = parsed(testdata(GetParam()));
  const auto rows = split(export_csv(file), '\n');
  // Splitting on '\n' gives one more part than there are newlines. With 3 phases that is the
  // header row, 3 rows and a trailing "", 5 parts in all.
  ASSERT_EQ(rows.size(), file.phases.size() + 2);  // header row, rows, empty after the last "\n"
  EXPECT_EQ(rows.back(), "");
  // Cells are split on bare commas. This only round-trips because no value in these files holds a
  // comma or needs quoting.
  const auto keys = split(rows[0], ',');
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    EXPECT_EQ(line_of(keys, split(rows[p + 1], ',')), format_result_line(file.phases[p]));
  }
}

TEST_P(Export, MarkdownTableGivesBackTheLines) {
  const ResultFile file = parsed(testdata(GetParam()));
  const auto lines = split(export_markdown(file), '\n');
  // With 2 phases this gives the sentence, the blank line, the head, the rule, 2 rows and a
  // trailing "", 7 parts in all.
  ASSERT_EQ(lines.size(), file.phases.size() + 5);  // sentence, blank, head, rule, rows, ""
  EXPECT_EQ(lines[1], "");
  // A row must begin and end with '|', so splitting gives an empty first and last part. The inner
  // cells are trimmed of their padding.
  const auto cells = [](const std::string& row) {
    auto parts = split(row, '|');
    EXPECT_GE(parts.size(), 2u);
    EXPECT_EQ(parts.front(), "");
    EXPECT_EQ(parts.back(), "");
    std::vector<std::string> out;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) out.push_back(trim(parts[i]));
    return out;
  };
  const auto keys = cells(lines[2]);
  // The rule row must have one cell for each column of the head.
  EXPECT_EQ(cells(lines[3]).size(), keys.size());
  for (std::size_t p = 0; p < file.phases.size(); ++p) {
    EXPECT_EQ(line_of(keys, cells(lines[p + 4])), format_result_line(file.phases[p]));
  }
}

INSTANTIATE_TEST_SUITE_P(CapturedRuns, Export,
                         ::testing::Values("small_mixed_dump.txt", "paired_replay.txt"));

TEST(ExportJson, AwkwardPathsAndIncompleteRuns) {
  // Quotes, a backslash, a control character and bytes that are not UTF-8.
  const std::string path = "a \"b\"\\c\td `e`\xff.json";
  const std::string header =
      "snapshot=" + path + " tiles=4 phases=2 warmup=0 iterations=1 repeatAware=true\n";
  // An Error: line right after the header makes a failed run. Without allow_incomplete the parser
  // would refuse it.
  const ResultFile failed =
      parsed(header + "Error: phase 3 scheduler/codegen output changed between identical runs\n",
             {.allow_incomplete = true});
  const auto doc = nlohmann::json::parse(export_json(failed));
  // The quotes, backslash and tab come back unchanged. The byte that is not UTF-8 comes back as
  // the UTF-8 bytes of the replacement character.
  EXPECT_EQ(doc["header"]["snapshot"], "a \"b\"\\c\td `e`\xef\xbf\xbd.json");
  EXPECT_TRUE(doc["phases"].empty());
  EXPECT_EQ(doc["end"], "failed");
  EXPECT_TRUE(doc["totalMs"].is_null());
  EXPECT_EQ(doc["error"], "phase 3 scheduler/codegen output changed between identical runs");

  // A header with no phases, no total and no error reads as a truncated run.
  const ResultFile truncated = parsed(header, {.allow_incomplete = true});
  EXPECT_EQ(nlohmann::json::parse(export_json(truncated))["end"], "truncated");

  // A code span that a backtick in the path cannot close early.
  const std::string sentence = "Snapshot ``a \"b\"\\c\td `e`\xff.json``: 4 tiles";
  // Markdown keeps the raw bytes, \xff included. The double backticks keep the single backtick in
  // the path from ending the span.
  EXPECT_EQ(export_markdown(truncated).substr(0, sentence.size()), sentence);
}

}  // namespace
}  // namespace tessel::results
