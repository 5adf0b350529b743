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

// The routes of a phase's transfers. They depend on the transfer, the
// receive configuration and the topology alone, so the first schedule that
// places a transfer keeps its route and the phase's later schedules (the
// greedy's retry, the improvement candidates) read it. Only routes that fit
// a budget are kept: a phase of wide multicasts routes them every time.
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
  // Drops every route, once no schedule of the phase will be placed again.
  void release();

 private:
  const tessel::exchange::Topology* topology_ = nullptr;
  bool keeps_ = false;
  std::vector<std::optional<RoutedTransfer>> routes_;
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
