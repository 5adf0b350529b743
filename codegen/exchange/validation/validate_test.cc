/*
 * Tests for validate_exchange_schedule. Each case builds a fresh valid fixture, breaks one or two
 * fields, and compares the reported message as a single string, so it pins both which fault is
 * found and the order of the checks. Fixture covers three ordinary tiles and PairedFixture covers
 * a paired transfer with a busy partner. The last test compares detail::send_receive_overlap
 * against a brute-force check of every send-receive pair on random tiles.
 */
#include "codegen/exchange/validation/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "codegen/exchange/model/pending.h"

namespace tessel::codegen::exchange {
namespace {

// Every fixture program ends with this word; a program of only kReturn stands for a tile with no
// work (the "send missing" case).
constexpr uint32_t kReturn = 0x43a00000;
// Puts n - 1 in the low bits, so delay(20) is 0x40a00000 | 19; the "decoded horizon" cases show
// that such a program decodes to a horizon of n.
uint32_t delay(uint32_t n) {
  return 0x40a00000 | (n - 1);
}

using Send = ExchangeActivityKind;

// Takes the fields in timing order and reorders them into the brace list below, where dests comes
// before kind and paired; by default there is one destination and the transfer is not paired.
ExchangeActivity act(uint32_t transfer, Send kind, uint32_t start, uint32_t end,
                     uint32_t memory_end, uint32_t address, uint32_t words, bool paired = false,
                     uint16_t dests = 1) {
  return {transfer, start, end, memory_end, address, words, dests, kind, paired};
}

// Three tiles: transfer 0 sends 16 words from tile 0 (0x0) to tile 1 (0x4000);
// transfer 1 sends 16 words from tile 1 (0x100) to tile 2 (0x0). Programs are
// bare delays: the validator only uses their decoded length.
struct Fixture {
  ExchangeScheduleProblem problem{9,
                                  {{0, {0x0}, {{1, 0x4000}}, 16, ExchangeItemWidth::Word32},
                                   {1, {0x100}, {{2, 0x0}}, 16, ExchangeItemWidth::Word32}}};
  PhysicalExchangePhase result;
  Fixture() {
    result.phase = 9;
    result.active = {true, true, true};
    result.programs = {{delay(20), kReturn}, {delay(40), kReturn}, {delay(40), kReturn}};
    // Tile 1's base equals transfer 0's destination address, 0x4000; tiles 0 and 2 use 0.
    result.incoming_bases = {0, 0x4000, 0};
    // Each tile horizon equals the latest memory_end among its activities and the delay in its
    // program: 20 on tile 0, 40 on tiles 1 and 2.
    result.tile_horizons = {20, 40, 40};
    // Transfer 0 is sent in cycles 0–16 and received in 2–18, with memory ends at 20; transfer 1
    // is sent in 20–36 and received in 22–38, with memory ends at 40. Tile 1's send therefore
    // starts exactly when its receive's memory end is reached.
    result.activities = {
        {act(0, Send::Send, 0, 16, 20, 0x0, 16)},
        {act(0, Send::Receive, 2, 18, 20, 0x4000, 16), act(1, Send::Send, 20, 36, 40, 0x100, 16)},
        {act(1, Send::Receive, 22, 38, 40, 0x0, 16)}};
    // One empty list per tile: a standalone phase may hold no patches, yet SequenceLengthsInOrder
    // shows the list's length is still checked against the tile count.
    result.repeat_patches.resize(3);
    // The maximum of the tile horizons; the "horizon" case shows that 39 is rejected.
    result.horizon = 40;
  }
};

// Five tiles: tile 0 sends a paired transfer (0) to tiles 2 and 3 while its
// partner, tile 1, is busy; tile 4 sends an ordinary one (1) to tile 1.
struct PairedFixture {
  ExchangeScheduleProblem problem{
      1,
      {{0, {0x0}, {{2, 0x0}, {3, 0x0}}, 128, ExchangeItemWidth::Paired64},
       {4, {0x0}, {{1, 0x8000}}, 8, ExchangeItemWidth::Word32}}};
  PhysicalExchangePhase result;
  PairedFixture() {
    result.phase = 1;
    result.active = {true, true, true, true, true};
    // Every tile gets a 100-cycle program and horizon, so all five are active and the horizons
    // agree at 100, even though no activity ends after cycle 80.
    result.programs.assign(5, {delay(100), kReturn});
    result.incoming_bases.assign(5, 0);
    result.tile_horizons.assign(5, 100);
    // Tile 1 is busy from 10 to 80, which covers the sender's 10–74 up to its memory end of 80.
    // Its receive of transfer 1 at 20–28 lies inside that borrowed interval, which PairedPartner
    // shows is allowed.
    result.activities = {{act(0, Send::Send, 10, 74, 80, 0, 128, true, 2)},
                         {act(0, Send::PartnerBusy, 10, 80, 80, 0, 128, true, 2),
                          act(1, Send::Receive, 20, 28, 30, 0x8000, 8)},
                         {act(0, Send::Receive, 12, 76, 80, 0, 128, true, 2)},
                         {act(0, Send::Receive, 12, 76, 80, 0, 128, true, 2)},
                         {act(1, Send::Send, 18, 26, 30, 0, 8)}};
    result.repeat_patches.resize(5);
    result.horizon = 100;
  }
};

// Turns the outcome into "ok" or the error's display text, so every case compares a single string.
std::string check(uint16_t tiles, const ExchangeScheduleProblem& problem,
                  const PhysicalExchangePhase& result) {
  auto r = validate_exchange_schedule(tiles, problem, result);
  return r ? "ok" : r.error().display();
}
std::string check(const Fixture& f) {
  return check(3, f.problem, f.result);
}
std::string check(const PairedFixture& f) {
  return check(5, f.problem, f.result);
}

TEST(ValidateExchangeSchedule, ChecksInOrder) {
  const std::string inv = "exchange-schedule invariant failed: ";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> mutate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](Fixture&) {}, "ok"},
      {"phase id", [](Fixture& f) { f.result.phase = 8; },
       inv + "phase id 8 differs from snapshot phase 9"},
      {"programs length", [](Fixture& f) { f.result.programs.pop_back(); },
       inv + "phase 9 has 2 programs entries for 3 tiles"},
      {"bases length", [](Fixture& f) { f.result.incoming_bases.push_back(0); },
       inv + "phase 9 has 4 incoming bases entries for 3 tiles"},
      {"repeat patches",
       [](Fixture& f) {
         // Tile 2's list grows but the outer list keeps three entries, so the length check passes
         // and the standalone-phase check reports the patch.
         f.result.repeat_patches[2].push_back({0, {}});
       },
       inv + "standalone phase 9 unexpectedly contains repeat patches"},
      {"horizon", [](Fixture& f) { f.result.horizon = 39; },
       inv + "phase 9 horizon 39 differs from maximum tile horizon 40"},
      {"decoded horizon, first tile first",
       [](Fixture& f) {
         // Tile 1 is broken too, but tile 0 is decoded first and is the one reported.
         f.result.programs[0] = {delay(19), kReturn};
         f.result.programs[1] = {kReturn};
       },
       inv + "phase 9 tile 0 decoded horizon 19 differs from 20"},
      {"undecodable", [](Fixture& f) { f.result.programs[0] = {0xf0000000}; },
       "exchange schedule is not encodable: truncated SENDPICP payload"},
      {"inactive with work", [](Fixture& f) { f.result.active[2] = false; },
       inv + "phase 9 tile 2 has inconsistent active state"},
      {"cycle interval", [](Fixture& f) { f.result.activities[2][0].memory_end = 41; },
       inv + "phase 9 tile 2 transfer 1 has invalid cycle interval"},
      {"interval at the horizon is fine",
       [](Fixture& f) {
         // The receive at 40–40–40 passes the interval check, which shows an interval that ends at
         // the horizon is accepted. The fault reported is that transfer 1 now has two receives for
         // one destination.
         f.result.activities[2].push_back(act(1, Send::Receive, 40, 40, 40, 0x0, 16));
       },
       inv + "phase 9 transfer 1 does not have exactly one activity per destination"},
      {"missing transfer", [](Fixture& f) { f.result.activities[2][0].transfer = 5; },
       inv + "phase 9 tile 2 references missing transfer 5"},
      {"word count", [](Fixture& f) { f.result.activities[1][0].words = 15; },
       inv + "phase 9 tile 1 transfer 0 has wrong word count"},
      {"unexpected receive", [](Fixture& f) { f.result.activities[2][0].address = 0x8; },
       inv + "phase 9 transfer 1 has an unexpected receive activity on tile 2"},
      {"send address", [](Fixture& f) { f.result.activities[0][0].address = 0x4; },
       inv + "phase 9 transfer 0 has a mismatched send activity"},
      {"partner busy on ordinary transfer",
       [](Fixture& f) {
         // The 0–1 interval is valid, so the fault reached is a partner-busy record on a Word32
         // transfer.
         f.result.activities[2].push_back(act(0, Send::PartnerBusy, 0, 1, 1, 0, 16));
       },
       inv + "phase 9 transfer 0 has a mismatched partner-busy activity"},
      {"memory element shared",
       [](Fixture& f) {
         // The send moved to cycle 10 overlaps tile 1's receive of transfer 0 (2 to memory end
         // 20), and the expected text shows that source 0x4100 counts as one element with that
         // receive's 0x4000 span.
         f.problem.transfers[1].source_addresses = {0x4100};
         f.result.activities[1][1] = act(1, Send::Send, 10, 26, 30, 0x4100, 16);
       },
       inv + "phase 9 tile 1 overlaps send/receive access to one SRAM element"},
      {"send counted twice",
       [](Fixture& f) {
         // The 16–20 send only touches the first send's 0–16 on the bus, so every per-tile check
         // passes and only the send count catches it.
         f.result.activities[0].push_back(act(0, Send::Send, 16, 20, 20, 0x0, 16));
       },
       inv + "phase 9 transfer 0 has 2 send activities"},
      {"send missing",
       [](Fixture& f) {
         // Tile 0 is made a consistent idle tile (inactive, horizon 0, return only), so the
         // missing send is the only fault left; the phase horizon stays 40.
         f.result.activities[0].clear();
         f.result.active[0] = false;
         f.result.tile_horizons[0] = 0;
         f.result.programs[0] = {kReturn};
       },
       inv + "phase 9 transfer 0 has 0 send activities"},
      {"receive missing",
       [](Fixture& f) { f.result.activities[1].erase(f.result.activities[1].begin()); },
       inv + "phase 9 transfer 0 does not have exactly one activity per destination"},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps one case's mutation out of the next; the name is printed on
    // failure.
    Fixture f;
    c.mutate(f);
    EXPECT_EQ(check(f), c.expected) << c.name;
  }
}

