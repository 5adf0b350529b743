#pragma once
// Where a transfer's windows lie relative to the offset it is placed at. A
// transfer's route, and so its rows, depend on the transfer, the phase's
// receive configuration and the topology alone, and the timing model reads
// every cycle off the rows: the tile a receive lands on changes which of its
// controls are written, never when its stream, payload or rows end. So these
// figures hold for every placement of the transfer in every schedule of the
// phase.
#include <cstdint>
#include <span>
#include <vector>

#include "codegen/exchange/scheduler/phase_inputs.h"
#include "support/events.h"

namespace tessel::codegen::exchange::analysis {

using tessel::exchange::Topology;

// The route placing the transfer takes, with its patched rows and timed
// shape, into `out` (storage reused). Fails where placing it would.
LoweringResult<void> route_transfer(const Topology& topology, const PendingTransfer& transfer,
                                    const ReceiveConfiguration& receive, RoutedTransfer& out);

// One destination's windows, in cycles after the offset.
struct ReceiveTiming {
  uint32_t stream_begin = 0;  // its source control, or its format start
  uint32_t pointer = 0;
  uint32_t stream_end = 0;
  uint32_t payload_end = 0;
  uint32_t horizon = 0;  // the tile is busy until then
};

struct RelativeTiming {
  uint32_t send_start = 0;
  uint32_t send_end = 0;
  uint32_t sender_horizon = 0;
  std::vector<ReceiveTiming> receives;  // per destination, in order
  // What the scheduler calls the transfer's finish (its last send word or
  // payload ends), and the end of everything it keeps busy, which the phase's
  // horizon covers.
  uint64_t finish = 0;
  uint64_t busy_until = 0;
};

// The timing of a routed transfer of `count` cycles.
LoweringResult<RelativeTiming> relative_timing(const RoutedTransfer& routed, uint32_t count);

// Every transfer of the phase, in index order. Routing emits the topology's
// events; they are held back here, as nothing is placed.
LoweringResult<std::vector<RelativeTiming>> relative_timings(const Topology& topology,
                                                             const PhaseInputs& inputs);

// Holds back every event while it lives: an analysis that routes transfers
// again is not the scheduler assembling them.
class QuietEvents {
 public:
  QuietEvents();
  ~QuietEvents();
  QuietEvents(const QuietEvents&) = delete;
  QuietEvents& operator=(const QuietEvents&) = delete;

 private:
  support::events::Receiver* previous_;
};

}  // namespace tessel::codegen::exchange::analysis
