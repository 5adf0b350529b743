// How much memory reading takes beside the records it makes, on files that
// could make it take several times more: one transfer that names very many
// source addresses, and an error that quotes a string of many megabytes. The
// heap is measured by counting what the global operator new of this test
// program hands out, which is exact and independent of timing, of the
// allocator and of sanitizers. Files are read as the programs read them: the
// text itself is never on the heap.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "codegen/exchange/reader/snapshot_reader.h"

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

// A file under /tmp holding `head`, `middle` `count` times, then `tail`,
// written a piece at a time; removed again when dropped.
class RepeatFile {
 public:
  RepeatFile(std::string_view head, std::string_view middle, std::size_t count,
             std::string_view tail) {
    fd_ = ::mkstemp(path_);
    std::string piece;
    for (std::size_t i = 0; i < 4096; ++i) piece += middle;
    bool ok = fd_ >= 0 && put(head);
    for (std::size_t done = 0; ok && done < count; done += 4096) {
      ok = put(std::string_view(piece).substr(
          0, std::min<std::size_t>(4096, count - done) * middle.size()));
    }
    ok = ok && put(tail);
    if (!ok && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) ::lseek(fd_, 0, SEEK_SET);
  }
  RepeatFile(const RepeatFile&) = delete;
  RepeatFile& operator=(const RepeatFile&) = delete;
  ~RepeatFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_);
  }
  int fd() const { return fd_; }

 private:
  bool put(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  char path_[40] = "/tmp/snapshot_reader_memory_testXXXXXX";
  int fd_ = -1;
};

struct Measured {
  std::expected<ExchangeScheduleSnapshot, std::string> result;
  std::size_t peak = 0;  // beyond what was live before
};

Measured read_measured(int fd) {
  const std::size_t before = live_bytes.load();
  peak_bytes = before;
  Measured m{read_snapshot(fd)};
  m.peak = peak_bytes.load() - before;
  return m;
}

// The elements of an array are gathered and then copied once into a record
// of their exact number; nothing else grows with them but the last block
// they were gathered in (32 MiB at most). A vector that doubles would keep
// up to twice the elements while gathering, which is worst just past a
// power of two, as here.
TEST(ReaderMemory, ALongRepeatCostsItsRecordTwiceAtMost) {
  constexpr std::size_t kAddresses = (std::size_t{1} << 24) + 1;
  const RepeatFile file(
      R"({"schema_version":3,"tile_count":4,"phases":[{"phase":7,"transfers":[{"source":0,)"
      R"("destinations":[{"tile":1,"address":262144}],"words":1,"width":"Word32",)"
      R"("source_addresses":[0)",
      ",4", kAddresses - 1, "]}]}]}");
  ASSERT_GE(file.fd(), 0);
  const Measured m = read_measured(file.fd());
  ASSERT_TRUE(m.result.has_value()) << m.result.error();
  const auto& addresses = m.result->phases.at(0).transfers.at(0).source_addresses;
  ASSERT_EQ(addresses.size(), kAddresses);
  EXPECT_EQ(addresses.back(), 4u);
  const std::size_t record = kAddresses * sizeof(uint32_t);
  EXPECT_LE(m.peak, 2 * record + (std::size_t{33} << 20)) << m.peak << " bytes at the peak";
}

// An error that quotes a string quotes a few hundred characters of it, and
// the string is neither copied nor quoted whole on the way.
TEST(ReaderMemory, AnErrorOverALongStringNeedsNoCopyOfIt) {
  constexpr std::size_t kLength = 20'000'000;
  const RepeatFile width(
      R"({"schema_version":3,"tile_count":4,"phases":[{"phase":7,"transfers":[{"source":0,)"
      R"("source_addresses":[0],"destinations":[[1,0]],"words":1,"width":")",
      "W", kLength, R"("}]}]})");
  const RepeatFile number(R"({"schema_version":")", "k", kLength, R"("})");
  for (const RepeatFile* file : {&width, &number}) {
    ASSERT_GE(file->fd(), 0);
    const Measured m = read_measured(file->fd());
    ASSERT_FALSE(m.result.has_value());
    EXPECT_LT(m.result.error().size(), 512u);
    EXPECT_LT(m.peak, std::size_t{1} << 20) << m.result.error().substr(0, 40);
  }
}

}  // namespace
}  // namespace tessel::codegen::exchange
