#include "codegen/exchange/scheduler/order/repair.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tessel::codegen::exchange::order {

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// The simulated state of the tiles while the repair replays an order.
struct RepairSimulation {
  std::vector<uint32_t> send_free;
  std::vector<uint32_t> receive_free;
  // Byte address just past the last simulated receive on the tile.
  std::vector<std::optional<uint32_t>> receive_end;
  std::vector<uint64_t> remaining_work;

  // The tile receives `bytes` at `address` until `finish`; past 32 bits its
  // receive has no end a later transfer could continue from.
  void receive(uint16_t tile, uint32_t address, uint32_t finish, uint64_t bytes) {
    receive_free[tile] = finish;
    const uint64_t end = uint64_t{address} + bytes;
    receive_end[tile] =
        end <= kMax32 ? std::optional<uint32_t>(static_cast<uint32_t>(end)) : std::nullopt;
  }
  // `cycles` of the tile's work are done.
  void spend(uint16_t tile, uint32_t cycles) {
    uint64_t& work = remaining_work[tile];
    work = work > cycles ? work - cycles : 0;
  }
};

constexpr uint16_t kNoLoneTile = 0xFFFF;

// Everything the repair reads of one transfer, in one record, by the
// transfer's position in the current order: the groups' heaps and the queue
// name transfers by position, and the transfers' own records (and their
// destination vectors) are scattered cache misses. The destinations of all
// transfers lie in one array in the same order.
struct RepairTransfer {
  uint64_t transfer = 0;
  uint64_t group = 0;
  uint64_t first_destination = 0;  // in the repair's array of destinations
  uint64_t destination_count = 0;
  // position / W. A block fits in 32 bits: W = floor(sqrt(n)) and a block is
  // at most W + 2, while no phase holds 2^62 transfers.
  uint32_t block = 0;
  uint32_t address = 0;  // the lone destination's
  uint32_t cycles = 0;
  uint32_t words = 0;
  uint16_t source = 0;
  uint16_t partner = 0;           // meaningful when `paired`
  uint16_t lone_destination = 0;  // kNoLoneTile for a multicast
  bool paired = false;
  bool in_neighborhood = false;
};

// A key as four words compared in turn, greater is better: RepairReady's
// order. The transfer is left out, as a position names one transfer.
struct PackedKey {
  uint64_t block_start = 0;  // complemented block above complemented start
  uint64_t contiguous_neighborhood = 0;
  uint64_t work = 0;
  uint64_t position = 0;  // complemented

  friend bool operator==(const PackedKey&, const PackedKey&) = default;
  friend bool operator<(const PackedKey& a, const PackedKey& b) {
    if (a.block_start != b.block_start) return a.block_start < b.block_start;
    if (a.contiguous_neighborhood != b.contiguous_neighborhood) {
      return a.contiguous_neighborhood < b.contiguous_neighborhood;
    }
    if (a.work != b.work) return a.work < b.work;
    return a.position < b.position;
  }
  uint64_t position_of() const { return ~position; }
  uint32_t start_of() const { return ~static_cast<uint32_t>(block_start); }
};

// What the keys are computed from: the transfers' records and destinations
// by position, and which positions are emitted.
struct RepairContext {
  std::span<const RepairTransfer> records;
  std::span<const PendingDestination> destinations;
  std::vector<uint8_t>& emitted;

  std::span<const PendingDestination> destinations_of(const RepairTransfer& r) const {
    return destinations.subspan(r.first_destination, r.destination_count);
  }
};

// A ready transfer as its plain key orders it, smaller first: the block, then
// neighbourhood members, then the position (which is unique).
struct PlainRank {
  uint64_t block_and_outside = 0;  // 2 * block, plus 1 outside the neighbourhood
  uint64_t position = 0;
};

// A group's ready transfers by the places they write: (tile, address,
// position) for each destination, sorted, so that the writers at one place
// are one run. Only a ready transfer can be chosen, so writers that are not
// ready (yet or any more) are left out; this keeps a lookup proportional to
// the candidates rather than to every write of the group at that place.
struct Writer {
  uint16_t tile = 0;
  uint32_t address = 0;
  uint64_t position = 0;
  friend auto operator<=>(const Writer&, const Writer&) = default;
};
using WriterIndex = std::vector<Writer>;

// The writers at (tile, address): a run of the index. Not inlined:
// RepairGroups::best runs faster calling it.
[[gnu::noinline]] std::span<const Writer> writers_at(const WriterIndex& index, uint16_t tile,
                                                     uint32_t address) {
  const auto first = std::lower_bound(index.begin(), index.end(), Writer{tile, address, 0});
  auto last = first;
  while (last != index.end() && last->tile == tile && last->address == address) ++last;
  return {first, last};
}

