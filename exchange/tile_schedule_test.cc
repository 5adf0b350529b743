/*
 * Tests for TileProgramSchedule and SenderRows: invalidation and the dirty indices it lowers, a
 * cache cell owned by each copy while encodings are shared, retrying after a failed encoding,
 * insertion sorted by cycle, the binary-search lookups, the kept widest stretch under random
 * edits, and the jump to a send start clear of controls. Rows and events are built by the small
 * helpers below. Every test builds its own schedule.
 */
#include "exchange/tile_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace tessel::exchange {
namespace {

using K = ReceiveEventKind;

ScheduledSenderRow sender_row(uint32_t start, uint32_t words) {
  ScheduledSenderRow row;
  row.words = {kSync3Word, explicit_word(words, 1), kReturnWord};
  row.start = start;
  // A row of `words` words at `start` ends at start + words, so sender_row(10, 4) spans [10, 14).
  row.end = start + words;
  return row;
}

ReceiveEvent source(uint32_t cycle) {
  return {cycle, xpic_word(7, 0), K::Source};
}
ReceiveEvent teardown(uint32_t cycle) {
  return {cycle, xpic_word(0x640, 0), K::Teardown};
}

// Five sender rows and eight receive events that encode.
TileProgramSchedule five_rows_eight_events() {
  TileProgramSchedule s;
  // Rows [10, 14), [20, 24) up to [50, 54); sources at 60, 80, 100, 120 and teardowns at 70, 90,
  // 110, 130, all below the horizon set next.
  for (uint32_t i = 0; i < 5; ++i) s.insert_sender_row(i, sender_row(10 + 10 * i, 4));
  for (uint32_t i = 0; i < 4; ++i) {
    s.insert_receive_event_sorted(source(60 + 20 * i));
    s.insert_receive_event_sorted(teardown(70 + 20 * i));
  }
  // Set directly: nothing is cached yet, so raise_horizon's invalidate would change nothing.
  s.horizon = 140;
  return s;
}

TEST(TileProgramSchedule, FreshScheduleAndInvalidatingIt) {
  TileProgramSchedule s;
  // With no cached encoding, invalidate leaves every default as it was.
  s.invalidate();
  EXPECT_EQ(s.sender_rows.len(), 0u);
  EXPECT_EQ(s.receive_events.len(), 0u);
  EXPECT_EQ(s.encoding, nullptr);
  EXPECT_EQ(s.previous_encoding, nullptr);
  EXPECT_EQ(s.dirty_rows, 0u);
  EXPECT_EQ(s.dirty_events, 0u);
  EXPECT_FALSE(s.receive_state.has_value());
  EXPECT_EQ(s.reserved_until, 0u);
  EXPECT_EQ(s.horizon, 0u);
}

TEST(TileProgramSchedule, InvalidationRecordsWhatThePreviousEncodingCovers) {
  TileProgramSchedule s = five_rows_eight_events();
  const auto cached = s.encoded();
  ASSERT_TRUE(cached.has_value()) << cached.error().display();
  EXPECT_EQ(s.encoding, *cached);

  // invalidate retires the cache and sets dirty_events to the old length 8; the insert lowers it
  // to min(8, 6) = 6.
  s.insert_receive_event(6, source(115));
  EXPECT_EQ(s.encoding, nullptr);
  EXPECT_EQ(s.previous_encoding, *cached);
  EXPECT_EQ(s.dirty_rows, 5u);
  EXPECT_EQ(s.dirty_events, 6u);

  // The cell is already empty, so invalidate keeps the indices and the remove lowers dirty_events
  // to min(6, 2) = 2.
  s.remove_receive_event(2);
  EXPECT_EQ(s.dirty_events, 2u);
  EXPECT_EQ(s.dirty_rows, 5u);

  // Changes behind the dirty index do not raise it.
  s.insert_receive_event(8, source(200));
  EXPECT_EQ(s.dirty_events, 2u);
  // min(5, 5) keeps dirty_rows at 5; the insert at 1 then lowers it to 1.
  s.insert_sender_row(5, sender_row(300, 1));
  EXPECT_EQ(s.dirty_rows, 5u);
  s.insert_sender_row(1, sender_row(15, 1));
  EXPECT_EQ(s.dirty_rows, 1u);
}

TEST(TileProgramSchedule, InvalidatingTwiceKeepsTheFirstResumeBase) {
  TileProgramSchedule s = five_rows_eight_events();
  const SharedEncodedSchedule first = *s.encoded();
  // The second and later invalidations find the cell empty and keep the first resume base.
  s.invalidate();
  s.insert_receive_event(2, source(75));
  s.invalidate();
  EXPECT_EQ(s.previous_encoding, first);
  EXPECT_EQ(s.dirty_events, 2u);
  EXPECT_EQ(s.dirty_rows, 5u);
  // raise_horizon invalidates too, but with nothing cached the base and indices stay.
  s.raise_horizon(500);
  EXPECT_EQ(s.previous_encoding, first);
  EXPECT_EQ(s.dirty_events, 2u);
}

TEST(TileProgramSchedule, CopiesShareTheEncodingButOwnTheirCells) {
  TileProgramSchedule s = five_rows_eight_events();
  // Copied before encoding: each copy fills only its own cell.
  TileProgramSchedule unencoded_copy = s;
  ASSERT_TRUE(unencoded_copy.encoded().has_value());
  EXPECT_EQ(s.encoding, nullptr);  // filling the copy's cell left the original's empty

  const SharedEncodedSchedule cached = *s.encoded();
  TileProgramSchedule copy = s;
  EXPECT_EQ(copy.encoding, cached);
  // Cycle 139 lies after every event, so it goes in at index 8, and only the copy's cell is
  // retired.
  copy.insert_receive_event_sorted(teardown(139));
  EXPECT_EQ(s.encoding, cached);
  EXPECT_EQ(copy.previous_encoding, cached);
  EXPECT_EQ(s.receive_events.len(), 8u);
  EXPECT_EQ(copy.receive_events.len(), 9u);
  // The unchanged first chunk of rows is still shared.
  EXPECT_TRUE(copy.sender_rows.shares_chunk_with(s.sender_rows, 0));
}

TEST(TileProgramSchedule, EncodedIsComputedOnceAndFailuresLeaveTheCellEmpty) {
  TileProgramSchedule s = five_rows_eight_events();
  const SharedEncodedSchedule first = *s.encoded();
  // The second call returns the cached handle without encoding again.
  EXPECT_EQ(*s.encoded(), first);

  // An event behind the horizon cannot be encoded.
  s.insert_receive_event_sorted(source(150));
  // Source at 150 is past the horizon of 140: the cell stays empty and the resume base stays.
  const auto failed = s.encoded();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_schedule("plan delay order")) << failed.error().display();
  EXPECT_EQ(s.encoding, nullptr);
  EXPECT_EQ(s.previous_encoding, first);

