/*
 * Checks the timing model against hand-built rows with worked cycle numbers and against rows that
 * the tarn topology assembles. The sender and receiver row walks are tested for their cycles and
 * for each named error. The receive window tests cover stream and payload ends, dropped controls,
 * shared formats, the simultaneous-control rule and the overflow phrases. A broad sweep compares a
 * window placed at an offset with the window of the row rebased first, and with a window reused
 * across calls as the search uses it.
 */
#include "exchange/timing.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "exchange/topology.h"

namespace tessel::exchange {
namespace {

using K = ReceiveEventKind;

constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Fills the row from its first word; the remaining words stay zero from value-initialization.
Row row(std::initializer_list<uint32_t> words) {
  Row r{};
  size_t i = 0;
  for (uint32_t w : words) r[i++] = w;
  return r;
}

// The rows of a 100-word multicast from logical tile 0 to logical tile 1 on
// the tarn topology.
const Row kSender100 =
    row({kSync3Word, delay_word(28), explicit_word(64, 1), offset_word(36, 1), kReturnWord});
// Worked receiver: the source completes at 1, the pointer (delay 51) at 53 and the teardown (delay
// 47) at 101, and the final Delay 57 ends the row at 158.
const Row kReceiver100 = row({kSync3Word, xpic_word(0, 0), pic_word(0x14000, 51),
                              xpic_word(0x640, 47), delay_word(57), kReturnWord});

// A paired receive without source: format 1 completes at 10, pointer (word
// address 0x100) at 12, format end at 110.
const Row kPairedReceiver =
    row({kSync3Word, pic_word(0x40001, 9), pic_word(0x100, 1), pic_word(0x40000, 97), kReturnWord});

// Requires an error, checks its Schedule phrase, and prints the error when the phrase differs.
void expect_schedule_error(const auto& result, const char* phrase) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_schedule(phrase)) << result.error().display();
}

TEST(SenderRowTiming, DelayThenExplicitAtBase) {
  // Delay 5 from base 100 ends at 105, where the Explicit issues. It completes at 108, which is
  // also the horizon.
  const auto t =
      sender_row_timing(row({kSync3Word, delay_word(5), explicit_word(3, 1), kReturnWord}), 100);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (SenderRowTiming{105, 108, 108}));
}

TEST(SenderRowTiming, TrailingDelayExtendsOnlyTheHorizon) {
  // From base 10: Explicit 10 to 12, Delay to 16, Offset 16 to 19, Delay to 26. The send window is
  // 10 to 19, and only the horizon reaches 26.
  const auto t = sender_row_timing(row({kSync3Word, explicit_word(2, 1), delay_word(4),
                                        offset_word(3, 1), delay_word(7), kReturnWord}),
                                   10);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (SenderRowTiming{10, 19, 26}));
}

TEST(SenderRowTiming, Errors) {
  expect_schedule_error(
      sender_row_timing(row({delay_word(1), explicit_word(1, 1), kReturnWord}), 0),
      "sender row entry");
  // No Return among words 1 to 8.
  expect_schedule_error(sender_row_timing(row({kSync3Word, explicit_word(1, 1)}), 0),
                        "sender row return");
  // A Return right after the entry leaves nothing to send.
  expect_schedule_error(sender_row_timing(row({kSync3Word, kReturnWord, explicit_word(1, 1)}), 0),
                        "sender payload");
  // Pic and PicPair sends are not payload sends of a sender row.
  expect_schedule_error(
      sender_row_timing(row({kSync3Word, pic_send_word(4, 0), delay_word(3), kReturnWord}), 0),
      "sender payload");
  // The row needs more than 50 cycles, so starting from kMax - 50 the clock overflows.
  expect_schedule_error(sender_row_timing(kSender100, kMax - 50), "sender event horizon overflow");
}

