// The result-file reader on output captured from the bench (testdata/) and on
// damaged copies of it: every line kind, the round trip back to the exact
// text, and the errors with their line numbers.
#include "tools/exchange_schedule_results/result_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/exchange_schedule_results/testing.h"

namespace tessel::results {
namespace {

// Each capture must parse as a complete run whose result-line count equals the header's phases
// field, and must format back to the same bytes. keep_tile_dumps is set because format_result_file
// writes the kept dumps, so a capture that holds dumps would otherwise come back shorter.
TEST(ResultFile, CapturedRunsRoundTripExactly) {
  for (const char* name : {"small_mixed_dump.txt", "paired_replay.txt"}) {
    SCOPED_TRACE(name);
    const std::string text = testdata(name);
    ASSERT_FALSE(text.empty());
    auto file = parse_result_file(text, {.keep_tile_dumps = true});
    ASSERT_TRUE(file) << file.error().display(name);
    EXPECT_EQ(file->end, RunEnd::Complete);
    EXPECT_EQ(file->phases.size(), file->header.phases);
    EXPECT_EQ(format_result_file(*file), text);
  }
}

// Reads paired_replay.txt without tile dumps and checks each typed field of phase 0 against the
// captured text.
TEST(ResultFile, TypedFieldsOfACapturedRun) {
  auto file = parse_result_file(testdata("paired_replay.txt"));
  ASSERT_TRUE(file) << file.error().display("paired_replay.txt");
  // The path holds a space: it is everything before " tiles=".
  EXPECT_EQ(file->header, (RunHeader{"paired run.json", 64, 2, 1, 5, true}));
  ASSERT_EQ(file->phases.size(), 2u);
  const PhaseResult& p = file->phases[0];
  EXPECT_EQ(p.phase, 0u);
  EXPECT_EQ(p.transfers, 48u);
  EXPECT_EQ(p.destinations, 268u);
  EXPECT_EQ(p.initial_horizon_cycles, 7951u);
  EXPECT_EQ(p.horizon_cycles, 7951u);
  EXPECT_EQ(p.endpoint_lower_bound_cycles, 7272u);
  // The gap is the horizon less the endpoint bound in this capture: 7951 - 7272 = 679.
  EXPECT_EQ(p.lower_bound_gap_cycles, 679u);
  EXPECT_EQ(p.neighborhood_improvements, 0u);
  EXPECT_EQ(p.row_words, 1444u);
  EXPECT_EQ(p.maximum_row_words, 47u);
  EXPECT_DOUBLE_EQ(p.schedule_codegen_min_ms, 0.873);
  EXPECT_DOUBLE_EQ(p.schedule_codegen_median_ms, 0.945);
  EXPECT_DOUBLE_EQ(p.schedule_codegen_p95_ms, 5.031);
  EXPECT_DOUBLE_EQ(p.schedule_codegen_max_ms, 5.031);
  EXPECT_DOUBLE_EQ(p.validation_median_ms, 0.096);
  EXPECT_TRUE(p.reused);
  // The 16 hex digits of the fingerprint become one uint64_t; phase 1's value below starts with a
  // zero digit, which must survive the conversion.
  EXPECT_EQ(p.row_fingerprint, 0xcdfcdf9e18bbe820u);
  EXPECT_EQ(file->phases[1].row_fingerprint, 0x03eab011881f40bfu);
  EXPECT_EQ(file->lines, (std::vector<std::size_t>{2, 3}));
  EXPECT_DOUBLE_EQ(file->total_ms, 36.052);
}

// Skipping dumps must not change what is read from the result lines; only the dumps themselves
// differ.
TEST(ResultFile, TileDumpsAreSkippedOrKeptVerbatim) {
  const std::string text = testdata("small_mixed_dump.txt");
  auto skipped = parse_result_file(text);
  auto kept = parse_result_file(text, {.keep_tile_dumps = true});
  ASSERT_TRUE(skipped && kept);
  EXPECT_TRUE(skipped->tile_dumps.empty());
  EXPECT_EQ(skipped->phases, kept->phases);
  ASSERT_EQ(kept->tile_dumps.size(), 4u);
  const TileDump& first = kept->tile_dumps[0];
  EXPECT_EQ(first.phase, 0u);
  EXPECT_EQ(first.tile, 1u);
  // A dump opens with an activity line that names its phase and logical tile, which is where phase
  // 0 and tile 1 come from.
  EXPECT_EQ(first.lines.front().substr(0, 40), "phase=0 logicalTile=1 transfer=12 Receiv");
  // The dump fills every line between the header and the phase's result line:
  // activity lines, the heading, the rendered words and the blank line after them.
  EXPECT_EQ(first.lines.size(), kept->lines.front() - 2);
  // In this capture 26 activity lines come first, then the heading at index 26, then the rendered
  // words from index 27.
  EXPECT_EQ(first.lines[26], "phase=0 logicalTile=1");
  EXPECT_EQ(first.lines[27].substr(0, 7), "word+0 ");
  // The blank line that closes a dump is kept as an empty string, so the round trip can write it
  // back.
  EXPECT_EQ(first.lines.back(), "");
}

TEST(ResultFile, MinimalRunsAndPathsWithSpacesAndTiles) {
  const std::string line =
      "phase=4 transfers=0 destinations=0 initialHorizonCycles=0 horizonCycles=0 "
      "endpointLowerBoundCycles=0 lowerBoundGapCycles=0 neighborhoodImprovements=0 rowWords=1 "
      "maximumRowWords=1 scheduleCodegenMinMs=0.001 scheduleCodegenMedianMs=0.002 "
      "scheduleCodegenP95Ms=0.003 scheduleCodegenMaxMs=0.004 validationMedianMs=0.000 "
      "reused=false rowFingerprint=7f96a39d50763082 invariants=PASS\n";
  // A path that itself contains " tiles=": the last one ends it.
  const std::string text =
      "snapshot=/a b/x tiles=3.json tiles=1 phases=1 warmup=2 iterations=3 repeatAware=false\n" +
      line + "totalMs=0.250\n";
  auto file = parse_result_file(text);
  ASSERT_TRUE(file) << file.error().display("-");
  EXPECT_EQ(file->header, (RunHeader{"/a b/x tiles=3.json", 1, 1, 2, 3, false}));
  // Formatting the parsed record gives back the same line, including "0.000" and a fingerprint
  // written in full.
  EXPECT_EQ(format_result_line(file->phases[0]), line);

  // With phases=0 the totalMs line comes right after the header, and that is still a complete run.
  auto empty = parse_result_file(
      "snapshot=s tiles=3 phases=0 warmup=0 iterations=1 repeatAware=true\ntotalMs=0.010\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->phases.empty());
  EXPECT_EQ(empty->end, RunEnd::Complete);
}

// Damage to a captured run: (what is done, line of the error, start of its message).
TEST(ResultFile, DamagedFilesNameTheLineAndWhatWasExpected) {
  const std::string good = testdata("paired_replay.txt");
  // Only the first occurrence is replaced. EXPECT_NE reports a pattern missing from the capture,
  // so a stale case fails instead of testing the undamaged text.
  const auto replace = [&](std::string from, std::string to) {
    std::string t = good;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::size_t line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 1, "expected the header line \"snapshot=PATH tiles=N"},
      {"hello\n", 1, "expected the header line \"snapshot=PATH tiles=N"},
      {replace("tiles=64", "tiles=65536"), 1,
       "tiles: expected an unsigned 16-bit decimal integer, found \"65536\""},
      {replace("warmup=1", "warmup=0x1"), 1, "warmup: expected an unsigned 64-bit decimal"},
      {replace("repeatAware=true", "repeatAware=yes"), 1, "repeatAware: expected true or false"},
      {replace(" iterations=5", ""), 1, "expected 5 fields after the snapshot path"},
      {replace("horizonCycles=7951 endpoint", "horizonCycles=-1 endpoint"), 2,
       "horizonCycles: expected an unsigned 32-bit decimal integer, found \"-1\""},
      {replace("initialHorizonCycles=7951 horizonCycles=7951", "initialHorizonCycles=7951"), 2,
       "expected \"horizonCycles=\" in a phase result line, found "
       "\"endpointLowerBoundCycles=7272\""},
      {replace("MedianMs=0.945", "MedianMs=1e3"), 2,
       "scheduleCodegenMedianMs: expected milliseconds such as 1.250, found \"1e3\""},
      {replace("MedianMs=0.945", "MedianMs=nan"), 2, "scheduleCodegenMedianMs: expected milli"},
      {replace("reused=true rowFingerprint=cdfc", "reused=1 rowFingerprint=cdfc"), 2,
       "reused: expected true or false, found \"1\""},
      {replace("cdfcdf9e18bbe820", "CD94FC9B06C31DF5"), 2,
       "rowFingerprint: expected 16 lower-case hexadecimal digits"},
      {replace("03eab011881f40bf invariants=PASS", "03eab011881f40bf invariants=FAIL"), 3,
       "expected \"invariants=PASS\" in a phase result line, found \"invariants=FAIL\""},
      {replace("03eab011881f40bf invariants=PASS", "03eab011881f40bf invariants=PASS x=1"), 3,
       "expected the end of a phase result line after \"invariants=PASS\""},
      {replace("phase=1 transfers", "phase=0 transfers"), 3,
       "phase 0 has a second result line (the first is line 2)"},
      {replace("phases=2", "phases=1"), 3, "expected the totalMs line after 1 phase result lines"},
      {replace("phases=2", "phases=3"), 4, "expected 3 phase result lines before the totalMs line"},
      {replace("totalMs=36.052\n", ""), 4,
       "expected the totalMs line, found the end of the file after 2 of 2 phase result lines"},
      {replace("totalMs=36.052\n", "totalMs=36.0"), 4, "the last line has no end of line"},
      {good.substr(0, good.find("phase=1") + 30), 3, "the last line has no end of line"},
      {replace("totalMs=36.052\n", "totalMs=36.052\nphase=2\n"), 5,
       "expected the end of the file after the totalMs line (line 4), found \"phase=2\""},
      {replace("totalMs=36.052\n", "Error: logical tile 64 is out of range\n"), 4,
       "the run failed: Error: logical tile 64 is out of range"},
      {"Error: open x.json\n\nCaused by:\n    No such file\n", 1,
       "the run failed before its header line: Error: open x.json"},
      {replace("phase=1 transfers", "junk\nphase=1 transfers"), 3,
       "expected a phase result line (phase=... invariants=PASS), a tile dump line or the totalMs"},
      {replace("phase=1 transfers", "phase=1 logicalTile=x\nphase=1 transfers"), 3,
       "logicalTile: expected an unsigned 64-bit decimal integer, found \"x\""},
      {replace("phase=1 transfers", "phase=1 logicalTile=0\nw\nphase=0 transfers"), 6,
       "expected the result line of phase 1 after its tile dump, found the totalMs line"},
      {replace("phase=1 transfers", "phase=1 logicalTile=0 transfer=1 Send\nphase=2 transfers"), 4,
       "expected the result line of phase 1 after its tile dump, found phase 2"},
  };
  // Every case is parsed without allow_incomplete. Only the start of the message is compared, so a
  // case may give just a prefix of it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto file = parse_result_file(cases[i].text);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().line, cases[i].line) << file.error().message;
    EXPECT_EQ(file.error().message.substr(0, cases[i].message.size()), cases[i].message);
  }
}

TEST(ResultFile, IncompleteRunsOnRequest) {
  const std::string good = testdata("paired_replay.txt");
  // The cut falls just before "phase=1", so the text ends with phase 0's line and its line end,
  // with no partial line.
  const std::string two_lines = good.substr(0, good.find("phase=1"));
  auto truncated = parse_result_file(two_lines, {.allow_incomplete = true});
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->end, RunEnd::Truncated);
  EXPECT_EQ(truncated->phases.size(), 1u);

