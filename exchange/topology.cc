/*
 * Maps logical tiles to physical identifiers, records each tile's partner (the tile whose
 * identifier differs in bit 1), and assembles the sender and receiver rows of point-to-point,
 * multicast and paired transfers. Timing comes from bit fields of the physical identifiers:
 * direction gives the send control, and time_to_mux (or MuxTimes, for one sender and many
 * receivers) gives each receiver's multiplexer switch cycle, which sets the delay and control
 * fields written through a RowWriter. paired_multicast runs multicast for its checks and sender
 * row, rewrites the sender control, and replaces every receiver row with one from
 * paired_receiver_row, which sorts timed controls into a delay-encoded program. The free functions
 * patch finished rows with send controls, addresses, receive pointers and the sender identifier.
 */
#include "exchange/topology.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <utility>

#include "exchange/encoding.h"
#include "support/checked.h"
#include "support/events.h"
#include "support/inline_list.h"
#include "support/result.h"

namespace tessel::exchange {
namespace {

constexpr const char* kTarget = "tessel_exchange";
// Size of the built-in table that tarn() builds through tarn_prefix.
constexpr uint16_t kTarnTiles = 1472;

// Fields of a physical identifier x = row * 64 + column.
constexpr int32_t lane_bit(uint16_t x) {
  return x & 1;
}
constexpr int32_t pair_bit(uint16_t x) {
  return (x >> 1) & 1;
}
constexpr int32_t column_group(uint16_t x) {
  return (x >> 2) & 15;
}
constexpr int32_t half(uint16_t x) {
  return column_group(x) >> 3;
}
constexpr int32_t group_offset(uint16_t x) {
  return column_group(x) & 7;
}
// Groups 0..7 keep their number and 8..15 fold back to 7..0. Example x = 365 (row 5, column 45):
// column_group 11, half 1, group_offset 3, mirrored_position 4, lane_bit 1, pair_bit 0.
constexpr int32_t mirrored_position(uint16_t x) {
  const int32_t group = column_group(x);
  return group < 8 ? group : 15 - group;
}
// The timing formula sees five row bits, receiver rows six.
constexpr int32_t timing_row(uint16_t x) {
  return (x >> 6) & 31;
}
constexpr uint32_t receiver_row(uint16_t x) {
  // Row 40 gives 40 here but 40 & 31 = 8 in timing_row.
  return (x >> 6) & 63u;
}

// Yields 1 or 5 when pair_bit is 0, and 2 or 4 when it is 1, the smaller value when half equals
// lane_bit; for x = 365 (half 1, lane 1, pair 0) it is 1.
constexpr int32_t lane_code(uint16_t b) {
  const bool same_lane = half(b) == lane_bit(b);
  if (pair_bit(b) == 0) return same_lane ? 1 : 5;
  return same_lane ? 2 : 4;
}

// Fills a row front to back. Words past the ninth are counted but dropped,
// so a row that would overflow is detected where the order of checks says.
class RowWriter {
 public:
  // Words beyond the row's capacity are not stored but are still counted, so after a whole row is
  // built, size() above the row's length shows the overflow; paired_receiver_row checks for this.
  void push(uint32_t word) {
    if (size_ < row_.size()) row_[size_] = word;
    ++size_;
  }
  // Each delay word produced by the encoding helper goes through push, so these words are also
  // counted against capacity.
  void push_delays(uint64_t cycles) {
    encoding::push_delay_words(cycles, [this](uint32_t word) { push(word); });
  }
  uint64_t size() const { return size_; }
  const Row& row() const { return row_; }

