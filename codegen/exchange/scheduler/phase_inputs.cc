#include "codegen/exchange/scheduler/phase_inputs.h"

#include <algorithm>

#include "support/result.h"

namespace tessel::codegen::exchange {

LoweringResult<ReceiveConfiguration> receive_configuration(
    std::span<const PendingTransfer> transfers, uint16_t tile_count) {
  ReceiveConfiguration config;
  config.incoming_counts.assign(tile_count, 0);
  for (const auto& t : transfers) {
    for (const auto& d : t.destinations) {
      if (d.tile >= tile_count) {
        return std::unexpected(ExchangeLoweringError::invalid_destination());
      }
      ++config.incoming_counts[d.tile];
    }
  }
  config.incoming_bases.assign(tile_count, 0);
  for (const auto& t : transfers) {
    if (t.destinations.size() != 1) continue;
    const auto& d = t.destinations.front();
    if (config.incoming_counts[d.tile] == 1) config.incoming_bases[d.tile] = d.address;
  }
  return config;
}

PlacementCounts PlacementCounts::of(std::span<const PendingTransfer> transfers,
                                    uint16_t tile_count) {
  PlacementCounts counts;
  counts.sends.assign(tile_count, 0);
  counts.receives.assign(tile_count, 0);
  for (const PendingTransfer& t : transfers) {
    ++counts.sends[t.source];
    for (const auto& d : t.destinations) ++counts.receives[d.tile];
    // A send's three timings and each destination's three.
    counts.logged += 3 * (1 + t.destinations.size());
  }
  return counts;
}

RouteReaches::RouteReaches(std::span<const PendingTransfer> transfers) {
  // Only a multicast couples the receives of several tiles, which is what
  // the reach lets a candidate's bound see beyond each tile's own receives;
  // a phase without one records none.
  if (std::ranges::none_of(transfers,
                           [](const PendingTransfer& t) { return t.destinations.size() > 1; })) {
    return;
  }
  begin_.assign(transfers.size() + 1, 0);
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    begin_[i + 1] = begin_[i] + transfers[i].destinations.size();
  }
  reach_.resize(begin_.back());
  finish_.assign(transfers.size(), 0);
  known_.assign(transfers.size(), false);
}

void RouteReaches::note(const tessel::exchange::Topology& topology, uint64_t index,
                        const RoutedTransfer& routed, uint32_t cycles) {
  if (index >= known_.size() || known_[index]) return;
  if (topology_ == nullptr) topology_ = &topology;
  if (topology_ != &topology) return;
  const auto& shape = routed.shape;
  const uint64_t destinations = begin_[index + 1] - begin_[index];
  if (!shape.sender || shape.receivers.size() != destinations) return;
  // The placement's finish is its send end or its latest payload end. A
  // route that fails to time leaves entries written here unrecorded, to be
  // written again should it ever be routed again.
  uint64_t finish = shape.sender->send_end;
  for (uint64_t i = 0; i < destinations; ++i) {
    const auto& row = shape.receivers[i];
    if (!row) return;
    // The stream begins at stream_begin and the payload at the pointer, each
    // lasting `cycles`.
    const std::optional<uint32_t> begin = tessel::exchange::stream_begin(*row);
    if (!begin || !row->pointer) return;
    reach_[begin_[index] + i] = std::max(*begin, *row->pointer);
    finish = std::max(finish, uint64_t{*row->pointer} + cycles);
  }
  finish_[index] = finish;
  known_[index] = true;
  ++recorded_;
}

void RouteReaches::release() {
  topology_ = nullptr;
  std::vector<uint64_t>().swap(begin_);
  std::vector<uint32_t>().swap(reach_);
  std::vector<uint64_t>().swap(finish_);
  std::vector<bool>().swap(known_);
  recorded_ = 0;
}

LoweringResult<std::unique_ptr<const PhaseInputs>> PhaseInputs::build(
    std::vector<PendingTransfer> transfers, uint16_t tile_count) {
  auto receive = TESSEL_TRY(receive_configuration(transfers, tile_count));
  return std::unique_ptr<const PhaseInputs>(
      new PhaseInputs(std::move(transfers), std::move(receive), tile_count));
}

}  // namespace tessel::codegen::exchange
