#pragma once
// The scheduler's working record of one transfer, the tile-memory model every
// hazard check uses, and the conversion that checks a problem's transfers.
//
// Memory is divided into elements: 16 KiB below byte address 0x80000, 32 KiB
// from there on. Two accesses conflict when they touch a common element.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/model/model.h"

namespace tessel::codegen::exchange {

struct ExchangeMemoryElement {
  bool upper = false;  // false: below 0x80000 (16 KiB elements); true: 32 KiB elements above
  uint32_t index = 0;
  friend auto operator<=>(const ExchangeMemoryElement&, const ExchangeMemoryElement&) = default;
};

inline constexpr uint32_t kUpperMemoryBase = 0x80000;

ExchangeMemoryElement memory_element_of(uint32_t address);
// First byte of the element after `element`, saturating at 0xFFFFFFFF.
uint32_t next_element_start(ExchangeMemoryElement element);
// End of the half-open byte range of a payload: start + 4 * words, saturating.
uint32_t span_end(uint32_t start, uint32_t words);

// Elements that hold at least one byte of [start, start + 4 * words), in
// increasing address order; empty when words is 0.
std::vector<ExchangeMemoryElement> span_elements(uint32_t start, uint32_t words);

// Calls `visit` for each element of the span, in increasing address order,
// without allocating; stops early when `visit` returns false.
template <typename Visit>
void for_each_span_element(uint32_t start, uint32_t words, Visit&& visit) {
  const uint32_t end = span_end(start, words);
  uint32_t a = start;
  while (a < end) {
    const ExchangeMemoryElement e = memory_element_of(a);
    if (!visit(e)) return;
    const uint32_t n = next_element_start(e);
    if (n >= end) return;
    a = n;
  }
}

// True when two ascending element sequences have an element in common.
bool elements_intersect(std::span<const ExchangeMemoryElement> a,
                        std::span<const ExchangeMemoryElement> b);

bool spans_share_effective_memory_element(uint32_t start_a, uint32_t words_a, uint32_t start_b,
                                          uint32_t words_b);

// The elements read by payloads of `words` words at each of
// `source_addresses`: strictly ascending.
std::vector<ExchangeMemoryElement> source_elements_of(std::span<const uint32_t> source_addresses,
                                                      uint32_t words);

// The loopback rule: a transfer may name its own source tile as a
// destination (at `address`) only as one of several ordinary destinations,
// into memory elements its sends do not read (`source_elements`, ascending).
bool loopback_allowed(ExchangeItemWidth width, std::size_t destinations, uint32_t words,
                      std::span<const ExchangeMemoryElement> source_elements, uint32_t address);

using BlockValueId = uint32_t;

struct PendingDestination {
  uint16_t tile = 0;
  uint32_t address = 0;
  friend bool operator==(const PendingDestination&, const PendingDestination&) = default;
};

struct PendingTransfer {
  std::vector<PendingDestination> destinations;
  std::vector<uint32_t> source_addresses;
  std::vector<ExchangeMemoryElement> source_elements;  // strictly ascending
  std::optional<uint16_t> partner;                     // Paired64 only
  BlockValueId value = 0;
  uint32_t value_offset = 0;
  uint32_t words = 0;
  uint16_t source = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// A half-open range of byte addresses, wide enough for an end at 2^32.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The bytes a transfer's sends read: the union of [s, s + 4 * words) over its
// source addresses, as ascending ranges, joined wherever they overlap or
// touch. One object serves transfer after transfer and keeps its buffers.
//
// The addresses are taken a block at a time, sorted and merged into the
// ranges so far, and an address equal to the one before it is passed over,
// so the memory this takes follows the ranges rather than the addresses: a
// Repeat may read the same few ranges millions of times. Addresses whose
// ranges do not join are sorted all at once instead, in one copy of them.
class SourceRanges {
 public:
  // Valid until the next call.
  std::span<const ByteRange> of(const PendingTransfer& t);

 private:
  std::span<const ByteRange> all_at_once(std::span<const uint32_t> addresses, uint64_t bytes);

  std::vector<uint32_t> block_;
  std::vector<ByteRange> ranges_;
  std::vector<ByteRange> merged_;
};

// Starts fetching a transfer's record, a placement or two before it is
// placed: records lie anywhere in a phase's array, in an order unrelated to
// the placement order, and a placement otherwise begins by waiting for one.
inline void prefetch_transfer(const PendingTransfer& t) {
  const auto* bytes = reinterpret_cast<const char*>(&t);
  __builtin_prefetch(bytes);
  __builtin_prefetch(bytes + sizeof(PendingTransfer) - 1);
}

// Starts fetching the lists a placement reads next, each in an allocation of
// its own: the destinations and the source elements. Reads the record, so
// it pays once prefetch_transfer has had time to bring it.
inline void prefetch_transfer_lists(const PendingTransfer& t) {
  __builtin_prefetch(t.destinations.data());
  __builtin_prefetch(t.source_elements.data());
}

// Cycles a transfer occupies its endpoints: words, halved for a paired
// transfer with an even word count. An odd paired count (never produced by
// the conversion) is taken word by word.
inline uint32_t transfer_cycles(const PendingTransfer& t) {
  const uint32_t shift = static_cast<uint32_t>(t.width);
  return (t.words & shift) == 0 ? (t.words >> shift) : t.words;
}

// Calls `visit(tile)` for every tile the transfer occupies: the source, the
// partner (if any), then each destination tile in order, once per occurrence.
// Allocates nothing, so the hot loops of the strategies may call it freely.
template <typename Visit>
void for_each_tile(const PendingTransfer& t, Visit&& visit) {
  visit(t.source);
  if (t.partner) visit(*t.partner);
  for (const PendingDestination& d : t.destinations) visit(d.tile);
}

// A phase's tile count must name a prefix of the built-in topology; the
// snapshot's validation and the phase's topology report it alike.
LoweringResult<void> check_tile_count(uint16_t tile_count);

LoweringResult<std::vector<PendingTransfer>> pending_from_problem(
    const ExchangeScheduleProblem& problem, uint16_t tile_count);

}  // namespace tessel::codegen::exchange