TEST(ReceiveRowTiming, HundredWordMulticastReceiver) {
  // The cycles follow the walk traced at kReceiver100. The pointer's word address 0x14000 becomes
  // byte address 0x50000.
  const auto t = receive_row_timing(kReceiver100, 0);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->events.size(), 3u);
  EXPECT_EQ(t->events[0], (ReceiveEvent{1, 0x64000000, K::Source}));
  EXPECT_EQ(t->events[1], (ReceiveEvent{53, 0x61994000, K::Pointer}));
  EXPECT_EQ(t->events[2], (ReceiveEvent{101, 0x640bc640, K::Teardown}));
  EXPECT_EQ(t->source, 1u);
  EXPECT_EQ(t->pointer, 53u);
  EXPECT_EQ(t->pointer_address, 0x50000u);
  EXPECT_EQ(t->teardown, 101u);
  EXPECT_EQ(t->row_end, 158u);
  EXPECT_FALSE(t->paired);
  EXPECT_FALSE(t->format_start.has_value());

  // Walking from base 40 must give the same timing as rebasing the base-0 timing by 40.
  const auto rebased = receive_row_timing(kReceiver100, 40);
  ASSERT_TRUE(rebased.has_value());
  EXPECT_EQ(*rebased, *receive_row_timing_from_base(*t, 40));
}

TEST(ReceiveRowTiming, PicPairControlsTakeEffectOneCycleAfterIssue) {
  // PicPair of 5 cycles issued at 10: Source and Pointer at 11; the row goes
  // on at 15, so a teardown with delay field 0 completes at 16.
  const Row r = row({kSync3Word, delay_word(10), pic_pair_first_word(0x123, 5, 0, 0),
                     pic_pair_second_word(0x0042, 0x123), xpic_word(0x640, 0), kReturnWord});
  const auto t = receive_row_timing(r, 0);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->events.size(), 3u);
  EXPECT_EQ(t->events[0], (ReceiveEvent{11, 0x64000042, K::Source}));
  EXPECT_EQ(t->events[1], (ReceiveEvent{11, 0x60000123, K::Pointer}));
  EXPECT_EQ(t->events[2], (ReceiveEvent{16, xpic_word(0x640, 0), K::Teardown}));
  EXPECT_EQ(t->pointer_address, 0x123u * 4);
  EXPECT_EQ(t->row_end, 16u);
}

TEST(ReceiveRowTiming, PairedRowRewritesItsPointer) {
  // kPairedReceiver has a format start and a format end, so it is paired and its Pointer is
  // relabelled.
  const auto t = receive_row_timing(kPairedReceiver, 0);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->paired);
  EXPECT_EQ(t->format_start, 10u);
  EXPECT_EQ(t->format_end, 110u);
  EXPECT_EQ(t->pointer, 12u);
  EXPECT_FALSE(t->source.has_value());
  ASSERT_EQ(t->events.size(), 3u);
  EXPECT_EQ(t->events[1].kind, K::PairedPointer);
  EXPECT_EQ(format_start_value(*t), 1u);
}

TEST(ReceiveRowTiming, PairedRowFromTopology) {
  // Receivers 2 and 3 are partners on tarn; the assembled rows must time as
  // paired receives whose pointer became a PairedPointer.
  const std::vector<uint16_t> receivers{2, 3};
  const auto assembled = Topology::tarn().paired_multicast(0, receivers, 64);
  ASSERT_TRUE(assembled.has_value()) << assembled.error().display();
  for (const Row& r : assembled->receivers) {
    const auto t = receive_row_timing(r, 0);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    EXPECT_TRUE(t->paired);
    ASSERT_TRUE(t->pointer.has_value());
    // A paired row still has a pointer cycle, but only as a PairedPointer event.
    for (const ReceiveEvent& e : t->events) EXPECT_NE(e.kind, K::Pointer);
  }
}

