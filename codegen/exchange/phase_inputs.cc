#include "codegen/exchange/phase_inputs.h"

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
  uint64_t bytes = 0;
  for (const PendingTransfer& t : transfers) {
    bytes += kRouteBytes + kReceiverRouteBytes * t.destinations.size();
    if (bytes > kRouteBudgetBytes) return;
  }
  keeps_ = true;
  routes_.resize(transfers.size());  // never again: kept routes do not move
}

const RoutedTransfer* RouteCache::keep(const tessel::exchange::Topology& topology, uint64_t index,
                                       const RoutedTransfer& routed) {
  if (!keeps_) return nullptr;
  if (topology_ == nullptr) {
    topology_ = &topology;
  } else if (topology_ != &topology) {
    return nullptr;
  }
  if (index >= routes_.size()) return nullptr;
  return &routes_[index].emplace(routed);
}

void RouteCache::release() {
  keeps_ = false;
  topology_ = nullptr;
  std::vector<std::optional<RoutedTransfer>>().swap(routes_);
}

LoweringResult<std::unique_ptr<const PhaseInputs>> PhaseInputs::build(
    std::vector<PendingTransfer> transfers, uint16_t tile_count) {
  auto receive = TESSEL_TRY(receive_configuration(transfers, tile_count));
  return std::unique_ptr<const PhaseInputs>(
      new PhaseInputs(std::move(transfers), std::move(receive), tile_count));
}

}  // namespace tessel::codegen::exchange
