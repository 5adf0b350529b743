#pragma once
// The explanation of a scheduled phase (codegen/exchange/analysis) as a
// person reads it (--explain) and as other programs read it
// (--explain-json), and the chain's place on the picture.
#include <string>

#include "codegen/exchange/analysis/critical_chain.h"
#include "tools/exchange_schedule_timeline/timeline.h"

namespace tessel::timeline {

using codegen::exchange::analysis::ChainExplanation;

// At most this many receivers of a link are named in the text; the JSON has
// them all.
inline constexpr std::size_t kReceiversShown = 8;

std::string explanation_text(const ChainExplanation& e);
std::string explanation_json(uint32_t phase, const ChainExplanation& e);

// Where the chain's transfers are busy, from the phase's activities.
ChainOverlay chain_overlay(const ChainExplanation& e, const PhysicalExchangePhase& result);

}  // namespace tessel::timeline