TEST(ReceiveRowTiming, Errors) {
  const uint32_t src = xpic_word(5, 0);
  const uint32_t down = xpic_word(0x640, 0);
  const uint32_t ptr = pic_word(0x10, 0);
  // Each row breaks one rule: a missing entry or Return, a missing source or teardown, a
  // duplicated control, a format value other than 0, 1 or 2, a format start without an end, or
  // XPIC controls with value bit 13 set but no format.
  const struct {
    Row row;
    const char* phrase;
  } cases[] = {
      {row({delay_word(1), src, down, kReturnWord}), "receive row entry"},
      {row({kSync3Word, src, down, ptr}), "receive row return"},
      {row({kSync3Word, kReturnWord}), "incomplete ordinary receive mux"},
      {row({kSync3Word, src, ptr, kReturnWord}), "incomplete ordinary receive mux"},
      {row({kSync3Word, src, src, down, kReturnWord}), "multiple receive sources"},
      {row({kSync3Word, src, down, down, kReturnWord}), "multiple receive teardowns"},
      {row({kSync3Word, src, ptr, ptr, down, kReturnWord}), "multiple receive pointers"},
      {row({kSync3Word, pic_word(0x40001, 0), pic_word(0x40002, 0), kReturnWord}),
       "multiple paired format starts"},
      {row({kSync3Word, pic_word(0x40000, 0), pic_word(0x40000, 0), kReturnWord}),
       "multiple paired format ends"},
      {row({kSync3Word, pic_word(0x40003, 0), kReturnWord}), "paired receive format value"},
      {row({kSync3Word, pic_word(0x40001, 0), ptr, kReturnWord}),
       "incomplete paired receive format"},
      {row({kSync3Word, xpic_word(0x2005, 0), down, ptr, kReturnWord}),
       "incomplete paired receive format"},
      {row({kSync3Word, src, xpic_word(0x2640, 0), ptr, kReturnWord}),
       "incomplete paired receive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    expect_schedule_error(receive_row_timing(c.row, 0), c.phrase);
  }
  // The row needs 158 cycles, more than the 100 left below kMax.
  expect_schedule_error(receive_row_timing(kReceiver100, kMax - 100),
                        "receive event horizon overflow");
}

TEST(ReceiveWindow, HundredWordMulticastOnFreshTile) {
  const auto t = receive_row_timing(kReceiver100, 0);
  ASSERT_TRUE(t.has_value());
  // Count 100 on a fresh tile: stream 1 to 101, payload 53 to 153, and horizon 158 from the row
  // end. Nothing is dropped, and the teardown already sits at the stream end.
  const auto w = scheduled_receive_window(*t, 0, 100, std::nullopt);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->source_cycle, 1u);
  EXPECT_EQ(w->stream_end, 101u);
  EXPECT_EQ(w->pointer_cycle, 53u);
  EXPECT_EQ(w->payload_end, 153u);
  EXPECT_EQ(w->horizon, 158u);
  EXPECT_EQ(w->pointer_address, 0x50000u);
  EXPECT_FALSE(w->format_shared);
  ASSERT_EQ(w->events.size(), 3u);
  EXPECT_EQ(w->events[0], (ReceiveEvent{1, 0x64000000, K::Source}));
  EXPECT_EQ(w->events[1], (ReceiveEvent{53, 0x61994000, K::Pointer}));
  EXPECT_EQ(w->events[2], (ReceiveEvent{101, 0x640bc640, K::Teardown}));
}

TEST(ReceiveWindow, TeardownMovesToStreamEndAndEventsResort) {
  // With 10 words the stream ends at 11, before the pointer at 53.
  const auto t = receive_row_timing(kReceiver100, 0);
  // At offset 7 the source is at 8, so the stream ends at 18 and the teardown moves there from
  // 108, ahead of the pointer at 60. The payload ends at 70, and the horizon is 158 plus 7.
  const auto w = scheduled_receive_window(*t, 7, 10, std::nullopt);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->events.size(), 3u);
  EXPECT_EQ(w->events[0], (ReceiveEvent{8, 0x64000000, K::Source}));
  EXPECT_EQ(w->events[1], (ReceiveEvent{18, 0x640bc640, K::Teardown}));
  EXPECT_EQ(w->events[2], (ReceiveEvent{60, 0x61994000, K::Pointer}));
  EXPECT_EQ(w->stream_end, 18u);
  EXPECT_EQ(w->payload_end, 70u);
  EXPECT_EQ(w->horizon, 165u);
}

