// Merging shard outputs: captured runs split into shards in many ways merge
// back into the exact original text; every way shards can fail to be one run
// is refused with its message; the JSON export keeps shard and host.
#include "tools/exchange_schedule_results/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "tools/exchange_schedule_results/testing.h"

namespace tessel::results {
namespace {

// Keeps tile dumps so that formatting the parsed file can reproduce the text. On a parse error it
// records a non-fatal failure and returns an empty ResultFile, so callers stop at their own
// checks, such as the non-empty phase assertion.
ResultFile parse(const std::string& text) {
  auto file = parse_result_file(text, {.keep_tile_dumps = true});
  EXPECT_TRUE(file) << file.error().display("text");
  return file ? *file : ResultFile{};
}

// The part of `whole` that a bench run with --phase for exactly these phases
// prints (its total is `total_ms`).
ShardOutput shard_of(const ResultFile& whole, const std::vector<uint32_t>& phases, std::string path,
                     double total_ms = 0) {
  // The host stays unknown. Phases and their line numbers are copied together at the same index,
  // in whole's order. The line numbers stay those of the whole file and are not renumbered, which
  // is why two shards holding phase 3 both report whole.lines[3].
  ShardOutput shard{std::move(path), {}, std::nullopt};
  ResultFile& file = shard.file;
  file.header = whole.header;
  for (std::size_t i = 0; i < whole.phases.size(); ++i) {
    if (std::ranges::find(phases, whole.phases[i].phase) == phases.end()) continue;
    file.phases.push_back(whole.phases[i]);
    file.lines.push_back(whole.lines[i]);
  }
  for (const auto& dump : whole.tile_dumps) {
    if (std::ranges::find(phases, dump.phase) != phases.end()) file.tile_dumps.push_back(dump);
  }
  // The header's phase count must be the shard's own count, as a run with these --phase arguments
  // prints; the merged header then carries the union's count.
  file.header.phases = file.phases.size();
  file.end = RunEnd::Complete;
  file.total_ms = total_ms;
  return shard;
}

std::vector<uint32_t> ids(const ResultFile& file) {
  std::vector<uint32_t> phases;
  for (const auto& p : file.phases) phases.push_back(p.phase);
  return phases;
}

TEST(Merge, SplitCapturedRunsMergeBackExactly) {
  // A fixed seed makes the 50 rounds per capture the same on every run.
  std::mt19937_64 random(15);
  for (const char* name : {"small_mixed_dump.txt", "paired_replay.txt"}) {
    const std::string text = testdata(name);
    const ResultFile whole = parse(text);
    ASSERT_FALSE(whole.phases.empty());
    const std::vector<uint32_t> order = ids(whole);
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << name << " round " << round);
      // Between one shard and one per phase, so count never exceeds order.size() and each shard
      // can be given a distinct phase below.
      const std::size_t count = 1 + random() % order.size();
      // Phases are appended in snapshot order, so each plan shard lists its phases in that order.
      // With 4 phases and count 2, phases 0 and 1 open shards 0 and 1, and phases 2 and 3 land at
      // random.
      std::vector<std::vector<uint32_t>> plan(count);
      for (std::size_t i = 0; i < order.size(); ++i) {
        // Every shard gets one phase, the rest go anywhere.
        plan[i < count ? i : random() % count].push_back(order[i]);
      }
      // Adding zeros to whole.total_ms is exact in floating point, so the merged totalMs line
      // formats identically.
      std::vector<ShardOutput> shards;
      for (std::size_t s = 0; s < count; ++s) {
        // The first shard carries the whole total so that the sum is exact.
        shards.push_back(
            shard_of(whole, plan[s], "shard-" + std::to_string(s), s == 0 ? whole.total_ms : 0));
      }
      // The shards' outputs may come in any order; the plan numbers them.
      std::vector<std::size_t> position(count);
      // given[i] is plan shard position[i], which shard_of_input must report when the plan is
      // passed; without a plan shards are numbered by input position, so it must be i.
      for (std::size_t s = 0; s < count; ++s) position[s] = s;
      std::shuffle(position.begin(), position.end(), random);
      std::vector<ShardOutput> given;
      for (std::size_t p : position) given.push_back(shards[p]);

      // Bit 0 adds the snapshot and bit 1 the plan: all four combinations must merge to the same
      // text.
      for (int reference = 0; reference < 4; ++reference) {
        MergeReference ref;
        if (reference & 1) {
          ref.snapshot_phases = order;
          ref.snapshot_tiles = whole.header.tiles;
        }
        if (reference & 2) ref.plan = plan;
        auto merged = merge_shards(given, ref);
        ASSERT_TRUE(merged) << merged.error();
        // Byte-for-byte equality checks header count, phase order, tile dumps and the total at
        // once.
        EXPECT_EQ(format_result_file(merged->file), text);
        // Merged phases keep the line numbers they had in the captured file.
        EXPECT_EQ(merged->file.lines, whole.lines);
        for (std::size_t i = 0; i < count; ++i) {
          EXPECT_EQ(merged->shard_of_input[i], reference & 2 ? position[i] : i);
        }
        // Each merged phase must trace back to an input that actually measured it.
        for (std::size_t i = 0; i < merged->file.phases.size(); ++i) {
          const auto measured = ids(given[merged->input_of_phase[i]].file);
          EXPECT_NE(std::ranges::find(measured, merged->file.phases[i].phase), measured.end());
        }
      }
    }
  }
}