// The per-tile sequences are checked in a fixed order: with the sequences
// from the k-th on all one entry too long, the k-th is the one reported.
TEST(ValidateExchangeSchedule, SequenceLengthsInOrder) {
  // The list order is the order in which the validator checks the per-tile sequences; each entry
  // grows one sequence to four entries.
  const std::vector<std::pair<const char*, std::function<void(PhysicalExchangePhase&)>>>
      sequences = {
          {"active", [](PhysicalExchangePhase& r) { r.active.push_back(false); }},
          {"programs", [](PhysicalExchangePhase& r) { r.programs.push_back({kReturn}); }},
          {"incoming bases", [](PhysicalExchangePhase& r) { r.incoming_bases.push_back(0); }},
          {"tile horizons", [](PhysicalExchangePhase& r) { r.tile_horizons.push_back(0); }},
          {"activities", [](PhysicalExchangePhase& r) { r.activities.emplace_back(); }},
          {"repeat patches", [](PhysicalExchangePhase& r) { r.repeat_patches.emplace_back(); }},
      };
  for (std::size_t k = 0; k < sequences.size(); ++k) {
    Fixture f;
    // Only sequences k and later are grown, so every earlier one still has three entries. For k =
    // 2 the programs still match, and the message names incoming bases.
    for (std::size_t j = k; j < sequences.size(); ++j) sequences[j].second(f.result);
    EXPECT_EQ(check(f), std::string("exchange-schedule invariant failed: phase 9 has 4 ") +
                            sequences[k].first + " entries for 3 tiles");
  }
}

