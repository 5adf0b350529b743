#pragma once
// Why a schedule takes as long as it does. The improvement step follows a
// chain back from the transfer that finishes last, through each placement's
// predecessor (the last transfer on the endpoint that bound it); this
// explains that chain link by link: where each transfer starts and ends and
// what kept it from starting earlier, found by replaying the schedule's
// placements into a fresh builder and asking, before each explained one,
// the questions the offset search asks, noting which limit raised the offset
// and by how much.
//
// Read-only over the schedule: nothing here is on the scheduler's path.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codegen/exchange/analysis/bounds.h"
#include "codegen/exchange/scheduler/materialized.h"

namespace tessel::codegen::exchange::analysis {

// What raised a transfer's offset.
enum class WaitCause : uint8_t {
  HazardPredecessor,  // not placed before a memory-hazard predecessor's finish
  MemoryRule,         // a memory element it reads or writes still in use
  SenderBusy,         // its source's other send windows
  SenderReserved,     // its source held idle as a paired sender's partner
  PartnerBusy,        // its partner (a paired send's second tile) not yet idle
  ReceiverBusy,       // a destination's previous stream or payload
  ReceiveControls,    // incoming controls that may not share a cycle, or land on a send's start
  Alignment,          // the encoder's PicPair word alignment
};

enum class WaitKind : uint8_t { Endpoint, Hazard, Encoding };

WaitKind kind_of(WaitCause cause);
// "hazard predecessor", "memory rule", "sender busy", ...
std::string_view cause_name(WaitCause cause);
// "endpoint", "hazard", "encoding".
std::string_view kind_name(WaitKind kind);

// One limit on an offset: it held the transfer from `from` to `until`
// (offsets). `tile` is where it held it (none for a hazard predecessor and
// alignment); `holder` the transfer behind it: the hazard predecessor, the
// transfer whose row or stream held the tile, or whose access the memory rule
// waited for.
struct Wait {
  WaitCause cause = WaitCause::HazardPredecessor;
  uint64_t from = 0;
  uint64_t until = 0;
  std::optional<uint16_t> tile;
  std::optional<uint64_t> holder;
  uint64_t cycles() const { return until - from; }
  friend bool operator==(const Wait&, const Wait&) = default;
};

// Why one placement is where it is: its offset, and the limits that, met in
// the search's order from offset 0, raised it there (contiguous: the first
// starts at 0, each starts where the one before ended). `replayed` is the
// offset the limits reach; it equals `offset` unless the placement was
// checked for encodability as it was made, which moves it on for the
// alignment, recorded as the last wait.
struct PlacementWhy {
  uint64_t transfer = 0;
  uint32_t offset = 0;
  uint32_t send_start = 0;
  uint32_t replayed = 0;
  std::vector<Wait> waits;
};

// Replays the complete `schedule` (of the phase `inputs`) and explains the
// placements of `transfers` (in any order).
LoweringResult<std::vector<PlacementWhy>> explain_placements(const Topology& topology,
                                                             const PhaseInputs& inputs,
                                                             const MaterializedSchedule& schedule,
                                                             std::span<const uint64_t> transfers);

struct ChainLink {
  uint64_t transfer = 0;
  uint16_t sender = 0;
  std::optional<uint16_t> partner;
  std::vector<uint16_t> receivers;
  uint32_t offset = 0;      // its rows start here
  uint32_t send_start = 0;  // its first send word issues here
  uint32_t finish = 0;
  std::optional<uint64_t> predecessor;  // the placement's: the previous link
  // The cycles the chain spends on this link: waiting (from the previous
  // link's finish, or 0, up to the offset), split into the parts of the
  // limits that fall there, and transferring (from there to its finish).
  std::vector<Wait> waits;
  uint64_t transferring = 0;
  // Of those, the cycles its payload takes (its cycle count, fewer when it
  // overlaps the link before); the rest is its rows' and the fabric's
  // latency.
  uint64_t payload = 0;
  uint64_t waited() const;
};

// The chain's cycles from 0 to the horizon by cause; they add up to it.
struct ChainSummary {
  uint64_t transferring = 0;
  uint64_t payload = 0;  // of the transferring, the payloads' own cycles
  uint64_t endpoints = 0;
  uint64_t hazards = 0;
  uint64_t memory = 0;  // of the hazards, the memory rule's
  uint64_t encoding = 0;
  uint64_t receive_controls = 0;  // of the encoding constraints
  uint64_t alignment = 0;         // of the encoding constraints
  uint64_t idle = 0;              // after the last link's finish
};

struct ChainExplanation {
  PhaseBounds bounds;
  uint32_t horizon = 0;
  std::vector<ChainLink> links;  // first to last
  ChainSummary summary;
};

// The transfers of the improvement step's critical chain, last to first.
std::vector<uint64_t> critical_chain(const MaterializedSchedule& schedule);

LoweringResult<ChainExplanation> explain_critical_chain(const Topology& topology,
                                                        const PhaseInputs& inputs,
                                                        const MaterializedSchedule& schedule);

}  // namespace tessel::codegen::exchange::analysis