// Shard outputs of phases 0..n-1 printed in `order`, each a result line with
// only its phase id set.
ResultFile run_of(const std::vector<uint32_t>& order) {
  ResultFile file;
  file.header = {"s.json", 4, order.size(), 0, 1, true};
  for (uint32_t id : order) {
    file.phases.push_back(PhaseResult{.phase = id});
    file.lines.push_back(file.phases.size() + 1);
  }
  file.end = RunEnd::Complete;
  return file;
}

TEST(Merge, PhaseOrderFromTheSnapshotOrFromTheShards) {
  // Snapshot order 7, 2, 9, 4; shards {7, 9} and {2, 4}.
  const ResultFile whole = run_of({7, 2, 9, 4});
  // Shard a holds snapshot positions 0 and 2 and shard b positions 1 and 3, so the snapshot order
  // alternates between the two inputs.
  const std::vector<ShardOutput> shards = {shard_of(whole, {7, 9}, "a"),
                                           shard_of(whole, {2, 4}, "b")};
  MergeReference with_snapshot{std::vector<uint32_t>{7, 2, 9, 4}, 4, std::nullopt};
  auto merged = merge_shards(shards, with_snapshot);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(ids(merged->file), (std::vector<uint32_t>{7, 2, 9, 4}));
  EXPECT_EQ(merged->input_of_phase, (std::vector<std::size_t>{0, 1, 0, 1}));
  // Without it: each shard's order kept, the smaller id first between them.
  merged = merge_shards(shards, {});
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(ids(merged->file), (std::vector<uint32_t>{2, 4, 7, 9}));
  // The header count is the union's 4, not either shard's 2.
  EXPECT_EQ(merged->file.header.phases, 4u);
}