  // Raising the horizon to 160 covers the event, so the retry succeeds.
  s.raise_horizon(160);
  const auto retried = s.encoded();
  ASSERT_TRUE(retried.has_value()) << retried.error().display();
  EXPECT_EQ(s.encoding, *retried);
  EXPECT_EQ((*retried)->words.back(), kReturnWord);
}

TEST(TileProgramSchedule, SortedInsertionGoesAfterEqualCycles) {
  TileProgramSchedule s;
  EXPECT_EQ(s.insert_receive_event_sorted(source(10)), 0u);
  EXPECT_EQ(s.insert_receive_event_sorted(teardown(20)), 1u);
  const ReceiveEvent pointer{10, pic_word(4, 0), K::Pointer};
  // events_through(10) is 1, so the pointer goes after the source at 10 and before the teardown at
  // 20.
  EXPECT_EQ(s.insert_receive_event_sorted(pointer), 1u);
  EXPECT_EQ(s.insert_receive_event_sorted(source(5)), 0u);
  EXPECT_EQ(s.receive_events[2], pointer);
  // Nothing was ever cached, so each invalidate was a no-op and the min with 0 kept it 0.
  EXPECT_EQ(s.dirty_events, 0u);
}

TEST(TileProgramSchedule, Lookups) {
  TileProgramSchedule s;
  s.insert_sender_row(0, sender_row(10, 5));  // [10, 15)
  s.insert_sender_row(1, sender_row(15, 5));  // [15, 20)
  s.insert_sender_row(2, sender_row(30, 2));  // [30, 32)
  // Events at 3, 15, 15 and 31; two share a cycle so the before and through counts differ.
  for (uint32_t c : {3u, 15u, 15u, 31u}) s.insert_receive_event_sorted(source(c));

  const struct {
    uint32_t cycle;
    uint64_t rows_before, row_ending_after, events_before, events_through;
  } cases[] = {
      {0, 0, 0, 0, 0},  {10, 0, 0, 1, 1}, {14, 1, 0, 1, 1}, {15, 1, 1, 1, 3},
      {16, 2, 1, 3, 3}, {31, 3, 2, 3, 4}, {32, 3, 3, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cycle);
    // At cycle 15, row [10, 15) ends at 15, not after it, so first_row_ending_after is 1, while
    // events_through counts 3, 15 and 15.
    EXPECT_EQ(s.rows_starting_before(c.cycle), c.rows_before);
    EXPECT_EQ(s.first_row_ending_after(c.cycle), c.row_ending_after);
    EXPECT_EQ(s.events_before(c.cycle), c.events_before);
    EXPECT_EQ(s.events_through(c.cycle), c.events_through);
  }
}

