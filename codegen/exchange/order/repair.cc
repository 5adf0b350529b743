#include "codegen/exchange/order/repair.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <utility>

namespace tessel::codegen::exchange::order {

// The repair's working state and its keys: internal, but kept out of the
// anonymous namespace so that they compile as separate functions (inlined,
// they made repair_order slower).
namespace detail {

// The simulated state of the tiles while the repair replays an order.
struct RepairSimulation {
  std::vector<uint32_t> send_free;
  std::vector<uint32_t> receive_free;
  // Byte address just past the last simulated receive on the tile.
  std::vector<std::optional<uint32_t>> receive_end;
  std::vector<uint64_t> remaining_work;
};

// What the keys are computed from: the transfers, the current order and each
// transfer's position in it, the block size W and the neighbourhood flags;
// and which transfers are emitted.
struct RepairContext {
  std::span<const PendingTransfer> transfers;
  std::span<const uint64_t> order;
  std::span<const uint64_t> position;
  uint64_t block_size = 1;
  const std::vector<bool>& neighborhood;
  std::vector<bool>& emitted;
};

using RepairDestination = std::pair<uint16_t, uint32_t>;  // (tile, address)

// A ready transfer as its plain key orders it, smaller first: the block, then
// neighbourhood members, then the position (which is unique, and names the
// transfer through the current order).
struct PlainRank {
  uint64_t block_and_outside = 0;  // 2 * block, plus 1 outside the neighbourhood
  uint64_t position = 0;
};

struct RepairGroup {
  // The ready, not yet emitted transfers, as a heap with the greatest plain
  // key on top. A transfer emitted from below the top leaves it only when it
  // reaches the top: the top is always a transfer still ready.
  std::vector<PlainRank> ready;
  // How many of `ready` are not yet emitted.
  uint64_t live = 0;
  // The group's ready transfers writing at (tile, address), in index order.
  // Only a ready transfer can be chosen, so writers that are not ready (yet
  // or any more) are left out; this keeps a lookup proportional to the
  // candidates rather than to every write of the group at that place.
  //
  // Kept only once two transfers of the group have been ready together:
  // until then the head is the only writer a lookup could find, and it
  // cannot beat itself. Most groups of a multicast phase never get there,
  // and indexing each of their destinations was most of the repair's cost.
  std::map<RepairDestination, std::vector<uint64_t>> by_destination;
  bool indexed = false;
  uint64_t stamp = 0;

  void insert_ready(uint64_t t, const RepairContext& context);
  // Emits t: it leaves the ready transfers of every group.
  void remove_ready(uint64_t t, const RepairContext& context);
  void index_writer(uint64_t t, const RepairContext& context);

