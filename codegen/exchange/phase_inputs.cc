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

LoweringResult<std::unique_ptr<const PhaseInputs>> PhaseInputs::build(
    std::vector<PendingTransfer> transfers, uint16_t tile_count) {
  auto receive = TESSEL_TRY(receive_configuration(transfers, tile_count));
  return std::unique_ptr<const PhaseInputs>(
      new PhaseInputs(std::move(transfers), std::move(receive), tile_count));
}

}  // namespace tessel::codegen::exchange
