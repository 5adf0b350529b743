#include "codegen/exchange/phase_inputs.h"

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

namespace {

// What the kept routes of a phase may take: a route holds the rows and the
// timing of its sender and of each receiver, the latter two in blocks of
// their own.
constexpr uint64_t kRouteBudgetBytes = uint64_t{64} << 20;
constexpr uint64_t kRouteBytes = sizeof(std::optional<RoutedTransfer>) + 64;
constexpr uint64_t kReceiverRouteBytes =
    sizeof(uint16_t) + sizeof(tessel::exchange::Row) +
    sizeof(std::expected<tessel::exchange::ReceiveRowTiming, tessel::exchange::ExchangeError>);

}  // namespace

RouteCache::RouteCache(std::span<const PendingTransfer> transfers) {
  // Only a multicast couples the receives of several tiles, which is what
  // the reach lets a candidate's bound see beyond each tile's own receives;
  // a phase without one records none.
  if (std::ranges::any_of(transfers,
                          [](const PendingTransfer& t) { return t.destinations.size() > 1; })) {
    reach_begin_.assign(transfers.size() + 1, 0);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      reach_begin_[i + 1] = reach_begin_[i] + transfers[i].destinations.size();
    }
    reach_.resize(reach_begin_.back());
    reach_finish_.assign(transfers.size(), 0);
    reach_known_.assign(transfers.size(), false);
  }
  uint64_t bytes = 0;
  for (const PendingTransfer& t : transfers) {
    bytes += kRouteBytes + kReceiverRouteBytes * t.destinations.size();
    if (bytes > kRouteBudgetBytes) return;
  }
  keeps_ = true;
  routes_.resize(transfers.size());  // never again: kept routes do not move
}

bool RouteCache::takes(const tessel::exchange::Topology& topology) {
  if (topology_ == nullptr) topology_ = &topology;
  return topology_ == &topology;
}

const RoutedTransfer* RouteCache::keep(const tessel::exchange::Topology& topology, uint64_t index,
                                       const RoutedTransfer& routed) {
  if (!keeps_ || !takes(topology)) return nullptr;
  if (index >= routes_.size()) return nullptr;
  return &routes_[index].emplace(routed);
}

void RouteCache::note_reach(const tessel::exchange::Topology& topology, uint64_t index,
                            const RoutedTransfer& routed, uint32_t cycles) {
  if (index >= reach_known_.size() || reach_known_[index] || !takes(topology)) return;
  const auto& shape = routed.shape;
  const uint64_t destinations = reach_begin_[index + 1] - reach_begin_[index];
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
    reach_[reach_begin_[index] + i] = std::max(*begin, *row->pointer);
    finish = std::max(finish, uint64_t{*row->pointer} + cycles);
  }
  reach_finish_[index] = finish;
  reach_known_[index] = true;
  ++reached_;
}

void RouteCache::release() {
  keeps_ = false;
  topology_ = nullptr;
  std::vector<std::optional<RoutedTransfer>>().swap(routes_);
  std::vector<uint64_t>().swap(reach_begin_);
  std::vector<uint32_t>().swap(reach_);
  std::vector<uint64_t>().swap(reach_finish_);
  std::vector<bool>().swap(reach_known_);
  reached_ = 0;
}

LoweringResult<std::unique_ptr<const PhaseInputs>> PhaseInputs::build(
    std::vector<PendingTransfer> transfers, uint16_t tile_count) {
  auto receive = TESSEL_TRY(receive_configuration(transfers, tile_count));
  return std::unique_ptr<const PhaseInputs>(
      new PhaseInputs(std::move(transfers), std::move(receive), tile_count));
}

}  // namespace tessel::codegen::exchange
