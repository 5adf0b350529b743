#include "codegen/exchange/model/pending.h"

#include <algorithm>
#include <set>

#include "exchange/topology.h"
#include "support/checked.h"
#include "support/result.h"

namespace tessel::codegen::exchange {

using tessel::exchange::Topology;

ExchangeMemoryElement memory_element_of(uint32_t address) {
  if (address < kUpperMemoryBase) return {false, address >> 14};
  return {true, (address - kUpperMemoryBase) >> 15};
}

uint32_t next_element_start(ExchangeMemoryElement element) {
  const uint64_t base = element.upper ? kUpperMemoryBase : 0;
  const uint64_t size = element.upper ? 0x8000 : 0x4000;
  const uint64_t next = base + (uint64_t{element.index} + 1) * size;  // cannot overflow 64 bits
  return next > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(next);
}

uint32_t span_end(uint32_t start, uint32_t words) {
  const uint64_t end = uint64_t{start} + 4 * uint64_t{words};
  return end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
}

std::vector<ExchangeMemoryElement> span_elements(uint32_t start, uint32_t words) {
  std::vector<ExchangeMemoryElement> out;
  for_each_span_element(start, words, [&](ExchangeMemoryElement e) {
    out.push_back(e);
    return true;
  });
  return out;
}

bool elements_intersect(std::span<const ExchangeMemoryElement> a,
                        std::span<const ExchangeMemoryElement> b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

bool spans_share_effective_memory_element(uint32_t start_a, uint32_t words_a, uint32_t start_b,
                                          uint32_t words_b) {
  // Elements ascend with addresses, so a span holds every element from the
  // one of its first byte to the one of its last, and two spans share an
  // element exactly when those two ranges overlap.
  const uint32_t end_a = span_end(start_a, words_a);
  const uint32_t end_b = span_end(start_b, words_b);
  if (start_a >= end_a || start_b >= end_b) return false;
  return !(memory_element_of(end_a - 1) < memory_element_of(start_b) ||
           memory_element_of(end_b - 1) < memory_element_of(start_a));
}

namespace {

// source_elements_of into `elements`, whose storage is reused.
void collect_source_elements(std::span<const uint32_t> source_addresses, uint32_t words,
                             std::vector<ExchangeMemoryElement>& elements) {
  // One transfer may name millions of addresses, and neighbouring ones mostly
  // share their elements: an element equal to the last one kept is skipped.
  // Whenever the list fills its room, it is sorted and its repeats dropped,
  // and the room doubles only while more than half of it stays distinct: the
  // list never holds more than four times the distinct elements, of which a
  // tile's memory has about 131,000, however the addresses alternate.
  elements.clear();
  std::size_t room = 4096;
  const auto compact = [&] {
    std::sort(elements.begin(), elements.end());
    elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  };
  for (uint32_t s : source_addresses) {
    for_each_span_element(s, words, [&](ExchangeMemoryElement e) {
      if (!elements.empty() && elements.back() == e) return true;
      if (elements.size() == room) {
        compact();
        if (elements.size() > room / 2) room *= 2;
      }
      elements.push_back(e);
      return true;
    });
  }
  compact();
}

}  // namespace

std::vector<ExchangeMemoryElement> source_elements_of(std::span<const uint32_t> source_addresses,
                                                      uint32_t words) {
  std::vector<ExchangeMemoryElement> elements;
  collect_source_elements(source_addresses, words, elements);
  return elements;
}

void PendingTransfer::refresh_source_elements() {
  collect_source_elements(source_addresses, words, source_elements);
}

bool loopback_allowed(ExchangeItemWidth width, std::size_t destinations, uint32_t words,
                      std::span<const ExchangeMemoryElement> source_elements, uint32_t address) {
  if (width != ExchangeItemWidth::Word32 || destinations < 2) return false;
  bool separate = true;
  for_each_span_element(address, words, [&](ExchangeMemoryElement e) {
    separate = !std::binary_search(source_elements.begin(), source_elements.end(), e);
    return separate;
  });
  return separate;
}

std::span<const ByteRange> SourceRanges::of(const PendingTransfer& t) {
  const std::span<const uint32_t> addresses = t.source_addresses;
  const uint64_t bytes = 4 * uint64_t{t.words};
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  ranges_.clear();
  std::size_t i = 0;
  while (i < addresses.size()) {
    // A range takes the room of four addresses, twice over (the ranges and
    // their merged copy). Under a sixteenth of the addresses they take less
    // than half a copy of them; past that, ranges that keep not joining
    // could take several copies, and one sorted copy is the bound.
    if (ranges_.size() > addresses.size() / 16) return all_at_once(addresses, bytes);
    // A block at least as long as the ranges keeps the merging linear.
    const std::size_t room = std::max(kBlock, ranges_.size());
    block_.clear();
    for (; i < addresses.size() && block_.size() < room; ++i) {
      if (block_.empty() || block_.back() != addresses[i]) block_.push_back(addresses[i]);
    }
    std::sort(block_.begin(), block_.end());
    merged_.clear();
    const auto join = [&](uint64_t start, uint64_t end) {
      if (!merged_.empty() && start <= merged_.back().end) {
        merged_.back().end = std::max(merged_.back().end, end);
      } else {
        merged_.push_back({start, end});
      }
    };
    auto r = ranges_.begin();
    for (uint32_t a : block_) {
      for (; r != ranges_.end() && r->start <= a; ++r) join(r->start, r->end);
      join(a, a + bytes);
    }
    for (; r != ranges_.end(); ++r) join(r->start, r->end);
    std::swap(ranges_, merged_);
  }
  return ranges_;
}

std::span<const ByteRange> SourceRanges::all_at_once(std::span<const uint32_t> addresses,
                                                     uint64_t bytes) {
  std::vector<ByteRange>().swap(merged_);
  std::vector<uint32_t>().swap(block_);
  block_.assign(addresses.begin(), addresses.end());
  std::sort(block_.begin(), block_.end());
  ranges_.clear();
  for (uint32_t a : block_) {
    if (!ranges_.empty() && a <= ranges_.back().end) {
      ranges_.back().end = std::max(ranges_.back().end, a + bytes);
    } else {
      ranges_.push_back({a, a + bytes});
    }
  }
  std::vector<uint32_t>().swap(block_);
  return ranges_;
}

namespace {

// start + 4 * words must fit in 32 bits.
bool span_fits(uint32_t start, uint32_t words) {
  return uint64_t{start} + 4 * uint64_t{words} <= 0xFFFFFFFFull;
}

// The loopback rule for destination `d` of the snapshot's transfer `t`.
bool loopback_allowed(const ExchangeScheduleTransfer& t, const ExchangeScheduleDestination& d) {
  return loopback_allowed(t.width, t.destinations.size(), t.words,
                          source_elements_of(t.source_addresses, t.words), d.address);
}

// Checks every transfer of `problem` in order and, when `out` is given,
// converts each one that passed. Whole-snapshot validation only checks, so
// reading a snapshot does not build every phase's working records twice.
LoweringResult<void> convert_problem(const ExchangeScheduleProblem& problem, uint16_t tile_count,
                                     std::vector<PendingTransfer>* out) {
  const uint32_t phase = problem.phase;
  if (out != nullptr) out->reserve(problem.transfers.size());
  // seen_in[tile] == i + 1 marks a destination tile already named by transfer i.
  std::vector<uint64_t> seen_in(tile_count, 0);
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const ExchangeScheduleTransfer& t = problem.transfers[i];
    const uint32_t mask = alignment_mask(t.width);
    if (t.source >= tile_count) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          fmt::format("phase {} transfer {} has source tile {} outside 0..{}", phase, i, t.source,
                      tile_count)));
    }
    if (t.words < 1 || t.words > tessel::exchange::kMaxTransferWords) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          fmt::format("phase {} transfer {} has invalid word count {}", phase, i, t.words)));
    }
    if (t.width == ExchangeItemWidth::Paired64 && (t.words < 128 || t.words % 2 != 0)) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(fmt::format(
          "phase {} transfer {} has invalid {}-word paired payload", phase, i, t.words)));
    }
    if (t.source_addresses.empty()) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          fmt::format("phase {} transfer {} has no source addresses", phase, i)));
    }
    for (uint32_t s : t.source_addresses) {
      if ((s & mask) != 0) {
        return std::unexpected(ExchangeLoweringError::invalid_snapshot(
            fmt::format("phase {} transfer {} has unaligned source address {:#x}", phase, i, s)));
      }
      if (!span_fits(s, t.words)) return std::unexpected(ExchangeLoweringError::overflow());
    }
    if (t.destinations.empty()) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          fmt::format("phase {} transfer {} has no destinations", phase, i)));
    }
    for (const ExchangeScheduleDestination& d : t.destinations) {
      const auto bad_tile = [&] {
        return std::unexpected(ExchangeLoweringError::invalid_snapshot(
            fmt::format("phase {} transfer {} has invalid destination tile {}", phase, i, d.tile)));
      };
      if (d.tile >= tile_count) return bad_tile();
      if (d.tile == t.source) {
        if (!loopback_allowed(t, d)) return bad_tile();
      }
      if (seen_in[d.tile] == i + 1) return bad_tile();
      seen_in[d.tile] = i + 1;
      if ((d.address & mask) != 0) {
        return std::unexpected(ExchangeLoweringError::invalid_snapshot(fmt::format(
            "phase {} transfer {} has unaligned destination address {:#x}", phase, i, d.address)));
      }
      if (!span_fits(d.address, t.words)) return std::unexpected(ExchangeLoweringError::overflow());
    }
    if (i > 0xFFFFFFFFull) return std::unexpected(ExchangeLoweringError::overflow());
    std::optional<uint16_t> partner;
    if (t.width == ExchangeItemWidth::Paired64) {
      partner = TESSEL_TRY(Topology::tarn().paired_logical(t.source));
    }
    if (out == nullptr) continue;
    PendingTransfer p;
    p.partner = partner;
    p.destinations.reserve(t.destinations.size());
    for (const auto& d : t.destinations) p.destinations.push_back({d.tile, d.address});
    p.source_addresses = t.source_addresses;
    p.value = static_cast<BlockValueId>(i);
    p.value_offset = 0;
    p.words = t.words;
    p.source = t.source;
    p.width = t.width;
    p.refresh_source_elements();
    out->push_back(std::move(p));
  }
  return {};
}

}  // namespace