// The widest idle stretch the rows keep, and their last start and end, agree
// with the rows themselves after every edit: appends, insertions into any
// stretch (the widest too) and removals of any row (the last too), as
// placements and their undo make them.
TEST(SenderRows, WhatTheyKeepAgreesWithTheRowsAfterEveryEdit) {
  // Recomputes the widest stretch from cycle 0 with plain subtraction, valid because rows never
  // overlap.
  const auto measured = [](const SenderRows& rows) {
    uint32_t widest = 0;
    uint32_t previous_end = 0;
    for (const ScheduledSenderRow& r : rows) {
      widest = std::max(widest, r.start - previous_end);
      previous_end = r.end;
    }
    return widest;
  };
  // Fixed seed, so a failing step replays.
  std::mt19937 rng(11);
  const auto below = [&](uint32_t n) {
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
  };
  SenderRows rows;
  EXPECT_EQ(rows.widest_gap(), 0u);
  bool split_widest = false;
  bool dropped_widest_last = false;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const uint64_t n = rows.len();
    const uint32_t op = below(10);
    // Ops 0 to 2 append, 3 to 6 insert inside a stretch, 7 to 9 remove, with 9 always taking the
    // last row.
    if (n == 0 || op < 3) {
      const uint32_t after = n == 0 ? 0 : rows.back().end;
      rows.push(sender_row(after + below(40), 1 + below(8)));
    } else if (op < 7) {
      // A row inside the stretch before row i, where one fits.
      const uint64_t i = below(static_cast<uint32_t>(n));
      const uint32_t from = i == 0 ? 0 : rows[i - 1].end;
      const uint32_t room = rows[i].start - from;
      // A zero-width stretch has no room for a row; the step is skipped.
      if (room == 0) continue;
      const uint32_t words = 1 + below(room);
      // Keeps [start, start + words) inside the stretch: room 5 and words 3 give start from from
      // to from + 2.
      const uint32_t start = from + below(room - words + 1);
      if (room == rows.widest_gap()) split_widest = true;
      rows.insert(i, sender_row(start, words));
    } else if (n > 0) {
      const uint64_t i = op == 9 ? n - 1 : below(static_cast<uint32_t>(n));
      // Removing the last row when its stretch is the widest forces the recomputing pass.
      if (i + 1 == n && rows[i].start - (i == 0 ? 0 : rows[i - 1].end) == rows.widest_gap()) {
        dropped_widest_last = true;
      }
      rows.remove(i);
    }
    ASSERT_EQ(rows.widest_gap(), measured(rows));
    ASSERT_EQ(rows.last_start(), rows.empty() ? 0 : rows.back().start);
    ASSERT_EQ(rows.last_end(), rows.empty() ? 0 : rows.back().end);
    // Trimming from the end repeats last-row removals and keeps row counts small.
    if (rows.len() > 60) {
      while (rows.len() > 20) rows.remove(rows.len() - 1);
      ASSERT_EQ(rows.widest_gap(), measured(rows));
    }
  }
  // Both recomputing branches must have been reached for the run to count.
  EXPECT_TRUE(split_widest);
  EXPECT_TRUE(dropped_widest_last);
}

TEST(TileProgramSchedule, ReservationAndHorizonOnlyRise) {
  TileProgramSchedule s;
  s.raise_horizon(50);
  // Lower values are ignored by both raises.
  s.raise_horizon(20);
  s.raise_reserved_until(40);
  s.raise_reserved_until(10);
  EXPECT_EQ(s.horizon, 50u);
  EXPECT_EQ(s.reserved_until, 40u);
}

// A send may not start on a cycle with an incoming control or the cycle before
// one; the jump to the next clear start must agree with testing every start
// one by one.
TEST(TileProgramSchedule, NextSendStartClearOfControls) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  TileProgramSchedule s;
  // Controls near the top of the range exercise the overflow guard.
  for (uint32_t cycle : {10u, 11u, 13u, 20u, 20u, 40u, kMax - 3, kMax}) {
    s.insert_receive_event_sorted(source(cycle));
  }
  for (uint32_t start = 0; start < 50; ++start) {
    uint32_t stepped = start;
    while (s.control_at_send_start(stepped)) ++stepped;
    EXPECT_EQ(s.next_send_start_clear_of_controls(start), stepped) << start;
  }
  EXPECT_TRUE(s.control_at_send_start(9));
  // From 9: control 10 moves the start to 11, 11 to 12, 13 to 14; 20 is more than one cycle ahead,
  // so 14.
  EXPECT_EQ(s.next_send_start_clear_of_controls(9), 14u);
  // From kMax - 4: control kMax - 3 moves it to kMax - 2; kMax is two ahead, so the walk stops.
  EXPECT_EQ(s.next_send_start_clear_of_controls(kMax - 4), kMax - 2);
  EXPECT_TRUE(s.control_at_send_start(kMax - 1));
  // Control kMax blocks kMax - 1, and no start exists past kMax, giving nullopt.
  EXPECT_EQ(s.next_send_start_clear_of_controls(kMax - 1), std::nullopt);
}

}  // namespace
}  // namespace tessel::exchange
