#include "codegen/exchange/scheduler/materialized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "codegen/exchange/scheduler/greedy.h"
#include "codegen/exchange/scheduler/pipeline.h"

namespace tessel::codegen::exchange {
namespace {

constexpr auto W = ExchangeItemWidth::Word32;
constexpr auto P = ExchangeItemWidth::Paired64;

// A phase ready to be scheduled: its inputs and topology.
struct Phase {
  std::unique_ptr<const PhaseInputs> inputs;
  Topology topology;

  Phase(uint16_t n, std::vector<PendingTransfer> transfers)
      : inputs(*PhaseInputs::build(std::move(transfers), n)), topology(*phase_topology(n)) {}
  Phase(uint16_t n, const std::vector<ExchangeScheduleTransfer>& list)
      : Phase(n, *pending_from_problem({1, list}, n)) {}
};

std::string error_of(const LoweringResult<MaterializedSchedule>& r) {
  return r ? "ok" : r.error().display();
}

TEST(MaterializedSchedule, RoutesAndReceivePointers) {
  // A single-destination transfer at the tile's incoming base takes the
  // point-to-point route; another address on a shared tile is patched in.
  Phase phase(4, {{0, {0}, {{1, 0x2000}}, 16, W},
                  {2, {0}, {{3, 0x2000}}, 16, W},
                  {0, {0x100}, {{3, 0x3000}}, 16, W}});
  EXPECT_EQ(phase.inputs->receive.incoming_bases, (std::vector<uint32_t>{0, 0x2000, 0, 0}));
  const std::vector<uint64_t> order = {0, 1, 2};
  auto s = materialize_schedule_order(phase.topology, *phase.inputs, order, false);
  ASSERT_EQ(error_of(s), "ok");
  const auto activities = s->activities(phase.inputs->transfers);
  ASSERT_EQ(activities[3].size(), 2u);
  EXPECT_EQ(activities[3][1].address, 0x3000u);
  EXPECT_EQ(s->order, order);
  EXPECT_EQ(s->horizon, s->builder.event_cycles());
  EXPECT_EQ(s->placements.size(), order.size());
}

TEST(MaterializedSchedule, AnImprovementMustEndStrictlyEarlier) {
  // The same order materialised in full and as a candidate that has to beat
  // a horizon: kept exactly when it ends before it, and then identical.
  Phase phase(6, {{0, {0}, {{1, 0x100}}, 40, W},
                  {0, {0x100}, {{2, 0x100}, {3, 0x100}}, 60, W},
                  {4, {0}, {{5, 0x200}}, 30, W},
                  {1, {0x100}, {{4, 0x400}}, 20, W}});
  const std::vector<uint64_t> order = {0, 1, 2, 3};
  auto full = materialize_schedule_order(phase.topology, *phase.inputs, order, false);
  ASSERT_EQ(error_of(full), "ok");
  const uint32_t horizon = full->horizon;
  for (uint32_t beat : {0u, horizon / 2, horizon}) {
    EXPECT_FALSE(materialize_improvement(phase.topology, *phase.inputs, order, beat)) << beat;
  }
  auto kept = materialize_improvement(phase.topology, *phase.inputs, order, horizon + 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->horizon, horizon);
  EXPECT_EQ(kept->activities(phase.inputs->transfers), full->activities(phase.inputs->transfers));
  EXPECT_EQ(kept->order, full->order);
  auto kept_programs = kept->finished_programs();
  auto full_programs = full->finished_programs();
  ASSERT_TRUE(kept_programs && full_programs);
  EXPECT_EQ((*kept_programs)->programs, (*full_programs)->programs);
}

TEST(MaterializedSchedule, ReachesAreRecordedUnderTheFirstTopologyRoutedWith) {
  // A phase with a multicast records each route's reach the first time a
  // schedule routes it, for that schedule's topology alone, one per
  // destination; released, it records nothing more.
  Phase phase(6, {{0, {0}, {{1, 0x100}}, 40, W},
                  {0, {0x100}, {{2, 0x100}, {3, 0x100}}, 60, W},
                  {4, {0}, {{5, 0x200}}, 30, W}});
  const RouteReaches& reaches = phase.inputs->reaches;
  const Topology other = *phase_topology(6);
  const std::vector<uint64_t> order = {0, 1, 2};
  EXPECT_FALSE(reaches.known(phase.topology));
  ASSERT_TRUE(materialize_schedule_order(phase.topology, *phase.inputs, order, false));
  EXPECT_TRUE(reaches.known(phase.topology));
  EXPECT_FALSE(reaches.known(other));
  EXPECT_EQ(reaches.of(0).reach.size(), 1u);
  EXPECT_EQ(reaches.of(1).reach.size(), 2u);
  ASSERT_TRUE(materialize_schedule_order(other, *phase.inputs, order, false));
  EXPECT_FALSE(reaches.known(other));
  EXPECT_TRUE(reaches.known(phase.topology));
  phase.inputs->reaches.release();
  ASSERT_TRUE(materialize_schedule_order(other, *phase.inputs, order, false));
  EXPECT_FALSE(reaches.known(phase.topology));
  EXPECT_FALSE(reaches.known(other));
}

TEST(MaterializedSchedule, Failures) {
  struct Case {
    const char* name;
    uint16_t tiles;
    std::vector<ExchangeScheduleTransfer> transfers;
    std::vector<uint64_t> order;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pointer beyond 18 bits",
       4,
       {{0, {0}, {{1, 0x100000}, {2, 0}}, 8, W}},
       {0},
       "tile address 0x100000 is not encodable"},
      {"not topological",
       4,
       {{0, {0}, {{1, 0}}, 8, W}, {2, {0}, {{1, 0}}, 8, W}},
       {1, 0},
       "exchange-schedule invariant failed: exchange order is not a topological permutation"},
      {"repeated transfer",
       4,
       {{0, {0}, {{1, 0}}, 8, W}, {2, {0}, {{3, 0}}, 8, W}},
       {0, 0},
       "exchange-schedule invariant failed: exchange order is not a topological permutation"},
      {"one short",
       4,
       {{0, {0}, {{1, 0}}, 8, W}, {2, {0}, {{3, 0}}, 8, W}},
       {0},
       "exchange address arithmetic overflowed"},
      {"loopback in another element", 4, {{0, {0}, {{0, 0x4000}, {1, 0x4000}}, 64, W}}, {0}, "ok"},
  };
  for (const Case& c : cases) {
    Phase phase(c.tiles, c.transfers);
    EXPECT_EQ(error_of(materialize_schedule_order(phase.topology, *phase.inputs, c.order, false)),
              c.expected)
        << c.name;
  }
}

TEST(MaterializedSchedule, LoopbackToTheSourceAloneIsRefusedAtAppend) {
  // The conversion refuses it too; append checks it on its own.
  auto transfers = *pending_from_problem({1, {{0, {0}, {{1, 0x4000}}, 16, W}}}, 4);
  transfers[0].destinations = {{0, 0x100}, {1, 0x4000}};
  const Phase phase(4, std::move(transfers));
  MaterializedSchedule s(*phase.inputs);
  std::vector<TileLastTransfers> last(4);
  auto r = s.append(phase.topology, *phase.inputs, 0, 0, false, last);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "exchange-schedule invariant failed: multicast loopback requires separate source and "
            "destination memory elements");
}

