#include "exchange/builder.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exchange/diagnostic.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace tessel::exchange {
namespace {

using Tiles = std::vector<uint16_t>;
using Words = std::vector<uint32_t>;

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// A transfer together with the storage its request refers to.
struct Transfer {
  uint16_t sender = 0;
  Tiles blocked;
  Tiles receivers;
  AssembledMulticast rows;
  uint32_t count = 0;
  mutable TransferShape shape;

  // The request for the rows as they are now; it refers to this transfer.
  TransferRequest request() const {
    shape = TransferShape::of(rows);
    return {.sender = sender,
            .blocked = blocked,
            .receivers = receivers,
            .rows = rows,
            .shape = shape,
            .count = count};
  }
};

// append_transfer_at, its timing returned.
std::expected<PhaseTransferTiming, ExchangeError> append(PhaseProgramBuilder& builder,
                                                         const Transfer& t, uint32_t offset) {
  PhaseTransferTiming timing;
  auto appended = builder.append_transfer_at(t.request(), offset, timing);
  if (!appended) return std::unexpected(appended.error());
  return timing;
}

// Full state of one tile, including the identity of its cached encodings.
void expect_same_tile(const TileProgramSchedule& a, const TileProgramSchedule& b, size_t tile,
                      bool compare_cache = true) {
  SCOPED_TRACE(testing::Message() << "tile " << tile);
  EXPECT_TRUE(a.sender_rows == b.sender_rows);
  EXPECT_TRUE(a.receive_events == b.receive_events);
  if (compare_cache) {
    EXPECT_EQ(a.encoding, b.encoding);
  }
  EXPECT_EQ(a.previous_encoding, b.previous_encoding);
  EXPECT_EQ(a.dirty_rows, b.dirty_rows);
  EXPECT_EQ(a.dirty_events, b.dirty_events);
  EXPECT_EQ(a.receive_state, b.receive_state);
  EXPECT_EQ(a.reserved_until, b.reserved_until);
  EXPECT_EQ(a.horizon, b.horizon);
}

void expect_same_tiles(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b,
                       bool compare_cache = true) {
  ASSERT_EQ(a.tile_count(), b.tile_count());
  for (uint16_t t = 0; t < a.tile_count(); ++t) {
    expect_same_tile(a.tile(t), b.tile(t), t, compare_cache);
  }
}

// The encoding of a schedule built with nothing to resume from.
EncodedSchedule scratch_encoding(const TileProgramSchedule& tile) {
  TileProgramSchedule fresh = tile;
  fresh.encoding.reset();
  fresh.previous_encoding.reset();
  fresh.dirty_rows = 0;
  fresh.dirty_events = 0;
  auto encoded = fresh.encoded();
  EXPECT_TRUE(encoded.has_value()) << encoded.error().display();
  return encoded ? **encoded : EncodedSchedule{};
}

std::vector<ReceiveEvent> events_of(const TileProgramSchedule& tile) {
  return tile.receive_events.to_vector();
}

ReceiveEvent event(uint32_t cycle, uint32_t word, ReceiveEventKind kind) {
  return ReceiveEvent{cycle, word, kind};
}

// Sender row Sync 3, Explicit(words, 1), Return: its send starts at the base.
Row plain_sender(uint32_t words) {
  return Row{kSync3Word, explicit_word(words, 1), kReturnWord, 0, 0, 0, 0, 0, 0};
}

// Receiver row with Source at +1, Pointer at +4 and the teardown word at +5.
Row quick_receiver() {
  return Row{
      kSync3Word, xpic_word(0, 0), pic_word(0x14000, 2), xpic_word(0x640, 0), kReturnWord, 0, 0, 0,
      0};
}

// A transfer of `count` cycles from `sender` to each of `receivers` in
// quick receiver rows, its sender row sending `sent` words.
Transfer quick(uint16_t sender, Tiles receivers, uint32_t count, uint32_t sent = 1) {
  AssembledMulticast rows{std::vector<Row>(receivers.size(), quick_receiver()), plain_sender(sent)};
  return {.sender = sender, .receivers = std::move(receivers), .rows = rows, .count = count};
}

class BuilderTest : public testing::Test {
 protected:
  const Topology& tarn = Topology::tarn();

  Transfer multicast(uint16_t sender, Tiles receivers, uint32_t count) {
    auto rows = tarn.multicast(sender, receivers, count, 0);
    EXPECT_TRUE(rows.has_value());
    return {.sender = sender, .receivers = std::move(receivers), .rows = *rows, .count = count};
  }
};

// The 100-word transfer from logical tile 0 to logical tile 1, placed twice.
TEST_F(BuilderTest, HundredWordTransferPlacedTwice) {
  PhaseProgramBuilder builder(4);
  const Transfer t = multicast(0, {1}, 100);

  ASSERT_EQ(builder.earliest_transfer_offset_deferred(t.request(), 0), 0u);
  ASSERT_EQ(builder.earliest_transfer_offset(t.request(), 0), 0u);
  ASSERT_TRUE(builder.staged().has_value());
  const SharedEncodedSchedule staged_receiver = builder.staged()->updates.at(1).second.encoding;
  ASSERT_NE(staged_receiver, nullptr);

  auto first = append(builder, t, 0);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->send_start, 28u);
  EXPECT_EQ(first->send_end, 128u);
  EXPECT_EQ(first->sender_horizon, 128u);
  EXPECT_EQ(first->pointer_cycles, (Words{53}));
  EXPECT_EQ(first->payload_ends, (Words{153}));
  EXPECT_EQ(first->receive_horizons, (Words{158}));
  EXPECT_FALSE(builder.staged().has_value());
  // The staged programs were installed, encodings included.
  EXPECT_EQ(builder.tile(1).encoding, staged_receiver);
  EXPECT_EQ(builder.tile(1).receive_state,
            (TileReceiveState{std::nullopt, std::nullopt, 0x50000 + 400, 101, 153, false}));

