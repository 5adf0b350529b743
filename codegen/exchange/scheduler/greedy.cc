#include "codegen/exchange/scheduler/greedy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <span>
#include <type_traits>
#include <utility>

#include "codegen/exchange/scheduler/ready_queue.h"
#include "support/events.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

namespace {

// A transfer as the selection sees it. The queue holds only keys
// (ready_queue.h); these records, one per transfer in rank order, hold what
// a refresh of a stale top reads, in one cache line: its tiles too, when
// they are few (every transfer of most phases). A selection may refresh many
// stale tops, and each would otherwise wait for further cache misses, one
// after the other, to find the tiles.
inline constexpr std::size_t kInlineTiles = 18;

struct alignas(64) ReadyTransfer {
  uint64_t work = 0;
  // A phase has at most 2^32 transfers (the conversion refuses more), so an
  // index fits in 32 bits.
  uint32_t transfer = 0;
  // Its dependencies' latest finish: fixed once the transfer is ready.
  uint32_t ready = 0;
  // The rank that follows a seeded transfer in its group, kLastInGroup for
  // the last and for every transfer not seeded. It is read once the record
  // has been found current, so it comes with the fields the refresh read
  // rather than from an array of its own, a cache miss of its own.
  uint32_t next_in_group = 0;
  // How many tiles it occupies, as `for_each_tile` visits them (the source,
  // the partner if any and every destination), when they are inline; any
  // count above kInlineTiles means the tiles are kept apart.
  uint16_t tile_count = 0;
  uint16_t source = 0;
  // What the refresh of a stale top reads besides the tiles' free cycles,
  // kept here so that it reads no other per-transfer record: the partner
  // (the source again when unpaired, so the two differ exactly for a paired
  // transfer) and the one destination tile, or kNoLoneTile for a multicast.
  // No tile has that index: a tile count is 16 bits, so indices stop one
  // short of it.
  uint16_t second_sender = 0;
  uint16_t lone_destination = 0;
  // The tiles themselves when there are at most kInlineTiles of them.
  std::array<uint16_t, kInlineTiles> tiles{};
};

static_assert(sizeof(ReadyTransfer) == 64);

constexpr uint16_t kNoLoneTile = 0xFFFF;

// The order of selection: the earlier start first, then more remaining work
// on the transfer's tiles, more destinations, more cycles, the lower source
// and the lower index. The queue keys (ready_queue.h) and the ranks below
// encode it.

// The next of a group always ranks after the transfer before it (the group
// is in rank order), so no next is rank 0, while every rank up to the
// largest index, 2^32 - 1, may be some transfer's.
constexpr uint32_t kLastInGroup = 0;

// What every greedy attempt of a phase starts from, computed once for both:
// the tiles of each transfer and the transfers ranked with nothing placed.
class Ranking {
 public:
  explicit Ranking(const SchedulingProblem& problem) {
    const std::span<const PendingTransfer> transfers = problem.transfers;
    // Every tile a transfer occupies, flat and in `for_each_tile` order: the
    // stale-top refresh reads these for every selection, and the transfers'
    // own records (and their destination vectors) are scattered cache misses.
    tiles_begin.reserve(transfers.size() + 1);
    tiles_begin.push_back(0);
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      if (transfers[t].destinations.size() > 1) multicast = true;
      for_each_tile(transfers[t], [&](uint16_t tile) { tiles.push_back(tile); });
      tiles_begin.push_back(tiles.size());
    }
    rank(problem);
    group_ready(problem);
  }

  std::span<const uint16_t> tiles_of(uint64_t t) const {
    return std::span(tiles).subspan(tiles_begin[t], tiles_begin[t + 1] - tiles_begin[t]);
  }
  // The same tiles, from the record itself when it holds them.
  std::span<const uint16_t> tiles_of(const ReadyTransfer& r) const {
    if (r.tile_count <= kInlineTiles) return std::span(r.tiles).first(r.tile_count);
    return tiles_of(r.transfer);
  }

  bool multicast = false;
  std::vector<uint16_t> tiles;
  std::vector<uint64_t> tiles_begin;
  // Every transfer's entry at start 0 with nothing placed, by rank, and its
  // rank by index.
  std::vector<ReadyTransfer> by_rank;
  std::vector<uint32_t> rank_of_transfer;
  // Each rank's transfer again, in an array small enough to stay cached.
  std::vector<uint32_t> transfer_by_rank;
  // The ranks every attempt queues first, one per group of the initial ready
  // set; each record links to the next of its group.
  std::vector<uint32_t> seeds;

