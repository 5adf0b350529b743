// exchange_schedule_results plan and merge with the real bench: a snapshot run
// as shards and merged equals the single run; the plan reports snapshot
// errors exactly as the bench does; merge refuses shards that one run could
// not have printed.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

// Runs the results tool with run_program's default input, since none of these commands read
// standard input.
RunResult results(const std::vector<std::string>& args) {
  return run_program(TESSEL_RESULTS_BINARY, args);
}

// Replaces the digits and dots that follow each "Ms=" with a single "-", so that timings never
// differ between runs. For example "totalMs=12.345\n" becomes "totalMs=-\n". Text after the last
// "Ms=" is appended unchanged.
std::string masked(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("Ms=", pos);
    if (at == std::string::npos) return out + text.substr(pos);
    out += text.substr(pos, at + 3 - pos) + "-";
    pos = at + 3;
    while (pos < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[pos])) || text[pos] == '.')) {
      ++pos;
    }
  }
}

// Unlike split, getline adds no empty element for a trailing newline: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A transfer of `words` words from tile 0 to tile 1 in phase `id`.
std::string phase_json(uint32_t id, uint32_t words = 16) {
  // Every phase is otherwise identical, so snapshots built from it differ only in phase ids and
  // word counts.
  return "{\"phase\": " + std::to_string(id) +
         ", \"transfers\": [{\"source\": 0, \"source_addresses\": [4096], \"destinations\": "
         "[{\"tile\": 1, \"address\": 8192}], \"words\": " +
         std::to_string(words) + ", \"width\": \"Word32\"}]}";
}

// Phases in descending id order: the merged order must come from the snapshot.
const std::string kDescending = "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [" +
                                phase_json(9) + ", " + phase_json(6) + ", " + phase_json(4) +
                                "]}\n";

// A sharded run of the bench: the plan file and one output file per shard, in plan order.
struct ShardedRun {
  std::string plan;                 // the plan file
  std::vector<std::string> shards;  // DIR/PREFIXshard-I.txt
};

// Plans `count` shards and runs them one after the other with the bench.
ShardedRun run_shards(const std::string& snapshot, std::size_t count,
                      const std::vector<std::string>& options, const std::string& prefix) {
  // The plan prints one line per shard, and each line holds bench arguments. The words of line i
  // are appended after the snapshot, followed by the shared options.
  const RunResult plan = results({"plan", snapshot, "--shards", std::to_string(count)});
  EXPECT_EQ(plan.status, 0) << plan.err;
  const auto lines = lines_of(plan.out);
  EXPECT_EQ(lines.size(), count);
  // The prefix gives each call its own file names, so several sharded runs in one test do not
  // overwrite each other's plan or shard files.
  ShardedRun run{write_temp(prefix + "plan.txt", plan.out), {}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> args = {snapshot};
    for (const auto& word : words_of(lines[i])) args.push_back(word);
    args.insert(args.end(), options.begin(), options.end());
    // Shards run one after another. A failing shard is reported, but its output is still saved so
    // that merge sees it.
    const RunResult shard = run_bench(args);
    EXPECT_EQ(shard.status, 0) << shard.err;
    run.shards.push_back(write_temp(prefix + "shard-" + std::to_string(i) + ".txt", shard.out));
  }
  return run;
}

// Builds "merge", then the options, then the shard files, in that order.
RunResult merge(const std::vector<std::string>& options, const std::vector<std::string>& shards) {
  std::vector<std::string> args = {"merge"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), shards.begin(), shards.end());
  return results(args);
}

TEST(Shards, MergedShardsEqualTheSingleRun) {
  const std::string descending = write_temp("descending.json", kDescending);
  struct Case {
    std::string snapshot;
    std::size_t shards;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases = {
      {example("small_mixed.json"), 3, {"--iterations", "2", "--dump-tile", "1"}},
      {example("small_mixed.json"), 4, {"--first-iteration-only"}},
      {example("paired.json"), 2, {"--select-widths", "--replay-cache", "--relocate-by", "64"}},
      {example("minimal.json"), 1, {"--warmup", "2"}},
      {descending, 3, {"--iterations", "3"}},
  };
  // Counts the cases to build prefixes "0-", "1-" and so on, one per sharded run.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snapshot + " in " + std::to_string(c.shards) + " shards");
    std::vector<std::string> single_args = {c.snapshot};
    single_args.insert(single_args.end(), c.options.begin(), c.options.end());
    const RunResult single = run_bench(single_args);
    ASSERT_EQ(single.status, 0) << single.err;

    const ShardedRun run = run_shards(c.snapshot, c.shards, c.options, std::to_string(n++) + "-");
    // The merge is checked twice, with the snapshot alone as reference and with the snapshot plus
    // the plan; both must reproduce the single run's output with timings masked.
    for (const auto& reference : std::vector<std::vector<std::string>>{
             {"--snapshot", c.snapshot}, {"--snapshot", c.snapshot, "--plan", run.plan}}) {
      const RunResult merged = merge(reference, run.shards);
      ASSERT_EQ(merged.status, 0) << merged.err;
      EXPECT_EQ(masked(merged.out), masked(single.out));
      EXPECT_EQ(merged.err, "");
    }
  }
}