  // The second search moves the sender past the first row (128 - 28) and the
  // receiver past the first stream (101 - 1) and payload (153 - 53).
  ASSERT_EQ(builder.earliest_transfer_offset_deferred(t.request(), 0), 100u);
  ASSERT_EQ(builder.earliest_transfer_offset(t.request(), 0), 100u);
  auto second = append(builder, t, 100);
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->send_start, 128u);
  EXPECT_EQ(second->send_end, 228u);
  EXPECT_EQ(second->pointer_cycles, (Words{153}));
  EXPECT_EQ(second->payload_ends, (Words{253}));
  EXPECT_EQ(second->receive_horizons, (Words{258}));

  // The new Source replaced the old Teardown in cycle 101.
  EXPECT_EQ(events_of(builder.tile(1)),
            (std::vector<ReceiveEvent>{event(1, 0x64000000, ReceiveEventKind::Source),
                                       event(53, 0x61994000, ReceiveEventKind::Pointer),
                                       event(101, 0x64000000, ReceiveEventKind::Source),
                                       event(153, 0x61994000, ReceiveEventKind::Pointer),
                                       event(201, 0x640bc640, ReceiveEventKind::Teardown)}));
  EXPECT_EQ(builder.event_cycles(), 258u);

  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->horizon, 258u);
  EXPECT_EQ(finished->tile_horizons, (Words{228, 258, 0, 0}));
  ASSERT_EQ(finished->programs.size(), 4u);
  EXPECT_EQ(finished->programs[0],
            (Words{0x40a0001b, 0x7fe00001, 0x74600001, 0x7fe00001, 0x74600001, 0x43a00000}));
  EXPECT_EQ(finished->programs[1], (Words{0x64000000, 0x61994000, 0x640bc000, 0x61994000,
                                          0x640bc640, 0x40a00038, 0x43a00000}));
  EXPECT_FALSE(finished->programs[2].has_value());
  EXPECT_FALSE(finished->programs[3].has_value());
}

// The rows of the 100-word transfer timed on a fresh builder, and the
// receiving tile's state deciding the window: with the pointer already in
// place the timing is that of a receive whose pointer is not.
TEST_F(BuilderTest, TransferTimingOfTheHundredWordTransfer) {
  PhaseProgramBuilder builder(2);
  const Transfer t = multicast(0, {1}, 100);
  const auto timing = builder.transfer_timing_at(t.request(), 0);
  ASSERT_TRUE(timing.has_value()) << timing.error().display();
  EXPECT_EQ(timing->send_start, 28u);
  EXPECT_EQ(timing->send_end, 128u);
  EXPECT_EQ(timing->sender_horizon, 128u);
  EXPECT_EQ(timing->pointer_cycles, (Words{53}));
  EXPECT_EQ(timing->payload_ends, (Words{153}));
  EXPECT_EQ(timing->receive_horizons, (Words{158}));

  ASSERT_TRUE(append(builder, t, 0).has_value());
  // Tile 1's pointer now stands at 0x50000 + 400.
  Transfer in_place = t;
  Transfer elsewhere = t;
  ASSERT_TRUE(patch_receive_pointer(in_place.rows.receivers[0], 0x50000 + 400));
  ASSERT_TRUE(patch_receive_pointer(elsewhere.rows.receivers[0], 0x1000));
  const auto continued = builder.transfer_timing_at(in_place.request(), 100);
  ASSERT_TRUE(continued.has_value()) << continued.error().display();
  EXPECT_EQ(continued->pointer_cycles, (Words{153}));
  EXPECT_EQ(*continued, *builder.transfer_timing_at(elsewhere.request(), 100));
  EXPECT_EQ(*continued, *append(builder, in_place, 100));
  // Only the events differ: the pointer in place has none, so the tile has
  // the first receive's Source and Pointer, the new Source (which replaced
  // the old Teardown) and the new Teardown.
  EXPECT_EQ(builder.tile(1).receive_events.len(), 4u);
}

TEST_F(BuilderTest, TransferTimingErrors) {
  PhaseProgramBuilder builder(2);
  const Transfer t = multicast(0, {1}, 100);
  Transfer two_receivers = t;
  two_receivers.receivers = {1, 0};
  Transfer sender_out = t;
  sender_out.sender = 2;
  Transfer receiver_out = t;
  receiver_out.receivers = {9};
  const struct {
    const char* name;
    const Transfer& transfer;
    uint32_t offset;
    ExchangeError error;
  } cases[] = {
      {"receiver row count", two_receivers, 0, ExchangeError::schedule("receiver row count")},
      {"sender out of range", sender_out, 0, ExchangeError::tile(2)},
      {"receiver out of range", receiver_out, 0, ExchangeError::tile(9)},
      // The sender row is timed first, and every send word takes a cycle.
      {"offset overflow", t, kMax, ExchangeError::schedule("sender event horizon overflow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timing = builder.transfer_timing_at(c.transfer.request(), c.offset);
    ASSERT_FALSE(timing.has_value());
    EXPECT_EQ(timing.error(), c.error) << timing.error().display();
  }
}

TEST_F(BuilderTest, EmptyBuilderFinishesWithoutPrograms) {
  PhaseProgramBuilder builder(3);
  EXPECT_EQ(builder.event_cycles(), 0u);
  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->horizon, 0u);
  EXPECT_EQ(finished->tile_horizons, (Words{0, 0, 0}));
  EXPECT_EQ(finished->programs, (std::vector<std::optional<Words>>(3)));
  EXPECT_EQ(PhaseProgramBuilder(0).finish()->horizon, 0u);
  EXPECT_EQ(PhaseProgramBuilder(0).event_cycles(), 0u);
}

// A receive whose pointer lies 4 cycles after its base, on a tile whose
// previous payload ends at 100, never starts below 96; the new Source meets
// the old Teardown, which the append removes.
TEST_F(BuilderTest, NextReceiveWaitsForPreviousPayload) {
  PhaseProgramBuilder builder(4);
  const Transfer first = quick(0, {2}, 96);
  ASSERT_TRUE(append(builder, first, 0).has_value());
  EXPECT_EQ(builder.tile(2).receive_state->payload_end, 100u);
  EXPECT_EQ(builder.tile(2).receive_state->stream_end, 97u);

  const Transfer next = quick(3, {2}, 96);
  for (uint32_t not_before : {0u, 50u, 95u, 96u}) {
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(next.request(), not_before), 96u);
  }
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(next.request(), 97), 97u);
  ASSERT_EQ(builder.earliest_transfer_offset(next.request(), 0), 96u);
  ASSERT_TRUE(append(builder, next, 96).has_value());
  EXPECT_EQ(
      events_of(builder.tile(2)),
      (std::vector<ReceiveEvent>{event(1, xpic_word(0, 0), ReceiveEventKind::Source),
                                 event(4, pic_word(0x14000, 2), ReceiveEventKind::Pointer),
                                 event(97, xpic_word(0, 0), ReceiveEventKind::Source),
                                 event(100, pic_word(0x14000, 2), ReceiveEventKind::Pointer),
                                 event(193, xpic_word(0x640, 0), ReceiveEventKind::Teardown)}));
  EXPECT_TRUE(builder.finish().has_value());
}