  // A line cut in the middle is dropped, not read as a shorter value.
  auto cut = parse_result_file(two_lines + "phase=1 transfers=4", {.allow_incomplete = true});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->end, RunEnd::Truncated);
  EXPECT_EQ(cut->phases.size(), 1u);

  // Standard error captured into the file after a failure.
  const std::string captured = testdata("failed_with_stderr.txt");
  // This capture holds standard error, so its "Error: " report stands where the next line of the
  // run should be.
  auto failed = parse_result_file(captured, {.allow_incomplete = true});
  ASSERT_TRUE(failed) << failed.error().display("failed_with_stderr.txt");
  EXPECT_EQ(failed->end, RunEnd::Failed);
  EXPECT_EQ(failed->error_report, "logical tile 64 is out of range");
  // The same text without allow_incomplete must fail, so a failed run is never taken for a result.
  EXPECT_FALSE(parse_result_file(captured));

  auto report =
      parse_result_file(two_lines + "Error: open x.json\n\nCaused by:\n    No such file\n",
                        {.allow_incomplete = true});
  ASSERT_TRUE(report);
  // The report keeps every line after "Error: ", blank lines included, without the final line end.
  EXPECT_EQ(report->error_report, "open x.json\n\nCaused by:\n    No such file");
  // Even with allow_incomplete, the header line is required, so empty text still fails.
  EXPECT_FALSE(parse_result_file("", {.allow_incomplete = true}));
}

TEST(ResultFile, ReadingFiles) {
  auto missing = read_result_file("/nonexistent/run.txt");
  ASSERT_FALSE(missing);
  // The reason after "cannot open: " is the platform's text for a missing file.
  EXPECT_EQ(missing.error().display("/nonexistent/run.txt"),
            "/nonexistent/run.txt: cannot open: No such file or directory");
  auto directory = read_result_file(TESSEL_RESULTS_TESTDATA);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().line, 0u);
  auto file = read_result_file(std::string(TESSEL_RESULTS_TESTDATA) + "/paired_replay.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->phases.size(), 2u);
  // A nonzero line gives SOURCE:LINE: MESSAGE, and a space in the source name is kept as it is.
  EXPECT_EQ((ParseError{7, "x"}.display("a b.txt")), "a b.txt:7: x");
}

}  // namespace
}  // namespace tessel::results