// Two faults, each of which alone is reported (by the cases above or below):
// the check that comes first decides. Each case pins one step of the order.
TEST(ValidateExchangeSchedule, FirstOfTwoFaultsDecides) {
  const std::string inv = "exchange-schedule invariant failed: ";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> mutate;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"phase id, then lengths",
       [](Fixture& f) {
         f.result.phase = 8;
         f.result.programs.pop_back();
       },
       inv + "phase id 8 differs from snapshot phase 9"},
      {"lengths, then repeat patches",
       [](Fixture& f) {
         // Tile 2's patch list is also wrong, but the length of the activities list is checked
         // before the patches.
         f.result.activities.emplace_back();
         f.result.repeat_patches[2].push_back({0, {}});
       },
       inv + "phase 9 has 4 activities entries for 3 tiles"},
      {"repeat patches, then horizon",
       [](Fixture& f) {
         f.result.repeat_patches[0].push_back({0, {}});
         f.result.horizon = 39;
       },
       inv + "standalone phase 9 unexpectedly contains repeat patches"},
      // A paired transfer from a tile without a partner: the partner table
      // fails, after the phase's own figures and before any tile.
      {"horizon, then partner table",
       [](Fixture& f) {
         f.result.horizon = 39;
         // With three tiles, a paired transfer from tile 1500 has no partner. The horizon fault is
         // reported first, which puts the partner table after the phase's own figures.
         f.problem.transfers.push_back({1500, {0x0}, {{2, 0x0}}, 16, ExchangeItemWidth::Paired64});
       },
       inv + "phase 9 horizon 39 differs from maximum tile horizon 40"},
      {"partner table, then tile programs",
       [](Fixture& f) {
         f.problem.transfers.push_back({1500, {0x0}, {{2, 0x0}}, 16, ExchangeItemWidth::Paired64});
         // The partner-table error carries no invariant prefix, and it beats tile 0's undecodable
         // program.
         f.result.programs[0] = {0xf0000000};
       },
       "logical tile 1500 is out of range"},
      {"decoded horizon, then active state",
       [](Fixture& f) {
         // Tile 2 is both mis-timed and marked inactive; decoding its horizon comes first.
         f.result.programs[2] = {delay(39), kReturn};
         f.result.active[2] = false;
       },
       inv + "phase 9 tile 2 decoded horizon 39 differs from 40"},
      {"active state, then activities",
       [](Fixture& f) {
         f.result.active[2] = false;
         // The interval fault is in tile 2's activities, which are checked only after that tile's
         // active state.
         f.result.activities[2][0].memory_end = 41;
       },
       inv + "phase 9 tile 2 has inconsistent active state"},
      // Tile 1 lists its receive first, then its send: every check of the
      // receive comes before the word count of the send.
      {"activities in list order",
       [](Fixture& f) {
         f.result.activities[1][0].address = 0x8;
         f.result.activities[1][1].words = 15;
       },
       inv + "phase 9 transfer 0 has an unexpected receive activity on tile 1"},
      {"cycle interval, then missing transfer",
       [](Fixture& f) {
         // The interval is checked before the transfer is looked up, so the message names transfer
         // 5 even though it does not exist.
         f.result.activities[2][0].memory_end = 41;
         f.result.activities[2][0].transfer = 5;
       },
       inv + "phase 9 tile 2 transfer 5 has invalid cycle interval"},
      {"word count, then the kind's record",
       [](Fixture& f) {
         f.result.activities[2][0].words = 15;
         f.result.activities[2][0].address = 0x8;
       },
       inv + "phase 9 tile 2 transfer 1 has wrong word count"},
      {"activities, then bus intervals",
       [](Fixture& f) {
         // This second send would also overlap 0–16 on the bus, but its 15 words fail the activity
         // checks, which run before the bus checks.
         f.result.activities[0].push_back(act(0, Send::Send, 10, 20, 20, 0x0, 15));
       },
       inv + "phase 9 tile 0 transfer 0 has wrong word count"},
      {"send bus, then receive bus",
       [](Fixture& f) {
         // The receive at 10–18 overlaps the receive at 2–18, and the send at 30–36 added below
         // overlaps the send at 20–36; the Send bus overlap is reported.
         f.result.activities[1].push_back(act(0, Send::Receive, 10, 18, 20, 0x4000, 16));
         f.result.activities[1].push_back(act(1, Send::Send, 30, 36, 40, 0x100, 16));
       },
       inv + "phase 9 tile 1 has overlapping Send bus intervals"},
      {"bus intervals, then memory elements",
       [](Fixture& f) {
         f.problem.transfers[1].source_addresses = {0x4100};
         f.result.activities[1][1] = act(1, Send::Send, 10, 26, 30, 0x4100, 16);
         // The shared-element fault from the "memory element shared" case is also present, but the
         // receive bus overlap is reported first.
         f.result.activities[1].push_back(act(0, Send::Receive, 10, 18, 20, 0x4000, 16));
       },
       inv + "phase 9 tile 1 has overlapping Receive bus intervals"},
      {"one tile after the other",
       [](Fixture& f) {
         f.result.activities[0].push_back(act(0, Send::Send, 10, 20, 20, 0x0, 16));
         // Tile 1 is broken too (decoded horizon 39), yet tile 0's bus fault is reported: each
         // tile is checked completely before the next.
         f.result.programs[1] = {delay(39), kReturn};
       },
       inv + "phase 9 tile 0 has overlapping Send bus intervals"},
      {"tiles, then counts",
       [](Fixture& f) {
         f.result.activities[0].push_back(act(0, Send::Send, 16, 20, 20, 0x0, 16));
         // Tile 0 has an extra send that only the counts would catch, but tile 2's interval fault
         // comes first because the per-tile checks run before any counting.
         f.result.activities[2][0].memory_end = 41;
       },
       inv + "phase 9 tile 2 transfer 1 has invalid cycle interval"},
      {"send counts of every transfer, then receive counts",
       [](Fixture& f) {
         // Transfer 0 loses its receive, and transfer 1 gains a second send that touches the first
         // at cycle 36. The send counts of all transfers come before any receive count, even
         // though transfer 0 comes first.
         f.result.activities[1].erase(f.result.activities[1].begin());
         f.result.activities[1].push_back(act(1, Send::Send, 36, 40, 40, 0x100, 16));
       },
       inv + "phase 9 transfer 1 has 2 send activities"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.mutate(f);
    EXPECT_EQ(check(f), c.expected) << c.name;
  }

  struct PairedCase {
    const char* name;
    std::function<void(PairedFixture&)> mutate;
    std::string expected;
  };
  const std::vector<PairedCase> paired_cases = {
      // On the partner tile a local send overlaps the borrowed interval and
      // reads the element a receive writes at the same time.
      {"memory elements, then partner use",
       [](PairedFixture& f) {
         // Transfer 2 is sent from tile 1 at 20–28 out of 0x8000, the span where tile 1 receives
         // transfer 1 at the same time. It also lies inside the borrowed 10–80, but the shared
         // element is reported first.
         f.problem.transfers.push_back({1, {0x8000}, {{4, 0x100}}, 8, ExchangeItemWidth::Word32});
         f.result.activities[1].push_back(act(2, Send::Send, 20, 28, 30, 0x8000, 8));
       },
       inv + "phase 1 tile 1 overlaps send/receive access to one SRAM element"},
      {"send counts of every transfer, then partner-busy counts",
       [](PairedFixture& f) {
         // Tile 1 loses its partner-busy record, and tile 4 gains a second send of transfer 1 at
         // 30–38; the send count is checked before the partner-busy count.
         f.result.activities[1].erase(f.result.activities[1].begin());
         f.result.activities[4].push_back(act(1, Send::Send, 30, 38, 40, 0, 8));
       },
       inv + "phase 1 transfer 1 has 2 send activities"},
      {"partner-busy counts, then receive counts",
       [](PairedFixture& f) {
         f.result.activities[1].erase(f.result.activities[1].begin());
         // Tile 2 gets a second receive of transfer 0, yet the missing partner-busy record is
         // reported because it is checked before the receive counts.
         f.result.activities[2].push_back(act(0, Send::Receive, 80, 90, 90, 0, 128, true, 2));
       },
       inv + "phase 1 transfer 0 has 0 partner-busy activities, expected 1"},
  };
  for (const PairedCase& c : paired_cases) {
    PairedFixture f;
    c.mutate(f);
    EXPECT_EQ(check(f), c.expected) << c.name;
  }
}

