#pragma once
// Sorting unsigned integer keys (64 or 128 bits) a byte at a time. A
// comparison sort's branches on keys in random order mispredict half of the
// time; these passes have no branch on a key.
#include <array>
#include <cstddef>
#include <vector>

namespace tessel::support {

// Sorts `keys` ascending, least significant byte first, each pass stable.
// Passes only over the bytes in which `varying` has a bit set: every key
// must agree in all the others. `spare` is room the passes reuse.
template <class Key>
void radix_sort(std::vector<Key>& keys, Key varying, std::vector<Key>& spare) {
  spare.resize(keys.size());
  for (unsigned shift = 0; shift < 8 * sizeof(Key); shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    std::array<std::size_t, 257> start{};
    for (const Key k : keys) ++start[static_cast<std::size_t>((k >> shift) & 0xFF) + 1];
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (const Key k : keys) spare[start[static_cast<std::size_t>((k >> shift) & 0xFF)]++] = k;
    keys.swap(spare);
  }
}

// The bits in which some of `keys` differ.
template <class Key>
Key differing_bits(const std::vector<Key>& keys) {
  Key differ = 0;
  for (const Key k : keys) differ |= k ^ keys.front();
  return differ;
}

}  // namespace tessel::support
