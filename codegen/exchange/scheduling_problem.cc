#include "codegen/exchange/scheduling_problem.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace tessel::codegen::exchange {

namespace {

struct TransferAccess {
  uint64_t transfer;
  uint64_t start;
  uint64_t end;
  bool write;
};

struct AccessFrontier {
  std::optional<uint64_t> last_writer;
  std::vector<uint64_t> readers;  // since the last write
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

// Replays one tile's accesses over the intervals between their boundaries
// and adds the predecessors each access finds to its transfer's list. The
// frontier of an interval (kept at its run's head) holds only the last
// writer and the readers since, so a long run of reads of the same data
// costs one entry per reader. An edge found on many tiles (a multicast to
// the same tiles as an earlier one) repeats, so a list is compacted whenever
// it has doubled.
void tile_dependencies(const std::vector<TransferAccess>& accesses,
                       std::vector<std::vector<uint64_t>>& predecessors,
                       std::vector<std::size_t>& compacted, RepeatFilter& filter) {
  if (accesses.empty()) return;
  std::vector<uint64_t> bounds;
  bounds.reserve(2 * accesses.size());
  for (const auto& a : accesses) {
    bounds.push_back(a.start);
    bounds.push_back(a.end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  const std::size_t intervals = bounds.size() - 1;
  std::vector<AccessFrontier> frontier(intervals);
  RunHeads heads(intervals);
  // Where bound b is in `bounds` (it always is). Halving without branches:
  // the searched values follow no pattern a branch predictor could learn, and
  // these two searches per access were a quarter of building the problem.
  const auto position = [&](uint64_t b) {
    std::size_t lo = 0;
    for (std::size_t n = bounds.size(); n > 1;) {
      const std::size_t half = n / 2;
      lo = bounds[lo + half] <= b ? lo + half : lo;
      n -= half;
    }
    return lo;
  };
  // Starts a run at interval i (or at the end), its frontier a copy of the
  // run it was part of.
  const auto split = [&](std::size_t i) {
    if (heads.is_head(i)) return;
    frontier[i] = frontier[heads.head_of(i)];
    heads.set(i);
  };
  for (const auto& a : accesses) {
    const std::size_t u = position(a.start);
    const std::size_t v = position(a.end);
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
        for (uint64_t r : f.readers) add(r);
        f.readers.clear();
        f.last_writer = a.transfer;
      } else if (f.readers.empty() || f.readers.back() != a.transfer) {
        f.readers.push_back(a.transfer);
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

SchedulingProblem::SchedulingProblem(std::span<const PendingTransfer> transfers_in,
                                     uint16_t tile_count_in)
    : predecessors(transfers_in.size()),
      successors(transfers_in.size()),
      endpoint_work(tile_count_in, 0),
      transfers(transfers_in),
      tile_count(tile_count_in) {
  std::vector<std::vector<TransferAccess>> per_tile(tile_count);
  std::vector<uint32_t> sources;
  for (uint64_t t = 0; t < transfers.size(); ++t) {
    const PendingTransfer& p = transfers[t];
    const uint64_t bytes = 4 * uint64_t{p.words};
    // The reads of one transfer only ever add that transfer to the frontier
    // they cover, so repeated and overlapping source ranges collapse into
    // their union: a Repeat-heavy transfer with millions of source addresses
    // costs one access per distinct run, not one per address.
    sources.assign(p.source_addresses.begin(), p.source_addresses.end());
    std::sort(sources.begin(), sources.end());
    std::vector<TransferAccess>& reads = per_tile[p.source];
    const std::size_t first_read = reads.size();
    for (uint32_t a : sources) {
      if (reads.size() > first_read && a <= reads.back().end) {
        reads.back().end = std::max(reads.back().end, a + bytes);
      } else {
        reads.push_back({t, a, a + bytes, false});
      }
    }
    for (const auto& d : p.destinations) {
      per_tile[d.tile].push_back({t, d.address, d.address + bytes, true});
    }
  }
  // Collected per transfer, tile by tile, then deduplicated: the same edges
  // as an ordered pair set. Both lists come out ascending without sorting:
  // successors are filled visiting the transfers in index order, and the
  // predecessors are then filled again from them the same way.
  std::vector<std::size_t> compacted(transfers.size(), 0);
  RepeatFilter filter(transfers.size());
  for (auto& accesses : per_tile) {
    tile_dependencies(accesses, predecessors, compacted, filter);
    std::vector<TransferAccess>().swap(accesses);
  }
  std::vector<uint32_t> successor_counts(transfers.size(), 0);
  std::vector<uint32_t> predecessor_counts(transfers.size(), 0);
  for (uint64_t t = 0; t < transfers.size(); ++t) {
    std::vector<uint64_t>& list = predecessors[t];
    filter.compact(list);
    predecessor_counts[t] = static_cast<uint32_t>(list.size());
    for (uint64_t p : list) ++successor_counts[p];
  }
  for (uint64_t t = 0; t < transfers.size(); ++t) successors[t].reserve(successor_counts[t]);
  for (uint64_t b = 0; b < transfers.size(); ++b) {
    for (uint64_t a : predecessors[b]) successors[a].push_back(b);
  }
  for (uint64_t t = 0; t < transfers.size(); ++t) {
    std::vector<uint64_t>().swap(predecessors[t]);  // exactly the room it needs, below
    predecessors[t].reserve(predecessor_counts[t]);
  }
  for (uint64_t a = 0; a < transfers.size(); ++a) {
    for (uint64_t b : successors[a]) predecessors[b].push_back(a);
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
