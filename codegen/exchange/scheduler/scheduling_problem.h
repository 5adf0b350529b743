#pragma once
// SchedulingProblem: the order-independent facts about one phase that every
// strategy reads: the memory-hazard dependency graph between transfers and
// the exchange work each tile must do. Built once, never modified; the
// strategies (greedy, matching waves, repair, cache) only read it.
//
// Every edge a -> b has a < b, so transfer index order is always a valid
// topological order.
#include <cstdint>
#include <span>
#include <vector>

#include "codegen/exchange/model/pending.h"

namespace tessel::codegen::exchange {

// One list of transfer indices per transfer, stored back to back: the
// scheduler walks a placed transfer's list at every placement, and a list of
// its own, found through its header, was a cache miss more on large phases
// and an allocation per transfer.
class TransferLists {
 public:
  // Lists whose lengths are `counts`, each filled with zeros.
  explicit TransferLists(std::span<const uint64_t> counts);
  TransferLists() : TransferLists(std::span<const uint64_t>()) {}

  std::span<const uint64_t> operator[](uint64_t t) const {
    return {indices_.data() + starts_[t], indices_.data() + starts_[t + 1]};
  }
  std::span<uint64_t> operator[](uint64_t t) {
    return {indices_.data() + starts_[t], indices_.data() + starts_[t + 1]};
  }
  uint64_t size() const { return starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  // Starts fetching where list t begins, for a reader that knows t well
  // before it reads the list.
  void prefetch(uint64_t t) const { __builtin_prefetch(&starts_[t]); }

 private:
  std::vector<uint64_t> starts_;  // list t is [starts_[t], starts_[t + 1])
  std::vector<uint64_t> indices_;
};

class SchedulingProblem {
 public:
  // Borrows `transfers`: they must outlive the problem. Every tile number in
  // them must be below `tile_count`.
  SchedulingProblem(std::span<const PendingTransfer> transfers, uint16_t tile_count);

  TransferLists predecessors;           // each strictly ascending
  TransferLists successors;             // each strictly ascending
  std::vector<uint64_t> endpoint_work;  // one per tile
  std::span<const PendingTransfer> transfers;
  uint16_t tile_count = 0;
};

// The busiest single direction (send or receive) of the busiest tile, in
// cycles, saturated to 32 bits. No schedule of the phase can finish earlier.
uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, uint16_t tile_count);

}  // namespace tessel::codegen::exchange