 private:
  Row row_{};
  uint64_t size_ = 0;
};

// A count of zero or one above kMaxTransferWords is rejected before any row is built.
constexpr bool valid_count(uint32_t count) {
  return count >= 1 && count <= kMaxTransferWords;
}

// The receive-side words shared by point-to-point and multicast rows after
// the source-selecting XPIC: stream teardown, receive pointer and the wait
// for the payload to land.
void push_receive_tail(RowWriter& w, uint32_t pointer_value, uint16_t receiver_physical,
                       uint32_t count) {
  // The two branches emit the PIC and teardown XPIC in opposite orders. The count <= 51 bound
  // keeps the unsigned 2 * rr - count + 51 from wrapping. Example at row 3: count 10 gives
  // teardown field 9, PIC field 47 and delay 15; count 60 gives PIC field 57, teardown field 7 and
  // delay 57.
  const uint32_t rr = receiver_row(receiver_physical);
  if (count <= 51) {
    w.push(xpic_word(kXpicTeardownValue, count - 1));
    w.push(pic_word(pointer_value, 2 * rr - count + 51));
    w.push(delay_word(count + 5));
  } else {
    w.push(pic_word(pointer_value, 2 * rr + 51));
    w.push(xpic_word(kXpicTeardownValue, count == 52 ? 0 : count - 53));
    w.push(delay_word(57));
  }
}

// The Explicit word carries at most kMaxExplicitWords, and an Offset word carries the rest; a
// count of kMaxExplicitWords + 5 adds an Offset word for 5.
void push_sends(RowWriter& w, uint32_t count, uint32_t control) {
  w.push(explicit_word(std::min(count, kMaxExplicitWords), control));
  if (count > kMaxExplicitWords) w.push(offset_word(count - kMaxExplicitWords, control));
}

// Receivers must be in range and distinct.
bool valid_receivers(std::span<const uint16_t> receivers, uint64_t tile_count) {
  // A short list is checked pairwise, without allocating: most transfers
  // have a few receivers and this runs once per placement.
  if (receivers.size() <= 16) {
    for (size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i] >= tile_count) return false;
      for (size_t j = 0; j < i; ++j) {
        if (receivers[j] == receivers[i]) return false;
      }
    }
    return true;
  }
  // The range test comes before seen[r], so the bitmap of tile_count entries is only indexed in
  // bounds.
  std::vector<bool> seen(tile_count, false);
  for (uint16_t r : receivers) {
    if (r >= tile_count || seen[r]) return false;
    seen[r] = true;
  }
  return true;
}

// A timed incoming control of a paired receiver row.
struct PairedEvent {
  // The cycle is counted from the receiver's sync and orders the events; word is the control to
  // emit at that cycle.
  int64_t cycle;
  uint32_t word;
};

}  // namespace

