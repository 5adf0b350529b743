#include "codegen/exchange/scheduler/scheduling_problem.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <type_traits>

#include "support/radix_sort.h"

namespace tessel::codegen::exchange {

namespace {

struct TransferAccess {
  uint64_t transfer;
  uint64_t start;
  uint64_t end;
  bool write;
};

constexpr uint64_t kNoReader = std::numeric_limits<uint64_t>::max();

// The readers of an interval since its last write, newest first, as nodes of
// a list that runs split from one another share: a node never changes once
// written, so a run split off takes its run's readers by the head alone
// (copying the readers was an allocation for most splits of a multicast
// phase, and there are millions).
struct ReaderNode {
  uint64_t transfer = 0;
  uint64_t next = kNoReader;
};

// Buffers the tiles take in turn, so that a phase of many tiles sorts and
// ranks its boundaries without allocating for each one.
struct TileScratch {
  std::vector<ReaderNode> nodes;
  std::vector<uint64_t> keys;
  std::vector<uint64_t> spare;  // the radix sort's other half
  std::vector<std::size_t> positions;
};

struct AccessFrontier {
  std::optional<uint64_t> last_writer;
  uint64_t readers = kNoReader;  // the newest reader's node
};

// Removes repeated entries without sorting: `seen` holds, per transfer, the
// stamp of the last pass that kept it, so one pass over a list costs its
// length whatever the order of the entries.
class RepeatFilter {
 public:
  explicit RepeatFilter(std::size_t transfers) : seen_(transfers, 0) {}
  // Starts a pass; entries kept before it may be kept again.
  void next_pass() { ++stamp_; }
  // True the first time `t` is offered in this pass.
  bool first(uint64_t t) {
    if (seen_[t] == stamp_) return false;
    seen_[t] = stamp_;
    return true;
  }
  // Keeps the first occurrence of every entry of `list`, in order.
  void compact(std::vector<uint64_t>& list) {
    next_pass();
    list.erase(std::remove_if(list.begin(), list.end(), [&](uint64_t t) { return !first(t); }),
               list.end());
  }

 private:
  std::vector<uint64_t> seen_;
  uint64_t stamp_ = 0;
};

// The intervals between a tile's access boundaries, grouped into runs of
// consecutive intervals that share one frontier. A run is named by its first
// interval, its head; one bit per interval marks the heads, and a sentinel bit
// after the last interval ends the last run. A write leaves a single run over
// everything it covers, so a later access walks the runs it overlaps, not
// every boundary any access ever drew inside them.
class RunHeads {
 public:
  explicit RunHeads(std::size_t intervals) : bits_(intervals / 64 + 1, 0) {
    set(0);  // at first every interval has the same, empty, frontier
    set(intervals);
  }
  bool is_head(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }
  // The head of the run that holds interval i.
  std::size_t head_of(std::size_t i) const {
    std::size_t w = i / 64;
    uint64_t word = bits_[w] & (~uint64_t{0} >> (63 - i % 64));
    while (word == 0) word = bits_[--w];  // interval 0 is always a head
    return w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(word));
  }
  // The first head after i (the sentinel after the last run).
  std::size_t next(std::size_t i) const {
    std::size_t w = (i + 1) / 64;
    uint64_t word = (i + 1) % 64 == 0 ? bits_[w] : bits_[w] & (~uint64_t{0} << ((i + 1) % 64));
    while (word == 0) word = bits_[++w];
    return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
  }
  // Makes every interval in (first, end) part of first's run.
  void merge(std::size_t first, std::size_t end) {
    for (std::size_t i = next(first); i < end; i = next(i)) {
      bits_[i / 64] &= ~(uint64_t{1} << (i % 64));
    }
  }

