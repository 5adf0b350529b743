#pragma once
// The exchange timing model: when a placed transfer's send words run, when each
// receiver's incoming controls take effect, when receive streams and payloads
// end, and how long every involved tile stays busy.
//
// All cycles count from the phase-entry sync. The geometry of the fabric is
// already folded into the rows (Delay words and control delay fields), so the
// timing is read off the rows alone. Every function here is pure; every cycle
// sum is checked and an overflow is reported as a Schedule error, never
// wrapped.
//
// The timing of a whole transfer against a phase's tiles is the builder's
// (PhaseProgramBuilder::transfer_timing_at), from the pieces here.
//
// Cost: the row walks are fixed-size (nine words); event lists are fixed
// capacity inline arrays, so timing a candidate offset allocates nothing.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "exchange/error.h"
#include "exchange/words.h"
#include "support/inline_list.h"

namespace tessel::exchange {

struct AssembledMulticast;

// What an incoming control does. The order is part of the model: kinds below
// PairedPointer are XPIC controls, the others PIC controls.
enum class ReceiveEventKind : uint8_t {
  Source = 0,          // XPIC, selects the sending tile
  Teardown = 1,        // XPIC value 0x640: releases the incoming connection
  PairedSource = 2,    // XPIC with value bit 13 set
  PairedTeardown = 3,  // XPIC with value bit 13 set, bits 0-12 = 0x640
  PairedPointer = 4,   // the pointer of a paired receive (rewritten from Pointer)
  Pointer = 5,         // PIC, value bit 18 clear: receive word address
  Format = 6,          // PIC, value bit 18 set: paired format 1/2 starts, 0 ends
};

constexpr bool is_xpic_event(ReceiveEventKind kind) {
  return static_cast<uint8_t>(kind) < static_cast<uint8_t>(ReceiveEventKind::PairedPointer);
}

// Kind of an incoming-control word (XPIC 0x64000000..0x67ffffff or PIC
// 0x60000000..0x63ffffff); the delay field is ignored.
constexpr ReceiveEventKind receive_event_kind(uint32_t control_word) {
  if (classify_word(control_word) == WordKind::Xpic) {
    const uint32_t value = xpic_value(control_word);
    const bool paired = xpic_value_is_paired(value);
    const bool teardown = xpic_value_is_teardown(value);
    if (paired) return teardown ? ReceiveEventKind::PairedTeardown : ReceiveEventKind::PairedSource;
    return teardown ? ReceiveEventKind::Teardown : ReceiveEventKind::Source;
  }
  return pic_value_is_format(pic_value(control_word)) ? ReceiveEventKind::Format
                                                      : ReceiveEventKind::Pointer;
}

// One incoming-control change on a receiving tile. `word` is the control as
// an incoming-control word: the row's own XPIC/PIC word (delay field
// included), or for the controls of a PicPair the value or-ed into
// 0x64000000 / 0x60000000.
struct ReceiveEvent {
  uint32_t cycle = 0;
  uint32_t word = 0;
  ReceiveEventKind kind = ReceiveEventKind::Source;
  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// Value bits 0-17 of a Format event: 1 or 2 starts a paired format, 0 ends it.
constexpr uint32_t format_value(const ReceiveEvent& event) {
  return pic_payload(event.word);
}

// The events of one row or one receive window. A row has at most seven
// instruction words and hence at most seven events, so they live inline.
using ReceiveEventList = support::InlineList<ReceiveEvent, 8>;

// A sender row as placed in a tile program. Its send window is the half-open
// interval [start, end).
struct ScheduledSenderRow {
  Row words{};
  uint32_t start = 0;  // issue of the row's first send word
  uint32_t end = 0;    // completion of its last send word
  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

struct SenderRowTiming {
  uint32_t send_start = 0;      // issue of the first send word
  uint32_t send_end = 0;        // completion of the last send word
  uint32_t sender_horizon = 0;  // completion of the last instruction before the Return
  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// Timing of a receiver row; every cycle is relative to the base it was timed
// at (see receive_row_timing_from_base).
struct ReceiveRowTiming {
  ReceiveEventList events;  // in row order
  std::optional<uint32_t> teardown;
  std::optional<uint32_t> source;
  std::optional<uint32_t> format_start;
  std::optional<uint32_t> format_end;
  std::optional<uint32_t> pointer;
  std::optional<uint32_t> pointer_address;  // byte address set by the pointer event
  uint32_t row_end = 0;                     // completion of the last instruction
  bool paired = false;                      // the row has a format start
  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// Value (1 or 2) of the row's format-start event, when it has one.
std::optional<uint32_t> format_start_value(const ReceiveRowTiming& timing);

// Where the row's incoming stream begins: its source control, or its format
// start when it has none; a row with neither cannot be placed.
inline std::optional<uint32_t> stream_begin(const ReceiveRowTiming& timing) {
  return timing.source ? timing.source : timing.format_start;
}

// What a tile's incoming hardware is left with after its last placed receive.
struct TileReceiveState {
  std::optional<uint32_t> format;        // 1 or 2 after a paired receive
  std::optional<uint32_t> format_end;    // absolute cycle of the last format end
  std::optional<uint32_t> next_address;  // where the incoming pointer stands now
  uint32_t stream_end = 0;
  uint32_t payload_end = 0;
  bool paired = false;
  friend bool operator==(const TileReceiveState&, const TileReceiveState&) = default;
};

// One receiver of a transfer placed at an offset; absolute cycles.
struct ScheduledReceiverWindow {
  ReceiveEventList events;  // the events this receive adds, sorted by cycle
  std::optional<uint32_t> pointer_address;
  uint32_t source_cycle = 0;  // source, or the format start of a row without one
  uint32_t stream_end = 0;
  uint32_t pointer_cycle = 0;
  uint32_t payload_end = 0;
  uint32_t horizon = 0;        // last cycle at which the receive keeps the tile busy
  bool format_shared = false;  // the receive continues the tile's paired format
  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

// Timing of one transfer at one offset.
struct PhaseTransferTiming {
  std::vector<uint32_t> pointer_cycles;    // per receiver, in receiver order
  std::vector<uint32_t> payload_ends;      // per receiver
  std::vector<uint32_t> receive_horizons;  // per receiver
  uint32_t send_start = 0;
  uint32_t send_end = 0;
  uint32_t sender_horizon = 0;
  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;

