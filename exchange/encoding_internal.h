#pragma once
// The encoder's steps, for the encoder and its tests only: the event record
// between sender rows, one sender message with the receive controls it
// carries, and the payload words of a message. Callers outside the encoder
// use build_scheduled_program (encoding.h).
#include <cstdint>
#include <expected>
#include <optional>

#include "exchange/chunked.h"
#include "exchange/error.h"
#include "exchange/tile_schedule.h"
#include "exchange/timing.h"

namespace tessel::exchange::encoding::detail {

// Where the checkpoints of an event record go: each group's checkpoint gets
// `next_row` and the index after the group. No checkpoints without a target.
struct CheckpointSink {
  Chunked<Checkpoint>* checkpoints = nullptr;
  uint64_t next_row = 0;
};

// Encodes events [first, last) of `events` (sorted by cycle, groups of one or
// two valid simultaneous controls) from `cursor`, then pads with Delay words
// up to `bound`. With `align_pairs` every PicPair starts at an even word
// index.
std::expected<void, ExchangeError> append_receive_events_record(
    Chunked<uint32_t>& words, uint32_t& cursor, const Chunked<ReceiveEvent>& events, uint64_t first,
    uint64_t last, uint32_t bound, bool align_pairs, CheckpointSink sink);

// Encodes one sender row as one message from `cursor`; events [first, last)
// are the tile's receive events with row.start < cycle <= row.end.
std::expected<void, ExchangeError> append_sender_message(Chunked<uint32_t>& words, uint32_t& cursor,
                                                         const ScheduledSenderRow& row,
                                                         const Chunked<ReceiveEvent>& events,
                                                         uint64_t first, uint64_t last);

// The state of the message being emitted by append_sender_message.
struct SenderMessageState {
  std::optional<uint32_t> initial_send;  // the row's Explicit word
  uint32_t control = 0;                  // send control of continuation words
  uint32_t remaining = 0;                // payload words still to send
  uint32_t sent = 0;                     // payload words sent so far
  bool started = false;                  // the initial send word was emitted
};

// Emits `count` payload words of the current message: the initial send word
// first (at most 64 words), Offset words of at most 4096 words after it. With
// `align` the emitted word count is made even, so that a PicPair can follow.
std::expected<void, ExchangeError> emit_sender_words(Chunked<uint32_t>& words, uint32_t& cursor,
                                                     SenderMessageState& message, uint32_t count,
                                                     bool align);

}  // namespace tessel::exchange::encoding::detail