// The bitset covers every uint16_t value, so each identifier indexes it directly and the first
// repeat fails.
std::expected<Topology, ExchangeError> Topology::create(std::vector<uint16_t> physical_tiles) {
  if (physical_tiles.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::bitset<65536> seen;
  for (uint16_t id : physical_tiles) {
    if (seen.test(id)) return std::unexpected(ExchangeError::receiver_set());
    seen.set(id);
  }
  return Topology(std::move(physical_tiles));
}

// partners_ is sized from physical_tiles_ after the move, which relies on physical_tiles_ being
// declared before partners_.
Topology::Topology(std::vector<uint16_t> physical_tiles)
    : physical_tiles_(std::move(physical_tiles)), partners_(physical_tiles_.size(), kNoPartner) {
  // (physical id, logical index), sorted by id: a partner is found by its id.
  std::vector<std::pair<uint16_t, uint32_t>> by_physical;
  by_physical.reserve(physical_tiles_.size());
  for (uint32_t logical = 0; logical < physical_tiles_.size(); ++logical) {
    by_physical.emplace_back(physical_tiles_[logical], logical);
  }
  // Pairs sort by identifier and then by logical index; create has already rejected repeated
  // identifiers.
  std::ranges::sort(by_physical);
  for (uint32_t logical = 0; logical < physical_tiles_.size(); ++logical) {
    // XOR with 2 flips pair_bit, so 365 looks for 367. lower_bound with logical 0 lands on that
    // identifier's entry if it exists.
    const uint16_t partner = physical_tiles_[logical] ^ 2;
    const auto it =
        std::ranges::lower_bound(by_physical, std::pair<uint16_t, uint32_t>{partner, 0});
    if (it != by_physical.end() && it->first == partner) partners_[logical] = it->second;
  }
}

// Logical tiles go in twos: p = logical >> 1 counts pairs, and each run q of 23 pairs climbs rows
// 0..22 when q is even and descends when q is odd. Example: logical 50 gives p 25, q 1, e 2, row
// 20, column 1, id 1281, and logical 51 gives 1283, its bit-1 partner. Logical 1471 gives row 0,
// column 63.
uint16_t Topology::tarn_physical(uint16_t logical) {
  const uint32_t p = logical >> 1;
  const uint32_t q = p / 23;
  const uint32_t e = p % 23;
  const uint32_t row = (q % 2 == 0) ? e : 22 - e;
  const uint32_t column = 4 * (q >> 1) + 2 * (logical & 1u) + (q & 1);
  return static_cast<uint16_t>(row * 64 + column);
}

std::expected<Topology, ExchangeError> Topology::tarn_prefix(uint16_t n) {
  std::vector<uint16_t> ids(n);
  for (uint16_t logical = 0; logical < n; ++logical) ids[logical] = tarn_physical(logical);
  return create(std::move(ids));
}

const Topology& Topology::tarn() {
  // A function-local static is built once. value() depends on the formula giving 1472 distinct
  // identifiers.
  static const Topology topology = tarn_prefix(kTarnTiles).value();
  return topology;
}

std::expected<uint16_t, ExchangeError> Topology::physical(uint16_t logical) const {
  if (logical >= physical_tiles_.size()) return std::unexpected(ExchangeError::tile(logical));
  return physical_tiles_[logical];
}

// A delta of zero or less gives code 2. Example a = 365, b = 0: delta = 6 * (0 - 4 - 0) + 1 = -23,
// so code 2.
Direction Topology::direction(uint16_t a, uint16_t b) {
  const int32_t delta =
      6 * (mirrored_position(b) - mirrored_position(a) - (lane_bit(a) ^ half(a))) + lane_code(b);
  return Direction{static_cast<uint8_t>(delta > 0 ? 1 : 2), delta};
}

// Builds MuxTimes for each call; multicast keeps one MuxTimes for all of its receivers.
int32_t Topology::time_to_mux(uint16_t a, uint16_t b) {
  return MuxTimes(a).to(b);
}

// |delta| + 2 (row(a) - row(b)) + 4 (position(a) - position(b)) + 8 half(a)
// - group(b) + k - 31, with delta the direction's and k = offset(a) + 1
// towards a receiver in the sender's half, else 16 - offset(a); the terms of
// the sender alone are summed once.
Topology::MuxTimes::MuxTimes(uint16_t a)
    : position_(mirrored_position(a) + (lane_bit(a) ^ half(a))),
      base_(2 * timing_row(a) + 4 * mirrored_position(a) + 8 * half(a) - 31),
      half_(half(a)),
      same_half_(group_offset(a) + 1),
      other_half_(16 - group_offset(a)) {}

// position_ is the sender's part of the direction delta, so the delta here equals direction(a,
// b).delta. Example a = 365, b = 0: delta -23, base_ = 10 + 16 + 8 - 31 = 3, the halves differ so
// other_half_ is 13, and the result is 23 + 3 + 13 = 39.
int32_t Topology::MuxTimes::to(uint16_t b) const {
  const int32_t delta = 6 * (mirrored_position(b) - position_) + lane_code(b);
  return std::abs(delta) + base_ - 2 * timing_row(b) - 4 * mirrored_position(b) - column_group(b) +
         (half(b) == half_ ? same_half_ : other_half_);
}

// The range test comes first, so partners_ is only indexed in bounds.
std::expected<uint16_t, ExchangeError> Topology::paired_logical(uint16_t logical) const {
  if (logical >= partners_.size() || partners_[logical] == kNoPartner) {
    return std::unexpected(ExchangeError::tile(logical));
  }
  return static_cast<uint16_t>(partners_[logical]);
}

std::expected<AssembledPointToPoint, ExchangeError> Topology::point_to_point(
    uint16_t sender_logical, uint16_t receiver_logical, uint32_t count) const {
  if (!valid_count(count)) return std::unexpected(ExchangeError::count(count));
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  const uint16_t s = TESSEL_TRY(physical(sender_logical));
  const uint16_t r = TESSEL_TRY(physical(receiver_logical));
  const int32_t h = time_to_mux(s, r);
  const uint32_t d = direction(s, r).code;
  // The sender's lead delay is 112 - h, so h must be at most 112; a negative h only lengthens that
  // delay.
  if (h >= 113) return std::unexpected(ExchangeError::schedule("sender delay"));

  // The sender starts at cycle 112 - h, so the receiver's XPIC with its fixed
  // delay field of 112 switches the multiplexer exactly h cycles after that.
  RowWriter sender;
  sender.push(kSync3Word);
  // At h = 112 the send follows the sync directly; h = 40 puts delay 72 first.
  if (h != 112) sender.push(delay_word(static_cast<uint32_t>(112 - h)));
  push_sends(sender, count, d);
  // Adds padding only when h exceeds count + 106; for example h 112 and count 1 pad 5.
  const int64_t tail = static_cast<int64_t>(h) - count - 106;
  if (tail > 0) sender.push(delay_word(static_cast<uint32_t>(tail)));
  sender.push(kReturnWord);

  RowWriter receiver;
  receiver.push(kSync3Word);
  // Source 0 is a placeholder: finalize_point_receiver writes the sender's identifier into this
  // word, index 1, after the sync.
  receiver.push(xpic_word(0, 112));
  push_receive_tail(receiver, 0, r, count);
  receiver.push(kReturnWord);

  AssembledPointToPoint out;
  out.sender = sender.row();
  out.receiver.patch_index = 1;
  // This receiver row has six words (sync, XPIC, three tail words, return), so the template's
  // eight words hold all of it.
  std::copy_n(receiver.row().begin(), out.receiver.words.size(), out.receiver.words.begin());

  TESSEL_EVENT(kTarget, "assembled point-to-point exchange", ("sender_logical", sender_logical),
               ("receiver_logical", receiver_logical), ("count", count));
  return out;
}

std::expected<AssembledMulticast, ExchangeError> Topology::multicast(
    uint16_t sender_logical, std::span<const uint16_t> receiver_logicals, uint32_t count,
    uint32_t schedule_offset) const {
  AssembledMulticast out;
  TESSEL_TRY(multicast_into(out, sender_logical, receiver_logicals, count, schedule_offset));
  return out;
}

std::expected<void, ExchangeError> Topology::multicast_into(
    AssembledMulticast& out, uint16_t sender_logical, std::span<const uint16_t> receiver_logicals,
    uint32_t count, uint32_t schedule_offset) const {
  if (!valid_count(count)) return std::unexpected(ExchangeError::count(count));
  const uint16_t s = TESSEL_TRY(physical(sender_logical));
  // A single receiver may not be the sender, but a longer list may include it.
  if (receiver_logicals.empty() ||
      (receiver_logicals.size() == 1 && receiver_logicals[0] == sender_logical)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  // This also keeps every receiver index in range for the physical_tiles_ lookups below.
  if (!valid_receivers(receiver_logicals, tile_count())) {
    return std::unexpected(ExchangeError::receiver_set());
  }

  const MuxTimes mux(s);
  int32_t earliest_mux = mux.to(physical_tiles_[receiver_logicals[0]]);
  for (uint16_t r : receiver_logicals) {
    earliest_mux = std::min(earliest_mux, mux.to(physical_tiles_[r]));
  }
  // Start late enough that no receiver has to switch before the sync.
  const auto start = support::checked_add<uint32_t>(
      static_cast<uint32_t>(std::max<int32_t>(0, -earliest_mux)), schedule_offset);
  if (!start || *start > 4095) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const uint32_t h = *start;
  // One receiver uses its direction code (1 or 2); more receivers use control 3.
  const uint32_t control =
      receiver_logicals.size() == 1 ? direction(s, physical_tiles_[receiver_logicals[0]]).code : 3;

  RowWriter sender;
  sender.push(kSync3Word);
  if (h > 0) sender.push(delay_word(h));
  push_sends(sender, count, control);
  // Pads short sends so that h + count + padding reaches 6: h 0 and count 2 add delay 4.
  if (h + count < 6) sender.push(delay_word(6 - h - count));
  sender.push(kReturnWord);

  out.sender = sender.row();
  // clear keeps the vector's capacity for reuse. A failure in the loop leaves the rows built so
  // far in out.
  out.receivers.clear();
  out.receivers.reserve(receiver_logicals.size());
  for (uint16_t r_logical : receiver_logicals) {
    const uint16_t r = physical_tiles_[r_logical];
    // k is never below schedule_offset, because h covers -earliest_mux; for example a mux time of
    // -20 with h 20 gives k 0.
    const int64_t k = static_cast<int64_t>(mux.to(r)) + h;
    if (k > 4095) return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    RowWriter receiver;
    receiver.push(kSync3Word);
    receiver.push(xpic_word(xpic_source_value(s), static_cast<uint32_t>(k)));
    push_receive_tail(receiver, 0x14000, r, count);
    receiver.push(kReturnWord);
    out.receivers.push_back(receiver.row());
  }

  TESSEL_EVENT(kTarget, "assembled multicast exchange", ("sender_logical", sender_logical),
               ("receiver_logical", receiver_logicals), ("count", count),
               ("schedule_offset", schedule_offset));
  return {};
}

std::expected<AssembledMulticast, ExchangeError> Topology::paired_multicast(
    uint16_t sender_logical, std::span<const uint16_t> receiver_logicals, uint32_t count) const {
  // Paired transfers also need at least kMaxExplicitWords words.
  if (!valid_count(count) || count < kMaxExplicitWords) {
    return std::unexpected(ExchangeError::count(count));
  }
  if (receiver_logicals.empty() || receiver_logicals.size() % 2 != 0) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  // A sorted copy allows duplicate detection by adjacent_find and membership tests by binary
  // search.
  std::vector<uint16_t> set(receiver_logicals.begin(), receiver_logicals.end());
  std::sort(set.begin(), set.end());
  const auto contains = [&set](uint16_t logical) {
    return std::binary_search(set.begin(), set.end(), logical);
  };
  // Unlike multicast, the sender may not be among the receivers here.
  if (std::adjacent_find(set.begin(), set.end()) != set.end() || contains(sender_logical)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  const uint16_t s = TESSEL_TRY(physical(sender_logical));
  const auto sender_partner = paired_logical(sender_logical);
  if (!sender_partner) return std::unexpected(ExchangeError::tile(sender_logical));
  // The sender must have a partner, and that partner may not receive either.
  if (contains(*sender_partner)) return std::unexpected(ExchangeError::receiver_set());
  // With an even size and no duplicates, requiring every receiver's partner to be listed makes the
  // list whole pairs.
  for (uint16_t r : receiver_logicals) {
    const auto partner = paired_logical(r);
    if (!partner || !contains(*partner)) return std::unexpected(ExchangeError::receiver_set());
  }

  // Only multicast's checks and its sender row are kept; its receiver rows are cleared below.
  AssembledMulticast out = TESSEL_TRY(multicast(sender_logical, receiver_logicals, count, 0));
  // Two receivers (one pair) send in the direction of the first receiver with the paired bit
  // added; more than two use 7.
  const uint32_t control =
      receiver_logicals.size() > 2
          ? 7
          : kPairedSendControlBit + direction(s, physical_tiles_[receiver_logicals[0]]).code;
  TESSEL_TRY(set_sender_control(out.sender, control));

  // Takes each pair's later switch time and keeps the smallest of these over all pairs, so every
  // receiver row is shifted by the same amount.
  int32_t earliest = INT32_MAX;
  for (uint16_t r_logical : receiver_logicals) {
    const uint16_t r = physical_tiles_[r_logical];
    earliest = std::min(earliest, std::max(time_to_mux(s, r), time_to_mux(s, r ^ 2)));
  }
  out.receivers.clear();
  // The rows replace multicast's rows in the same receiver order.
  for (uint16_t r_logical : receiver_logicals) {
    out.receivers.push_back(
        TESSEL_TRY(paired_receiver_row(sender_logical, r_logical, count, earliest)));
  }
  return out;
}

std::expected<Row, ExchangeError> Topology::paired_receiver_row(uint16_t sender_logical,
                                                                uint16_t receiver_logical,
                                                                uint32_t count,
                                                                int32_t earliest) const {
  const uint16_t s = TESSEL_TRY(physical(sender_logical));
  const uint16_t r = TESSEL_TRY(physical(receiver_logical));
  const uint16_t r_partner = r ^ 2;
  const int32_t mux = time_to_mux(s, r);
  const int32_t partner_mux = time_to_mux(s, r_partner);

  // Shift every receiver of the transfer so that the earliest of them still
  // switches at cycle 1 or later.
  const int64_t shift = std::max<int64_t>(0, 1 - static_cast<int64_t>(earliest));
  // p is the pair's later switch time after the shift. It is at least 1 when earliest comes from
  // this receiver's own list, and the check below catches any other earliest.
  const int64_t p = std::max(mux, partner_mux) + shift;
  if (p < 0) return std::unexpected(ExchangeError::schedule("paired source timing"));

  // The pair's source is selected by whichever of the two tiles the stream
  // reaches first; the other one only formats and points.
  support::InlineList<PairedEvent, 5> events;
  // Only the tile of the pair with the strictly smaller mux time emits the source selection and
  // the teardown.
  if (mux < partner_mux) {
    // Source selection, then the release when the stream ends.
    events.push_back({p, xpic_word(kXpicPairedBit | (xpic_source_value(s) ^ (r & 2u)), 0)});
    events.push_back({p + count, xpic_word(kXpicPairedBit | kXpicTeardownValue, 0)});
  }
  // Example p 10 at receiver row 3: u = 67, so the format controls fall at 67 and 67 + count and
  // the pointer at 69.
  const int64_t u = p + 2 * static_cast<int64_t>(receiver_row(r)) + 51;
  // Format start, receive pointer (patched later), format end.
  events.push_back({u, pic_word(kPicFormatBit | direction(s, r).code, 0)});
  events.push_back({u + 2, pic_word(0, 0)});
  events.push_back({u + count, pic_word(kPicFormatBit, 0)});
  // The source and format controls can land on the same cycle, so the events are sorted and equal
  // cycles are rejected below.
  events.sort_stably([](const PairedEvent& a, const PairedEvent& b) { return a.cycle < b.cycle; });
  const size_t n = events.size();
  for (size_t i = 1; i < n; ++i) {
    if (events[i - 1].cycle == events[i].cycle) {
      return std::unexpected(ExchangeError::schedule("paired receive coincident controls"));
    }
  }
  const int64_t last = events[n - 1].cycle;
  // The limit keeps last + 7 within 32 bits: 0xfffffff8 + 7 = 0xffffffff.
  if (last > 0xfffffff8) {
    return std::unexpected(ExchangeError::schedule("paired receive horizon overflow"));
  }
  const int64_t horizon = last + 7;

  RowWriter w;
  w.push(kSync3Word);
  // Every cycle lies in [0, last], so the program's cursor fits 32 bits.
  uint32_t cursor = 0;
  for (const PairedEvent& e : events) {
    // The events are in ascending cycle order, and cursor carries the position reached so far from
    // one call to the next.
    TESSEL_TRY(encoding::append_single_control(cursor, static_cast<uint32_t>(e.cycle), e.word,
                                               [&](uint32_t word) { w.push(word); }));
  }
  // Delay words fill the gap from the cursor to 7 cycles past the last control.
  w.push_delays(static_cast<uint64_t>(horizon - cursor));
  w.push(kReturnWord);
  // RowWriter counted words past capacity, so an overflow shows up here after the whole program is
  // written.
  if (w.size() > Row{}.size()) {
    return std::unexpected(ExchangeError::schedule("paired receive row capacity"));
  }
  return w.row();
}

std::expected<void, ExchangeError> set_sender_control(Row& row, uint32_t control) {
  if (control < 1 || control > 7) return std::unexpected(ExchangeError::schedule("send control"));
  // The changes go into a copy and are committed only if a send word was found, so a failure
  // leaves row unchanged.
  Row patched = row;
  bool any = false;
  for (uint32_t& w : patched) {
    const WordKind kind = classify_word(w);
    // A receiver's PicPair (send control 0) carries controls, not a message.
    const bool sends = kind == WordKind::Explicit || kind == WordKind::Offset ||
                       (kind == WordKind::PicPair && send_directions(w) != 0);
    if (sends) {
      w = with_send_control(w, control);
      any = true;
    }
  }
  if (!any) return std::unexpected(ExchangeError::schedule("sender payload"));
  row = patched;
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, uint32_t address) {
  const auto it = std::find_if(row.begin(), row.end(),
                               [](uint32_t w) { return classify_word(w) == WordKind::Explicit; });
  if (it == row.end()) return std::unexpected(ExchangeError::address(address));
  // Example: with the paired bit set, address 256 becomes operand 32, and 260 fails because 260 %
  // 8 = 4. Only the first Explicit word is patched.
  const uint32_t unit = (send_control(*it) & kPairedSendControlBit) != 0 ? 8 : 4;
  if (address % unit != 0 || address / unit > kMaxAddressOperand) {
    return std::unexpected(ExchangeError::address(address));
  }
  *it = with_address_operand(*it, address / unit);
  return {};
}

std::expected<void, ExchangeError> patch_receive_pointer(Row& row, uint32_t address) {
  if (address % 4 != 0 || address / 4 > kMaxReceivePointer) {
    return std::unexpected(ExchangeError::address(address));
  }
  // Address 64 becomes word pointer 16.
  const uint32_t pointer = address / 4;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const uint32_t w = row[i];
    // The first match of either form ends the scan, so later pointer words are left as they are.
    if (is_pic_pointer_control(w)) {
      row[i] = with_pic_value(w, pointer);
      return {};
    }
    if (classify_word(w) == WordKind::PicPair) {
      if (pic_pair_sets_pointer(w)) {
        // The pointer of a PicPair lives in its second word, which must exist within the row.
        if (i + 1 >= row.size()) {
          return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
        }
        row[i + 1] = with_pic_pair_pointer(row[i + 1], pointer);
        return {};
      }
      ++i;  // its second word carries controls, not a pointer
    }
  }
  return std::unexpected(ExchangeError::address(address));
}

std::expected<Row, ExchangeError> finalize_point_receiver(const PointReceiverTemplate& receiver,
                                                          uint16_t sender_physical) {
  // The index check keeps words[patch_index] in bounds, and the 8192 limit keeps the identifier
  // within bits 0-12.
  if (receiver.patch_index >= receiver.words.size() || sender_physical >= 8192) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  // The eight template words go into a zero-filled row, so any words past them are zero.
  Row row{};
  std::copy(receiver.words.begin(), receiver.words.end(), row.begin());
  uint32_t& w = row[receiver.patch_index];
  w = with_xpic_source(w, sender_physical);
  return row;
}

}  // namespace tessel::exchange