 private:
  // The initial ready set, grouped by endpoints (source, partner and
  // destination tiles in order). A group's keys are never refreshed, so its
  // order is fixed here. Within a group every transfer has the same tiles, and
  // so the same work, and nothing is placed yet: they come in the order of
  // their ranks. Which group is queued first does not matter, as the queue's
  // top depends only on the keys it holds.
  void group_ready(const SchedulingProblem& problem) {
    // Sorted by endpoints, then by rank. The leading word holds the whole key
    // of a transfer with at most three tiles (one destination), and the
    // first three tiles and the count of the others.
    struct Seeded {
      uint64_t endpoints = 0;
      uint32_t rank = 0;
    };
    const auto endpoints = [&](uint32_t rank) {
      const ReadyTransfer& r = by_rank[rank];
      const std::span<const uint16_t> own = tiles_of(r.transfer);
      uint64_t word = (uint64_t{r.second_sender != r.source} << 63) |
                      (std::min<uint64_t>(own.size(), 0x7fff) << 48);
      for (std::size_t i = 0; i < 3 && i < own.size(); ++i) {
        word |= uint64_t{own[i]} << (32 - 16 * i);
      }
      return word;
    };
    // Beyond the leading word: the tiles after the first three.
    const auto rest = [&](uint32_t rank) {
      const std::span<const uint16_t> own = tiles_of(by_rank[rank].transfer);
      return own.subspan(std::min<std::size_t>(3, own.size()));
    };
    std::vector<Seeded> ready;
    for (uint64_t t = 0; t < problem.transfers.size(); ++t) {
      if (problem.predecessors[t].empty()) {
        ready.push_back({endpoints(rank_of_transfer[t]), rank_of_transfer[t]});
      }
    }
    std::sort(ready.begin(), ready.end(), [&](const Seeded& a, const Seeded& b) {
      if (a.endpoints != b.endpoints) return a.endpoints < b.endpoints;
      const auto x = rest(a.rank);
      const auto y = rest(b.rank);
      if (const auto [i, j] = std::ranges::mismatch(x, y); i != x.end() && j != y.end()) {
        return *i < *j;
      }
      if (x.size() != y.size()) return x.size() < y.size();
      return a.rank < b.rank;
    });
    const auto same_group = [&](const Seeded& a, const Seeded& b) {
      return a.endpoints == b.endpoints && std::ranges::equal(rest(a.rank), rest(b.rank));
    };
    for (std::size_t i = 0; i < ready.size(); ++i) {
      if (i == 0 || !same_group(ready[i - 1], ready[i])) seeds.push_back(ready[i].rank);
      if (i + 1 < ready.size() && same_group(ready[i], ready[i + 1])) {
        by_rank[ready[i].rank].next_in_group = ready[i + 1].rank;
      }
    }
  }

  // Ranks every transfer by what its queue key does not hold: without
  // multicasts by the selection order at start 0 (its work never changes),
  // with them by the fields after the work. Sorted as integers, each field
  // turned so that the transfer selected first has the smaller value.
  void rank(const SchedulingProblem& problem) {
    const std::span<const PendingTransfer> transfers = problem.transfers;
    struct Sorted {
      uint64_t work = 0;   // complemented, so more work sorts first; 0 with multicasts
      uint64_t fixed = 0;  // complemented destinations, complemented cycles, source
      uint32_t transfer = 0;
      bool operator<(const Sorted& o) const {
        if (work != o.work) return work < o.work;
        if (fixed != o.fixed) return fixed < o.fixed;
        return transfer < o.transfer;
      }
    };
    std::vector<Sorted> sorted;
    sorted.reserve(transfers.size());
    std::vector<uint64_t> works(transfers.size(), 0);  // each transfer's tiles' work
    for (uint64_t t = 0; t < transfers.size(); ++t) {
      const PendingTransfer& p = transfers[t];
      uint64_t& work = works[t];
      for (uint16_t tile : tiles_of(t)) work += problem.endpoint_work[tile];
      const uint64_t destinations = static_cast<uint16_t>(p.destinations.size());
      sorted.push_back({multicast ? 0 : ~work,
                        (uint64_t{static_cast<uint16_t>(~destinations)} << 48) |
                            (uint64_t{~transfer_cycles(p)} << 16) | p.source,
                        static_cast<uint32_t>(t)});
    }
    std::sort(sorted.begin(), sorted.end());
    by_rank.reserve(transfers.size());
    rank_of_transfer.resize(transfers.size());
    transfer_by_rank.reserve(transfers.size());
    for (const Sorted& e : sorted) {
      transfer_by_rank.push_back(e.transfer);
      const PendingTransfer& p = transfers[e.transfer];
      const std::span<const uint16_t> own = tiles_of(e.transfer);
      rank_of_transfer[e.transfer] = static_cast<uint32_t>(by_rank.size());
      ReadyTransfer& r = by_rank.emplace_back(
          ReadyTransfer{.work = works[e.transfer],
                        .transfer = e.transfer,
                        .ready = 0,
                        .next_in_group = kLastInGroup,
                        .tile_count = static_cast<uint16_t>(std::min(own.size(), kInlineTiles + 1)),
                        .source = p.source,
                        .second_sender = p.partner.value_or(p.source),
                        .lone_destination = p.destinations.size() == 1 ? p.destinations.front().tile
                                                                       : kNoLoneTile});
      if (own.size() <= kInlineTiles) std::ranges::copy(own, r.tiles.begin());
    }
  }
};