constexpr uint64_t kNotIndexed = std::numeric_limits<uint64_t>::max();

struct RepairGroup {
  // The ready, not yet emitted transfers, as a heap with the greatest plain
  // key on top, in the group's stretch of one array shared by all groups (a
  // group never holds more than its transfers). A transfer emitted from below
  // the top leaves it only when it reaches the top: the top is always a
  // transfer still ready.
  uint64_t heap_begin = 0;
  uint64_t heap_size = 0;
  // How many of the heap are not yet emitted.
  uint64_t live = 0;
  // The group's writer index among the repair's, kept only once two
  // transfers of the group have been ready together: until then the head is
  // the only writer a lookup could find, and it cannot beat itself. Most
  // groups of a multicast phase never get there, and indexing every
  // destination of theirs would outweigh the rest of the repair.
  uint64_t index = kNotIndexed;
};

// The groups, their heaps and their writer indexes.
class RepairGroups {
 public:
  // Room for every transfer of each group, whose members `records` name.
  RepairGroups(uint64_t group_count, std::span<const RepairTransfer> records);

  void insert_ready(uint64_t position, const RepairContext& context);
  // Emits the transfer at `position`: it leaves the ready transfers. Not
  // inlined: the replay loop of repair_order runs faster calling it.
  [[gnu::noinline]] void remove_ready(uint64_t position, const RepairContext& context);

  // The group's head (its greatest plain key), unless a ready transfer of the
  // same block that continues writing where a receive of the head's
  // destination tiles ended has a key at least as good.
  std::optional<PackedKey> best(uint64_t g, const RepairContext& context,
                                const RepairSimulation& simulation) const;

 private:
  std::span<PlainRank> heap(const RepairGroup& group) {
    return std::span(heaps_).subspan(group.heap_begin, group.heap_size);
  }
  void index_writer(WriterIndex& index, uint64_t position, const RepairContext& context);

  std::vector<RepairGroup> groups_;
  std::vector<PlainRank> heaps_;
  std::vector<WriterIndex> indexes_;
};

RepairGroups::RepairGroups(uint64_t group_count, std::span<const RepairTransfer> records)
    : groups_(group_count), heaps_(records.size()) {
  for (const RepairTransfer& r : records) ++groups_[r.group].heap_begin;
  uint64_t begin = 0;
  for (RepairGroup& group : groups_) begin += std::exchange(group.heap_begin, begin);
}

// The full key of the transfer at `position` in the current simulation state.
PackedKey repair_ready(uint64_t position, const RepairContext& context,
                       const RepairSimulation& simulation) {
  const RepairTransfer& r = context.records[position];
  uint32_t start = simulation.send_free[r.source];
  uint64_t work = simulation.remaining_work[r.source];
  uint64_t contiguous = 0;
  if (r.paired) {
    start = std::max(start, simulation.send_free[r.partner]);
    work += simulation.remaining_work[r.partner];
  }
  if (r.lone_destination != kNoLoneTile) {
    start = std::max(start, simulation.receive_free[r.lone_destination]);
    contiguous = simulation.receive_end[r.lone_destination] == r.address ? 1 : 0;
    work += simulation.remaining_work[r.lone_destination];
  } else {
    for (const PendingDestination& d : context.destinations_of(r)) {
      start = std::max(start, simulation.receive_free[d.tile]);
      if (simulation.receive_end[d.tile] == d.address) ++contiguous;
      work += simulation.remaining_work[d.tile];
    }
  }
  return PackedKey{
      .block_start = (uint64_t{~r.block} << 32) | ~start,
      .contiguous_neighborhood = (contiguous << 1) | (r.in_neighborhood ? 1 : 0),
      .work = work,
      .position = ~position,
  };
}

// True when `a` has the lesser plain key: the heap's order.
bool plain_below(const PlainRank& a, const PlainRank& b) {
  if (a.block_and_outside != b.block_and_outside) {
    return a.block_and_outside > b.block_and_outside;
  }
  return a.position > b.position;
}

void RepairGroups::index_writer(WriterIndex& index, uint64_t position,
                                const RepairContext& context) {
  for (const PendingDestination& d : context.destinations_of(context.records[position])) {
    const Writer w{d.tile, d.address, position};
    index.insert(std::lower_bound(index.begin(), index.end(), w), w);
  }
}

