#pragma once
// Fixtures shared by the scheduler's tests: pending transfers built directly
// (without the problem conversion) and the inputs of a phase made of them.
#include <memory>
#include <stdexcept>
#include <vector>

#include "codegen/exchange/phase_inputs.h"

namespace tessel::codegen::exchange::testing {

// A paired transfer's partner is its source's neighbour in the built-in table.
inline PendingTransfer pending_transfer(uint16_t source, std::vector<uint32_t> source_addresses,
                                        std::vector<PendingDestination> destinations,
                                        uint32_t words,
                                        ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer p;
  p.source = source;
  p.source_addresses = std::move(source_addresses);
  p.destinations = std::move(destinations);
  p.words = words;
  p.width = width;
  if (width == ExchangeItemWidth::Paired64) p.partner = source ^ 1;
  p.refresh_source_elements();
  return p;
}

// The inputs of a phase of these transfers; a fixture naming a tile outside
// the phase is a fault of the test itself.
inline std::unique_ptr<const PhaseInputs> phase_inputs(std::vector<PendingTransfer> transfers,
                                                       uint16_t tiles) {
  auto inputs = PhaseInputs::build(std::move(transfers), tiles);
  if (!inputs) throw std::invalid_argument(inputs.error().display());
  return std::move(*inputs);
}

}  // namespace tessel::codegen::exchange::testing
