#pragma once
// What every strategy reads about one phase, derived once from its converted
// transfers: the receive configuration and the scheduling problem. Both the
// production entry point and the schedule cache build their phases here.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/scheduler/scheduling_problem.h"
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

// How many sends and receives each tile of a phase takes, and how many
// timings a schedule that places every transfer logs. Every schedule of the
// phase sizes its records from them, counted once per phase because counting
// is a pass over every transfer and its destinations.
struct PlacementCounts {
  std::vector<uint64_t> sends;     // per tile
  std::vector<uint64_t> receives;  // per tile
  uint64_t logged = 0;

  // The transfers' tiles must be below `tile_count`.
  static PlacementCounts of(std::span<const PendingTransfer> transfers, uint16_t tile_count);
};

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

// The reach of every route of a phase with a multicast, recorded as its
// schedules route the transfers. A route depends on the transfer, the receive
// configuration and the topology alone, so the first routing of a transfer
// fixes its reach for every later schedule of the phase. The routes
// themselves are not kept: a schedule routes each transfer it places into its
// scratch, as routing again costs less than reading a kept route back, its
// rows and timings cold in blocks of their own by the time a later schedule
// reaches the transfer.
class RouteReaches {
 public:
  explicit RouteReaches(std::span<const PendingTransfer> transfers);
  // Records the reach of `routed`, transfer `index` of `cycles` cycles, the
  // first time it is routed under the first topology given (which must
  // outlive the use of the reaches recorded for it). A route with a timing
  // error has no reach.
  void note(const tessel::exchange::Topology& topology, uint64_t index,
            const RoutedTransfer& routed, uint32_t cycles);
  // Whether every transfer's reach is recorded under `topology` (never in a
  // phase without a multicast, which records none).
  bool known(const tessel::exchange::Topology& topology) const {
    return topology_ == &topology && !known_.empty() && recorded_ == known_.size();
  }
  // The reach of transfer `index`, which must be recorded.
  RouteReach of(uint64_t index) const {
    return {std::span(reach_).subspan(begin_[index], begin_[index + 1] - begin_[index]),
            finish_[index]};
  }
  // Drops every reach, once no schedule of the phase will be placed again.
  void release();

 private:
  const tessel::exchange::Topology* topology_ = nullptr;
  // Per transfer, where its destinations' reaches start in `reach_`, and its
  // finish; whether it is recorded, and how many are.
  std::vector<uint64_t> begin_;
  std::vector<uint32_t> reach_;
  std::vector<uint64_t> finish_;
  std::vector<bool> known_;
  uint64_t recorded_ = 0;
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
  const PlacementCounts counts;
  // Filled as the schedules of the phase place their transfers; what it
  // holds is decided by the inputs above, so it changes nothing they read.
  mutable RouteReaches reaches;

 private:
  PhaseInputs(std::vector<PendingTransfer> t, ReceiveConfiguration r, uint16_t tiles)
      : transfers(std::move(t)),
        receive(std::move(r)),
        problem(transfers, tiles),
        counts(PlacementCounts::of(transfers, tiles)),
        reaches(transfers) {}
};

}  // namespace tessel::codegen::exchange
