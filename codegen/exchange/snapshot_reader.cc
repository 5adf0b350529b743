// Snapshot reading: getting the bytes into memory, followed by the zero
// padding the fast decoder needs, and the hand-off between the decoders.
#include "codegen/exchange/snapshot_reader.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "codegen/exchange/json_snapshot_fast.h"
#include "codegen/exchange/json_snapshot_stream.h"
#include "support/os_error.h"
#include "support/result.h"

namespace tessel::codegen::exchange {
namespace {

using detail::kFastPadding;

size_t page_size() {
  static const auto size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// A private memory mapping, unmapped when dropped.
class Mapping {
 public:
  Mapping(void* base, size_t length) : base_(static_cast<char*>(base)), length_(length) {}
  Mapping(Mapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() {
    if (base_ != nullptr) ::munmap(base_, length_);
  }

  char* data() const { return base_; }
  size_t length() const { return length_; }

  // Anonymous memory, zero until written.
  static std::expected<Mapping, std::string> anonymous(size_t length) {
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return std::unexpected(support::os_error_text(errno));
    return Mapping(base, length);
  }

  // Grows anonymous memory, keeping its contents; the new bytes are zero.
  std::expected<void, std::string> grow(size_t length) {
    void* moved = ::mremap(base_, length_, length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return std::unexpected(support::os_error_text(errno));
    base_ = static_cast<char*>(moved);
    length_ = length;
    return {};
  }

 private:
  char* base_;
  size_t length_;
};

// The first `size` bytes of a regular file, read-only, followed by zero bytes
// to the end of the mapping: an anonymous reservation with the file mapped
// over its beginning. nullopt when the file cannot be mapped.
std::optional<Mapping> map_file(int fd, size_t size) {
  const size_t length = round_up(size + kFastPadding, page_size());
  void* base =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  Mapping mapping(base, length);
  if (::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    return std::nullopt;
  }
  return mapping;
}

// Keeps only a few megabytes of a mapped file resident around the fast
// decoder: the pages it has passed are dropped (they stay in the page cache,
// and the streaming decoder faults them back in if it has to run), and the
// pages ahead are mapped a stretch at a time rather than one fault per page.
class MappedWindow final : public detail::FastDecodeWindow {
 public:
  explicit MappedWindow(const Mapping& mapping) : mapping_(mapping) {}

  const char* advance(const char* position) override {
    const auto offset = static_cast<size_t>(position - mapping_.data());
    const size_t behind = offset / kStep * kStep;
    if (behind > released_) {
      ::madvise(mapping_.data() + released_, behind - released_, MADV_DONTNEED);
      released_ = behind;
    }
    const size_t ahead = std::min(behind + 2 * kStep, mapping_.length());
    if (ahead > populated_) {
      // Only a hint: an older kernel without it faults the pages in one by one.
      ::madvise(mapping_.data() + populated_, ahead - populated_, MADV_POPULATE_READ);
      populated_ = ahead;
    }
    return mapping_.data() + behind + kStep;
  }

 private:
  static constexpr size_t kStep = size_t{4} << 20;  // a multiple of every page size
  const Mapping& mapping_;
  size_t released_ = 0;
  size_t populated_ = 0;
};

struct Text {
  Mapping memory;  // holds size bytes and then zeros
  size_t size = 0;
};

std::string exceeds(size_t limit) {
  return fmt::format("snapshot exceeds the limit of {} bytes", limit);
}

// Reads `fd` to its end into anonymous memory, starting with room for
// `expected` bytes (0 when unknown) and doubling as needed up to `limit`.
// Each time the memory is full, the bytes so far are tried on the streaming
// decoder: if they already fail without reaching their end, the whole input
// fails the same way, and reading stops there.
std::expected<Text, std::string> read_all(int fd, size_t expected, size_t limit) {
  constexpr size_t kFirst = size_t{1} << 16;
  // One byte beyond what is expected lets the final zero-length read happen
  // without growing, and beyond the limit shows that the input exceeds it.
  size_t capacity = std::min(std::max(expected + 1, kFirst), limit + 1);
  Text text{TESSEL_TRY(Mapping::anonymous(round_up(capacity + kFastPadding, page_size()))), 0};
  for (;;) {
    if (text.size == capacity) {
      const std::string_view read(text.memory.data(), text.size);
      if (auto error = detail::stream_decode_prefix_error(read)) return std::unexpected(*error);
      if (capacity > limit) return std::unexpected(exceeds(limit));
      capacity = std::min(capacity * 2, limit + 1);
      TESSEL_TRY(text.memory.grow(round_up(capacity + kFastPadding, page_size())));
    }
    const ssize_t n = ::read(fd, text.memory.data() + text.size, capacity - text.size);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      return std::unexpected(support::os_error_text(error));
    }
    if (n == 0) break;
    text.size += static_cast<size_t>(n);
  }
  return text;
}

std::expected<ExchangeScheduleSnapshot, std::string> decode(const char* data, size_t size,
                                                            detail::FastDecodeWindow* window) {
  if (auto snapshot = detail::fast_decode(data, size, window)) return std::move(*snapshot);
  return detail::stream_decode_snapshot(std::string_view(data, size));
}

std::expected<ExchangeScheduleSnapshot, std::string> read_and_decode(int fd, size_t limit) {
  struct stat info {};
  size_t expected = 0;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    const auto size = static_cast<uint64_t>(info.st_size);
    if (size > limit) {
      return std::unexpected(
          fmt::format("snapshot of {} bytes exceeds the limit of {} bytes", size, limit));
    }
    if (::lseek(fd, 0, SEEK_CUR) == 0) {
      if (auto mapping = map_file(fd, size)) {
        MappedWindow window(*mapping);
        return decode(mapping->data(), size, &window);
      }
    }
    expected = size;  // a file that cannot be mapped is read like any other
  }
  const Text text = TESSEL_TRY(read_all(fd, expected, limit));
  return decode(text.memory.data(), text.size, nullptr);
}

// `json` followed by the fast decoder's zero padding.
std::vector<char> padded(std::string_view json) {
  std::vector<char> out(json.size() + kFastPadding, '\0');
  std::copy(json.begin(), json.end(), out.begin());
  return out;
}

}  // namespace

std::expected<ExchangeScheduleSnapshot, std::string> parse_snapshot(std::string_view json) {
  try {
    const std::vector<char> text = padded(json);
    return decode(text.data(), json.size(), nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(support::os_error_text(ENOMEM));
  }
}

std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot(int fd, size_t limit) {
  try {
    return read_and_decode(fd, limit);
  } catch (const std::bad_alloc&) {
    return std::unexpected(support::os_error_text(ENOMEM));
  }
}

namespace detail {

std::optional<ExchangeScheduleSnapshot> fast_decode_snapshot(std::string_view json) {
  const std::vector<char> text = padded(json);
  return fast_decode(text.data(), json.size(), nullptr);
}

}  // namespace detail
}  // namespace tessel::codegen::exchange