// A sender whose tile has an incoming control at the send start or the cycle
// after it moves on one cycle at a time.
TEST_F(BuilderTest, SendAvoidsOwnIncomingControls) {
  PhaseProgramBuilder builder(4);
  ASSERT_TRUE(append(builder, quick(0, {1}, 10), 0).has_value());
  // Tile 1 now has controls at 1, 4 and 11.
  const Transfer from_one = quick(1, {2}, 1);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(from_one.request(), 0), 2u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(from_one.request(), 3), 5u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(from_one.request(), 10), 12u);
  // Placing it anyway on the control is refused.
  PhaseProgramBuilder copy = builder;
  auto refused = append(copy, from_one, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_schedule("unencodable initial send control"));
  expect_same_tiles(copy, builder);
}

// Sender rows may lie back to back; one cycle of overlap is refused.
TEST_F(BuilderTest, SenderRowsMayTouchButNotOverlap) {
  PhaseProgramBuilder builder(4);
  const Transfer to_one = multicast(0, {1}, 100);  // sends over 28..128
  const Transfer to_two = multicast(0, {2}, 100);
  ASSERT_TRUE(append(builder, to_one, 0).has_value());
  const uint32_t s0 = sender_row_timing(to_two.rows.sender, 0)->send_start;

  PhaseProgramBuilder overlapping = builder;
  auto refused = append(overlapping, to_two, 128 - s0 - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_schedule("overlapping outgoing messages"));
  expect_same_tiles(overlapping, builder);

  // A row placed before it may end exactly where it starts.
  PhaseProgramBuilder before = builder;
  const Transfer short_row = quick(0, {3}, 28, 28);
  ASSERT_TRUE(append(before, short_row, 0).has_value());
  EXPECT_EQ(before.tile(0).sender_rows[0].end, 28u);
  EXPECT_EQ(before.tile(0).sender_rows[1].start, 28u);
  EXPECT_TRUE(before.finish().has_value());
  PhaseProgramBuilder late = builder;
  auto too_long = append(late, short_row, 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().is_schedule("overlapping outgoing messages"));

  EXPECT_EQ(builder.earliest_transfer_offset_deferred(to_two.request(), 0), 128 - s0);
  ASSERT_TRUE(append(builder, to_two, 128 - s0).has_value());
  EXPECT_EQ(builder.tile(0).sender_rows[1].start, 128u);
  EXPECT_TRUE(builder.finish().has_value());
}

// A send goes into the first idle stretch of its sender wide enough for it,
// one exactly as wide included, and after the last row when none is: the
// search skips the rows at once only when no stretch would do.
TEST_F(BuilderTest, SendTakesTheFirstStretchWideEnoughOrGoesLast) {
  PhaseProgramBuilder builder(8);
  const auto sends = [](Tiles receivers, uint32_t words) {
    return quick(0, std::move(receivers), words, words);
  };
  ASSERT_TRUE(append(builder, sends({1}, 10), 0).has_value());
  ASSERT_TRUE(append(builder, sends({2}, 10), 30).has_value());
  // Tile 0 sends over [0, 10) and [30, 40): one stretch of 20 cycles between.
  ASSERT_EQ(builder.tile(0).sender_rows.widest_gap(), 20u);
  const struct {
    uint32_t words, not_before, offset;
  } cases[] = {{20, 0, 10}, {21, 0, 40}, {5, 12, 12}, {5, 26, 40}, {1, 40, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.words << " from " << c.not_before);
    EXPECT_EQ(builder.earliest_transfer_offset_deferred(sends({3}, c.words).request(),
                                                        c.not_before),
              c.offset);
  }
  // Filled, the stretch is gone: even one word goes after the last row.
  ASSERT_TRUE(append(builder, sends({3}, 20), 10).has_value());
  EXPECT_EQ(builder.tile(0).sender_rows.widest_gap(), 0u);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(sends({4}, 1).request(), 0), 40u);
}

// A paired send holds its sender's partner idle until the sender row ends.
TEST_F(BuilderTest, BlockedPartnerIsHeldIdleAndGetsAProgram) {
  PhaseProgramBuilder builder(8);
  auto rows = tarn.paired_multicast(0, Tiles{2, 3}, 64);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  const Transfer paired{.sender = 0, .blocked = {1}, .receivers = {2, 3}, .rows = *rows, .count = 64};
  auto offset = builder.earliest_transfer_offset(paired.request(), 0);
  ASSERT_TRUE(offset.has_value()) << offset.error().display();
  auto timing = append(builder, paired, *offset);
  ASSERT_TRUE(timing.has_value()) << timing.error().display();
  EXPECT_EQ(builder.tile(1).reserved_until, timing->sender_horizon);
  EXPECT_EQ(builder.tile(1).horizon, timing->sender_horizon);
  EXPECT_TRUE(builder.tile(1).sender_rows.empty());
  EXPECT_TRUE(builder.tile(1).receive_events.empty());

  // The partner may not send before its reservation ends, and a search for
  // another paired send of the same sender waits for the partner too.
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(quick(1, {4}, 1).request(), 0),
            timing->sender_horizon);

  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  ASSERT_TRUE(finished->programs[1].has_value());
  EXPECT_EQ(finished->programs[1], (Words{delay_word(timing->sender_horizon), kReturnWord}));
}

