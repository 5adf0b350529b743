#pragma once
// What every strategy reads about one phase, derived once from its converted
// transfers: the receive configuration and the scheduling problem. Both the
// production entry point and the schedule cache build their phases here.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/scheduling_problem.h"
#include "exchange/timing.h"
#include "exchange/topology.h"

namespace tessel::codegen::exchange {

// Per tile, how many destination entries of the phase name it, and the
// receive pointer preset before the phase runs (the address of its only
// incoming transfer, when it has exactly one with a single destination;
// otherwise 0).
struct ReceiveConfiguration {
  std::vector<uint64_t> incoming_counts;
  std::vector<uint32_t> incoming_bases;
};

// Fails on a destination tile at or above `tile_count`.
LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, uint16_t tile_count);

// A transfer as placing it routes it, before any search: its receiver
// tiles, its patched rows, their shape, and the tiles it blocks.
struct RoutedTransfer {
  std::vector<uint16_t> receivers;
  tessel::exchange::AssembledMulticast rows;
  tessel::exchange::TransferShape shape;
  std::vector<uint16_t> blocked;
};

// What a route fixes about placing its transfer at some offset o, for the
// bound that stops a losing improvement candidate early. At destination i
// the receive's stream and payload end at o + reach[i] + the transfer's
// cycles at the latest of the two, and they may not begin before the tile's
// previous receive has ended: o + reach[i] is at least that end. The
// transfer finishes at o + finish.
struct RouteReach {
  std::span<const uint32_t> reach;  // per destination, in order
  uint64_t finish = 0;
};

// The routes of a phase's transfers. They depend on the transfer, the
// receive configuration and the topology alone, so the first schedule that
// places a transfer keeps its route and the phase's later schedules (the
// greedy's retry, the improvement candidates) read it. Only routes that fit
// a budget are kept: a phase of wide multicasts routes them every time. In a
// phase with a multicast, the reach of every route (a few bytes per
// destination) is kept whatever the budget.
class RouteCache {
 public:
  explicit RouteCache(std::span<const PendingTransfer> transfers);
  // The kept route of transfer `index` under `topology`, or null.
  const RoutedTransfer* find(const tessel::exchange::Topology& topology, uint64_t index) const {
    if (topology_ != &topology || index >= routes_.size() || !routes_[index]) return nullptr;
    return &*routes_[index];
  }
  // Keeps `routed` when routes are kept and the cache is `topology`'s (the
  // first topology it is given, which must outlive the use of the routes
  // kept for it), and returns the kept copy; null otherwise.
  const RoutedTransfer* keep(const tessel::exchange::Topology& topology, uint64_t index,
                             const RoutedTransfer& routed);
  // Records the reach of `routed`, transfer `index` of `cycles` cycles, the
  // first time it is routed under the cache's topology (as `keep` takes
  // it). A route with a timing error has no reach.
  void note_reach(const tessel::exchange::Topology& topology, uint64_t index,
                  const RoutedTransfer& routed, uint32_t cycles);
  // Whether every transfer's reach is recorded under `topology` (never in a
  // phase without a multicast, which records none).
  bool reaches_known(const tessel::exchange::Topology& topology) const {
    return topology_ == &topology && !reach_known_.empty() && reached_ == reach_known_.size();
  }
  // The reach of transfer `index`, which must be recorded.
  RouteReach reach(uint64_t index) const {
    return {std::span(reach_).subspan(reach_begin_[index],
                                      reach_begin_[index + 1] - reach_begin_[index]),
            reach_finish_[index]};
  }
  // Drops every route, once no schedule of the phase will be placed again.
  void release();

 private:
  // The cache's topology: the first one it is given.
  bool takes(const tessel::exchange::Topology& topology);

  const tessel::exchange::Topology* topology_ = nullptr;
  bool keeps_ = false;
  std::vector<std::optional<RoutedTransfer>> routes_;
  // Per transfer, where its destinations' reaches start in `reach_`, and its
  // finish; whether it is recorded, and how many are.
  std::vector<uint64_t> reach_begin_;
  std::vector<uint32_t> reach_;
  std::vector<uint64_t> reach_finish_;
  std::vector<bool> reach_known_;
  uint64_t reached_ = 0;
};

// The transfers together with what is derived from them. The problem borrows
// the transfers, so the whole is built behind a pointer and never moves.
class PhaseInputs {
 public:
  // Fails as receive_configuration does, before the problem is built.
  static LoweringResult<std::unique_ptr<const PhaseInputs>> build(
      std::vector<PendingTransfer> transfers, uint16_t tile_count);

  PhaseInputs(const PhaseInputs&) = delete;
  PhaseInputs& operator=(const PhaseInputs&) = delete;

  uint16_t tile_count() const { return problem.tile_count; }

  const std::vector<PendingTransfer> transfers;
  const ReceiveConfiguration receive;
  const SchedulingProblem problem;
  // Filled as the schedules of the phase place their transfers; what it
  // holds is decided by the inputs above, so it changes nothing they read.
  mutable RouteCache routes;

 private:
  PhaseInputs(std::vector<PendingTransfer> t, ReceiveConfiguration r, uint16_t tiles)
      : transfers(std::move(t)),
        receive(std::move(r)),
        problem(transfers, tiles),
        routes(transfers) {}
};

}  // namespace tessel::codegen::exchange