TEST(ValidateExchangeSchedule, BusIntervalsTouchingDoNotOverlap) {
  Fixture f;
  // Transfer 2 is sent from tile 1 right after its 20–36 send and is received on tile 0 right
  // after tile 0's 0–16 send.
  f.problem.transfers.push_back({1, {0x200}, {{0, 0x8000}}, 10, ExchangeItemWidth::Word32});
  f.result.activities[1].push_back(act(2, Send::Send, 36, 40, 40, 0x200, 10));
  f.result.activities[0].push_back(act(2, Send::Receive, 16, 20, 20, 0x8000, 10));
  // Intervals that only touch (the end of one equals the start of the next) are accepted, so the
  // bus intervals behave as half-open.
  EXPECT_EQ(check(f), "ok");
  Fixture sends = f;
  // Starting at 35 makes the two sends on tile 1 overlap by one cycle, from 35 to 36.
  sends.result.activities[1].back().start = 35;
  EXPECT_EQ(
      check(sends),
      "exchange-schedule invariant failed: phase 9 tile 1 has overlapping Send bus intervals");
  Fixture receives = f;
  // Transfer 2 now goes to tile 2, where its receive at 37–39 overlaps the receive at 22–38 by one
  // cycle.
  receives.problem.transfers[2].destinations = {{2, 0x8000}};
  receives.result.activities[0].pop_back();
  receives.result.activities[2].push_back(act(2, Send::Receive, 37, 39, 40, 0x8000, 10));
  EXPECT_EQ(
      check(receives),
      "exchange-schedule invariant failed: phase 9 tile 2 has overlapping Receive bus intervals");
}