TEST(ReceiveWindow, PointerAlreadyInPlaceOnlyAfterOrdinaryReceive) {
  const auto t = receive_row_timing(kReceiver100, 0);
  // After an ordinary receive the tile's pointer stands at 0x50000, this row's address, so the
  // Pointer event is dropped.
  TileReceiveState ordinary{std::nullopt, std::nullopt, 0x50000, 50, 60, false};
  const auto w = scheduled_receive_window(*t, 100, 100, ordinary);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->events.size(), 2u);
  EXPECT_EQ(w->events[0].kind, K::Source);
  EXPECT_EQ(w->events[1].kind, K::Teardown);
  // The pointer cycle still bounds the payload.
  EXPECT_EQ(w->payload_end, 253u);

  // A paired tile, or a pointer standing elsewhere, keeps all three events.
  TileReceiveState paired = ordinary;
  paired.paired = true;
  EXPECT_EQ(scheduled_receive_window(*t, 100, 100, paired)->events.size(), 3u);
  TileReceiveState elsewhere = ordinary;
  elsewhere.next_address = 0x50004;
  EXPECT_EQ(scheduled_receive_window(*t, 100, 100, elsewhere)->events.size(), 3u);
}

TEST(ReceiveWindow, PairedWindowAndSharedFormat) {
  const auto t = receive_row_timing(kPairedReceiver, 0);
  ASSERT_TRUE(t.has_value());
  // At offset 100 the format start at 110 opens the stream, which ends at 210. The pointer at 112
  // gives a payload end of 212, later than the row end of 210, so 212 is the horizon.
  const auto fresh = scheduled_receive_window(*t, 100, 100, std::nullopt);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->source_cycle, 110u);  // the format start stands in for the source
  EXPECT_EQ(fresh->stream_end, 210u);
  EXPECT_EQ(fresh->pointer_cycle, 112u);
  EXPECT_EQ(fresh->payload_end, 212u);
  EXPECT_EQ(fresh->horizon, 212u);
  EXPECT_FALSE(fresh->format_shared);
  ASSERT_EQ(fresh->events.size(), 3u);

  // The previous paired receive's format 1 ends exactly where this one
  // starts: the format stays set and the start event is dropped.
  TileReceiveState continuing{1, 110, 0x999, 110, 110, true};
  const auto shared = scheduled_receive_window(*t, 100, 100, continuing);
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->format_shared);
  ASSERT_EQ(shared->events.size(), 2u);
  // What remains is the pointer at 112 and the format end at 210.
  EXPECT_EQ(shared->events[0], (ReceiveEvent{112, pic_word(0x100, 1), K::PairedPointer}));
  EXPECT_EQ(shared->events[1].cycle, 210u);

  // A different format value, or a format end one cycle earlier, is not shared.
  TileReceiveState other_format = continuing;
  other_format.format = 2;
  EXPECT_FALSE(scheduled_receive_window(*t, 100, 100, other_format)->format_shared);
  TileReceiveState earlier_end = continuing;
  earlier_end.format_end = 109;
  EXPECT_FALSE(scheduled_receive_window(*t, 100, 100, earlier_end)->format_shared);
}

TEST(ReceiveWindow, SimultaneousControls) {
  // Source and pointer in one PicPair; the teardown follows `count` cycles
  // after the source.
  const Row pair_row = row({kSync3Word, delay_word(10), pic_pair_first_word(0x123, 5, 0, 0),
                            pic_pair_second_word(0x42, 0x123), xpic_word(0x640, 0), kReturnWord});
  const auto t = receive_row_timing(pair_row, 0);
  ASSERT_TRUE(t.has_value());
  // With count 8, source and pointer share cycle 11, a permitted pair, and the teardown moves to
  // 19.
  EXPECT_TRUE(scheduled_receive_window(*t, 0, 8, std::nullopt).has_value());
  // count 0: the teardown lands on the source cycle too — three controls.
  expect_schedule_error(scheduled_receive_window(*t, 0, 0, std::nullopt),
                        "incompatible simultaneous receive controls");

  // Pointer together with the teardown: pointer at 53, stream of 52 words
  // from 1 ends at 53.
  const auto hundred = receive_row_timing(kReceiver100, 0);
  // Pointer and teardown in one cycle are a permitted pair.
  const auto w = scheduled_receive_window(*hundred, 0, 52, std::nullopt);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->events[1].cycle, 53u);
  EXPECT_EQ(w->events[2].cycle, 53u);

  // Source and teardown alone in one cycle are rejected.
  const Row mux_only =
      row({kSync3Word, xpic_word(7, 3), pic_word(0x10, 20), xpic_word(0x640, 0), kReturnWord});
  const auto m = receive_row_timing(mux_only, 0);
  ASSERT_TRUE(m.has_value());
  expect_schedule_error(scheduled_receive_window(*m, 0, 0, std::nullopt),
                        "incompatible simultaneous receive controls");
}