// A send on tile 1 holds back a receive into tile 1 exactly when the receive
// writes an element the send reads: not one between or beside the runs of
// elements it reads. The receive may not start writing before the send has
// read its data; elsewhere it starts earlier.
TEST(MaterializedSchedule, MemoryRuleHoldsBackAReceiveIntoAnElementBeingSent) {
  struct Case {
    std::vector<uint32_t> sent;  // the send's source addresses
    uint32_t address;            // of the receive on the sending tile
    bool held_back;
  };
  // Elements below 0x80000 are 16 KiB each.
  const std::vector<Case> cases = {
      {{0x0}, 0x1000, true},
      {{0x0}, 0x8000, false},
      {{0x0, 0x10000}, 0x1000, true},    // element 0 of elements 0 and 4
      {{0x0, 0x10000}, 0x9000, false},   // element 2, between them
      {{0x0, 0x10000}, 0x11000, true},   // element 4
      {{0x0, 0x10000}, 0x15000, false},  // element 5, beside them
  };
  for (const Case& c : cases) {
    Phase phase(4, {{1, c.sent, {{2, 0x0}}, 200, W}, {0, {0x0}, {{1, c.address}, {3, 0}}, 400, W}});
    MaterializedSchedule s(*phase.inputs);
    std::vector<TileLastTransfers> last(4);
    ASSERT_TRUE(s.append(phase.topology, *phase.inputs, 0, 0, false, last));
    ASSERT_TRUE(s.append(phase.topology, *phase.inputs, 1, 0, false, last));
    const auto activities = s.activities(phase.inputs->transfers);
    const ExchangeActivity& send = activities[1][0];
    const ExchangeActivity& receive = activities[1][1];
    ASSERT_EQ(send.kind, ExchangeActivityKind::Send);
    ASSERT_EQ(receive.kind, ExchangeActivityKind::Receive);
    EXPECT_EQ(receive.start >= send.memory_end, c.held_back)
        << c.sent.size() << " runs, receive at 0x" << std::hex << c.address;
  }
}