TEST(ValidateExchangeSchedule, PairedPartner) {
  const std::string inv = "exchange-schedule invariant failed: ";
  // A receive of another transfer may overlap the borrowed interval.
  EXPECT_EQ(check(PairedFixture{}), "ok");

  // A send of the partner's own that overlaps the borrowed interval may not.
  PairedFixture busy;
  // Tile 1 sends its own transfer at 70–78, inside the 10–80 it lends to tile 0's paired send.
  busy.problem.transfers.push_back({1, {0x100}, {{4, 0x100}}, 8, ExchangeItemWidth::Word32});
  busy.result.activities[1].push_back(act(2, Send::Send, 70, 78, 80, 0x100, 8));
  EXPECT_EQ(check(busy), inv + "phase 1 tile 1 overlaps borrowed and local transmit intervals");

  // The partner counts as active even without activities of its own: tile 1
  // passes the active check, and the missing records are found later.
  PairedFixture idle_partner;
  // Tile 1 keeps its 100-cycle program but has no activities; the expected message shows it still
  // passes the active check as a partner.
  idle_partner.result.activities[1].clear();
  EXPECT_EQ(check(idle_partner),
            inv + "phase 1 transfer 0 has 0 partner-busy activities, expected 1");
}

// The sweep over one tile's receives against every send-receive pair read
// plainly, on random tiles: many short receives, a few long memory tails
// that keep early receives in reach, sends anywhere, sources that share an
// element with some receives and not others.
TEST(ValidateExchangeSchedule, SendReceiveSweepAgreesWithEveryPair) {
  // A fixed seed makes the rounds repeat exactly; the scratch is reused across rounds, the way the
  // validator reuses it across tiles.
  std::mt19937 rng(11);
  detail::SendReceiveScratch scratch;
  uint64_t overlapping = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<ExchangeScheduleTransfer> transfers;
    std::vector<ExchangeActivity> activities;
    // Activity i belongs to transfer i, so transfers[s.transfer] below is that activity's own
    // transfer.
    const uint32_t count = 1 + rng() % 40;
    for (uint32_t i = 0; i < count; ++i) {
      const bool send = rng() % 4 == 0;
      const uint32_t words = 1 + rng() % 8;
      // Addresses are multiples of 8 below 512, so spans of 1–8 words often share an element and
      // often do not.
      const uint32_t address = (rng() % 64) * 8;
      const uint32_t start = rng() % 400;
      const uint32_t end = start + words;
      // Most memory tails add 0–3 cycles; about one round in ten adds up to 299, which keeps early
      // receives in reach of later sends.
      const uint32_t memory_end = end + (rng() % 10 == 0 ? rng() % 300 : rng() % 4);
      // Each transfer has two sources, the activity's address and one more random address; a match
      // on either counts.
      transfers.push_back(
          {0, {address, uint32_t(rng() % 64) * 8}, {{1, 0}}, words, ExchangeItemWidth::Word32});
      activities.push_back(act(i, send ? Send::Send : Send::Receive, start, end, memory_end,
                               address, words));
    }
    // The brute-force answer: for every send-receive pair that overlaps in time (start to
    // memory_end, half-open), test whether any source of the send shares an element with the
    // receive.
    bool plain = false;
    for (const ExchangeActivity& s : activities) {
      for (const ExchangeActivity& r : activities) {
        if (s.kind != Send::Send || r.kind != Send::Receive) continue;
        if (s.start >= r.memory_end || r.start >= s.memory_end) continue;
        for (uint32_t x : transfers[s.transfer].source_addresses) {
          plain = plain || spans_share_effective_memory_element(x, s.words, r.address, r.words);
        }
      }
    }
    overlapping += plain;
    // Stops at the first disagreement and prints its round number.
    ASSERT_EQ(detail::send_receive_overlap(transfers, activities, scratch), plain)
        << "round " << round;
  }
  // These bounds ensure that both answers occur often across the 3000 rounds, so neither outcome
  // goes untested.
  EXPECT_GT(overlapping, 500u);
  EXPECT_LT(overlapping, 2500u);
}

}  // namespace
}  // namespace tessel::codegen::exchange