  // The group's head (its greatest plain key), unless a ready transfer of the
  // same block that continues writing where a receive of the head's
  // destination tiles ended has a key at least as good.
  std::optional<RepairReady> best(const RepairContext& context,
                                  const RepairSimulation& simulation) const;
};

// The key with the real block, neighbourhood flag, position and index, and
// start, contiguity and work left at 0: what the groups store.
RepairReady plain_repair_key(uint64_t t, const RepairContext& context) {
  const uint64_t position = context.position[t];
  RepairReady key;
  key.block = position / context.block_size;
  key.in_neighborhood = context.neighborhood[t];
  key.position = position;
  key.transfer = t;
  return key;
}

// The full key of transfer t in the current simulation state.
RepairReady repair_ready(uint64_t t, const RepairContext& context,
                         const RepairSimulation& simulation) {
  const PendingTransfer& p = context.transfers[t];
  RepairReady key = plain_repair_key(t, context);
  uint32_t start = simulation.send_free[p.source];
  if (p.partner) start = std::max(start, simulation.send_free[*p.partner]);
  for (const PendingDestination& d : p.destinations) {
    start = std::max(start, simulation.receive_free[d.tile]);
    if (simulation.receive_end[d.tile] == d.address) ++key.contiguous;
  }
  key.start = start;
  for_each_tile(p, [&](uint16_t tile) { key.work += simulation.remaining_work[tile]; });
  return key;
}

// True when `a` has the lesser plain key: the heap's order.
bool plain_below(const PlainRank& a, const PlainRank& b) {
  if (a.block_and_outside != b.block_and_outside) {
    return a.block_and_outside > b.block_and_outside;
  }
  return a.position > b.position;
}

void RepairGroup::index_writer(uint64_t t, const RepairContext& context) {
  for (const PendingDestination& d : context.transfers[t].destinations) {
    std::vector<uint64_t>& writers = by_destination[{d.tile, d.address}];
    writers.insert(std::lower_bound(writers.begin(), writers.end(), t), t);
  }
}

void RepairGroup::insert_ready(uint64_t t, const RepairContext& context) {
  if (!indexed && live == 1) {
    // The one transfer ready so far: the top, as emitted ones leave it.
    index_writer(context.order[ready.front().position], context);
    indexed = true;
  }
  const uint64_t position = context.position[t];
  const uint64_t block = position / context.block_size;
  ready.push_back({2 * block + (context.neighborhood[t] ? 0 : 1), position});
  std::push_heap(ready.begin(), ready.end(), plain_below);
  ++live;
  if (indexed) index_writer(t, context);
}

void RepairGroup::remove_ready(uint64_t t, const RepairContext& context) {
  context.emitted[t] = true;
  --live;
  while (!ready.empty() && context.emitted[context.order[ready.front().position]]) {
    std::pop_heap(ready.begin(), ready.end(), plain_below);
    ready.pop_back();
  }
  if (!indexed) return;
  for (const PendingDestination& d : context.transfers[t].destinations) {
    const auto it = by_destination.find({d.tile, d.address});
    std::vector<uint64_t>& writers = it->second;
    writers.erase(std::lower_bound(writers.begin(), writers.end(), t));
    if (writers.empty()) by_destination.erase(it);
  }
}

std::optional<RepairReady> RepairGroup::best(const RepairContext& context,
                                             const RepairSimulation& simulation) const {
  if (ready.empty()) return std::nullopt;
  const uint64_t head = context.order[ready.front().position];
  RepairReady best = repair_ready(head, context, simulation);
  if (!indexed) return best;
  for (const PendingDestination& d : context.transfers[head].destinations) {
    const std::optional<uint32_t> end = simulation.receive_end[d.tile];
    if (!end) continue;
    const auto it = by_destination.find({d.tile, *end});
    if (it == by_destination.end()) continue;
    for (uint64_t u : it->second) {
      if (context.position[u] / context.block_size != best.block) continue;
      const RepairReady candidate = repair_ready(u, context, simulation);
      if (!(candidate < best)) best = candidate;
    }
  }
  return best;
}

}  // namespace detail

using namespace detail;

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Transfers with the same source, partner and destination tiles (sorted,
// repeats kept) compete for the same endpoints: each transfer's group, the
// groups numbered in no particular order (a group's number only ever meets
// its own in the queue's order).
std::vector<uint64_t> endpoint_groups(std::span<const PendingTransfer> transfers,
                                      uint64_t& group_count) {
  const uint64_t n = transfers.size();
  // Each key as a leading word (source, partner, destination count, first
  // destination tile), which holds a one-destination key whole, and the
  // other destination tiles.
  std::vector<uint64_t> words(n);
  std::vector<uint16_t> tiles;
  std::vector<uint64_t> begin(n + 1, 0);
  for (uint64_t t = 0; t < n; ++t) {
    const PendingTransfer& p = transfers[t];
    const std::size_t first = tiles.size();
    for (const PendingDestination& d : p.destinations) tiles.push_back(d.tile);
    std::sort(tiles.begin() + static_cast<std::ptrdiff_t>(first), tiles.end());
    const uint64_t partner = p.partner ? uint64_t{*p.partner} + 1 : 0;
    const uint64_t count = std::min<uint64_t>(p.destinations.size(), 0x7fff);
    const uint64_t lead = tiles.size() > first ? tiles[first] : 0;
    words[t] = (uint64_t{p.source} << 48) | (partner << 31) | (count << 16) | lead;
    begin[t + 1] = tiles.size();
  }
  const auto rest = [&](uint64_t t) {
    const std::span<const uint16_t> all =
        std::span(tiles).subspan(begin[t], begin[t + 1] - begin[t]);
    return all.subspan(std::min<std::size_t>(1, all.size()));
  };
  std::vector<uint64_t> sorted(n);
  for (uint64_t t = 0; t < n; ++t) sorted[t] = t;
  std::sort(sorted.begin(), sorted.end(), [&](uint64_t a, uint64_t b) {
    if (words[a] != words[b]) return words[a] < words[b];
    return std::ranges::lexicographical_compare(rest(a), rest(b));
  });
  std::vector<uint64_t> group_of(n);
  group_count = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t t = sorted[i];
    if (i > 0 &&
        !(words[t] == words[sorted[i - 1]] && std::ranges::equal(rest(t), rest(sorted[i - 1])))) {
      ++group_count;
    }
    group_of[t] = group_count;
  }
  if (n > 0) ++group_count;
  return group_of;
}

struct QueueEntry {
  RepairReady key;
  uint64_t group = 0;
  uint64_t stamp = 0;
  // By key, then the larger group, then the larger stamp.
  friend bool operator<(const QueueEntry& a, const QueueEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.group != b.group) return a.group < b.group;
    return a.stamp < b.stamp;
  }
};

}  // namespace