// Every failing append leaves every tile exactly as it was. The staged
// transfer survives only an error of the timing, which comes first.
TEST_F(BuilderTest, FailingAppendLeavesEveryTileAsItWas) {
  PhaseProgramBuilder builder(6);
  ASSERT_TRUE(append(builder, multicast(0, {1}, 100), 0).has_value());
  const Transfer paired{.sender = 2,
                        .blocked = {3},
                        .receivers = {4, 5},
                        .rows = *tarn.paired_multicast(2, Tiles{4, 5}, 64),
                        .count = 64};
  ASSERT_TRUE(append(builder, paired, 200).has_value());
  ASSERT_TRUE(builder.finish().has_value());  // every cache filled

  // `quick` rows with the sender, blocked tiles and receivers of each case.
  const auto plain = [](uint16_t sender, Tiles blocked, Tiles receivers) {
    Transfer t = quick(sender, std::move(receivers), 8);
    t.blocked = std::move(blocked);
    return t;
  };
  Transfer row_count = plain(0, {}, {2, 3});
  row_count.rows.receivers.pop_back();
  Transfer broken_sender = plain(3, {}, {2});
  broken_sender.rows.sender[0] = kReturnWord;
  Transfer to_two = multicast(0, {2}, 100);
  to_two.count = 8;

  struct Case {
    std::string name;
    Transfer transfer;
    uint32_t offset;
    ExchangeError error;
    bool timing_error;
  };
  const std::vector<Case> cases = {
      {"receiver row count", row_count, 1000, ExchangeError::schedule("receiver row count"), true},
      {"sender out of range", plain(6, {}, {2}), 1000, ExchangeError::tile(6), true},
      {"receiver out of range", plain(3, {}, {9}), 1000, ExchangeError::tile(9), true},
      {"sender row", broken_sender, 1000, ExchangeError::schedule("sender row entry"), true},
      {"receiver twice", plain(3, {}, {2, 2}), 1000, ExchangeError::duplicate_tile(), false},
      {"blocked receiver", plain(3, {2}, {2}), 1000, ExchangeError::duplicate_tile(), false},
      {"blocked sender", plain(3, {3}, {2}), 1000, ExchangeError::duplicate_tile(), false},
      {"blocked twice", plain(3, {4, 4}, {2}), 1000, ExchangeError::duplicate_tile(), false},
      {"blocked out of range", plain(3, {4, 7}, {2}), 1000, ExchangeError::tile(7), false},
      {"overlapping sends", to_two, 50, ExchangeError::schedule("overlapping outgoing messages"),
       false},
      {"overlapping receives", plain(3, {}, {1}), 50,
       ExchangeError::schedule("overlapping receive streams"), false},
      {"send on own control", plain(1, {}, {2}), 52,
       ExchangeError::schedule("unencodable initial send control"), false},
      {"loopback overlapping receives", plain(1, {}, {2, 1}), 60,
       ExchangeError::schedule("overlapping receive streams"), false},
  };
  const Transfer staging = quick(4, {3}, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool searched : {false, true}) {
      SCOPED_TRACE(searched ? "after a search for another transfer" : "after the staging only");
      PhaseProgramBuilder copy = builder;
      ASSERT_TRUE(copy.earliest_transfer_offset(staging.request(), 0));
      ASSERT_TRUE(copy.staged().has_value());
      std::expected<uint32_t, ExchangeError> searched_offset;
      if (searched) {
        searched_offset = copy.earliest_transfer_offset_deferred(paired.request(), 0);
        ASSERT_TRUE(searched_offset.has_value());
      }
      auto result = append(copy, c.transfer, c.offset);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error) << result.error().display();
      expect_same_tiles(copy, builder);
      EXPECT_EQ(copy.staged().has_value(), c.timing_error);
      if (searched) {
        // The failed append's own windows did not pass for the searched
        // transfer's.
        PhaseProgramBuilder fresh = builder;
        EXPECT_EQ(append(copy, paired, *searched_offset), append(fresh, paired, *searched_offset));
        expect_same_tiles(copy, fresh, /*compare_cache=*/false);
      }
    }
  }
}

TEST_F(BuilderTest, StagedTransferIsUsedOnlyForTheSameCall) {
  PhaseProgramBuilder builder(4);
  Transfer t = multicast(0, {1}, 100);
  ASSERT_EQ(builder.earliest_transfer_offset(t.request(), 0), 0u);
  ASSERT_EQ(builder.staged()->count, 100u);
  // Searching again with another count replaces the staged result.
  t.count = 99;
  ASSERT_EQ(builder.earliest_transfer_offset(t.request(), 0), 0u);
  ASSERT_EQ(builder.staged()->count, 99u);
  const SharedEncodedSchedule staged_encoding = builder.staged()->updates[1].second.encoding;

  // An append that differs only in its count prepares again.
  t.count = 98;
  ASSERT_TRUE(append(builder, t, 0).has_value());
  EXPECT_FALSE(builder.staged().has_value());
  EXPECT_EQ(builder.tile(1).receive_state->stream_end, 99u);
  EXPECT_NE(builder.tile(1).encoding, staged_encoding);

  // The deferred search leaves the staged result alone.
  ASSERT_TRUE(builder.earliest_transfer_offset(multicast(2, {3}, 5).request(), 0));
  ASSERT_TRUE(builder.staged().has_value());
  t.count = 100;
  ASSERT_TRUE(builder.earliest_transfer_offset_deferred(t.request(), 0));
  EXPECT_EQ(builder.staged()->sender, 2u);
}

