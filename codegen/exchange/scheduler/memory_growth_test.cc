// How much memory scheduling takes beside its input, on inputs that once
// made it grow far faster than the input: one transfer that names very many
// source addresses (a Repeat over a long loop). The heap is measured by
// counting what the global operator new of this test program hands out,
// which is exact and independent of timing, of the allocator and of
// sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "codegen/exchange/scheduler/driver.h"

namespace {

// Live and peak bytes handed out by operator new. Each block carries its
// size in a header that keeps the alignment malloc gives.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  const std::size_t now = live_bytes += size;
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  live_bytes -= *static_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_new(size);
}
void* operator new[](std::size_t size) {
  return counted_new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  counted_delete(p);
}
void operator delete[](void* p) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_delete(p);
}

namespace tessel::codegen::exchange {
namespace {

// Bytes the scheduling of `problem` holds at its peak beyond what was live
// before (the problem itself).
std::size_t peak_while_scheduling(uint16_t tiles, const ExchangeScheduleProblem& problem) {
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  auto lowered = schedule_exchange_problem(tiles, problem);
  EXPECT_TRUE(lowered.has_value()) << lowered.error().display();
  return peak_bytes.load() - before;
}

TEST(MemoryGrowth, ManySourceAddressesCostAFewBytesEach) {
  constexpr uint32_t kAddresses = 2'000'000;
  struct Case {
    const char* name;
    uint32_t words;
    uint32_t (*address)(uint32_t i);
  };
  const Case cases[] = {
      // The Repeat-heavy capture: every iteration reads the same word.
      {"one address repeated", 1, [](uint32_t) { return 0u; }},
      // Two addresses in turn, in different memory elements.
      {"two addresses alternating", 1, [](uint32_t i) { return i % 2 * 0x20000; }},
      // Iterations walking through memory, each reading its own word.
      {"consecutive addresses", 1, [](uint32_t i) { return 4 * (i % 0x10000); }},
      // Iterations reading words far apart: every range is distinct.
      {"scattered addresses", 1, [](uint32_t i) { return 64 * (i % 0x4000); }},
  };
  for (const Case& c : cases) {
    ExchangeScheduleProblem problem{0, {}};
    ExchangeScheduleTransfer transfer;
    transfer.source = 0;
    transfer.source_addresses.reserve(kAddresses);
    for (uint32_t i = 0; i < kAddresses; ++i) transfer.source_addresses.push_back(c.address(i));
    transfer.destinations = {{1, 0x40000}};
    transfer.words = c.words;
    problem.transfers.push_back(std::move(transfer));

    const std::size_t input = kAddresses * sizeof(uint32_t);
    const std::size_t peak = peak_while_scheduling(4, problem);
    // The scheduler copies the addresses into its own transfer record;
    // everything else it keeps is per distinct range of addresses, a few
    // megabytes for the scattered ones.
    EXPECT_LE(peak, input + (4u << 20))
        << c.name << ": " << peak << " bytes for " << input << " bytes of addresses";
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
