#pragma once
// Splitting a snapshot's phases into shards, so that separate processes, on
// one machine or many, each run `exchange_schedule_bench --phase ...` on a
// part of a whole program and `merge` puts their outputs back together.
//
// What it promises:
//  - Every phase of the snapshot is in exactly one shard, and no shard is
//    empty (except the one shard of a snapshot without phases).
//  - The shards depend only on the snapshot and the shard count: every
//    machine that plans the same snapshot gets the same shards.
//  - Within a shard the phases are in snapshot order, the order the bench
//    prints them in.
//
// Balance: a phase's cost is estimated as the rows one scheduling run places,
// a sender row per transfer and a receiver row per destination entry
// (transfers + destinations). Over the 40 phases of a generated mixed
// snapshot (equal transfer counts, 300 to 6900 destinations, median times
// 3.5 ms to 161 ms) it follows the measured time with a correlation of 0.93;
// the word count does less well (0.64): words lengthen a transfer's busy
// interval, not the work of placing it.
// Phases are dealt out largest first, each to the shard with the least cost
// so far (ties: the snapshot's earlier phase, the lower shard), which keeps
// the largest shard within 4/3 of the best possible split.
//
// What it costs: one pass over the snapshot's transfers, then
// O(phases * shards).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/exchange/model/model.h"

namespace tessel::results {

struct Shard {
  std::vector<uint32_t> phases;  // snapshot order
  uint64_t cost = 0;             // sum of the phases' estimated costs
  bool operator==(const Shard&) const = default;
};

// transfers + destinations of the phase.
uint64_t estimated_cost(const codegen::exchange::ExchangeScheduleProblem& phase);

// Fails when `shard_count` is 0 or larger than the number of phases (a
// snapshot without phases has one, empty, shard).
std::expected<std::vector<Shard>, std::string> plan_shards(
    const codegen::exchange::ExchangeScheduleSnapshot& snapshot, uint64_t shard_count);

// The shard's bench arguments, "--phase 3 --phase 7": one line of a plan.
std::string shard_arguments(const Shard& shard);

// A plan as `plan` prints it, one line of --phase arguments per shard, read
// back: the phase ids of every shard. Errors name the 1-based line.
std::expected<std::vector<std::vector<uint32_t>>, std::string> parse_plan(std::string_view text);

// The `plan` subcommand: the snapshot's plan, one line of --phase arguments
// per shard (or with `costs` each shard's phase count and estimated cost), on
// standard output. Returns the process's exit status.
struct PlanCommand {
  std::string snapshot;
  uint64_t shards = 0;
  std::optional<uint64_t> shard;  // print only this shard's line
  bool costs = false;
};
int run_plan_command(const PlanCommand& command);

}  // namespace tessel::results