TEST_F(BuilderTest, ValidationBudgetIsSharedAndNeverOverdrawn) {
  PhaseProgramBuilder builder = PhaseProgramBuilder(4).with_validation_budget(9);
  const Transfer t = multicast(0, {1}, 100);
  // Two empty tiles: one unit each.
  ASSERT_EQ(builder.earliest_transfer_offset(t.request(), 0), 0u);
  EXPECT_EQ(builder.validation_budget_remaining(), 7u);
  ASSERT_TRUE(append(builder, t, 0));

  // A copy draws from the same counter.
  PhaseProgramBuilder copy = builder;
  const Transfer other = multicast(2, {3}, 5);
  ASSERT_TRUE(copy.earliest_transfer_offset(other.request(), 0));
  EXPECT_EQ(builder.validation_budget_remaining(), 5u);
  // A staged match costs nothing; the deferred search never pays.
  ASSERT_TRUE(copy.earliest_transfer_offset(other.request(), 0));
  ASSERT_TRUE(copy.earliest_transfer_offset_deferred(t.request(), 0));
  EXPECT_EQ(builder.validation_budget_remaining(), 5u);

  // Tile 0 (1 row) and tile 1 (3 events) cost 2 + 4 = 6 > 5, in place as
  // staged.
  auto exhausted = copy.earliest_transfer_offset(t.request(), 0);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(builder.validation_budget_remaining(), 5u);
  ASSERT_TRUE(copy.staged().has_value());
  EXPECT_EQ(copy.staged()->sender, 2u);
  PhaseTransferTiming timing;
  auto in_place = copy.place_checked(t.request(), 0, timing);
  ASSERT_FALSE(in_place.has_value());
  EXPECT_EQ(in_place.error(), ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(builder.validation_budget_remaining(), 5u);

  // A new budget replaces the counter of this builder only.
  PhaseProgramBuilder rebudgeted = PhaseProgramBuilder(copy).with_validation_budget(100);
  ASSERT_EQ(rebudgeted.earliest_transfer_offset(t.request(), 0), 100u);
  EXPECT_EQ(rebudgeted.validation_budget_remaining(), 94u);
  EXPECT_EQ(builder.validation_budget_remaining(), 5u);
  EXPECT_EQ(PhaseProgramBuilder(2).validation_budget_remaining(), std::nullopt);
}

// A receive whose pointer and teardown meet one cycle after its source needs
// a two-control word right after a one-word control, at an odd word index.
// Only once the source control needs a Delay word before it (a source more
// than 4096 cycles out) does the layout become even: the encodability check
// retries one cycle at a time up to there.
TEST_F(BuilderTest, EncodabilityCheckRetriesMisalignedPairs) {
  const Row tight{
      kSync3Word, xpic_word(0, 0), pic_word(0x14000, 0), xpic_word(0x640, 0), kReturnWord, 0, 0, 0,
      0};
  const Transfer t{.sender = 0, .receivers = {1}, .rows = {{tight}, plain_sender(1)}, .count = 1};
  PhaseProgramBuilder builder = PhaseProgramBuilder(2).with_validation_budget(1'000'000);
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(t.request(), 0), 0u);
  ASSERT_EQ(builder.earliest_transfer_offset(t.request(), 0), 4096u);
  EXPECT_EQ(builder.validation_budget_remaining(), 1'000'000u - 2 * 4097);
  ASSERT_TRUE(append(builder, t, 4096));
  auto finished = builder.finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->programs[1],
            (Words{delay_word(1), xpic_word(0, 4095), pic_pair_first_word(0x14000, 2, 0, 0),
                   pic_pair_second_word(0x640, 0x14000), kReturnWord}));

  // The placement in place retries alike and leaves the same programs.
  PhaseProgramBuilder in_place = PhaseProgramBuilder(2).with_validation_budget(1'000'000);
  PhaseTransferTiming timing;
  ASSERT_EQ(in_place.place_checked(t.request(), 0, timing), 4096u);
  ASSERT_TRUE(in_place.commit_checked(t.request(), timing));
  EXPECT_EQ(in_place.validation_budget_remaining(), 1'000'000u - 2 * 4097);
  EXPECT_EQ(in_place.finish(), finished);

  // Deferred placement at 0 only fails when the phase is finished.
  PhaseProgramBuilder deferred(2);
  ASSERT_TRUE(append(deferred, t, 0));
  auto unencodable = deferred.finish();
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_TRUE(unencodable.error().is_schedule("SENDPICP instruction alignment"));

  // The retries are paid one check at a time.
  PhaseProgramBuilder poor = PhaseProgramBuilder(2).with_validation_budget(100);
  auto exhausted = poor.earliest_transfer_offset(t.request(), 0);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), ExchangeError::validation_budget_exceeded());
  EXPECT_EQ(poor.validation_budget_remaining(), 0u);
}

// The request's checks and the search's own, the same from every search.
TEST_F(BuilderTest, SearchErrors) {
  PhaseProgramBuilder builder(4);
  const Transfer t = multicast(0, {1}, 100);
  Transfer two_receivers = t;
  two_receivers.receivers = {1, 2};
  Transfer sender_out = t;
  sender_out.sender = 4;
  Transfer blocked_out = t;
  blocked_out.blocked = {5};
  Transfer receiver_out = t;
  receiver_out.receivers = {6};
  const struct {
    const char* name;
    const Transfer& transfer;
    uint32_t not_before;
    ExchangeError error;
  } cases[] = {
      {"send offset overflow", t, kMax, ExchangeError::schedule("send offset overflow")},
      {"receiver row count", two_receivers, 0, ExchangeError::schedule("receiver row count")},
      {"sender out of range", sender_out, 0, ExchangeError::tile(4)},
      {"blocked out of range", blocked_out, 0, ExchangeError::tile(5)},
      {"receiver out of range", receiver_out, 0, ExchangeError::tile(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhaseTransferTiming timing;
    const auto results = {builder.earliest_transfer_offset_deferred(c.transfer.request(),
                                                                    c.not_before, &timing),
                          builder.earliest_transfer_offset(c.transfer.request(), c.not_before),
                          builder.place_checked(c.transfer.request(), c.not_before, timing)};
    for (const auto& result : results) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error) << result.error().display();
    }
  }
  EXPECT_EQ(builder.tiles()[0].sender_rows.len(), 0u);

  // On a tile that already received, a row without a pointer is refused by
  // the search itself; a row without a source already fails its timing.
  ASSERT_TRUE(append(builder, t, 0));
  const Transfer no_pointer{
      .sender = 2,
      .receivers = {1},
      .rows = {{Row{kSync3Word, xpic_word(0, 0), xpic_word(0x640, 3), kReturnWord, 0, 0, 0, 0, 0}},
               plain_sender(1)},
      .count = 4};
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(no_pointer.request(), 0).error(),
            ExchangeError::schedule("receive pointer event"));
  const Transfer no_source{
      .sender = 2,
      .receivers = {1},
      .rows = {{Row{kSync3Word, pic_word(0, 3), xpic_word(0x640, 3), kReturnWord, 0, 0, 0, 0, 0}},
               plain_sender(1)},
      .count = 4};
  EXPECT_EQ(builder.earliest_transfer_offset_deferred(no_source.request(), 0).error(),
            ExchangeError::schedule("incomplete ordinary receive mux"));
}

// ---------------------------------------------------------------------------
// Differential test: thousands of generated placements, each at the offset
// the search returns. Afterwards every tile's incrementally resumed encoding
// equals its encoding from scratch, and finish validates every tile.

class PlacementGenerator {
 public:
  PlacementGenerator(const Topology& topology, uint64_t seed)
      : topology_(topology), rng_(seed), tiles_(static_cast<uint16_t>(topology.tile_count())) {}