TEST(MaterializedSchedule, PairedTransferKeepsItsPartnerBusy) {
  Phase phase(4, {{0, {0}, {{2, 0}, {3, 0}}, 256, P}});
  MaterializedSchedule s(*phase.inputs);
  std::vector<TileLastTransfers> last(4);
  auto finish = s.append(phase.topology, *phase.inputs, 0, 0, false, last);
  ASSERT_TRUE(finish) << finish.error().display();
  const auto activities = s.activities(phase.inputs->transfers);
  ASSERT_EQ(activities[1].size(), 1u);
  const ExchangeActivity& busy = activities[1][0];
  EXPECT_EQ(busy.kind, ExchangeActivityKind::PartnerBusy);
  EXPECT_TRUE(busy.paired);
  EXPECT_EQ(s.free_cycles[1].send_free, busy.end);  // the sender row's horizon
  EXPECT_EQ(last[1].last_send, std::optional<uint64_t>(0));
  EXPECT_EQ(activities[0][0].end - activities[0][0].start, 128u);  // 256 words, 128 cycles
}

TEST(MaterializedSchedule, ValidationBudget) {
  Phase phase(4, {{0, {0}, {{1, 0}, {2, 0}}, 8, W}});
  // The phase counts once what every schedule of it sizes its records from:
  // a send's timings and each destination's, three each.
  EXPECT_EQ(phase.inputs->counts.sends, (std::vector<uint64_t>{1, 0, 0, 0}));
  EXPECT_EQ(phase.inputs->counts.receives, (std::vector<uint64_t>{0, 1, 1, 0}));
  EXPECT_EQ(phase.inputs->counts.logged, 9u);
  // Tiny phases get the floor of 2^29 work units.
  EXPECT_EQ(
      MaterializedSchedule::validation_budget(PlacementCounts::of(phase.inputs->transfers, 4)),
      uint64_t{1} << 29);
  std::vector<PendingTransfer> many(20000, phase.inputs->transfers[0]);
  // Tile 0: s = 20000, d = 0 -> 20000 * 20001; tiles 1, 2: d = 20000 -> 20000 * 60001 each.
  const uint64_t sum = 20000ull * 20001 + 2 * 20000ull * 60001;
  EXPECT_EQ(MaterializedSchedule::validation_budget(PlacementCounts::of(many, 4)), 4 * sum);
}

