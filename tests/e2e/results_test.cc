// exchange_schedule_results on real output of the bench: every export form
// read back into the bench's own lines, compare on identical and on changed
// runs, and every kind of bad input and usage.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tools/exchange_schedule_results/testing.h"

namespace tessel::e2e {
namespace {

using results::split;
using results::trim;

// Runs the results tool with `input` as the path for its standard input. The default /dev/null
// gives commands that read standard input an empty stream, which the bare `export` case below
// expects to report as "found the end of the file".
RunResult results(const std::vector<std::string>& args, const std::string& input = "/dev/null") {
  return run_program(TESSEL_RESULTS_BINARY, args, {}, input);
}

// The bench's result lines (tile dumps left out), each with its "\n".
std::string result_lines(const std::string& out) {
  // Keeps only lines that start with "phase=" and also contain " transfers=", so the header, the
  // totalMs line and any tile dump lines drop out. `rfind(prefix, 0) == 0` is a starts-with test.
  std::string kept;
  for (const std::string& line : split(out, '\n')) {
    if (line.find(" transfers=") != std::string::npos && line.rfind("phase=", 0) == 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

// A value from JSON written back the way the bench prints it.
std::string printed(const nlohmann::json& v) {
  // The checks run in order: strings as they are, booleans as true/false, non-negative integers in
  // decimal. Anything else goes through `%.3f`, so 12.5 becomes "12.500". The totalMs search below
  // depends on that three-decimal form.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", v.get<double>());
  return buffer;
}

// One bench run's standard output, kept both as a temporary file for the tools that take paths and
// as text for comparison.
struct Captured {
  std::string path;  // the bench's standard output, saved
  std::string out;
};

// EXPECT rather than ASSERT: a failed bench run is reported, but the caller still gets whatever it
// printed.
Captured capture(const std::string& name, const std::vector<std::string>& args) {
  const RunResult r = run_bench(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return {write_temp(name, r.out), r.out};
}

// Runs the bench three times, once for the whole suite, and every test here reads the same
// outputs. The runs cover a tile dump under a file name with a space in it, a width-selecting
// replay-cache run with relocation, and a first-iteration-only run.
class RealRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runs_ = new std::vector<Captured>{
        capture("mixed dump.txt",
                {example("small_mixed.json"), "--iterations", "3", "--dump-tile", "0"}),
        capture("paired-replay.txt", {example("paired.json"), "--iterations", "2", "--warmup", "1",
                                      "--select-widths", "--replay-cache", "--relocate-by", "64"}),
        capture("minimal.txt", {example("minimal.json"), "--first-iteration-only"}),
    };
  }
  // Pairs with the `new` in SetUpTestSuite; the pointer is static because gtest's suite hooks are
  // static.
  static void TearDownTestSuite() { delete runs_; }
  static std::vector<Captured>* runs_;
};
std::vector<Captured>* RealRuns::runs_ = nullptr;

TEST_F(RealRuns, JsonGivesBackEveryLine) {
  for (const Captured& run : *runs_) {
    SCOPED_TRACE(run.path);
    const RunResult r = results({"export", "--format", "json", run.path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // ordered_json keeps the keys in the order the export wrote them, which the rebuilt lines
    // need. Plain nlohmann::json would sort them alphabetically.
    const auto doc = nlohmann::ordered_json::parse(r.out);
    std::string text = "snapshot=";
    // The snapshot value follows "snapshot=" directly; every other key adds " key=value". For
    // example {"snapshot":"p","tiles":64} rebuilds "snapshot=p tiles=64".
    for (const auto& [key, value] : doc["header"].items()) {
      text += (key == "snapshot" ? "" : " " + key + "=") + printed(value);
    }
    const std::string header = text + "\n";
    EXPECT_EQ(header, run.out.substr(0, run.out.find('\n') + 1));
    std::string lines;
    for (const auto& phase : doc["phases"]) {
      std::string line;
      // Each pair gets a trailing space, and the last space becomes the newline. This needs at
      // least one key per phase object, since `back()` on an empty string is undefined.
      for (const auto& [key, value] : phase.items()) line += key + "=" + printed(value) + " ";
      line.back() = '\n';
      lines += line;
    }
    EXPECT_EQ(lines, result_lines(run.out));
    EXPECT_EQ(doc["end"], "complete");
    // The JSON totalMs must match the bench's own totalMs line exactly once it is printed back
    // with three decimals.
    EXPECT_NE(run.out.find("\ntotalMs=" + printed(doc["totalMs"]) + "\n"), std::string::npos);
  }
}

TEST_F(RealRuns, CsvAndMarkdownGiveBackEveryLine) {
  for (const Captured& run : *runs_) {
    SCOPED_TRACE(run.path);
    const RunResult csv = results({"export", "--format", "csv", run.path});
    ASSERT_EQ(csv.status, 0) << csv.err;
    // split leaves an empty last element after a final "\n". Asserting on it proves the CSV ends
    // with a newline; it is then dropped so that rows[0] is the header.
    auto rows = split(csv.out, '\n');
    ASSERT_EQ(rows.back(), "");
    rows.pop_back();
    const auto keys = split(rows[0], ',');
    std::string lines;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      const auto values = split(rows[r], ',');
      ASSERT_EQ(values.size(), keys.size());
      // The CSV columns are turned back into key=value pairs. invariants=PASS is appended, so
      // equality holds only if the CSV leaves that field out and every bench line ends with it.
      // Splitting on ',' assumes no value contains a comma.
      for (std::size_t i = 0; i < keys.size(); ++i) lines += keys[i] + "=" + values[i] + " ";
      lines += "invariants=PASS\n";
    }
    EXPECT_EQ(lines, result_lines(run.out));

    // The same through standard input.
    EXPECT_EQ(results({"export", "--format", "csv"}, run.path).out, csv.out);
    EXPECT_EQ(results({"export", "--format", "csv", "-"}, run.path).out, csv.out);

    const RunResult md = results({"export", "--format", "markdown", run.path});
    ASSERT_EQ(md.status, 0) << md.err;
    const auto md_lines = split(md.out, '\n');
    ASSERT_GE(md_lines.size(), 5u);
    // Splitting "| a | b |" on '|' gives "", " a ", " b ", ""; the first and last pieces lie
    // outside the table and are dropped, and the rest are trimmed to "a", "b".
    const auto cells = [](const std::string& row) {
      std::vector<std::string> out;
      const auto parts = split(row, '|');
      for (std::size_t i = 1; i + 1 < parts.size(); ++i) out.push_back(trim(parts[i]));
      return out;
    };
    const auto heads = cells(md_lines[2]);
    EXPECT_EQ(heads, keys);
    std::string md_text;
    // `r + 1 < size` skips the last element, the empty piece left after the final newline.
    for (std::size_t r = 4; r + 1 < md_lines.size(); ++r) {
      const auto values = cells(md_lines[r]);
      ASSERT_EQ(values.size(), heads.size());
      for (std::size_t i = 0; i < heads.size(); ++i) md_text += heads[i] + "=" + values[i] + " ";
      md_text += "invariants=PASS\n";
    }
    EXPECT_EQ(md_text, result_lines(run.out));
  }
}

// Two separate runs of the same snapshot must compare as identical, with the gate passing and
// nothing on standard error.
TEST(Results, CompareIdenticalAndChangedRuns) {
  const Captured a = capture("a.txt", {example("paired.json"), "--iterations", "3"});
  const Captured b = capture("b.txt", {example("paired.json"), "--iterations", "3"});
  RunResult same = results({"compare", "--require-identical", a.path, b.path});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.err, "");
  EXPECT_NE(same.out.find("\nresult: identical output in every phase\n"), std::string::npos)
      << same.out;

  // Width selection turns transfers paired: horizon, words and programs change.
  const Captured widths =
      capture("widths.txt", {example("paired.json"), "--iterations", "3", "--select-widths"});
  // The gate flag is accepted after the paths as well as before them.
  const RunResult changed = results({"compare", a.path, widths.path, "--require-identical"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err,
            "Error: the contender's output differs from the baseline's: 2 phases changed "
            "(fingerprint, horizon or words)\n");
  EXPECT_NE(changed.out.find("\n0      CHANGED      14651 -> 7951  997 -> 1444"), std::string::npos)
      << changed.out;
  // Without the gate, a difference is a finding, not a failure.
  EXPECT_EQ(results({"compare", a.path, widths.path}).status, 0);

  // paired.json has 2 phases, and this run keeps only phase 1. Against the full run `a`, phase 0
  // is reported missing, and the differing iterations (3 against the default 1) appear as a note.
  // With the roles swapped, the contender holds 1 extra phase.
  const Captured one = capture("one.txt", {example("paired.json"), "--phase", "1"});
  const RunResult missing = results({"compare", "--require-identical", a.path, one.path});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("\n0      missing from the contender\n"), std::string::npos)
      << missing.out;
  EXPECT_NE(missing.out.find("note: iterations 3 -> 1\n"), std::string::npos);
  const RunResult extra = results({"compare", "--require-identical", one.path, a.path});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err,
            "Error: the contender's output differs from the baseline's: 1 extra phase in the "
            "contender\n");
}

TEST(Results, FilesThatAreNotCompleteResults) {
  const Captured good = capture("good.txt", {example("paired.json")});
  const std::string cut = write_temp("cut.txt", good.out.substr(0, good.out.rfind("totalMs=")));
  const std::string snapshot = example("minimal.json");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  // Each case is an input that is not a complete result. They are a snapshot JSON read as a
  // result, the cut file used directly, as a compare contender and through "-", a missing path,
  // and empty standard input. Only the start of the error is compared, so the standard-input case
  // may go on past the expected text.
  const std::vector<Case> cases = {
      {{"export", snapshot},
       "/dev/null",
       "Error: " + snapshot +
           ":1: expected the header line \"snapshot=PATH tiles=N phases=N warmup=N iterations=N "
           "repeatAware=true|false\", found \"{\"schema_version\": 3, \"tile_count\": 4, "
           "\"phases\": [\"\n"},
      {{"export", cut},
       "/dev/null",
       "Error: " + cut +
           ":4: expected the totalMs line, found the end of the file after 2 of 2 phase result "
           "lines: the run did not finish or its output was cut off\n"},
      {{"compare", good.path, cut},
       "/dev/null",
       "Error: " + cut +
           ":4: expected the totalMs line, found the end of the file after 2 of 2 phase result "
           "lines: the run did not finish or its output was cut off\n"},
      {{"export", "/nonexistent/run.txt"},
       "/dev/null",
       "Error: /nonexistent/run.txt: cannot open: No such file or directory\n"},
      {{"export"},
       "/dev/null",
       "Error: <standard input>:1: expected the header line \"snapshot=PATH tiles=N phases=N "
       "warmup=N iterations=N repeatAware=true|false\", found the end of the file\n"},
      {{"compare", "-", good.path}, cut, "Error: <standard input>:4: expected the totalMs line"},
  };
  for (const Case& c : cases) {
    // For the bare `export` case the trace shows "export", since that is the last argument.
    SCOPED_TRACE(c.args.back());
    const RunResult r = results(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  // A cut-off run is still exported on request, marked as such.
  const RunResult partial = results({"export", "--partial", cut});
  ASSERT_EQ(partial.status, 0) << partial.err;
  const auto doc = nlohmann::json::parse(partial.out);
  EXPECT_EQ(doc["end"], "truncated");
  EXPECT_EQ(doc["phases"].size(), 2u);
}

TEST(Results, UsageVersionAndHelp) {
  // The file holds "x", which is not a result and would fail with status 1 if read. Status 2 in
  // every case below therefore also shows that usage is checked before any input is read.
  const std::string file = write_temp("usage.txt", "x\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"bogus"},
           {"export", "--format", "xml", file},
           {"export", file, file},
           {"compare", file},
           {"compare", "-", "-"},
           {"compare", "--require-identical=maybe", file, file},
           {"--no-such-option"},
       }) {
    const RunResult r = results(args);
    // args[0] is only read when args is non-empty, because the first case passes no arguments.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]) << " " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  const RunResult version = results({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "exchange_schedule_results 0.1.0\n");
  const RunResult help = results({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* text : {"export", "compare", "docs/output.md"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  // Help for a single command also exits 0.
  EXPECT_EQ(results({"compare", "--help"}).status, 0);
}

}  // namespace
}  // namespace tessel::e2e
