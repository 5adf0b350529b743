// The table of the bench's lines: every line of captured bench output read
// and written back byte for byte, records written and read back, the field
// table against the line, the percentile, and the errors of bad lines.
#include "tools/common/result_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace tessel::tools {
namespace {

std::string testdata(const std::string& name) {
  // Reads the whole file in binary mode; a missing file gives an empty string.
  std::ifstream in(std::string(TESSEL_RESULTS_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops each "\n", and a final "\n" adds no empty last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every header, result and total line the bench printed in the captured runs
// (tile dumps and error reports aside): parse then format gives the bytes,
// format then parse gives the record.
TEST(ResultLine, CapturedLinesRoundTrip) {
  // The counts are checked at the end so that a file with no recognized lines cannot pass
  // unnoticed.
  std::size_t headers = 0, results = 0, totals = 0;
  for (const char* name : {"small_mixed_dump.txt", "paired_replay.txt", "failed_with_stderr.txt"}) {
    SCOPED_TRACE(name);
    const auto lines = lines_of(testdata(name));
    ASSERT_FALSE(lines.empty());
    // The first line of each captured file must be the header.
    const auto header = parse_header_line(lines.front());
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(format_header_line(*header), lines.front() + "\n");
    EXPECT_EQ(parse_header_line(lines.front()), header);
    ++headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      // Lines that are neither result nor total lines, such as tile dumps and error reports, are
      // skipped.
      if (is_result_line(lines[i])) {
        const auto result = parse_result_line(lines[i]);
        ASSERT_TRUE(result) << result.error();
        const std::string written = format_result_line(*result);
        EXPECT_EQ(written, lines[i] + "\n");
        // The "\n" is stripped because parsing takes lines without it.
        EXPECT_EQ(parse_result_line(written.substr(0, written.size() - 1)), result);
        ++results;
      } else if (is_total_line(lines[i])) {
        const auto total = parse_total_line(lines[i]);
        ASSERT_TRUE(total) << total.error();
        EXPECT_EQ(format_total_line(*total), lines[i] + "\n");
        ++totals;
      }
    }
  }
  // Three headers, 4 + 2 result lines, two runs that finished.
  EXPECT_EQ(std::make_tuple(headers, results, totals), std::make_tuple(3u, 6u, 2u));
}

// A record at the edges of every field's type, written and read back.
TEST(ResultLine, RecordsRoundTripAtTheEdges) {
  PhaseResult edges;
  edges.phase = std::numeric_limits<uint32_t>::max();
  edges.transfers = std::numeric_limits<uint64_t>::max();
  edges.destinations = 0;
  edges.initial_horizon_cycles = std::numeric_limits<uint32_t>::max();
  edges.horizon_cycles = 1;
  edges.endpoint_lower_bound_cycles = 0;
  edges.lower_bound_gap_cycles = 1;
  edges.neighborhood_improvements = 12;
  edges.row_words = 1ull << 40;
  edges.maximum_row_words = 9;
  edges.schedule_codegen_min_ms = 0;
  // Read back from "0.001", from_chars yields the same double as the literal 0.001, so the record
  // compares equal.
  edges.schedule_codegen_median_ms = 0.001;
  edges.schedule_codegen_p95_ms = 123456.789;
  edges.schedule_codegen_max_ms = 1e9;
  edges.validation_median_ms = 2.5;
  edges.reused = true;
  // The leading zeros must survive printing as "00ff...".
  edges.row_fingerprint = 0x00ff00ff00ff00ffu;
  const std::string line = format_result_line(edges);
  EXPECT_EQ(line,
            "phase=4294967295 transfers=18446744073709551615 destinations=0 "
            "initialHorizonCycles=4294967295 horizonCycles=1 endpointLowerBoundCycles=0 "
            "lowerBoundGapCycles=1 neighborhoodImprovements=12 rowWords=1099511627776 "
            "maximumRowWords=9 scheduleCodegenMinMs=0.000 scheduleCodegenMedianMs=0.001 "
            "scheduleCodegenP95Ms=123456.789 scheduleCodegenMaxMs=1000000000.000 "
            "validationMedianMs=2.500 reused=true rowFingerprint=00ff00ff00ff00ff "
            "invariants=PASS\n");
  EXPECT_EQ(parse_result_line(line.substr(0, line.size() - 1)), edges);

  // The path holds a space and " tiles=", tiles and warmup are at their types' maximum, and phases
  // is zero.
  const RunHeader header{"/a b/x tiles=3.json", 65535, 0, 18446744073709551615u, 1, false};
  const std::string header_line = format_header_line(header);
  EXPECT_EQ(header_line,
            "snapshot=/a b/x tiles=3.json tiles=65535 phases=0 warmup=18446744073709551615 "
            "iterations=1 repeatAware=false\n");
  // The path holds " tiles=" itself: the last one ends it.
  EXPECT_EQ(parse_header_line(header_line.substr(0, header_line.size() - 1)), header);
  // 0.0004 prints as 0.000, so a total with more than three decimals does not come back unchanged.
  EXPECT_EQ(format_total_line(0.0004), "totalMs=0.000\n");
  EXPECT_EQ(parse_total_line("totalMs=36.052"), 36.052);
}

TEST(ResultLine, FieldTableMatchesTheLine) {
  PhaseResult p;
  p.phase = 7;
  p.horizon_cycles = 4294967295u;
  p.schedule_codegen_median_ms = 12.5;
  p.reused = true;
  p.row_fingerprint = 0xab;
  const auto fields = result_fields();
  // Indices 4, 11, 15 and 16 below are horizonCycles, scheduleCodegenMedianMs, reused and
  // rowFingerprint in table order.
  ASSERT_EQ(fields.size(), 17u);
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    joined += std::string(fields[i].key) + "=" + field_text(p, i) + " ";
  }
  EXPECT_EQ(joined + "invariants=PASS\n", format_result_line(p));
  EXPECT_EQ(std::get<uint64_t>(field_value(p, 4)), 4294967295u);
  EXPECT_EQ(std::get<double>(field_value(p, 11)), 12.5);
  EXPECT_EQ(std::get<bool>(field_value(p, 15)), true);
  EXPECT_EQ(field_text(p, 16), "00000000000000ab");
}

TEST(ResultLine, PercentileIsTheNearestRank) {
  // (values, p, expected): rank = ceil(n * p / 100), at least 1.
  std::vector<double> twelve, twenty;
  // Each value equals its index, so every expected figure is rank - 1.
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  twelve.assign(twenty.begin(), twenty.begin() + 12);
  const std::vector<double> one = {4.5}, three = {1, 2, 3}, four = {1, 2, 3, 4};
  struct Case {
    const std::vector<double>* values;
    uint64_t p;
    double expected;
  };
  // Traced: three values at p = 95 gives (285 + 99) / 100 = 3, so 3; four at p = 50 gives rank 2,
  // so 2; twenty at p = 100 gives rank 20, so 19.
  for (const Case& c : {Case{&one, 50, 4.5}, Case{&one, 95, 4.5}, Case{&three, 50, 2},
                        Case{&three, 95, 3}, Case{&four, 50, 2}, Case{&twenty, 50, 9},
                        Case{&twenty, 95, 18}, Case{&twenty, 0, 0}, Case{&twenty, 100, 19},
                        // 11.4 rounds up: the rank is never below n * p / 100.
                        Case{&twelve, 95, 11}}) {
    EXPECT_EQ(percentile(*c.values, c.p), c.expected) << c.values->size() << " " << c.p;
  }

  // The times of a line: min, median, p95 and max of the runs, the median
  // of the validations.
  PhaseResult r;
  // Runs 0..19 give min 0, median rank 10 (value 9), p95 rank 19 (value 18) and max 19; the
  // validations 1, 2, 3 give median 2.
  set_times(r, twenty, three);
  EXPECT_EQ(
      std::make_tuple(r.schedule_codegen_min_ms, r.schedule_codegen_median_ms,
                      r.schedule_codegen_p95_ms, r.schedule_codegen_max_ms, r.validation_median_ms),
      std::make_tuple(0.0, 9.0, 18.0, 19.0, 2.0));
}

// A good line with one change, and the start of the error it must give.
TEST(ResultLine, BadLinesNameTheKeyAndWhatWasExpected) {
  // The second line of this capture is a result line; replace() fails the test if the text it
  // looks for is absent.
  const std::string good = lines_of(testdata("paired_replay.txt"))[1];
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Each case breaks one rule: 32-bit overflow, 64-bit overflow, a sign, an empty value, a doubled
  // space, an empty whole part, an empty fraction, a minus sign, "inf", wrong case, a 15-digit or
  // non-hex fingerprint, a missing final token, a line cut short and an unrecognized first token.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {replace("phase=0 ", "phase=4294967296 "),
       "phase: expected an unsigned 32-bit decimal integer, found \"4294967296\""},
      {replace("transfers=48 ", "transfers=18446744073709551616 "),
       "transfers: expected an unsigned 64-bit decimal integer"},
      {replace("transfers=48 ", "transfers=+48 "), "transfers: expected an unsigned 64-bit"},
      {replace("transfers=48 ", "transfers= "), "transfers: expected an unsigned 64-bit"},
      {replace("transfers=48 ", "transfers=48  "),
       "expected \"destinations=\" in a phase result line, found \"\""},
      {replace("MinMs=0.873", "MinMs=.873"), "scheduleCodegenMinMs: expected milliseconds"},
      {replace("MinMs=0.873", "MinMs=0."), "scheduleCodegenMinMs: expected milliseconds"},
      {replace("MinMs=0.873", "MinMs=-0.873"), "scheduleCodegenMinMs: expected milliseconds"},
      {replace("MinMs=0.873", "MinMs=inf"), "scheduleCodegenMinMs: expected milliseconds"},
      {replace("reused=true", "reused=True"), "reused: expected true or false, found \"True\""},
      {replace("cdfcdf9e18bbe820", "cdfcdf9e18bbe82"),
       "rowFingerprint: expected 16 lower-case hexadecimal digits"},
      {replace("cdfcdf9e18bbe820", "cdjbmb2f89mjt59m"),
       "rowFingerprint: expected 16 lower-case hexadecimal digits"},
      {replace(" invariants=PASS", ""),
       "expected \"invariants=PASS\" in a phase result line, found the end of the line"},
      {good.substr(0, good.find(" reused=")),
       "expected \"reused=\" in a phase result line, found the end of the line"},
      {std::string(200, 'x'),
       "expected \"phase=\" in a phase result line, found \"" + std::string(60, 'x') + "...\""},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    const auto parsed = parse_result_line(line);
    ASSERT_FALSE(parsed);
    // Only the start of each message is compared, so messages may carry more after it.
    EXPECT_EQ(parsed.error().substr(0, message.size()), message);
  }