TEST(ReceiveWindow, Errors) {
  const auto t = receive_row_timing(kReceiver100, 0);
  // kMax plus the row end of 158 overflows in the up-front check.
  expect_schedule_error(scheduled_receive_window(*t, kMax, 1, std::nullopt),
                        "receive offset overflow");
  // From kMax - 200 the source is at kMax - 199, and 300 more words overflow even though every row
  // cycle fits.
  expect_schedule_error(scheduled_receive_window(*t, kMax - 200, 300, std::nullopt),
                        "receive source timing overflow");
  // With 150 words the stream fits, ending at kMax - 49, but the pointer at kMax - 147 plus 150
  // overflows.
  expect_schedule_error(scheduled_receive_window(*t, kMax - 200, 150, std::nullopt),
                        "receive payload timing overflow");

  // A paired row whose pointer went missing.
  const auto no_pointer = receive_row_timing(
      row({kSync3Word, pic_word(0x40001, 0), pic_word(0x40000, 5), kReturnWord}), 0);
  ASSERT_TRUE(no_pointer.has_value());
  // The row times, because a paired row needs no pointer, but a window requires one.
  expect_schedule_error(scheduled_receive_window(*no_pointer, 0, 4, std::nullopt),
                        "receive pointer event");

  // A timing with neither source nor format start (built by hand: no row
  // produces one).
  ReceiveRowTiming bare;
  bare.pointer = 3;
  // The source check comes before the pointer check, so this fails on the source.
  expect_schedule_error(scheduled_receive_window(bare, 0, 4, std::nullopt),
                        "receive source timing");
}