// The records skipped before the first one that may end after a cycle all
// end at or before it, whatever order the ends were recorded in.
TEST(TileMemorySchedule, RecordsEndingAfterACycle) {
  TileMemorySchedule memory;
  const std::vector<uint32_t> ends = {5, 3, 9, 7, 9, 12};
  for (uint32_t end : ends) {
    memory.add_read({.start = 0, .end = end});
    memory.add_write({.start = 0, .end = end});
  }
  for (uint32_t cycle = 0; cycle <= 13; ++cycle) {
    const std::size_t skipped = ends.size() - memory.reads_ending_after(cycle).size();
    EXPECT_EQ(skipped, ends.size() - memory.writes_ending_after(cycle).size());
    for (std::size_t i = 0; i < skipped; ++i) EXPECT_LE(ends[i], cycle) << cycle;
    // Stops at the first record that ends later.
    if (skipped < ends.size()) {
      EXPECT_GT(*std::max_element(ends.begin(), ends.begin() + skipped + 1), cycle);
    }
  }
  EXPECT_EQ(memory.reads_ending_after(4).size(), 6u);
  EXPECT_EQ(memory.reads_ending_after(5).size(), 4u);
  EXPECT_EQ(memory.writes_ending_after(9).size(), 1u);
  EXPECT_TRUE(memory.writes_ending_after(12).empty());
}

TEST(GreedyScheduler, PriorityOrder) {
  struct Case {
    const char* name;
    std::vector<ExchangeScheduleTransfer> transfers;
    std::vector<uint64_t> order;
  };
  const std::vector<Case> cases = {
      {"larger work first", {{0, {0}, {{1, 0}}, 10, W}, {2, {0}, {{3, 0}}, 20, W}}, {1, 0}},
      {"more destinations first",
       {{0, {0}, {{1, 0}}, 12, W}, {2, {0}, {{3, 0}, {4, 0}}, 8, W}, {5, {0}, {{6, 0}}, 4, W}},
       {1, 0, 2}},
      {"lower source on equal keys",
       {{2, {0}, {{3, 0}}, 10, W}, {0, {0}, {{1, 0}}, 10, W}},
       {1, 0}},
      {"endpoint group releases longest first",
       {{0, {0}, {{1, 0}}, 10, W},
        {0, {0x100}, {{1, 0x100}}, 30, W},
        {0, {0x200}, {{1, 0x200}}, 20, W}},
       {1, 2, 0}},
      {"dependency waits for its predecessor",
       {{0, {0}, {{1, 0x100}}, 10, W}, {1, {0x100}, {{2, 0}}, 90, W}, {3, {0}, {{4, 0}}, 5, W}},
       {0, 2, 1}},
      // Tile 1 is tile 0's partner: once it sends, the paired transfer's start
      // moves behind the short one, though its work is larger.
      {"paired transfer waits for its partner's sends",
       {{1, {0}, {{4, 0}}, 1000, W},
        {0, {0x1000}, {{2, 0x1000}, {3, 0x1000}}, 256, P},
        {6, {0}, {{7, 0}}, 10, W}},
       {0, 2, 1}},
      // X receives on A's source tile, which leaves A's start alone but
      // takes X's cycles off A's remaining work: from larger than B's work
      // to smaller. With a multicast in the phase the work is refreshed and
      // B overtakes A; without one a transfer keeps the work it was queued
      // with.
      {"multicast phases refresh the remaining work",
       {{6, {0}, {{3, 0x1000}}, 40, W},
        {3, {0}, {{4, 0}}, 10, W},
        {5, {0}, {{7, 0}}, 20, W},
        {0, {0}, {{1, 0}, {2, 0}}, 4, W}},
       {0, 2, 1, 3}},
      {"without multicasts the work stays as queued",
       {{6, {0}, {{3, 0x1000}}, 40, W}, {3, {0}, {{4, 0}}, 10, W}, {5, {0}, {{7, 0}}, 20, W}},
       {0, 1, 2}},
      {"multicast waits for its busiest destination",
       {{5, {0}, {{3, 0}}, 1000, W},
        {0, {0x1000}, {{2, 0x1000}, {3, 0x1000}, {4, 0x1000}}, 200, W},
        {6, {0}, {{7, 0}}, 10, W}},
       {0, 2, 1}},
  };
  for (const Case& c : cases) {
    Phase phase(8, c.transfers);
    auto s = greedy_schedule_attempt(phase.topology, *phase.inputs, false);
    ASSERT_TRUE(s) << c.name << ": " << s.error().display();
    EXPECT_EQ(s->order, c.order) << c.name;
    EXPECT_EQ(s->horizon, s->builder.event_cycles());
  }
}

