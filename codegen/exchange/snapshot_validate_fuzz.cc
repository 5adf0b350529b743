// The reader followed by whole-snapshot validation, as every program reads a
// snapshot: any input ends in a value or an error value, and validation of a
// snapshot that passed is repeatable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codegen/exchange/snapshot_reader.h"

using namespace tessel::codegen::exchange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto snapshot = parse_snapshot(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!snapshot) return 0;
  const auto first = snapshot->validate();
  const auto second = snapshot->validate();
  if (first.has_value() != second.has_value()) std::abort();
  if (!first && first.error() != second.error()) std::abort();
  if (!first) (void)first.error().display();
  return 0;
}