// kDescending lists phases 9, 6, 4. With the snapshot, merge keeps that order; with only the plan
// it sorts by id, giving 4, 6, 9.
TEST(Shards, WithoutTheSnapshotShardsInterleaveByPhaseId) {
  const std::string descending = write_temp("order.json", kDescending);
  const ShardedRun run = run_shards(descending, 3, {}, "order-");
  const auto phase_ids = [](const std::string& out) {
    std::string ids;
    for (const auto& line : lines_of(out)) {
      // The id is the text between "phase=" (6 characters) and the first space.
      if (line.rfind("phase=", 0) == 0) ids += line.substr(6, line.find(' ') - 6) + " ";
    }
    return ids;
  };
  EXPECT_EQ(phase_ids(merge({"--snapshot", descending}, run.shards).out), "9 6 4 ");
  EXPECT_EQ(phase_ids(merge({"--plan", run.plan}, run.shards).out), "4 6 9 ");
}

TEST(Shards, SnapshotErrorsReadAsTheBenchReportsThem) {
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"not-json.json", "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [}\n"},
      {"missing-field.json", "{\"schema_version\": 3, \"phases\": []}\n"},
      {"bad-words.json",
       "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [" + phase_json(1, 0) + "]}\n"},
      {"duplicate.json", "{\"schema_version\": 3, \"tile_count\": 4, \"phases\": [" +
                             phase_json(5) + ", " + phase_json(5) + "]}\n"},
      {"schema.json", "{\"schema_version\": 2, \"tile_count\": 4, \"phases\": []}\n"},
  };
  // write_temp creates a regular file, so "/absent.json" under it names a path whose parent is a
  // file, and it cannot be opened.
  std::vector<std::string> paths = {write_temp("absent-dir", "") + "/absent.json"};
  for (const auto& [name, content] : broken) paths.push_back(write_temp(name, content));
  const std::string good = example("minimal.json");
  // A valid shard output, so that merge can fail only on its --snapshot argument.
  const RunResult shard = run_bench({good});
  const std::string shard_file = write_temp("good-shard.txt", shard.out);
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const RunResult bench = run_bench({path});
    ASSERT_EQ(bench.status, 1);
    ASSERT_EQ(bench.err.rfind("Error: ", 0), 0u) << bench.err;
    const RunResult plan = results({"plan", path, "--shards", "1"});
    EXPECT_EQ(plan.status, 1);
    EXPECT_EQ(plan.out, "");
    // plan and merge must print exactly the bench's error for the same file, with the same status
    // and empty standard output.
    EXPECT_EQ(plan.err, bench.err);
    const RunResult merged = merge({"--snapshot", path}, {shard_file});
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.out, "");
    EXPECT_EQ(merged.err, bench.err);
  }
}