// The selection keeps a few tiles of each transfer in its own record and
// looks the others up: a wide multicast must wait for its busiest
// destination wherever that falls, within the record's tiles or beyond.
// Tile 3 receives a long transfer first; the multicast names it last, so
// the short transfer 6 -> 7 overtakes it.
TEST(GreedyScheduler, MulticastWaitsForItsLastDestination) {
  for (uint16_t destinations = 16; destinations <= 21; ++destinations) {
    // The long transfer has more work than the multicast (1000 + 1020
    // against 20 per tile and 1000 on tile 3), the multicast more than the
    // short one once the long one is placed.
    std::vector<ExchangeScheduleTransfer> transfers = {
        {5, {0}, {{3, 0}}, 1000, W}, {0, {0x10000}, {}, 20, W}, {6, {0}, {{7, 0}}, 10, W}};
    for (uint16_t i = 0; i + 1 < destinations; ++i) {
      transfers[1].destinations.push_back({static_cast<uint16_t>(8 + i), 0x10000});
    }
    transfers[1].destinations.push_back({3, 0x10000});
    auto pending = pending_from_problem({1, transfers}, 32);
    ASSERT_TRUE(pending) << pending.error().display();
    Phase phase(32, std::move(*pending));
    auto s = greedy_schedule_attempt(phase.topology, *phase.inputs, false);
    ASSERT_TRUE(s) << destinations << ": " << s.error().display();
    EXPECT_EQ(s->order, (std::vector<uint64_t>{0, 2, 1})) << destinations << " destinations";
  }
}

// The greedy's selection read plainly, to hold the scheduler's queue
// against: every ready entry in one list searched for the greatest, refreshed
// only when it is on top, and all refreshed at once when the stale count says
// so. A tile's free cycles move back when a transfer fills an earlier gap of
// its program, so an entry's stored start is not a bound of its current one,
// and when an entry is refreshed decides which transfer is selected.
// `seen` counts the full refreshes and the entries whose start moved back.
struct PlainGreedySeen {
  uint64_t full_refreshes = 0;
  uint64_t moved_back = 0;
};

