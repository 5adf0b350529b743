#pragma once
// What a scheduled phase looks like tile by tile, as plain figures: a raster
// of cell states (one row per tile, one column per bucket of cycles) and the
// summary printed beside the picture. Nothing here draws; picture.h turns a
// raster into an image, so the figures can be checked exactly on their own.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/model/model.h"
#include "codegen/exchange/model/pending.h"

namespace tessel::timeline {

using codegen::exchange::PendingTransfer;
using codegen::exchange::PhysicalExchangePhase;

// What one tile does during the cycles of one bucket. A bucket spanning many
// cycles takes the union: a tile that sends early in the bucket and receives
// late in it is `Both`. `Finished` marks buckets that start at or after the
// tile's program has ended (every bucket of a tile with no program).
enum class CellState : uint8_t { Idle, Send, Receive, Both, Finished };

// The part of the phase to look at: tiles first_tile..last_tile (inclusive)
// and cycles [first_cycle, end_cycle).
struct TimelineView {
  uint16_t first_tile = 0;
  uint16_t last_tile = 0;
  uint64_t first_cycle = 0;
  uint64_t end_cycle = 1;
  friend bool operator==(const TimelineView&, const TimelineView&) = default;
};

// All tiles, from cycle 0 to a little past the later of the horizon and the
// lower bound, so that both lines fall inside the picture.
TimelineView whole_phase_view(const PhysicalExchangePhase& result);

// How busy a tile is in a bucket, 0 to 8: the smallest l with
// (l / 8)^2 >= busy cycles / bucket cycles. 0 only for a bucket without
// activity, 8 only for one busy in every cycle. The square root keeps sparse
// work visible: a tile busy in 5% of a wide bucket gets level 2, not 1.
inline constexpr uint8_t kFullLevel = 8;

uint8_t busy_level(uint64_t busy_cycles, uint64_t bucket_cycles);

// Row-major cell states and busy levels: row r is tile view.first_tile + r.
// Bucket b covers cycles
// [first_cycle + b * bucket_cycles, first_cycle + (b + 1) * bucket_cycles);
// the last bucket may reach past view.end_cycle.
struct Raster {
  TimelineView view;
  uint64_t bucket_cycles = 1;
  uint32_t buckets = 0;
  uint32_t rows = 0;
  std::vector<CellState> cells;
  std::vector<uint8_t> levels;  // see busy_level

  CellState at(uint32_t row, uint32_t bucket) const {
    return cells[std::size_t{row} * buckets + bucket];
  }
  uint8_t level(uint32_t row, uint32_t bucket) const {
    return levels[std::size_t{row} * buckets + bucket];
  }
  uint64_t bucket_start(uint32_t bucket) const { return view.first_cycle + bucket * bucket_cycles; }
  // The first cycle no bucket covers.
  uint64_t covered_end() const { return bucket_start(buckets); }
};

// The smallest whole number of cycles per bucket that fits the view into
// `max_buckets` columns. Preconditions: the view's tiles exist in `result`,
// first_cycle < end_cycle, max_buckets >= 1.
// Cost: sorting the activities of the tiles in view, plus rows x buckets.
Raster build_raster(const PhysicalExchangePhase& result, const TimelineView& view,
                    uint32_t max_buckets);

// The endpoint lower bound with the tile that sets it: the lowest-numbered
// tile whose busier direction carries the most cycles. Counts work the way
// the scheduler's bound does, so `cycles` equals the result's
// endpoint_lower_bound.
struct BoundTile {
  uint32_t cycles = 0;
  std::optional<uint16_t> tile;  // none when the phase moves nothing
  uint64_t send_cycles = 0;
  uint64_t receive_cycles = 0;
};
BoundTile endpoint_bound_tile(std::span<const PendingTransfer> transfers, uint16_t tile_count);

struct TileEnd {
  uint16_t tile = 0;
  uint32_t end = 0;          // the tile's horizon
  uint64_t busy_cycles = 0;  // cycles in which it sends or receives anything
  double busy_fraction = 0;  // busy_cycles / phase horizon
  friend bool operator==(const TileEnd&, const TileEnd&) = default;
};

// The critical chain on the picture: every activity of its transfers (a
// tile's busy window [start, end)), and the chain's path through the point
// where each link starts sending (its sender, its send start), ending where
// the last one finishes.
struct ChainMark {
  uint16_t tile = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ChainMark&, const ChainMark&) = default;
};
struct ChainPoint {
  uint16_t tile = 0;
  uint64_t cycle = 0;
  friend bool operator==(const ChainPoint&, const ChainPoint&) = default;
};
struct ChainOverlay {
  std::vector<ChainMark> marks;
  std::vector<ChainPoint> path;
  uint64_t hazard_bound = 0;  // drawn beside the endpoint bound
};

struct TimelineSummary {
  uint32_t phase = 0;
  uint16_t tiles = 0;
  uint64_t transfers = 0;
  uint32_t horizon = 0;
  BoundTile bound;
  std::vector<TileEnd> last_tiles;  // latest end first; ties by tile number
  double mean_busy_fraction = 0;    // over all tiles, idle ones included
};

inline constexpr std::size_t kLastTilesShown = 10;

// Busy cycles of each tile: the size of the union of its activity intervals.
std::vector<uint64_t> busy_cycles(const PhysicalExchangePhase& result);

// `transfers` are the phase's pending transfers (for the paired partners).
TimelineSummary summarize(const PhysicalExchangePhase& result, uint64_t transfer_count,
                          std::span<const PendingTransfer> transfers,
                          std::size_t last_count = kLastTilesShown);

}  // namespace tessel::timeline
