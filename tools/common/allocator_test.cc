#include "tools/common/allocator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::tools {
namespace {

// Every size and alignment operator new is asked for comes back usable,
// aligned as asked, and goes back to the allocator that gave it.
TEST(Allocator, BlocksOfEverySizeAndAlignmentRoundTrip) {
  configure_allocator();
  struct alignas(64) Line {
    uint8_t bytes[64];
  };
  struct alignas(4096) Page {
    uint8_t bytes[4096];
  };
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (std::size_t size : {0, 1, 7, 16, 100, 4096, 70000, 5 << 20, 80 << 20}) {
    blocks.emplace_back(new uint8_t[size + 1]);
    blocks.back()[size] = 0xA5;  // the last byte is writable
  }
  const auto line = std::make_unique<Line[]>(3);
  const auto page = std::make_unique<Page>();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line.get()) % alignof(Line), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page.get()) % alignof(Page), 0u);
  void* aligned = ::operator new (24, std::align_val_t{256}, std::nothrow);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 256, 0u);
  ::operator delete (aligned, std::align_val_t{256});
}

// An allocation no allocator can serve is std::bad_alloc, or a null pointer
// for the nothrow forms, never an abort.
TEST(Allocator, AnImpossibleAllocationThrowsOrIsNull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports an impossible size instead of failing it";
#endif
  configure_allocator();
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_THROW((void)::operator new(huge), std::bad_alloc);
  EXPECT_THROW((void)::operator new (huge, std::align_val_t{64}), std::bad_alloc);
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::align_val_t{64}, std::nothrow), nullptr);
}

// Where mimalloc is installed, a build with it really serves new from it: a
// fallback to glibc would keep every result and silently lose the speed.
TEST(Allocator, MimallocServesNewWhereItIsInstalled) {
#ifndef TESSEL_WITH_MIMALLOC
  GTEST_SKIP() << "built without mimalloc";
#else
  configure_allocator();
  void* library = ::dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) GTEST_SKIP() << "mimalloc is not installed";
  ASSERT_TRUE(mimalloc_serves_new());
  using Owns = bool (*)(const void*);
  const auto owns = reinterpret_cast<Owns>(::dlsym(library, "mi_is_in_heap_region"));
  ASSERT_NE(owns, nullptr);
  const auto block = std::make_unique<int>(7);
  EXPECT_TRUE(owns(block.get()));
#endif
}

#ifdef TESSEL_WITH_MIMALLOC
// The flags of the mapping that holds `p`, from /proc/self/smaps; empty when
// no mapping holds it.
std::string mapping_flags(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}
#endif

// Even the program's first blocks lie in memory advised for huge pages: on
// the machines this runs on, faulting in the first segment one small page at
// a time cost more than decoding a 100 MB snapshot. The first segment is
// reserved by the first allocation, before main, so configuring mimalloc any
// later leaves it without the advice.
TEST(Allocator, EarlyBlocksLieInHugePageMemory) {
#ifndef TESSEL_WITH_MIMALLOC
  GTEST_SKIP() << "built without mimalloc";
#else
  if (!mimalloc_serves_new()) GTEST_SKIP() << "mimalloc is not installed";
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the kernel has no transparent huge pages";
  }
  const auto block = std::make_unique<int>(7);
  const std::string flags = mapping_flags(block.get());
  ASSERT_FALSE(flags.empty());
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
#endif
}

}  // namespace
}  // namespace tessel::tools