  std::optional<Transfer> next(const PhaseProgramBuilder& builder) {
    const uint32_t kind = pick(0, 9);
    if (kind >= 8) return paired(builder);
    Transfer p;
    p.sender = tile();
    const uint32_t words = word_count();
    p.count = words;
    if (kind <= 2) {
      uint16_t receiver = other_than(p.sender);
      auto rows = topology_.point_to_point(p.sender, receiver, words);
      if (!rows) return std::nullopt;
      auto physical = topology_.physical(p.sender);
      auto row = finalize_point_receiver(rows->receiver, *physical);
      if (!row) return std::nullopt;
      p.receivers = {receiver};
      p.rows = AssembledMulticast{{*row}, rows->sender};
    } else {
      const bool loopback = kind >= 6;
      const uint32_t others = pick(1, loopback ? 2 : 3);
      if (loopback) p.receivers.push_back(p.sender);
      while (p.receivers.size() < others + (loopback ? 1 : 0)) {
        const uint16_t r = other_than(p.sender);
        if (std::ranges::find(p.receivers, r) == p.receivers.end()) p.receivers.push_back(r);
      }
      std::shuffle(p.receivers.begin(), p.receivers.end(), rng_);
      auto rows = topology_.multicast(p.sender, p.receivers, words, 0);
      if (!rows) return std::nullopt;
      p.rows = *rows;
      for (size_t i = 0; i < p.receivers.size(); ++i) {
        if (!patch_receive_pointer(p.rows.receivers[i], pointer_for(builder, p.receivers[i]))) {
          return std::nullopt;
        }
      }
    }
    if (!patch_sender_address(p.rows.sender, 4 * pick(0, 0x3ffff))) return std::nullopt;
    return p;
  }

 private:
  std::optional<Transfer> paired(const PhaseProgramBuilder& builder) {
    Transfer p;
    p.sender = tile();
    const uint16_t partner = p.sender ^ 1;
    p.blocked = {partner};
    const uint32_t pairs = pick(1, 2);
    while (p.receivers.size() < 2 * pairs) {
      const uint16_t r = tile() & ~uint16_t{1};
      if (r == (p.sender & ~uint16_t{1}) || std::ranges::find(p.receivers, r) != p.receivers.end())
        continue;
      p.receivers.push_back(r);
      p.receivers.push_back(r + 1);
    }
    p.count = pick(64, 160);
    auto rows = topology_.paired_multicast(p.sender, p.receivers, p.count);
    if (!rows) return std::nullopt;
    p.rows = *rows;
    for (size_t i = 0; i < p.receivers.size(); ++i) {
      if (!patch_receive_pointer(p.rows.receivers[i], pointer_for(builder, p.receivers[i]))) {
        return std::nullopt;
      }
    }
    if (!patch_sender_address(p.rows.sender, 8 * pick(0, 0x1ffff))) return std::nullopt;
    return p;
  }

  // Half the receives continue where the tile's pointer stands.
  uint32_t pointer_for(const PhaseProgramBuilder& builder, uint16_t receiver) {
    const auto& state = builder.tile(receiver).receive_state;
    if (state && state->next_address && *state->next_address <= 0xffffc && pick(0, 1) == 0) {
      return *state->next_address;
    }
    return 4 * pick(0, 0x3ffff);
  }

  uint32_t word_count() {
    const uint32_t band = pick(0, 9);
    if (band < 5) return pick(1, 64);
    if (band < 9) return pick(65, 300);
    return pick(301, 1200);
  }
  uint32_t pick(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_);
  }
  uint16_t tile() { return static_cast<uint16_t>(pick(0, tiles_ - 1u)); }
  uint16_t other_than(uint16_t t) {
    for (;;) {
      const uint16_t r = tile();
      if (r != t) return r;
    }
  }

  const Topology& topology_;
  std::mt19937_64 rng_;
  uint16_t tiles_;
};

void expect_incremental_equals_scratch(const PhaseProgramBuilder& builder) {
  for (uint16_t t = 0; t < builder.tile_count(); ++t) {
    SCOPED_TRACE(testing::Message() << "tile " << t);
    const TileProgramSchedule& tile = builder.tile(t);
    auto incremental = tile.encoded();
    ASSERT_TRUE(incremental.has_value()) << incremental.error().display();
    const EncodedSchedule scratch = scratch_encoding(tile);
    EXPECT_TRUE((*incremental)->words == scratch.words);
    EXPECT_TRUE((*incremental)->checkpoints == scratch.checkpoints);
  }
}