std::vector<uint64_t> plain_greedy_order(const Phase& phase, bool incremental,
                                         PlainGreedySeen& seen) {
  const PhaseInputs& inputs = *phase.inputs;
  const SchedulingProblem& problem = inputs.problem;
  const std::span<const PendingTransfer> transfers = problem.transfers;
  MaterializedSchedule schedule(inputs);
  std::vector<TileLastTransfers> last(problem.tile_count);
  const bool multicast = std::ranges::any_of(
      transfers, [](const PendingTransfer& t) { return t.destinations.size() > 1; });
  std::vector<uint64_t> remaining_work = problem.endpoint_work;
  std::vector<uint32_t> ready_cycle(transfers.size(), 0);
  std::vector<uint64_t> waiting(transfers.size());
  for (uint64_t t = 0; t < transfers.size(); ++t) waiting[t] = problem.predecessors[t].size();

  struct Entry {
    uint32_t start = 0;
    uint64_t work = 0;
    uint64_t transfer = 0;
  };
  const auto tiles_of = [&](uint64_t t) {
    std::vector<uint16_t> tiles;
    for_each_tile(transfers[t], [&](uint16_t tile) { tiles.push_back(tile); });
    return tiles;
  };
  const auto work_of = [&](uint64_t t) {
    uint64_t sum = 0;
    for (const uint16_t tile : tiles_of(t)) sum += remaining_work[tile];
    return sum;
  };
  // Earlier start, more work, more destinations, more cycles, lower source,
  // lower index.
  const auto rank = [&](const Entry& e) {
    const PendingTransfer& p = transfers[e.transfer];
    return std::make_tuple(-int64_t{e.start}, e.work, p.destinations.size(), transfer_cycles(p),
                           -int64_t{p.source}, -static_cast<int64_t>(e.transfer));
  };
  const auto greatest = [&](std::vector<Entry>& list) {
    return std::ranges::max_element(
        list, [&](const Entry& a, const Entry& b) { return rank(a) < rank(b); });
  };
  const auto current_start = [&](uint64_t t) {
    const PendingTransfer& p = transfers[t];
    uint32_t start = std::max(ready_cycle[t], schedule.free_cycles[p.source].send_free);
    if (p.partner) start = std::max(start, schedule.free_cycles[*p.partner].send_free);
    for (const PendingDestination& d : p.destinations) {
      start = std::max(start, schedule.free_cycles[d.tile].receive_free);
    }
    return start;
  };

  std::vector<Entry> queue;
  // The initially ready transfers by endpoints, each group with its own list.
  std::map<std::vector<uint16_t>, std::vector<Entry>> groups;
  std::vector<std::vector<Entry>*> group_of(transfers.size(), nullptr);
  for (uint64_t t = 0; t < transfers.size(); ++t) {
    if (waiting[t] != 0) continue;
    std::vector<uint16_t> key = tiles_of(t);
    key.insert(key.begin(), transfers[t].partner ? 1 : 0);
    std::vector<Entry>& group = groups[key];
    group.push_back(Entry{0, work_of(t), t});
    group_of[t] = &group;
  }
  for (auto& [key, group] : groups) queue.push_back(*greatest(group));

  while (!queue.empty()) {
    uint64_t stale = 0;
    auto top = greatest(queue);
    for (;;) {
      const uint32_t start = current_start(top->transfer);
      const uint64_t work = multicast ? work_of(top->transfer) : top->work;
      if (start == top->start && work == top->work) break;
      if (start < top->start) ++seen.moved_back;
      ++stale;
      const auto n = static_cast<uint64_t>(queue.size());
      if (n >= 128 && stale * static_cast<uint64_t>(std::bit_width(n) - 1) >= n) {
        ++seen.full_refreshes;
        for (Entry& e : queue) {
          e.start = current_start(e.transfer);
          if (multicast) e.work = work_of(e.transfer);
        }
      } else {
        top->start = start;
        top->work = work;
      }
      top = greatest(queue);
    }
    const Entry e = *top;
    queue.erase(top);
    const uint64_t t = e.transfer;
    if (std::vector<Entry>* group = group_of[t]) {
      group->erase(greatest(*group));
      if (!group->empty()) {
        Entry next = *greatest(*group);
        next.start = e.start;
        queue.push_back(next);
      }
    }
    const auto finish =
        schedule.append(phase.topology, inputs, t, ready_cycle[t], incremental, last);
    if (!finish) return {};
    if (multicast) {
      const uint32_t c = transfer_cycles(transfers[t]);
      for (const uint16_t tile : tiles_of(t)) {
        remaining_work[tile] = remaining_work[tile] > c ? remaining_work[tile] - c : 0;
      }
    }
    for (const uint64_t s : problem.successors[t]) {
      ready_cycle[s] = std::max(ready_cycle[s], *finish);
      if (--waiting[s] == 0) queue.push_back(Entry{ready_cycle[s], work_of(s), s});
    }
  }
  return schedule.order;
}