uint64_t integer_sqrt(uint64_t n) {
  // Digit by digit in base 4: exact, no floating point.
  uint64_t root = 0;
  uint64_t bit = uint64_t{1} << 62;
  while (bit > n) bit >>= 2;
  while (bit != 0) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

std::strong_ordering operator<=>(const RepairReady& a, const RepairReady& b) {
  if (a.block != b.block) return b.block <=> a.block;
  if (a.start != b.start) return b.start <=> a.start;
  if (a.contiguous != b.contiguous) return a.contiguous <=> b.contiguous;
  if (a.in_neighborhood != b.in_neighborhood) return a.in_neighborhood <=> b.in_neighborhood;
  if (a.work != b.work) return a.work <=> b.work;
  if (a.position != b.position) return b.position <=> a.position;
  return b.transfer <=> a.transfer;
}

std::vector<uint64_t> repair_order(const SchedulingProblem& problem,
                                   std::span<const uint64_t> current_order,
                                   const std::vector<bool>& neighborhood) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  const uint64_t n = transfers.size();
  const auto unchanged = [&] {
    return std::vector<uint64_t>(current_order.begin(), current_order.end());
  };
  if (n == 0) return unchanged();

  std::vector<uint64_t> position(n);
  for (uint64_t i = 0; i < current_order.size(); ++i) position[current_order[i]] = i;
  std::vector<bool> emitted(n, false);
  const RepairContext context{transfers, current_order, position, integer_sqrt(n), neighborhood,
                              emitted};

  std::vector<uint64_t> pending_predecessors(n);
  for (uint64_t t = 0; t < n; ++t) pending_predecessors[t] = problem.predecessors[t].size();
  RepairSimulation simulation{
      std::vector<uint32_t>(problem.tile_count, 0), std::vector<uint32_t>(problem.tile_count, 0),
      std::vector<std::optional<uint32_t>>(problem.tile_count), problem.endpoint_work};

  uint64_t group_count = 0;
  const std::vector<uint64_t> group_of = endpoint_groups(transfers, group_count);
  std::vector<RepairGroup> groups(group_count);
  for (uint64_t t = 0; t < n; ++t) {
    if (pending_predecessors[t] == 0) groups[group_of[t]].insert_ready(t, context);
  }

  std::priority_queue<QueueEntry> queue;
  for (uint64_t g = 0; g < groups.size(); ++g) {
    if (auto key = groups[g].best(context, simulation)) queue.push({*key, g, 0});
  }

  std::vector<uint64_t> order;
  order.reserve(n);
  std::vector<uint64_t> touched;
  while (!queue.empty()) {
    const QueueEntry top = queue.top();
    queue.pop();
    RepairGroup& group = groups[top.group];
    if (top.stamp != group.stamp) continue;
    const std::optional<RepairReady> best = group.best(context, simulation);
    if (!best) continue;
    if (*best != top.key) {
      queue.push({*best, top.group, top.stamp});
      continue;
    }

    const uint64_t t = top.key.transfer;
    const PendingTransfer& p = transfers[t];
    group.remove_ready(t, context);
    const uint32_t cycles = transfer_cycles(p);
    const uint64_t finish = uint64_t{top.key.start} + cycles;
    if (finish > kMax32) return unchanged();
    const uint32_t f = static_cast<uint32_t>(finish);
    simulation.send_free[p.source] = f;
    if (p.partner) simulation.send_free[*p.partner] = f;
    const uint64_t bytes = 4 * uint64_t{p.words};
    if (bytes > kMax32) return unchanged();
    for (const PendingDestination& d : p.destinations) {
      simulation.receive_free[d.tile] = f;
      const uint64_t end = uint64_t{d.address} + bytes;
      simulation.receive_end[d.tile] =
          end <= kMax32 ? std::optional<uint32_t>(static_cast<uint32_t>(end)) : std::nullopt;
    }
    for_each_tile(p, [&](uint16_t tile) {
      uint64_t& work = simulation.remaining_work[tile];
      work = work > cycles ? work - cycles : 0;
    });
    order.push_back(t);

    touched.assign(1, top.group);
    for (uint64_t s : problem.successors[t]) {
      if (--pending_predecessors[s] == 0) {
        groups[group_of[s]].insert_ready(s, context);
        touched.push_back(group_of[s]);
      }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (uint64_t h : touched) {
      const uint64_t stamp = ++groups[h].stamp;
      if (auto key = groups[h].best(context, simulation)) queue.push({*key, h, stamp});
    }
  }
  if (order.size() != n) return unchanged();
  return order;
}

}  // namespace tessel::codegen::exchange::order