  // The sender's part, with the receivers' part emptied for add_receiver.
  void start(const SenderRowTiming& send) {
    send_start = send.send_start;
    send_end = send.send_end;
    sender_horizon = send.sender_horizon;
    pointer_cycles.clear();
    payload_ends.clear();
    receive_horizons.clear();
  }
  // The next receiver's part, in receiver order.
  void add_receiver(const ScheduledReceiverWindow& window) {
    pointer_cycles.push_back(window.pointer_cycle);
    payload_ends.push_back(window.payload_end);
    receive_horizons.push_back(window.horizon);
  }
};

// The placement-independent timing of a transfer: its sender row and every
// receiver row timed at base 0. One shape serves every candidate offset of
// the search, the timing at the chosen offset and the placement, so the rows
// of a transfer are walked once however often it is tried. A row that does
// not time keeps its error, which surfaces exactly where timing that row
// would have failed. `assign` reuses the receiver storage: a shape kept by
// its caller allocates nothing once it has seen the widest transfer.
struct TransferShape {
  std::expected<SenderRowTiming, ExchangeError> sender;
  std::vector<std::expected<ReceiveRowTiming, ExchangeError>> receivers;

  void assign(const AssembledMulticast& rows);
  static TransferShape of(const AssembledMulticast& rows);
  // Receiver k's timing, or the error its row gave.
  std::expected<const ReceiveRowTiming*, ExchangeError> receiver(std::size_t k) const {
    if (!receivers[k]) return std::unexpected(receivers[k].error());
    return &*receivers[k];
  }
};

// Times a sender row issued at `base`. Errors: "sender row entry", "sender row
// return", "sender event horizon overflow", "sender payload".
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row, uint32_t base);

// The timing of the row `base0` was timed from (at base 0), issued at
// `offset`: equal to sender_row_timing(row, offset), including its error.
std::expected<SenderRowTiming, ExchangeError> sender_row_timing_at(
    const std::expected<SenderRowTiming, ExchangeError>& base0, const Row& row, uint32_t offset);

// Times a receiver row issued at `base` (the builder passes 0 and rebases).
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row, uint32_t base);

// The same timing moved by `offset`. Error: "receive offset overflow".
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& timing, uint32_t offset);

// Places a receive at `offset` on a tile whose receive state is `state`:
// rebases, derives the stream and payload windows, drops controls that the
// tile already has in place, moves the teardown to the stream end and checks
// coincident controls.
std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, uint32_t offset, uint32_t count,
    const std::optional<TileReceiveState>& state);
// The same, made in `window` (the search's scratch, asked at every offset it
// tries), which holds nothing of use after an error.
std::expected<void, ExchangeError> scheduled_receive_window_into(
    const ReceiveRowTiming& timing, uint32_t offset, uint32_t count,
    const std::optional<TileReceiveState>& state, ScheduledReceiverWindow& window);

// True when two events may take effect in the same cycle: a Pointer together
// with a Source or a Teardown.
constexpr bool compatible_simultaneous_events(ReceiveEventKind a, ReceiveEventKind b) {
  auto is_mux = [](ReceiveEventKind k) {
    return k == ReceiveEventKind::Source || k == ReceiveEventKind::Teardown;
  };
  return (a == ReceiveEventKind::Pointer && is_mux(b)) ||
         (b == ReceiveEventKind::Pointer && is_mux(a));
}

// The rule for events that share a cycle, for every list of events sorted by
// cycle (a window's ReceiveEventList, a tile's Chunked events): at most two
// take effect together, and two only when compatible_simultaneous_events.
inline constexpr uint64_t kMaxSimultaneousEvents = 2;
inline constexpr const char* kIncompatibleSimultaneousControls =
    "incompatible simultaneous receive controls";

// The end of the group of events sharing the cycle of events[i], within
// [i, last).
template <class Events>
uint64_t simultaneous_group_end(const Events& events, uint64_t i, uint64_t last) {
  uint64_t j = i + 1;
  while (j < last && events[j].cycle == events[i].cycle) ++j;
  return j;
}

// Checks every group of equal cycle in events [first, last); the first group
// that may not take effect together fails with
// kIncompatibleSimultaneousControls.
template <class Events>
std::expected<void, ExchangeError> check_simultaneous_groups(const Events& events, uint64_t first,
                                                             uint64_t last) {
  for (uint64_t i = first; i < last;) {
    const uint64_t j = simultaneous_group_end(events, i, last);
    const uint64_t size = j - i;
    if (size > kMaxSimultaneousEvents ||
        (size == 2 && !compatible_simultaneous_events(events[i].kind, events[i + 1].kind))) {
      return std::unexpected(ExchangeError::schedule(kIncompatibleSimultaneousControls));
    }
    i = j;
  }
  return {};
}

// True when the event `x`, already on a tile whose receive state is `state`,
// is replaced by the new receive `window` (timed from `row`): the old format
// end that a continuing paired format takes over, or the old stream's
// release where the new source takes over in the same cycle. The placement
// removes exactly these events, so the search lets the new events share
// their cycles.
constexpr bool superseded_by(const ReceiveEvent& x, const TileReceiveState& state,
                             const ReceiveRowTiming& row, const ScheduledReceiverWindow& window) {
  if (window.format_shared && x.kind == ReceiveEventKind::Format && state.format_end &&
      x.cycle == *state.format_end) {
    return true;
  }
  if (window.source_cycle == state.stream_end && x.cycle == state.stream_end) {
    return state.paired
               ? (row.paired && window.format_shared && x.kind == ReceiveEventKind::PairedTeardown)
               : (!row.paired && x.kind == ReceiveEventKind::Teardown);
  }
  return false;
}

}  // namespace tessel::exchange
