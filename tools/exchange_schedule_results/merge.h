#pragma once
// Putting the outputs of shards (bench runs on parts of one snapshot, see
// plan.h) back together into the report one process would have printed.
//
// What it promises:
//  - The merged text is what `exchange_schedule_bench` prints for the union
//    of the shards' phases, timings aside: the header with the union's phase
//    count, each phase's tile dump and result line in the snapshot's order,
//    and totalMs, which is the sum of the shards' totals (the time one
//    process would have spent, give or take start-up).
//  - Nothing is merged that one run could not have printed: the shards must
//    agree on the whole header but the phase count (snapshot path, tiles,
//    warm-up, iterations, repeat awareness), no phase may be in two shards,
//    and with a snapshot or a plan to check against, every phase of it must
//    be in a shard and no other phase may be. A failed or cut-off shard is
//    refused when its file is read (result_file.h).
//  - Without a snapshot the phase order comes from the shards alone: each
//    shard's own order is kept and, where shards interleave, the smaller
//    phase id goes first. That is the snapshot's order whenever the snapshot
//    lists its phases in ascending id order, as compilers write them;
//    otherwise pass the snapshot.
//  - Every merged phase remembers which shard measured it and on which host:
//    timings from different machines are not comparable, and the JSON export
//    says so per phase.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/exchange_schedule_results/result_file.h"

namespace tessel::results {

// One shard's output and where it was measured.
struct ShardOutput {
  std::string path;                 // as given; names the shard in messages
  ResultFile file;                  // a complete run, read with its tile dumps
  std::optional<std::string> host;  // unknown when absent
};

// What the union of the shards must be.
struct MergeReference {
  // The snapshot's phase ids in snapshot order, and its tile count.
  std::optional<std::vector<uint32_t>> snapshot_phases;
  uint16_t snapshot_tiles = 0;
  // The plan's shards, each a list of phase ids; a shard output is numbered
  // by the plan line it ran.
  std::optional<std::vector<std::vector<uint32_t>>> plan;
};

struct MergedRun {
  ResultFile file;  // complete: header, phases and tile dumps in order, total
  // Per file.phases[i]: the index of the ShardOutput that measured it, and its
  // shard number (its plan line with a plan, else its position in the input).
  std::vector<std::size_t> input_of_phase;
  std::vector<std::size_t> shard_of_input;
};

std::expected<MergedRun, std::string> merge_shards(std::span<const ShardOutput> shards,
                                                   const MergeReference& reference);

// The JSON export of the merged run (export.h), with, per phase, the shard
// and host that measured it, and the list of shards.
std::string export_merged_json(const MergedRun& merged, std::span<const ShardOutput> shards);

// The `merge` subcommand: the shard outputs at `inputs` merged, checked
// against the snapshot and the plan when they are given, on standard output,
// and as JSON at `json` when given. Returns the process's exit status.
struct MergeCommand {
  std::vector<std::string> inputs;
  std::string snapshot;
  std::string plan;
  std::string json;
};
int run_merge_command(const MergeCommand& command);

}  // namespace tessel::results