class TransferScheduler {
 public:
  TransferScheduler(const SchedulingProblem& problem, const Ranking& ranking,
                    const MaterializedSchedule& schedule)
      : transfers_(problem.transfers),
        successors_(problem.successors),
        schedule_(schedule),
        ranking_(ranking),
        remaining_work_(problem.endpoint_work),
        remaining_predecessors_(transfers_.size()),
        ready_cycle_(transfers_.size(), 0),
        multicast_(ranking.multicast),
        by_rank_(ranking.by_rank),
        rank_(ranking.rank_of_transfer) {
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      remaining_predecessors_[t] = problem.predecessors[t].size();
    }
  }

  // The initial ready set as the ranking grouped it; taking a group's entry
  // queues the next of its group.
  void seed() {
    for (const uint32_t rank : ranking_.seeds) enqueue(rank, 0, by_rank_[rank].work, 0);
  }

  bool done() const { return multicast_ ? weighed_.empty() : ranked_.empty(); }

  // Takes the greatest entry whose stored key is current, removes it and
  // returns its transfer.
  uint32_t select() { return multicast_ ? select(weighed_) : select(ranked_); }

  uint32_t ready_cycle(uint64_t t) const { return ready_cycle_[t]; }

  // After the placement of `t`, the transfer select() returned last.
  void placed(uint64_t t, uint32_t finish) {
    prefetch_upcoming_lists();
    if (multicast_) {
      const uint64_t c = transfer_cycles(transfers_[t]);
      for (uint16_t tile : ranking_.tiles_of(by_rank_[selected_])) {
        remaining_work_[tile] = remaining_work_[tile] > c ? remaining_work_[tile] - c : 0;
      }
    }
    for (uint64_t s : successors_[t]) {
      ready_cycle_[s] = std::max(ready_cycle_[s], finish);
      if (--remaining_predecessors_[s] == 0) {
        const uint32_t rank = rank_[s];
        const uint64_t work = multicast_ ? current<kWork>(by_rank_[rank]).work : 0;
        enqueue(rank, ready_cycle_[s], work, ready_cycle_[s]);
      }
    }
  }

 private:
  // Starts fetching the record of the key that rose to the top: it lies
  // anywhere in `by_rank_`, and its refresh waits for nothing else.
  void prefetch_record(uint32_t rank) const { __builtin_prefetch(&by_rank_[rank]); }

  // Starts fetching the record of the key a few refreshes ahead. Stale tops
  // come one after the other, each refresh waiting for its record's cache
  // miss before the next top is known; the keys of the current start wait in
  // sorted order, so the ones behind the top can be fetched while it is
  // refreshed.
  template <class Key>
  void prefetch_ahead(const ReadyQueue<Key>& queue) const {
    constexpr std::size_t kDistance = 6;
    if (const Key* k = queue.ahead(kDistance)) prefetch_record(key_rank(*k));
  }

  // Whether the queue must refresh every entry at once rather than the top.
  static bool rebuild_due(uint64_t stale, uint64_t n) {
    return n >= 128 && stale * static_cast<uint64_t>(std::bit_width(n) - 1) >= n;
  }

  // What current() computes: the earliest cycle the entry's transfer could
  // start (its ready cycle, its senders' send-free cycles and its
  // destinations' receive-free cycles) and the remaining work of its tiles.
  static constexpr unsigned kStart = 1;
  static constexpr unsigned kWork = 2;
  struct Current {
    uint32_t start = 0;
    uint64_t work = 0;
  };
  // What a key of `Key`'s layout holds that may change: the start, and in a
  // WeighedKey the work.
  template <class Key>
  static constexpr unsigned kChanging = std::is_same_v<Key, WeighedKey> ? kStart | kWork : kStart;

  // Whether `key` holds what stands now.
  template <class Key>
  static bool holds(Key key, const Current& now) {
    if constexpr (std::is_same_v<Key, WeighedKey>) {
      return key_start(key) == now.start && key_work(key) == now.work;
    } else {
      return key_start(key) == now.start;
    }
  }

  // The key of the transfer of `rank` as it stands now.
  template <class Key>
  Key current_key(uint32_t rank) const {
    const Current now = current<kChanging<Key>>(by_rank_[rank]);
    return make_key<Key>(now.start, now.work, rank);
  }

  // Inlined into the placement loop: a call of its own leaves the compiler
  // short of registers across the refreshes, which then spill and reload the
  // loop's state at every stale top.
  template <class Key>
  [[gnu::always_inline]] uint32_t select(ReadyQueue<Key>& queue) {
    uint64_t stale = 0;
    while (true) {
      const Key top = queue.top();
      prefetch_ahead(queue);
      const uint32_t rank = key_rank(top);
      const Current now = current<kChanging<Key>>(by_rank_[rank]);
      if (holds(top, now)) break;
      ++stale;
      if (rebuild_due(stale, queue.size())) {
        queue.refresh_all([&](Key k) { return current_key<Key>(key_rank(k)); });
      } else {
        queue.replace_top(make_key<Key>(now.start, now.work, rank),
                          [&](Key k) { prefetch_record(key_rank(k)); });
      }
    }
    const Key top = queue.top();
    queue.pop();
    selected_ = key_rank(top);
    const ReadyTransfer& r = by_rank_[selected_];
    // A seeded transfer's work in its group is the one it was ranked with:
    // both were taken before the first placement. The members of a group
    // occupy the same tiles, so that work is the selected one's.
    if (r.next_in_group != kLastInGroup) {
      queue.push(make_key<Key>(key_start(top), r.work, r.next_in_group));
    }
    prefetch_next(r.transfer, queue);
    return r.transfer;
  }

  // Starts fetching, while `t` is placed, what comes cold after it: its
  // successor list, which `placed` reads, and the record of the key now on
  // top, the likeliest next selection (though the placement leaves that key
  // stale more often than not). Each lies anywhere in an array as long as the
  // phase.
  template <class Key>
  void prefetch_next(uint32_t t, ReadyQueue<Key>& queue) {
    successors_.prefetch(t);
    if (queue.empty()) return;
    const uint32_t rank = key_rank(queue.top());
    prefetch_record(rank);
    // The transfer's own record, which its placement reads first.
    upcoming_ = ranking_.transfer_by_rank[rank];
    prefetch_transfer(transfers_[upcoming_]);
  }

  // Once the transfer selected last is placed, the record of the one likely
  // selected next has arrived: its lists come next.
  void prefetch_upcoming_lists() const { prefetch_transfer_lists(transfers_[upcoming_]); }

  // Queues the transfer of `rank` (its work counts only with multicasts).
  void enqueue(uint32_t rank, uint32_t start, uint64_t work, uint32_t ready) {
    by_rank_[rank].ready = ready;
    if (multicast_) {
      weighed_.push(weighed_key(start, work, rank));
    } else {
      ranked_.push(ranked_key(start, rank));
    }
  }

  // One walk over the entry's tiles for what `kWhat` asks, reading the entry
  // alone when it has one destination. Its tiles are the source, then the
  // partner if any, then the destinations; a partner is never its own
  // source.
  template <unsigned kWhat>
  Current current(const ReadyTransfer& e) const {
    const auto& free = schedule_.free_cycles;
    const bool partner = e.second_sender != e.source;
    Current now;
    if constexpr ((kWhat & kStart) != 0) {
      now.start = std::max({e.ready, free[e.source].send_free, free[e.second_sender].send_free});
    }
    if constexpr ((kWhat & kWork) != 0) {
      now.work = remaining_work_[e.source] + (partner ? remaining_work_[e.second_sender] : 0);
    }
    const auto visit = [&](uint16_t destination) {
      if constexpr ((kWhat & kStart) != 0) {
        now.start = std::max(now.start, free[destination].receive_free);
      }
      if constexpr ((kWhat & kWork) != 0) now.work += remaining_work_[destination];
    };
    if (e.lone_destination != kNoLoneTile) {
      visit(e.lone_destination);
    } else {
      for (const uint16_t tile : ranking_.tiles_of(e).subspan(partner ? 2 : 1)) visit(tile);
    }
    return now;
  }

  std::span<const PendingTransfer> transfers_;
  const TransferLists& successors_;
  const MaterializedSchedule& schedule_;
  const Ranking& ranking_;
  std::vector<uint64_t> remaining_work_;
  std::vector<uint64_t> remaining_predecessors_;
  std::vector<uint32_t> ready_cycle_;
  bool multicast_ = false;
  // Every transfer's entry by rank, the fields a refresh reads with its
  // `ready` set when it is queued, and its rank by index.
  std::vector<ReadyTransfer> by_rank_;
  std::span<const uint32_t> rank_;
  // The rank of the transfer select() returned last.
  uint32_t selected_ = 0;
  ReadyQueue<WeighedKey> weighed_;  // with multicasts
  ReadyQueue<RankedKey> ranked_;    // without
  // The transfer of the key on top after the last selection, the likeliest
  // next one selected: at first any transfer, as it is only fetched.
  uint32_t upcoming_ = 0;
};