void RepairGroups::insert_ready(uint64_t position, const RepairContext& context) {
  const RepairTransfer& r = context.records[position];
  RepairGroup& group = groups_[r.group];
  if (group.index == kNotIndexed && group.live == 1) {
    // The one transfer ready so far: the top, as emitted ones leave it.
    group.index = indexes_.size();
    index_writer(indexes_.emplace_back(), heaps_[group.heap_begin].position, context);
  }
  ++group.heap_size;
  const std::span<PlainRank> ready = heap(group);
  ready.back() = {2 * uint64_t{r.block} + (r.in_neighborhood ? 0 : 1), position};
  std::push_heap(ready.begin(), ready.end(), plain_below);
  ++group.live;
  if (group.index != kNotIndexed) index_writer(indexes_[group.index], position, context);
}

void RepairGroups::remove_ready(uint64_t position, const RepairContext& context) {
  const RepairTransfer& r = context.records[position];
  RepairGroup& group = groups_[r.group];
  context.emitted[position] = 1;
  --group.live;
  while (group.heap_size > 0 && context.emitted[heaps_[group.heap_begin].position]) {
    const std::span<PlainRank> ready = heap(group);
    std::pop_heap(ready.begin(), ready.end(), plain_below);
    --group.heap_size;
  }
  if (group.index == kNotIndexed) return;
  WriterIndex& index = indexes_[group.index];
  for (const PendingDestination& d : context.destinations_of(r)) {
    index.erase(std::lower_bound(index.begin(), index.end(), Writer{d.tile, d.address, position}));
  }
}

std::optional<PackedKey> RepairGroups::best(uint64_t g, const RepairContext& context,
                                            const RepairSimulation& simulation) const {
  const RepairGroup& group = groups_[g];
  if (group.heap_size == 0) return std::nullopt;
  const uint64_t head = heaps_[group.heap_begin].position;
  PackedKey best = repair_ready(head, context, simulation);
  if (group.index == kNotIndexed) return best;
  const WriterIndex& index = indexes_[group.index];
  const RepairTransfer& r = context.records[head];
  for (const PendingDestination& d : context.destinations_of(r)) {
    const std::optional<uint32_t> end = simulation.receive_end[d.tile];
    if (!end) continue;
    for (const Writer& w : writers_at(index, d.tile, *end)) {
      const uint64_t u = w.position;
      if (context.records[u].block != r.block) continue;
      const PackedKey candidate = repair_ready(u, context, simulation);
      if (!(candidate < best)) best = candidate;
    }
  }
  return best;
}

// The live entry of each group with a ready transfer, greatest key on top: a
// heap that knows where each group's entry is, so that a changed group moves
// its entry rather than leaving a stale one behind. Keys of different groups
// never tie (a position names one transfer), so the top is the same however
// the heap is arranged.
class GroupQueue {
 public:
  explicit GroupQueue(uint64_t groups) : slot_(groups, kAbsent) {}

  bool empty() const { return heap_.empty(); }
  const PackedKey& top_key() const { return heap_.front().key; }
  uint64_t top_group() const { return heap_.front().group; }

  // The group's entry becomes `key`, or goes without one.
  void set(uint64_t group, const std::optional<PackedKey>& key) {
    const uint64_t at = slot_[group];
    if (!key) {
      if (at != kAbsent) remove_at(at);
      return;
    }
    if (at == kAbsent) {
      heap_.push_back({*key, group});
      slot_[group] = heap_.size() - 1;
      sift_up(heap_.size() - 1);
      return;
    }
    const bool rose = heap_[at].key < *key;
    heap_[at].key = *key;
    if (rose) {
      sift_up(at);
    } else {
      sift_down(at);
    }
  }

 private:
  static constexpr uint64_t kAbsent = std::numeric_limits<uint64_t>::max();
  struct Entry {
    PackedKey key;
    uint64_t group = 0;
  };

  void place(uint64_t at, const Entry& e) {
    heap_[at] = e;
    slot_[e.group] = at;
  }

  void remove_at(uint64_t at) {
    slot_[heap_[at].group] = kAbsent;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;
    const bool rose = heap_[at].key < last.key;
    place(at, last);
    if (rose) {
      sift_up(at);
    } else {
      sift_down(at);
    }
  }

  void sift_up(uint64_t at) {
    const Entry e = heap_[at];
    while (at > 0) {
      const uint64_t parent = (at - 1) / 2;
      if (!(heap_[parent].key < e.key)) break;
      place(at, heap_[parent]);
      at = parent;
    }
    place(at, e);
  }

