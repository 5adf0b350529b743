// Scheduling and lowering of every phase of a small valid snapshot: a run
// ends in a phase or an error value; a phase always passes the independent
// validation, and a second run produces the identical output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codegen/exchange/scheduler/driver.h"
#include "codegen/exchange/reader/snapshot_reader.h"
#include "codegen/exchange/validation/validate.h"

using namespace tessel::codegen::exchange;

namespace {

// Small enough that one input schedules in milliseconds, large enough for
// hazards, multicasts, Repeat loops and paired transfers to meet.
constexpr uint16_t kMaxTiles = 64;
constexpr std::size_t kMaxTransfers = 200;
constexpr std::size_t kMaxAddresses = 2000;
constexpr uint64_t kMaxWords = 1u << 16;

bool small_enough(const ExchangeScheduleSnapshot& snapshot) {
  if (snapshot.tile_count > kMaxTiles) return false;
  std::size_t transfers = 0, addresses = 0;
  uint64_t words = 0;
  for (const auto& phase : snapshot.phases) {
    transfers += phase.transfers.size();
    for (const auto& t : phase.transfers) {
      addresses += t.source_addresses.size() + t.destinations.size();
      words += t.words;
    }
  }
  return transfers <= kMaxTransfers && addresses <= kMaxAddresses && words <= kMaxWords;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snapshot = parse_snapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot || !snapshot->validate() || !small_enough(*snapshot)) return 0;
  for (const auto& problem : snapshot->phases) {
    auto phase = schedule_exchange_problem(snapshot->tile_count, problem);
    if (!phase) {
      (void)phase.error().display();
      continue;
    }
    if (!validate_exchange_schedule(snapshot->tile_count, problem, *phase)) std::abort();
    auto again = schedule_exchange_problem(snapshot->tile_count, problem);
    if (!again || !identical_output(*phase, *again)) std::abort();
  }
  return 0;
}
