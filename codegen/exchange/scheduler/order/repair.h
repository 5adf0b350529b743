#pragma once
// Critical-neighbourhood repair: re-sorts the current best order locally.
//
// The order is cut into blocks of W = floor(sqrt(n)) consecutive positions and
// replayed through a light simulation of each tile's send and receive side.
// Blocks keep their sequence; within a block a transfer is preferred when it
// can start earlier, when it continues writing exactly where the previous
// receive on a tile ended, when it lies in the neighbourhood of the critical
// chain, and when its tiles have more work left. Dependencies only decide when
// a transfer becomes ready; the simulated start ignores them.
//
// Transfers sharing endpoints (source, partner, destination tiles) form a
// group. The priority queue holds at most one entry per group and is
// refreshed lazily: a group's entry is recomputed when the group changes (a
// transfer of it emitted or made ready), and entries of other groups only when
// they reach the top. Because that laziness decides which transfer comes next,
// it is part of the result, not an implementation detail.
#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "codegen/exchange/scheduler/scheduling_problem.h"

namespace tessel::codegen::exchange::order {

// floor(sqrt(n)), exact for every 64-bit n.
uint64_t integer_sqrt(uint64_t n);

// The priority key of one transfer. Greater is better: smaller block, then
// smaller start, more contiguous destinations, neighbourhood members, more
// remaining work, smaller position, smaller index. The repair itself keeps
// it packed into four words of the same order.
struct RepairReady {
  uint64_t block = 0;
  uint32_t start = 0;
  uint64_t contiguous = 0;
  bool in_neighborhood = false;
  uint64_t work = 0;
  uint64_t position = 0;
  uint64_t transfer = 0;

  friend bool operator==(const RepairReady&, const RepairReady&) = default;
  friend std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b);
};

// A complete order. `current_order` holds every transfer index once and
// `neighborhood` has one flag per transfer. The current order comes back
// unchanged when a simulated finish cycle or a transfer's byte length does not
// fit in 32 bits, or when some transfer could not be emitted.
std::vector<uint64_t> repair_order(const SchedulingProblem& problem,
                                   std::span<const uint64_t> current_order,
                                   const std::vector<bool>& neighborhood);

}  // namespace tessel::codegen::exchange::order