TEST(BuilderDifferentialTest, SearchedPlacementsEncodeIncrementallyAsFromScratch) {
  const Topology topology = *Topology::tarn_prefix(12);
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PlacementGenerator generator(topology, seed);
    std::mt19937_64 rng(seed * 7919);
    PhaseProgramBuilder builder = PhaseProgramBuilder(12).with_validation_budget(uint64_t{1} << 40);
    std::map<std::string, int> refusals;
    std::map<std::string, int> coverage;
    int placed = 0;
    int retried = 0;
    int resumed = 0;
    for (int step = 0; step < 1500; ++step) {
      std::optional<Transfer> p = generator.next(builder);
      if (!p) {
        ++refusals["topology"];
        continue;
      }
      const uint32_t horizon = builder.event_cycles();
      const uint32_t not_before =
          rng() % 2 ? 0 : std::uniform_int_distribution<uint32_t>(0, horizon)(rng);

      const PhaseProgramBuilder before = builder;
      auto deferred = builder.earliest_transfer_offset_deferred(p->request(), not_before);
      auto offset = builder.earliest_transfer_offset(p->request(), not_before);
      if (!offset) {
        ++refusals[offset.error().display()];
        // A loopback receive moves with its own send, so when one of its
        // controls lands inside the new message where no send word can carry
        // it, no offset helps and the check reports it.
        EXPECT_TRUE(offset.error().is_schedule("unencodable initial send control"))
            << offset.error().display();
        EXPECT_NE(std::ranges::find(p->receivers, p->sender), p->receivers.end());
        expect_same_tiles(builder, before, /*compare_cache=*/false);
        continue;
      }
      ASSERT_TRUE(deferred.has_value()) << deferred.error().display();
      {
        // The timing the search leaves behind is the transfer's timing at the
        // offset it found.
        PhaseTransferTiming searched;
        ASSERT_EQ(before.earliest_transfer_offset_deferred(p->request(), not_before, &searched),
                  *deferred);
        EXPECT_EQ(searched, *before.transfer_timing_at(p->request(), *deferred));
      }
      ASSERT_LE(*deferred, *offset);
      ASSERT_GE(*deferred, not_before);
      if (*offset != *deferred) ++retried;
      ASSERT_TRUE(builder.staged().has_value());
      ASSERT_TRUE(builder.staged()->matches(p->request(), *offset));

      // An append at some other offset either works or changes nothing.
      if (step % 5 == 0 && *offset > 0) {
        PhaseProgramBuilder trial = builder;
        const uint32_t other = static_cast<uint32_t>(rng() % *offset);
        if (!append(trial, *p, other)) {
          expect_same_tiles(trial, builder);
        }
      }

      auto timing = builder.transfer_timing_at(p->request(), *offset);
      ASSERT_TRUE(timing.has_value()) << timing.error().display();
      for (const auto& [tile, schedule] : builder.staged()->updates) {
        if (schedule.previous_encoding) ++resumed;
      }
      // What this placement exercises.
      {
        const TileProgramSchedule& source = builder.tile(p->sender);
        if (source.rows_starting_before(timing->send_start) < source.sender_rows.len()) {
          ++coverage["send before a placed send"];
        }
        if (!p->blocked.empty()) ++coverage["paired"];
        for (size_t i = 0; i < p->receivers.size(); ++i) {
          const TileProgramSchedule& tile = builder.tile(p->receivers[i]);
          if (p->receivers[i] == p->sender) ++coverage["loopback"];
          const ReceiveRowTiming row = *receive_row_timing(p->rows.receivers[i], 0);
          const ScheduledReceiverWindow window =
              *scheduled_receive_window(row, *offset, p->count, tile.receive_state);
          if (window.format_shared) ++coverage["format continued"];
          if (row.pointer && std::ranges::none_of(window.events, [](const ReceiveEvent& e) {
                return e.kind == ReceiveEventKind::Pointer ||
                       e.kind == ReceiveEventKind::PairedPointer;
              })) {
            ++coverage["pointer in place"];
          }
          if (tile.receive_state && window.source_cycle == tile.receive_state->stream_end) {
            ++coverage["stream continued"];
          }
        }
      }
      auto appended = append(builder, *p, *offset);
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
      EXPECT_EQ(*appended, *timing);
      ++placed;
      if (step % 250 == 0) expect_incremental_equals_scratch(builder);
      if (testing::Test::HasFatalFailure()) return;
    }
    expect_incremental_equals_scratch(builder);
    auto finished = builder.finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().display();
    EXPECT_EQ(finished->horizon, builder.event_cycles());
    for (uint16_t t = 0; t < builder.tile_count(); ++t) {
      if (builder.tile(t).horizon == 0) continue;
      ASSERT_TRUE(finished->programs[t].has_value());
      EXPECT_EQ(*finished->programs[t], scratch_encoding(builder.tile(t)).words.to_vector());
    }
    EXPECT_GT(placed, 1000);
    EXPECT_GT(resumed, placed);
    for (const char* what : {"send before a placed send", "paired", "loopback", "format continued",
                             "pointer in place", "stream continued"}) {
      EXPECT_GT(coverage[what], 0) << what;
    }
    std::string summary;
    for (const auto& [what, n] : coverage) summary += fmt::format(" [{}: {}]", what, n);
    summary += " refused";
    for (const auto& [what, n] : refusals) summary += fmt::format(" [{}: {}]", what, n);
    RecordProperty("placed", placed);
    RecordProperty("retried", retried);
    std::printf("seed %llu: placed %d, alignment retries %d,%s\n",
                static_cast<unsigned long long>(seed), placed, retried, summary.c_str());
  }
}

// An append of the transfer a search has just placed reuses the receiver
// windows the search computed. Built twice, once with the search before each
// append and once without, the programs and timings must agree, also when
// the appended transfer is not the searched one or the offset differs.
TEST(BuilderDifferentialTest, AnAppendAfterASearchEqualsOneWithout) {
  const Topology topology = *Topology::tarn_prefix(12);
  PlacementGenerator generator(topology, 11);
  PhaseProgramBuilder searched = PhaseProgramBuilder(12).with_validation_budget(uint64_t{1} << 40);
  PhaseProgramBuilder fresh = searched;
  std::optional<Transfer> previous;
  std::map<std::string, int> appended;
  for (int step = 0; step < 1500; ++step) {
    std::optional<Transfer> p = generator.next(searched);
    if (!p) continue;
    auto offset = searched.earliest_transfer_offset_deferred(p->request(), 0);
    if (!offset) continue;
    const char* what = "searched";
    const Transfer* q = &*p;
    uint32_t at = *offset;
    Transfer repointed = *p;
    if (step % 5 == 1 && previous) {
      what = "another transfer";
      q = &*previous;
    } else if (step % 5 == 2) {
      // The same tiles, offset and count; only one receive pointer differs,
      // which decides whether the pointer is already in place.
      const auto& state = searched.tile(p->receivers[0]).receive_state;
      const uint32_t address =
          state && state->next_address && *state->next_address <= 0xffffc && step % 2 == 0
              ? *state->next_address
              : 0x1000;
      if (patch_receive_pointer(repointed.rows.receivers[0], address) &&
          !(repointed.rows == p->rows)) {
        what = "another pointer";
        q = &repointed;
      }
    } else if (step % 5 == 3) {
      what = "a later offset";
      ++at;
    }
    auto a = append(searched, *q, at);
    auto b = append(fresh, *q, at);
    ASSERT_EQ(a.has_value(), b.has_value()) << what << " at step " << step;
    if (a) {
      EXPECT_EQ(*a, *b) << what << " at step " << step;
      ++appended[what];
    } else {
      EXPECT_EQ(a.error(), b.error()) << what << " at step " << step;
    }
    expect_same_tiles(searched, fresh, /*compare_cache=*/false);
    if (testing::Test::HasFatalFailure()) return;
    previous = std::move(p);
  }
  for (const char* what : {"searched", "another transfer", "another pointer", "a later offset"}) {
    EXPECT_GT(appended[what], 10) << what;
  }
}

// A tile's program as values, with the words its cached encoding holds: a
// copy of the builder would share the encodings and so keep the in-place
// re-encoding from happening.
struct TileValues {
  std::vector<ScheduledSenderRow> rows;
  std::vector<ReceiveEvent> events;
  std::optional<TileReceiveState> receive_state;
  uint32_t reserved_until = 0;
  uint32_t horizon = 0;
  std::optional<Words> cached_words;

  bool same_program(const TileValues& o) const {
    return rows == o.rows && events == o.events && receive_state == o.receive_state &&
           reserved_until == o.reserved_until && horizon == o.horizon;
  }
};

// Every tile as it was, and every encoding that was cached still cached with
// the same words (the check may fill an empty cache on its way).
void expect_restored(const std::vector<TileValues>& now, const std::vector<TileValues>& before) {
  ASSERT_EQ(now.size(), before.size());
  for (size_t t = 0; t < now.size(); ++t) {
    SCOPED_TRACE(testing::Message() << "tile " << t);
    EXPECT_TRUE(now[t].same_program(before[t]));
    if (before[t].cached_words) {
      EXPECT_EQ(now[t].cached_words, before[t].cached_words);
    }
  }
}

