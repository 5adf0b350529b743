#pragma once
// Random small phases for the analyses' tests: multicasts, paired sends,
// Repeat sources, loopback receives, and buffers that one transfer writes and
// another reads or writes again, so that every kind of hazard occurs.
#include <cstdint>
#include <vector>

#include "codegen/exchange/model/pending.h"

namespace tessel::codegen::exchange::analysis::testing {

template <class Rng>
std::vector<ExchangeScheduleTransfer> random_transfers(Rng& rng, uint16_t tiles, int count) {
  // Few buffers, so that transfers meet in them.
  const auto buffer = [&] { return static_cast<uint32_t>(rng() % 6) * 0x4000 + 0x48000; };
  std::vector<ExchangeScheduleTransfer> list;
  for (int i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<uint16_t>(rng() % tiles);
    const bool paired = tiles >= 4 && rng() % 6 == 0;
    t.width = paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
    t.words = paired ? 128 + 2 * static_cast<uint32_t>(rng() % 100)
                     : 1 + static_cast<uint32_t>(rng() % 300);
    t.source_addresses = {buffer()};
    if (!paired && rng() % 5 == 0) t.source_addresses.push_back(buffer());  // Repeat
    if (paired) {
      // A paired send goes to both tiles of a pair, at one address.
      const uint16_t d = static_cast<uint16_t>(rng() % (tiles / 2) * 2);
      if (d == (t.source & ~1)) continue;
      const uint32_t a = buffer();
      t.destinations = {{d, a}, {static_cast<uint16_t>(d + 1), a}};
    }
    const int fan = paired ? 0 : 1 + static_cast<int>(rng() % 3);
    for (int d = 0; d < fan; ++d) {
      const uint16_t tile = static_cast<uint16_t>(rng() % tiles);
      bool fresh = true;
      for (const auto& e : t.destinations) fresh &= e.tile != tile;
      if (fresh) t.destinations.push_back({tile, buffer()});
    }
    // Keep only what the conversion accepts (a loopback into the source's
    // own buffer, a lone loopback).
    if (!pending_from_problem({1, {t}}, tiles)) continue;
    list.push_back(t);
  }
  return list;
}

}  // namespace tessel::codegen::exchange::analysis::testing