 private:
  std::vector<uint64_t> bits_;
};

// Sorts the boundaries of `accesses` (the start and end of each) tagged with
// where they come from, and sets the scratch positions [2k] and [2k + 1] to the
// ranks of access k's start and end among the distinct boundaries. Returns
// how many there are. The tag rides below the boundary in one integer, so
// one sort orders both and no boundary is searched for afterwards. Sorting
// and searching the boundaries were half of building the problem on
// multicast phases.
template <class Key>
std::size_t rank_boundaries(const std::vector<TransferAccess>& accesses, unsigned tag_bits,
                            unsigned key_bits, std::vector<Key>& keys, TileScratch& scratch) {
  std::vector<std::size_t>& positions = scratch.positions;
  keys.clear();
  keys.reserve(2 * accesses.size());
  for (std::size_t k = 0; k < accesses.size(); ++k) {
    keys.push_back((Key{accesses[k].start} << tag_bits) | (2 * k));
    keys.push_back((Key{accesses[k].end} << tag_bits) | (2 * k + 1));
  }
  if constexpr (std::is_same_v<Key, uint64_t>) {
    if (keys.size() >= 64) {
      // Radix passes take a fraction of a comparison sort's time on a
      // tile's few thousand boundaries.
      support::radix_sort(keys, key_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << key_bits) - 1,
                          scratch.spare);
    } else {
      std::sort(keys.begin(), keys.end());
    }
  } else {
    std::sort(keys.begin(), keys.end());
  }
  const Key tag_mask = (Key{1} << tag_bits) - 1;
  positions.resize(keys.size());
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0 && (keys[i] >> tag_bits) != (keys[i - 1] >> tag_bits)) ++distinct;
    positions[static_cast<std::size_t>(keys[i] & tag_mask)] = distinct;
  }
  return distinct + 1;
}

// The same with the narrowest key that holds boundary and tag: 64 bits on
// every real phase, 128 for a tile with hundreds of millions of accesses.
std::size_t rank_boundaries(const std::vector<TransferAccess>& accesses, TileScratch& scratch) {
  uint64_t highest = 0;
  for (const auto& a : accesses) highest = std::max({highest, a.start, a.end});
  const auto tag_bits = static_cast<unsigned>(std::bit_width(2 * accesses.size() - 1));
  const auto key_bits = static_cast<unsigned>(std::bit_width(highest)) + tag_bits;
  if (key_bits <= 64) {
    return rank_boundaries<uint64_t>(accesses, tag_bits, key_bits, scratch.keys, scratch);
  }
  std::vector<unsigned __int128> wide;
  return rank_boundaries<unsigned __int128>(accesses, tag_bits, key_bits, wide, scratch);
}

// Replays one tile's accesses over the intervals between their boundaries
// and adds the predecessors each access finds to its transfer's list. The
// frontier of an interval (kept at its run's head) holds only the last
// writer and the readers since, so a long run of reads of the same data
// costs one entry per reader. An edge found on many tiles (a multicast to
// the same tiles as an earlier one) repeats, so a list is compacted whenever
// it has doubled.
void tile_dependencies(const std::vector<TransferAccess>& accesses,
                       std::vector<std::vector<uint64_t>>& predecessors,
                       std::vector<std::size_t>& compacted, RepeatFilter& filter,
                       TileScratch& scratch) {
  if (accesses.empty()) return;
  std::vector<ReaderNode>& nodes = scratch.nodes;
  nodes.clear();
  // Every access's start and end as positions among the distinct boundaries,
  // which cut the address space into intervals.
  const std::size_t boundaries = rank_boundaries(accesses, scratch);
  const std::vector<std::size_t>& positions = scratch.positions;
  const std::size_t intervals = boundaries - 1;
  std::vector<AccessFrontier> frontier(intervals);
  RunHeads heads(intervals);
  // Starts a run at interval i (or at the end), its frontier a copy of the
  // run it was part of.
  const auto split = [&](std::size_t i) {
    if (heads.is_head(i)) return;
    frontier[i] = frontier[heads.head_of(i)];
    heads.set(i);
  };
  for (std::size_t k = 0; k < accesses.size(); ++k) {
    const TransferAccess& a = accesses[k];
    const std::size_t u = positions[2 * k];
    const std::size_t v = positions[2 * k + 1];
    if (u == v) continue;  // an empty range meets no one
    split(u);
    split(v);
    // An access that covers many runs meets the same predecessors in each;
    // each joins the list once per access.
    std::vector<uint64_t>& list = predecessors[a.transfer];
    filter.next_pass();
    const auto add = [&](uint64_t p) {
      if (p != a.transfer && filter.first(p)) list.push_back(p);
    };
    for (std::size_t i = u; i < v; i = heads.next(i)) {
      AccessFrontier& f = frontier[i];
      if (f.last_writer) add(*f.last_writer);
      if (a.write) {
        for (uint64_t r = f.readers; r != kNoReader; r = nodes[r].next) add(nodes[r].transfer);
        f.readers = kNoReader;
        f.last_writer = a.transfer;
      } else if (f.readers == kNoReader || nodes[f.readers].transfer != a.transfer) {
        nodes.push_back({a.transfer, f.readers});
        f.readers = nodes.size() - 1;
      }
    }
    // Every run the write covered now has the same frontier.
    if (a.write) heads.merge(u, v);
    if (list.size() > 2 * compacted[a.transfer] + 64) {
      filter.compact(list);
      compacted[a.transfer] = list.size();
    }
  }
}

}  // namespace