// A window at an offset moves the row's cycles as it reads them; rebasing
// the row first and asking at offset 0 must give the same window or error,
// for rows of every route, offsets up to overflow and every kind of state.
// Made in one window reused for every call, as the search does, it must be
// the same again: nothing of an earlier window may stay behind.
TEST(ReceiveWindow, AtAnOffsetEqualsOnTheRebasedRow) {
  // Collects base-0 timings of multicast, point-to-point and paired receiver rows for several word
  // counts.
  const Topology& topology = Topology::tarn();
  std::vector<ReceiveRowTiming> rows;
  for (uint32_t words : {1u, 7u, 64u, 100u, 301u}) {
    const std::vector<uint16_t> receivers = {1, 5, 9, 40, 300};
    const auto multicast = topology.multicast(0, receivers, words, 0);
    ASSERT_TRUE(multicast.has_value());
    for (const Row& r : multicast->receivers) rows.push_back(*receive_row_timing(r, 0));
    const auto p2p = topology.point_to_point(3, 700, words);
    ASSERT_TRUE(p2p.has_value());
    const auto finalized = finalize_point_receiver(p2p->receiver, *topology.physical(3));
    ASSERT_TRUE(finalized.has_value());
    rows.push_back(*receive_row_timing(*finalized, 0));
  }
  const std::vector<uint16_t> pairs = {4, 5, 10, 11};
  const auto paired = topology.paired_multicast(0, pairs, 64);
  ASSERT_TRUE(paired.has_value());
  for (const Row& r : paired->receivers) rows.push_back(*receive_row_timing(r, 0));
  rows.push_back(*receive_row_timing(kPairedReceiver, 0));

  int compared = 0, failed = 0, shared = 0, in_place = 0;
  ScheduledReceiverWindow reused;
  for (const ReceiveRowTiming& t : rows) {
    const uint32_t end = t.row_end;
    for (uint32_t offset :
         {0u, 1u, 17u, 1000u, kMax - end - 400, kMax - end, kMax - end + 1, kMax - 3, kMax}) {
      const ReceiveRowTiming& base = t;
      const auto rebased = receive_row_timing_from_base(base, offset);
      // The states after a paired receive come first, so that the reused
      // window of a shared format meets a fresh tile next.
      std::vector<std::optional<TileReceiveState>> states;
      // The after-paired states end their format exactly at the rebased format start, so the
      // format is shared whenever the value also matches.
      if (rebased && rebased->format_start) {
        for (uint32_t format : {2u, 1u}) {
          TileReceiveState after_paired;
          after_paired.paired = true;
          after_paired.format = format;
          after_paired.format_end = *rebased->format_start;
          states.push_back(after_paired);
        }
      }
      states.push_back(std::nullopt);
      // An ordinary tile whose pointer stands at the row's address, then one whose pointer stands
      // elsewhere.
      TileReceiveState ordinary;
      ordinary.next_address = t.pointer_address;
      states.push_back(ordinary);
      ordinary.next_address = t.pointer_address ? std::optional<uint32_t>(*t.pointer_address + 4)
                                                : std::optional<uint32_t>(8);
      states.push_back(ordinary);
      for (const auto& state : states) {
        for (uint32_t count : {1u, 50u, 300u}) {
          const auto window = scheduled_receive_window(base, offset, count, state);
          // The expectation: rebase first and place at offset 0, or carry the rebase error.
          const auto expected = rebased ? scheduled_receive_window(*rebased, 0, count, state)
                                        : std::expected<ScheduledReceiverWindow, ExchangeError>(
                                              std::unexpected(rebased.error()));
          ASSERT_EQ(window.has_value(), expected.has_value()) << offset << " " << count;
          // The same placement, made in one window reused across every iteration.
          const auto into = scheduled_receive_window_into(base, offset, count, state, reused);
          ASSERT_EQ(into.has_value(), window.has_value()) << offset << " " << count;
          if (window) {
            EXPECT_EQ(*window, *expected) << offset << " " << count;
            EXPECT_EQ(reused, *window) << offset << " " << count;
            shared += window->format_shared;
            // Counts the placements where an ordinary row lost its pointer event because the
            // pointer was already in place.
            in_place += state && !t.paired && window->events.size() < t.events.size();
          } else {
            EXPECT_EQ(window.error(), expected.error()) << offset << " " << count;
            EXPECT_EQ(into.error(), window.error()) << offset << " " << count;
            ++failed;
          }
          ++compared;
        }
      }
    }
  }
  // Each path of interest must have been reached at least once.
  EXPECT_GT(failed, 0);
  EXPECT_GT(shared, 0);
  EXPECT_GT(in_place, 0);
  EXPECT_GT(compared, 500);
}

// The rows the other tests time are the ones the topology assembles for the
// worked example (the builder's tests time the whole transfer).
TEST(TransferTiming, HundredWordRowsFromTheTopology) {
  const std::vector<uint16_t> receivers{1};
  const auto assembled = Topology::tarn().multicast(0, receivers, 100, 0);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(assembled->sender, kSender100);
  ASSERT_EQ(assembled->receivers.size(), 1u);
  EXPECT_EQ(assembled->receivers[0], kReceiver100);
}

TEST(ReceiveEventKind, FromControlWord) {
  // Checks each kind's mapping, and that the enum order puts PairedTeardown among the XPIC kinds
  // and PairedPointer outside them.
  EXPECT_EQ(receive_event_kind(xpic_word(0x0123, 5)), K::Source);
  EXPECT_EQ(receive_event_kind(xpic_word(0x0640, 5)), K::Teardown);
  EXPECT_EQ(receive_event_kind(xpic_word(0x2123, 0)), K::PairedSource);
  EXPECT_EQ(receive_event_kind(xpic_word(0x2640, 0)), K::PairedTeardown);
  EXPECT_EQ(receive_event_kind(pic_word(0x14000, 51)), K::Pointer);
  EXPECT_EQ(receive_event_kind(pic_word(0x40002, 0)), K::Format);
  EXPECT_TRUE(is_xpic_event(K::PairedTeardown));
  EXPECT_FALSE(is_xpic_event(K::PairedPointer));
}

}  // namespace
}  // namespace tessel::exchange