LoweringResult<void> check_tile_count(uint16_t tile_count) {
  if (tile_count < 1 || tile_count > Topology::tarn().tile_count()) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the TARN topology", tile_count)));
  }
  return {};
}

LoweringResult<std::vector<PendingTransfer>> pending_from_problem(
    const ExchangeScheduleProblem& problem, uint16_t tile_count) {
  std::vector<PendingTransfer> out;
  TESSEL_TRY(convert_problem(problem, tile_count, &out));
  return out;
}

std::expected<void, ExchangeLoweringError> ExchangeScheduleSnapshot::validate() const {
  if (schema_version != 3) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("unsupported schema version {} (expected {})", schema_version, 3)));
  }
  TESSEL_TRY(check_tile_count(tile_count));
  // Almost every snapshot passes, so each phase first gets a quick pass that
  // applies convert_problem's rules with fewer branches and no messages and
  // stops at the first doubt; only a phase in doubt goes through
  // convert_problem, which finds the first failure and words it.
  // seen[tile] == n marks a destination tile already named by the n-th
  // transfer checked; partner[tile] caches whether a paired source has one
  // (0 unknown, 1 yes, 2 no).
  std::vector<uint64_t> seen(tile_count, 0);
  std::vector<uint8_t> partner(tile_count, 0);
  uint64_t stamp = 0;
  const auto passes = [&](const ExchangeScheduleProblem& problem) {
    for (const ExchangeScheduleTransfer& t : problem.transfers) {
      const uint64_t mark = ++stamp;
      const uint32_t mask = alignment_mask(t.width);
      const bool paired = t.width == ExchangeItemWidth::Paired64;
      if (t.source >= tile_count || t.words < 1 || t.words > tessel::exchange::kMaxTransferWords ||
          (paired && (t.words < 128 || t.words % 2 != 0)) || t.source_addresses.empty() ||
          t.destinations.empty()) {
        return false;
      }
      // Aligned when their bits together are; the span fits when the last one's does.
      uint32_t bits = 0;
      uint32_t last = 0;
      for (uint32_t a : t.source_addresses) {
        bits |= a;
        last = std::max(last, a);
      }
      for (const ExchangeScheduleDestination& d : t.destinations) {
        if (d.tile >= tile_count || seen[d.tile] == mark) return false;
        if (d.tile == t.source) {
          if (!loopback_allowed(t, d)) return false;
        }
        seen[d.tile] = mark;
        bits |= d.address;
        last = std::max(last, d.address);
      }
      if ((bits & mask) != 0 || !span_fits(last, t.words)) return false;
      if (paired) {
        uint8_t& known = partner[t.source];
        if (known == 0) known = Topology::tarn().paired_logical(t.source) ? 1 : 2;
        if (known != 1) return false;
      }
    }
    return problem.transfers.size() <= 0x100000000ull;
  };
  std::set<uint32_t> ids;
  for (const ExchangeScheduleProblem& problem : phases) {
    if (!ids.insert(problem.phase).second) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(
          fmt::format("duplicate phase {}", problem.phase)));
    }
    if (passes(problem)) continue;
    TESSEL_TRY(convert_problem(problem, tile_count, nullptr));
  }
  return {};
}

}  // namespace tessel::codegen::exchange