TransferLists::TransferLists(std::span<const uint64_t> counts) : starts_(counts.size() + 1, 0) {
  for (std::size_t t = 0; t < counts.size(); ++t) starts_[t + 1] = starts_[t] + counts[t];
  indices_.assign(starts_.back(), 0);
}

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_in,
                                     uint16_t tile_count_in)
    : endpoint_work(tile_count_in, 0), transfers(transfers_in), tile_count(tile_count_in) {
  std::vector<std::vector<TransferAccess>> per_tile(tile_count);
  SourceRanges source_ranges;
  for (uint64_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& p = transfers[t];
    const uint64_t bytes = 4 * uint64_t{p.words};
    // The reads of one transfer only ever add that transfer to the frontier
    // they cover, so repeated and overlapping source ranges collapse into
    // their union: a Repeat-heavy transfer with millions of source addresses
    // costs one access per distinct run, not one per address.
    std::vector<TransferAccess>& reads = per_tile[p.source];
    for (const ByteRange& r : source_ranges.of(p)) reads.push_back({t, r.start, r.end, false});
    for (const auto& d : p.destinations) {
      per_tile[d.tile].push_back({t, d.address, d.address + bytes, true});
    }
  }
  // Collected per transfer, tile by tile, then deduplicated: the same edges
  // as an ordered pair set. Both lists come out ascending without sorting:
  // successors are filled visiting the transfers in index order, and the
  // predecessors are then filled again from them the same way.
  std::vector<uint64_t> predecessor_counts(transfers.size(), 0);
  std::vector<uint64_t> successor_counts(transfers.size(), 0);
  {
    std::vector<std::vector<uint64_t>> found(transfers.size());
    std::vector<std::size_t> compacted(transfers.size(), 0);
    RepeatFilter filter(transfers.size());
    TileScratch scratch;
    for (auto& accesses : per_tile) {
      tile_dependencies(accesses, found, compacted, filter, scratch);
      std::vector<TransferAccess>().swap(accesses);
    }
    for (uint64_t t = 0; t < transfers.size(); ++t) {
      std::vector<uint64_t>& list = found[t];
      filter.compact(list);
      predecessor_counts[t] = list.size();
      for (uint64_t p : list) ++successor_counts[p];
    }
    successors = TransferLists(successor_counts);
    std::vector<uint64_t>& filled = successor_counts;  // reused as each list's fill
    std::fill(filled.begin(), filled.end(), 0);
    for (uint64_t b = 0; b < transfers.size(); ++b) {
      for (uint64_t a : found[b]) successors[a][filled[a]++] = b;
    }
  }  // the lists as found are dropped before the predecessors are laid out
  predecessors = TransferLists(predecessor_counts);
  std::vector<uint64_t>& filled = predecessor_counts;
  std::fill(filled.begin(), filled.end(), 0);
  for (uint64_t a = 0; a < transfers.size(); ++a) {
    for (uint64_t b : successors[a]) predecessors[b][filled[b]++] = a;
  }

  for (const PendingTransfer& p : transfers) {
    const uint64_t c = transfer_cycles(p);
    for_each_tile(p, [&](uint16_t tile) { endpoint_work[tile] += c; });
  }
}

uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                   uint16_t tile_count) {
  std::vector<uint64_t> send(tile_count, 0), receive(tile_count, 0);
  for (const PendingTransfer& p : transfers) {
    const uint64_t c = transfer_cycles(p);
    send[p.source] += c;
    if (p.partner) send[*p.partner] += c;
    for (const auto& d : p.destinations) receive[d.tile] += c;
  }
  uint64_t bound = 0;
  for (uint16_t t = 0; t < tile_count; ++t) bound = std::max({bound, send[t], receive[t]});
  return bound > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bound);
}

}  // namespace tessel::codegen::exchange