LoweringResult<MaterializedSchedule> attempt(const Topology& topology, const PhaseInputs& inputs,
                                             const Ranking& ranking, bool incremental) {
  const SchedulingProblem& problem = inputs.problem;
  MaterializedSchedule schedule(inputs);
  std::vector<TileLastTransfers> last_transfers(problem.tile_count);
  TransferScheduler scheduler(problem, ranking, schedule);
  scheduler.seed();
  while (!scheduler.done()) {
    const uint32_t t = scheduler.select();
    const uint32_t finish = TESSEL_TRY(schedule.append(
        topology, inputs, t, scheduler.ready_cycle(t), incremental, last_transfers));
    scheduler.placed(t, finish);
  }
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// The keys and the records hold ranks and transfer indices in 32 bits: up to
// 2^32 transfers, as the conversion admits.
bool too_many_transfers(const PhaseInputs& inputs) {
  return inputs.problem.transfers.size() > (uint64_t{1} << 32);
}

}  // namespace

LoweringResult<MaterializedSchedule> greedy_schedule_attempt(const Topology& topology,
                                                             const PhaseInputs& inputs,
                                                             bool incremental) {
  if (too_many_transfers(inputs)) return std::unexpected(ExchangeLoweringError::overflow());
  return attempt(topology, inputs, Ranking(inputs.problem), incremental);
}

LoweringResult<MaterializedSchedule> materialize_greedy_schedule(const Topology& topology,
                                                                 const PhaseInputs& inputs) {
  if (too_many_transfers(inputs)) return std::unexpected(ExchangeLoweringError::overflow());
  const Ranking ranking(inputs.problem);
  {
    auto greedy = attempt(topology, inputs, ranking, false);
    if (!greedy) return greedy;
    auto trial = greedy->finish_trial();
    if (trial) return greedy;
    if (!trial.error().is_sendpicp_alignment()) return std::unexpected(trial.error());
  }  // the first schedule is dropped before the retry
  // Only a PicPair alignment problem is worth the slower incremental checks.
  const uint64_t transfers = inputs.transfers.size();
  TESSEL_EVENT("tessel_codegen::exchange",
               "retrying exchange schedule with incremental instruction-alignment validation",
               ("transfers", transfers));
  const auto started = std::chrono::steady_clock::now();
  auto retry = attempt(topology, inputs, ranking, true);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  TESSEL_EVENT("tessel_codegen::exchange", "finished incremental instruction-alignment validation",
               ("transfers", transfers), ("elapsed_ms", elapsed_ms),
               ("success", retry.has_value()));
  return retry;
}

}  // namespace tessel::codegen::exchange