std::vector<TileValues> values_of(const PhaseProgramBuilder& builder) {
  std::vector<TileValues> out;
  for (const TileProgramSchedule& tile : builder.tiles()) {
    out.push_back({tile.sender_rows.to_vector(), tile.receive_events.to_vector(),
                   tile.receive_state, tile.reserved_until, tile.horizon,
                   tile.encoding ? std::optional(tile.encoding->words.to_vector()) : std::nullopt});
  }
  return out;
}

// The same programs, each encoding to the same words (or failing alike).
void expect_same_programs(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b) {
  ASSERT_EQ(a.tile_count(), b.tile_count());
  for (uint16_t t = 0; t < a.tile_count(); ++t) {
    SCOPED_TRACE(testing::Message() << "tile " << t);
    const TileProgramSchedule& x = a.tile(t);
    const TileProgramSchedule& y = b.tile(t);
    EXPECT_TRUE(x.sender_rows == y.sender_rows);
    EXPECT_TRUE(x.receive_events == y.receive_events);
    EXPECT_EQ(x.receive_state, y.receive_state);
    EXPECT_EQ(x.reserved_until, y.reserved_until);
    EXPECT_EQ(x.horizon, y.horizon);
    const auto ex = x.encoded();
    const auto ey = y.encoded();
    ASSERT_EQ(ex.has_value(), ey.has_value());
    if (ex) {
      EXPECT_EQ((*ex)->words.to_vector(), (*ey)->words.to_vector());
    }
  }
}

// The incremental placement made on the tiles themselves against the search
// that stages copies and the append that installs them: the same offsets,
// errors, budget, timings and programs, placement after placement. Some
// placements are withdrawn and made again, which must put every tile back
// exactly, cached encoding included; some are committed with a blocked list
// the append refuses.
TEST(BuilderDifferentialTest, PlacingInPlaceEqualsStagingCopies) {
  const Topology topology = *Topology::tarn_prefix(12);
  // What the placements exercised, over all seeds: moving an offset for the
  // check is rare.
  std::map<std::string, int> seen;
  for (uint64_t seed : {1u, 4u, 6u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PlacementGenerator generator(topology, seed);
    std::mt19937_64 rng(seed * 104729);
    constexpr uint64_t kBudget = uint64_t{1} << 40;
    PhaseProgramBuilder staged = PhaseProgramBuilder(12).with_validation_budget(kBudget);
    PhaseProgramBuilder in_place = PhaseProgramBuilder(12).with_validation_budget(kBudget);
    for (int step = 0; step < 1500; ++step) {
      std::optional<Transfer> p = generator.next(staged);
      if (!p) continue;
      const uint32_t horizon = staged.event_cycles();
      const uint32_t not_before =
          rng() % 2 ? 0 : std::uniform_int_distribution<uint32_t>(0, horizon)(rng);
      const uint32_t deferred = *staged.earliest_transfer_offset_deferred(p->request(), not_before);

      // Each check pays the same into its own builder's budget.
      const auto spent = [](const PhaseProgramBuilder& b, uint64_t before) {
        return before - *b.validation_budget_remaining();
      };
      const uint64_t staged_budget = *staged.validation_budget_remaining();
      const uint64_t in_place_budget = *in_place.validation_budget_remaining();
      auto expected = staged.earliest_transfer_offset(p->request(), not_before);
      const std::vector<TileValues> before = values_of(in_place);
      std::vector<const EncodedSchedule*> encodings;
      for (const TileProgramSchedule& tile : in_place.tiles()) {
        encodings.push_back(tile.encoding.get());
      }
      PhaseTransferTiming timing;
      auto offset = in_place.place_checked(p->request(), not_before, timing);
      ASSERT_EQ(offset.has_value(), expected.has_value()) << "step " << step;
      const uint64_t paid = spent(in_place, in_place_budget);
      ASSERT_EQ(paid, spent(staged, staged_budget));
      if (!offset) {
        EXPECT_EQ(offset.error(), expected.error());
        expect_restored(values_of(in_place), before);
        ++seen["refused"];
        continue;
      }
      ASSERT_EQ(*offset, *expected) << "step " << step;
      if (*offset != deferred) ++seen["moved by the check"];
      for (uint16_t t = 0; t < in_place.tile_count(); ++t) {
        if (encodings[t] && in_place.tile(t).encoding.get() == encodings[t] &&
            !before[t].same_program(values_of(in_place)[t])) {
          ++seen["re-encoded in place"];
        }
      }

      if (step % 6 == 0) {
        in_place.withdraw_checked();
        expect_restored(values_of(in_place), before);
        ++seen["withdrawn"];
        PhaseTransferTiming again;
        const uint64_t budget = *in_place.validation_budget_remaining();
        ASSERT_EQ(in_place.place_checked(p->request(), not_before, again), offset);
        EXPECT_EQ(again, timing);
        EXPECT_EQ(spent(in_place, budget), paid);
      }

      Transfer held = *p;
      if (step % 11 == 5) {
        // A receiver or a tile past the end cannot be held idle as well.
        held.blocked.push_back(step % 2 ? p->receivers.front() : uint16_t{40});
        ++seen["refused commit"];
      }
      auto appended = append(staged, held, *offset);
      auto committed = in_place.commit_checked(held.request(), timing);
      ASSERT_EQ(committed.has_value(), appended.has_value()) << "step " << step;
      if (appended) {
        EXPECT_EQ(timing, *appended);
      } else {
        EXPECT_EQ(committed.error(), appended.error());
        expect_restored(values_of(in_place), before);
      }
      expect_same_programs(staged, in_place);
      if (step % 250 == 0) expect_incremental_equals_scratch(in_place);
      if (testing::Test::HasFatalFailure()) return;
    }
    expect_incremental_equals_scratch(in_place);
  }
  for (const char* what : {"refused", "moved by the check", "re-encoded in place", "withdrawn",
                           "refused commit"}) {
    EXPECT_GT(seen[what], 0) << what;
  }
  std::string summary;
  for (const auto& [what, n] : seen) summary += fmt::format(" [{}: {}]", what, n);
  std::printf("placed in place:%s\n", summary.c_str());
}

}  // namespace
}  // namespace tessel::exchange
