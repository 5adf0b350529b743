// The reader followed by whole-snapshot validation, as every program reads a
// snapshot: any input ends in a value or an error value, validation of a
// snapshot that passed is repeatable, and its verdict on the transfers is the
// one converting every phase in order reaches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "codegen/exchange/model/pending.h"
#include "codegen/exchange/reader/snapshot_reader.h"
#include "exchange/topology.h"

using namespace tessel::codegen::exchange;

namespace {

// What validation must say when the header is valid: the first failure of
// the phases in order, or "ok"; nullopt at a duplicate phase id, which
// validation words itself.
std::optional<std::string> converted_verdict(const ExchangeScheduleSnapshot& snapshot) {
  std::set<uint32_t> ids;
  for (const ExchangeScheduleProblem& problem : snapshot.phases) {
    if (!ids.insert(problem.phase).second) return std::nullopt;
    if (auto converted = pending_from_problem(problem, snapshot.tile_count); !converted) {
      return converted.error().display();
    }
  }
  return "ok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snapshot = parse_snapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot) return 0;
  const auto first = snapshot->validate();
  const auto second = snapshot->validate();
  if (first.has_value() != second.has_value()) std::abort();
  if (!first && first.error() != second.error()) std::abort();
  if (!first) (void)first.error().display();
  const bool header_valid = snapshot->schema_version == 3 && snapshot->tile_count >= 1 &&
                            snapshot->tile_count <= tessel::exchange::Topology::tarn().tile_count();
  if (header_valid) {
    if (const auto expected = converted_verdict(*snapshot)) {
      if (*expected != (first ? "ok" : first.error().display())) std::abort();
    }
  }
  return 0;
}