  void sift_down(uint64_t at) {
    const Entry e = heap_[at];
    const uint64_t n = heap_.size();
    while (true) {
      uint64_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child].key < heap_[child + 1].key) ++child;
      if (!(e.key < heap_[child].key)) break;
      place(at, heap_[child]);
      at = child;
    }
    place(at, e);
  }

  std::vector<Entry> heap_;
  std::vector<uint64_t> slot_;  // by group: its entry's index, or kAbsent
};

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

  uint64_t group_count = 0;
  const std::vector<uint64_t> group_of = endpoint_groups(transfers, group_count);
  const uint64_t block_size = integer_sqrt(n);
  std::vector<uint64_t> position(n);
  std::vector<RepairTransfer> records(n);
  std::vector<PendingDestination> destinations;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t t = current_order[i];
    const PendingTransfer& transfer = transfers[t];
    position[t] = i;
    RepairTransfer& record = records[i];
    record.transfer = t;
    record.group = group_of[t];
    record.first_destination = destinations.size();
    record.destination_count = transfer.destinations.size();
    destinations.insert(destinations.end(), transfer.destinations.begin(),
                        transfer.destinations.end());
    record.block = static_cast<uint32_t>(i / block_size);
    record.cycles = transfer_cycles(transfer);
    record.words = transfer.words;
    record.source = transfer.source;
    record.paired = transfer.partner.has_value();
    record.partner = transfer.partner.value_or(0);
    record.in_neighborhood = neighborhood[t];
    record.lone_destination =
        transfer.destinations.size() == 1 ? transfer.destinations.front().tile : kNoLoneTile;
    record.address = transfer.destinations.size() == 1 ? transfer.destinations.front().address : 0;
  }
  std::vector<uint8_t> emitted(n, 0);
  const RepairContext context{records, destinations, emitted};

  std::vector<uint64_t> pending_predecessors(n);
  for (uint64_t t = 0; t < n; ++t) pending_predecessors[t] = problem.predecessors[t].size();
  RepairSimulation simulation{
      std::vector<uint32_t>(problem.tile_count, 0), std::vector<uint32_t>(problem.tile_count, 0),
      std::vector<std::optional<uint32_t>>(problem.tile_count), problem.endpoint_work};

  RepairGroups groups(group_count, records);
  for (uint64_t t = 0; t < n; ++t) {
    if (pending_predecessors[t] == 0) groups.insert_ready(position[t], context);
  }
  GroupQueue queue(group_count);
  for (uint64_t g = 0; g < group_count; ++g) queue.set(g, groups.best(g, context, simulation));

  std::vector<uint64_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    const uint64_t group = queue.top_group();
    const std::optional<PackedKey> best = groups.best(group, context, simulation);
    if (!best || *best != queue.top_key()) {
      // The group changed since its entry was made: the entry moves, or goes.
      queue.set(group, best);
      continue;
    }

    const uint64_t at = best->position_of();
    const RepairTransfer& record = records[at];
    groups.remove_ready(at, context);
    const uint64_t finish_wide = uint64_t{best->start_of()} + record.cycles;
    if (finish_wide > kMax32) return unchanged();
    const uint32_t finish = static_cast<uint32_t>(finish_wide);
    simulation.send_free[record.source] = finish;
    if (record.paired) simulation.send_free[record.partner] = finish;
    const uint64_t bytes = 4 * uint64_t{record.words};
    if (bytes > kMax32) return unchanged();
    simulation.spend(record.source, record.cycles);
    if (record.paired) simulation.spend(record.partner, record.cycles);
    if (record.lone_destination != kNoLoneTile) {
      simulation.receive(record.lone_destination, record.address, finish, bytes);
      simulation.spend(record.lone_destination, record.cycles);
    } else {
      for (const PendingDestination& d : context.destinations_of(record)) {
        simulation.receive(d.tile, d.address, finish, bytes);
      }
      for (const PendingDestination& d : context.destinations_of(record)) {
        simulation.spend(d.tile, record.cycles);
      }
    }
    order.push_back(record.transfer);

    // Every group that changed gets its entry anew: this one, and those of
    // the transfers that became ready (a group met twice gets the same).
    queue.set(group, groups.best(group, context, simulation));
    for (uint64_t successor : problem.successors[record.transfer]) {
      if (--pending_predecessors[successor] == 0) {
        groups.insert_ready(position[successor], context);
        queue.set(group_of[successor], groups.best(group_of[successor], context, simulation));
      }
    }
  }
  if (order.size() != n) return unchanged();
  return order;
}

}  // namespace tessel::codegen::exchange::order