TEST(Merge, ShardsThatAreNotOneRunAreRefused) {
  const ResultFile whole = parse(testdata("small_mixed_dump.txt"));
  ASSERT_EQ(ids(whole), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Each case starts from a fresh pair splitting phases 0..3 alternately, so one case's change
  // never leaks into the next.
  const auto pair = [&] {
    return std::vector<ShardOutput>{shard_of(whole, {0, 2}, "shard-0.txt"),
                                    shard_of(whole, {1, 3}, "shard-1.txt")};
  };
  const MergeReference none;
  // Defaults to the capture's 64 tiles, so only the phase list differs unless a case passes
  // another count.
  const auto snapshot = [](std::vector<uint32_t> phases, uint16_t tiles = 64) {
    return MergeReference{std::move(phases), tiles, std::nullopt};
  };
  const auto plan = [](std::vector<std::vector<uint32_t>> shards) {
    return MergeReference{std::nullopt, 0, std::move(shards)};
  };
  // Every header mismatch shares this prefix. The differing fields follow in header order, each as
  // the first shard's value against the second's.
  const std::string differ =
      "shard-0.txt and shard-1.txt are not shards of one run: their "
      "headers differ (";
  struct Case {
    std::string name;
    std::function<void(std::vector<ShardOutput>&)> change;
    MergeReference reference;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"iterations", [](auto& s) { s[1].file.header.iterations = 5; }, none,
       differ + "iterations=3 against iterations=5)"},
      {"warm-up and repeat awareness",
       [](auto& s) {
         s[1].file.header.warmup = 2;
         s[1].file.header.repeat_aware = false;
       },
       none, differ + "warmup=0 against warmup=2, repeatAware=true against repeatAware=false)"},
      {"tiles", [](auto& s) { s[1].file.header.tiles = 32; }, none,
       differ + "tiles=64 against tiles=32)"},
      {"snapshot", [](auto& s) { s[1].file.header.snapshot = "other.json"; }, none,
       differ + "snapshot=small_mixed.json against snapshot=other.json)"},
      {"overlap", [&](auto& s) { s.push_back(shard_of(whole, {3}, "again.txt")); }, none,
       "phase 3 is in two shard outputs: shard-1.txt line " + std::to_string(whole.lines[3]) +
           " and again.txt line " + std::to_string(whole.lines[3])},
      {"missing from the snapshot", [](auto&) {}, snapshot({0, 1, 2, 3, 4, 5}),
       "phases 4 and 5 of the snapshot are in no shard output: a shard is missing or ran the "
       "wrong phases"},
      {"a shard left out", [](auto& s) { s.pop_back(); }, snapshot({0, 1, 2, 3}),
       "phases 1 and 3 of the snapshot are in no shard output: a shard is missing or ran the "
       "wrong phases"},
      {"not in the snapshot", [](auto&) {}, snapshot({0, 1, 2}),
       "phase 3 of shard-1.txt is not in the snapshot"},
      {"tile count of the snapshot", [](auto&) {}, snapshot({0, 1, 2, 3}, 16),
       "shard-0.txt ran tiles=64 but the snapshot has 16 tiles"},
      {"a plan shard missing", [](auto&) {}, plan({{0, 2}, {1, 3}, {4}}),
       "shard 2 of the plan is missing: phase 4 is in no shard output"},
      {"not in the plan", [](auto&) {}, plan({{0, 2}, {1}}),
       "phase 3 of shard-1.txt is in no shard of the plan"},
      {"another plan's shards", [](auto&) {}, plan({{0, 1}, {2, 3}}),
       "shard-0.txt ran phases 0 and 2 but shard 0 of the plan is phases 0 and 1"},
      {"a run without phases beside the plan's shards",
       [&](auto& s) { s.push_back(shard_of(whole, {}, "empty.txt")); }, plan({{0, 2}, {1, 3}}),
       "empty.txt ran no phases but shard 0 of the plan is phases 0 and 2"},
      {"a plan with a phase twice", [](auto&) {}, plan({{0, 2}, {1, 3, 0}}),
       "the plan has phase 0 in shards 0 and 1"},
      {"nothing to merge", [](auto& s) { s.clear(); }, none, "there are no shard outputs to merge"},
  };
  // Every case must be refused with exactly its message, not merely fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shards = pair();
    c.change(shards);
    auto merged = merge_shards(shards, c.reference);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error(), c.message);
  }
}

TEST(Merge, JsonKeepsShardAndHostPerPhase) {
  const ResultFile whole = parse(testdata("small_mixed_dump.txt"));
  // The inputs come in reverse plan order, so input 0 is plan shard 1 and only it gets a host.
  std::vector<ShardOutput> shards = {shard_of(whole, {1, 3}, "out/shard-1.txt", 2.5),
                                     shard_of(whole, {0, 2}, "out/shard-0.txt", 1.25)};
  shards[0].host = "node-b";
  // Only a plan is given, so phases come out in id order 0..3, each attributed to its plan shard.
  auto merged = merge_shards(shards, MergeReference{std::nullopt, 0, {{{0, 2}, {1, 3}}}});
  ASSERT_TRUE(merged) << merged.error();
  const auto doc = nlohmann::json::parse(export_merged_json(*merged, shards));
  ASSERT_EQ(doc["phases"].size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc["phases"][i]["phase"], i);
    // Odd phases come from plan shard 1 and carry node-b; even ones come from shard 0 and have a
    // null host.
    EXPECT_EQ(doc["phases"][i]["shard"], i % 2);
    if (i % 2) {
      EXPECT_EQ(doc["phases"][i]["host"], "node-b");
    } else {
      EXPECT_TRUE(doc["phases"][i]["host"].is_null());
    }
  }
  // 2.5 + 1.25 = 3.75 is exact in binary floating point, so plain equality holds.
  EXPECT_EQ(doc["totalMs"], 3.75);
  // The shard list follows input order, not plan order, and each entry carries its plan number,
  // file, host, phase count and its own total.
  EXPECT_EQ(doc["shards"], nlohmann::json::parse(R"([
    {"shard": 1, "file": "out/shard-1.txt", "host": "node-b", "phases": 2, "totalMs": 2.5},
    {"shard": 0, "file": "out/shard-0.txt", "host": null, "phases": 2, "totalMs": 1.25}])"));
}

}  // namespace
}  // namespace tessel::results