  // The counts are checked before tiles, so the first bad value reported is phases.
  EXPECT_EQ(parse_header_line("snapshot=s tiles=1 phases=x warmup=y iterations=1 repeatAware=true")
                .error(),
            "phases: expected an unsigned 64-bit decimal integer, found \"x\"");
  // Without the "snapshot=" prefix the header form itself is reported.
  EXPECT_EQ(parse_header_line("tiles=1").error().substr(0, 24), "expected the header line");
  EXPECT_EQ(parse_total_line("totalMs=1e3").error(),
            "totalMs: expected milliseconds such as 1.250, found \"1e3\"");
  EXPECT_FALSE(parse_total_line("total=1.000"));
}

TEST(ResultLine, LinesAreToldApart) {
  EXPECT_TRUE(is_result_line("phase=0 transfers=4"));
  // The second token is logicalTile, not transfers, so this is not a result line.
  EXPECT_FALSE(is_result_line("phase=0 logicalTile=1 transfer=0 Receive"));
  EXPECT_FALSE(is_result_line("phase=0 logicalTile=1"));
  EXPECT_FALSE(is_result_line("phase=0"));
  // "phases=0" does not carry the key "phase" because the '=' must follow the key directly.
  EXPECT_FALSE(is_result_line("phases=0 transfers=4"));
  EXPECT_TRUE(is_total_line("totalMs=1.000"));
  EXPECT_FALSE(is_total_line("totalMss=1.000"));
  // Two spaces produce an empty token between the fields.
  EXPECT_EQ(split_fields("a=1  b=2"), (std::vector<std::string_view>{"a=1", "", "b=2"}));
  EXPECT_EQ(keyed_value("logicalTile=3", "logicalTile", "x"), "3");
  EXPECT_EQ(keyed_value("logicalTiles=3", "logicalTile", "a tile dump line").error(),
            "expected \"logicalTile=\" in a tile dump line, found \"logicalTiles=3\"");
  EXPECT_EQ(unsigned_value("tile", "65536", 65535).error(),
            "tile: expected an unsigned 16-bit decimal integer, found \"65536\"");
  EXPECT_EQ(unsigned_value("tile", "65535", 65535), 65535u);
}

}  // namespace
}  // namespace tessel::tools