// Random phases of point-to-point transfers and multicasts of very different
// lengths over a few overlapping addresses, so that later transfers fill
// earlier gaps, hazards chain them, and hundreds are ready at once. A few
// multicasts are wide, with as many tiles as the selection keeps with a
// transfer's record, or a few more or fewer.
std::vector<ExchangeScheduleTransfer> random_greedy_phase(std::mt19937_64& rng, uint16_t tiles,
                                                          int count, bool multicasts) {
  const auto pick = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  std::vector<ExchangeScheduleTransfer> list;
  for (int i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<uint16_t>(pick(0, tiles - 1));
    t.source_addresses = {static_cast<uint32_t>(4 * pick(0, 400))};
    uint64_t wanted = 1;
    if (multicasts && pick(0, 3) == 0) wanted = pick(0, 5) == 0 ? pick(15, 22) : pick(2, 6);
    for (uint64_t k = 0; k < wanted; ++k) {
      const auto tile = static_cast<uint16_t>(pick(0, tiles - 1));
      if (tile == t.source ||
          std::ranges::any_of(t.destinations, [&](const auto& d) { return d.tile == tile; })) {
        continue;
      }
      t.destinations.push_back({tile, static_cast<uint32_t>(0x4000 + 4 * pick(0, 400))});
    }
    if (t.destinations.empty()) continue;
    t.words = static_cast<uint32_t>(pick(0, 4) == 0 ? pick(100, 900) : pick(1, 40));
    list.push_back(std::move(t));
  }
  return list;
}

TEST(GreedyScheduler, SelectsAsAPlainReadingOfItsQueue) {
  PlainGreedySeen seen;
  std::set<std::size_t> wide;  // the destination counts of the multicasts above 15
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    std::mt19937_64 rng(seed);
    const bool multicasts = seed % 2 == 0;
    const auto tiles = static_cast<uint16_t>(seed % 3 == 0 ? 24 : 64);
    const auto list = random_greedy_phase(rng, tiles, seed % 5 == 0 ? 700 : 250, multicasts);
    for (const auto& t : list) {
      if (t.destinations.size() > 15) wide.insert(t.destinations.size());
    }
    auto pending = pending_from_problem({1, list}, tiles);
    ASSERT_TRUE(pending) << "seed " << seed << ": " << pending.error().display();
    const Phase phase(tiles, std::move(*pending));
    for (const bool incremental : {false, true}) {
      auto s = greedy_schedule_attempt(phase.topology, *phase.inputs, incremental);
      ASSERT_TRUE(s) << "seed " << seed << ": " << s.error().display();
      EXPECT_EQ(s->order, plain_greedy_order(phase, incremental, seen))
          << "seed " << seed << " incremental " << incremental;
    }
  }
  // The phases reach both paths that make the order depend on when entries
  // are refreshed.
  EXPECT_GT(seen.full_refreshes, 0u);
  EXPECT_GT(seen.moved_back, 0u);
  // Tile counts (the destinations and the source) from 17 to 21: the
  // records hold the narrower ones' tiles inline, the wider ones' apart.
  for (std::size_t destinations = 16; destinations <= 20; ++destinations) {
    EXPECT_TRUE(wide.contains(destinations)) << destinations;
  }
}

TEST(GreedyScheduler, EmptyPhase) {
  Phase phase(3, std::vector<PendingTransfer>{});
  auto s = greedy_schedule_attempt(phase.topology, *phase.inputs, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->horizon, 0u);
  EXPECT_TRUE(s->order.empty());
}

}  // namespace
}  // namespace tessel::codegen::exchange
