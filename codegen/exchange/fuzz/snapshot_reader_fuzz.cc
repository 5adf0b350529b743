// Both snapshot decoders on arbitrary bytes. The fast decoder may give up on
// anything, but whatever it accepts the streaming decoder (the authority) must
// accept too, with equal records; and the combined reader must agree with the
// authority in every case, message included. No message grows with the
// input: it quotes at most 256 characters of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codegen/exchange/reader/snapshot_reader.h"

using namespace tessel::codegen::exchange;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto fast = detail::fast_decode_snapshot(json);
  const auto authority = detail::stream_decode_snapshot(json);
  if (fast && (!authority || *fast != *authority)) std::abort();
  const auto combined = parse_snapshot(json);
  if (combined.has_value() != authority.has_value()) std::abort();
  if (combined ? *combined != *authority : combined.error() != authority.error()) std::abort();
  if (!authority && authority.error().size() > 4096) std::abort();
  return 0;
}