TEST(Shards, MergeRefusesShardsOfNoSingleRun) {
  const std::string snapshot = example("small_mixed.json");
  const ShardedRun run = run_shards(snapshot, 2, {"--iterations", "2"}, "refuse-");
  const std::string& first = run.shards[0];
  const std::string& second = run.shards[1];
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string first_text = read(first);
  const auto first_lines = lines_of(first_text);
  // A shard whose bench failed, its standard error captured into the same file.
  const RunResult overflow = run_bench({snapshot, "--phase", "0", "--relocate-by", "4294967295"});
  ASSERT_EQ(overflow.status, 1);
  const std::string failed = write_temp("failed.txt", overflow.out + overflow.err);
  // A shard cut off before its totalMs line.
  const std::string cut = write_temp(
      "cut.txt", first_text.substr(0, first_text.size() - first_lines.back().size() - 1));
  // The other shard run with other options.
  const RunResult other = run_bench({snapshot, "--phase", "1", "--phase", "3"});
  const std::string other_options = write_temp("other-options.txt", other.out);
  const std::string plan_of_three =
      write_temp("three.plan", "--phase 0\n--phase 1\n--phase 2 --phase 3\n");

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the whole standard error must contain this
  };
  const std::vector<Case> cases = {
      {{first, failed}, "failed.txt:2: the run failed: Error: relocated address overflow"},
      {{first, cut}, "the run did not finish or its output was cut off"},
      {{first, first}, "is in two shard outputs: " + first + " line 2 and " + first + " line 2"},
      {{first, other_options}, "their headers differ (iterations=2 against iterations=1)"},
      {{"--snapshot", snapshot, first}, "of the snapshot are in no shard output"},
      {{"--plan", run.plan, first}, "shard 1 of the plan is missing"},
      {{"--plan", plan_of_three, first, second},
       "ran phases 1, 2 and 3 but shard 1 of the plan is phase 1"},
      {{"--plan", first, first}, "line 1: expected \"--phase ID\" arguments"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // No merge options here, since each case carries its own in args.
    const RunResult r = merge({}, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST(Shards, JsonNamesTheShardAndHostOfEveryPhase) {
  const std::string snapshot = example("small_mixed.json");
  const ShardedRun run = run_shards(snapshot, 2, {}, "json-");
  // A .host file beside shard 1's output. The test expects its name on shard 1's phases and null
  // host on shard 0's, which has no such file.
  write_temp("json-shard-1.host", "node-7\n");
  const std::string json = write_temp("json-merged.json", "");
  // Shards are given in reverse order. Each phase must still name the plan shard it ran in, while
  // the "shards" list follows the command-line order.
  const RunResult merged =
      merge({"--plan", run.plan, "--json", json}, {run.shards[1], run.shards[0]});
  ASSERT_EQ(merged.status, 0) << merged.err;
  std::ifstream in(json);
  const auto doc = nlohmann::json::parse(in);
  // Planning again must give the same split as run_shards got, since each phase id is looked up in
  // its shard's plan line.
  const auto plan = lines_of(results({"plan", snapshot, "--shards", "2"}).out);
  ASSERT_EQ(doc["phases"].size(), 4u);
  for (const auto& phase : doc["phases"]) {
    const std::string id = std::to_string(phase["phase"].get<int>());
    const int shard = phase["shard"];
    ASSERT_TRUE(shard == 0 || shard == 1);
    const auto words = words_of(plan[shard]);
    EXPECT_NE(std::find(words.begin(), words.end(), id), words.end()) << id;
    if (shard == 1) {
      EXPECT_EQ(phase["host"], "node-7");
    } else {
      EXPECT_TRUE(phase["host"].is_null());
    }
  }
  EXPECT_EQ(doc["shards"][0]["shard"], 1);
  EXPECT_EQ(doc["shards"][0]["host"], "node-7");
  EXPECT_EQ(doc["shards"][1]["file"], run.shards[0]);
}

TEST(Shards, UsageErrorsExitTwo) {
  const std::string snapshot = example("small_mixed.json");
  // Cases exiting 2: a missing --shards or snapshot; a --shards value that is zero, negative, hex
  // or past 2^64; a --shard index equal to the count (indices start at 0) or written as a
  // fraction; an unknown flag; merge with no shards; and --json with no path.
  const std::vector<std::vector<std::string>> cases = {
      {"plan", snapshot},
      {"plan", "--shards", "2"},
      {"plan", snapshot, "--shards", "0"},
      {"plan", snapshot, "--shards", "-1"},
      {"plan", snapshot, "--shards", "0x4"},
      {"plan", snapshot, "--shards", "18446744073709551616"},
      {"plan", snapshot, "--shards", "2", "--shard", "2"},
      {"plan", snapshot, "--shards", "2", "--shard", "1.0"},
      {"plan", snapshot, "--shards", "2", "--unknown"},
      {"merge"},
      {"merge", "--json"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    const RunResult r = results(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // More shards than phases is no usage error: the snapshot decides.
  const RunResult five = results({"plan", snapshot, "--shards", "5"});
  EXPECT_EQ(five.status, 1);
  EXPECT_EQ(five.err,
            "Error: --shards 5 is more than the snapshot's 4 phases: a shard without phases would "
            "run them all\n");
  // --shard picks a single plan line, here the last of 4.
  const RunResult one = results({"plan", snapshot, "--shards", "4", "--shard", "3"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(lines_of(one.out).size(), 1u);
}

}  // namespace
}  // namespace tessel::e2e
