// Snapshot reading: getting the bytes into memory, followed by the zero
// padding the fast decoder needs, and the hand-off between the decoders.
#include "codegen/exchange/reader/snapshot_reader.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "codegen/exchange/reader/json_snapshot_fast.h"
#include "codegen/exchange/reader/json_snapshot_stream.h"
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

  // Anonymous memory, zero until written. `reserve` only reserves addresses:
  // for a window over a large file, of which little is ever touched.
  static std::expected<Mapping, std::string> anonymous(size_t length, bool reserve = false) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve ? MAP_NORESERVE : 0);
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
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
  auto mapping = Mapping::anonymous(round_up(size + kFastPadding, page_size()), true);
  if (!mapping) return std::nullopt;
  if (::mmap(mapping->data(), size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
    return std::nullopt;
  }
  return std::move(*mapping);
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

// Reads a regular file of known size ahead of the fast decoder, a few
// megabytes at a time, into an anonymous reservation the size of the whole
// text: the decoder sees one contiguous text, and only the stretch around it
// is ever resident. The bytes it has not reached yet are zero, which it never
// accepts, so a record that outruns the window, or a file that shrinks while
// it is read, makes it give up, and the caller maps the whole file for the
// streaming decoder.
//
// Reading rather than mapping the file: on the virtual machines this runs on,
// copying from the page cache into memory with huge pages costs a fraction
// of mapping the page cache one small page at a time, and a file truncated by
// another process meanwhile is a short read rather than SIGBUS.
class ReadWindow final : public detail::FastDecodeWindow {
 public:
  // `memory` holds kHugePage + size + kFastPadding bytes.
  ReadWindow(int fd, off_t offset, size_t size, Mapping memory)
      : fd_(fd),
        offset_(offset),
        size_(size),
        memory_(std::move(memory)),
        data_(memory_.data() + (round_up(reinterpret_cast<uintptr_t>(memory_.data()), kHugePage) -
                                reinterpret_cast<uintptr_t>(memory_.data()))) {
    // Only a hint: without transparent huge pages the window costs more.
    ::madvise(memory_.data(), memory_.length(), MADV_HUGEPAGE);
    fill_to(std::min(2 * kStep, size_));
  }

  static constexpr size_t kHugePage = size_t{2} << 20;

  const char* data() const { return data_; }
  // Whether every byte of the text was read: a decoder that gave up then saw
  // all it looked at (it never looks back), and the text itself is at fault.
  bool complete() const { return filled_ == size_; }

  const char* advance(const char* position) override {
    const size_t behind = static_cast<size_t>(position - data_) / kStep * kStep;
    fill_to(std::min(behind + 2 * kStep, size_), behind);
    if (behind > released_) {
      ::madvise(data_ + released_, behind - released_, MADV_DONTNEED);
      released_ = behind;
    }
    return data_ + behind + kStep;
  }

 private:
  // Reads up to `to`. A whole step of text is read into the pages of a step
  // below `behind` where there is one: moved there (the old place is left
  // empty, reading as zeros), they are neither faulted in nor zeroed again.
  void fill_to(size_t to, size_t behind = 0) {
    while (filled_ < to && !stopped_) {
      const size_t end = std::min(filled_ + kStep, to);
      if (recycle_ && released_ < behind && filled_ % kStep == 0 && filled_ + kStep <= size_) {
        // MREMAP_DONTUNMAP (Linux 5.13 for this use) keeps the reservation
        // whole: an unmapped hole could be taken by another mapping.
        if (::mremap(data_ + released_, kStep, kStep,
                     MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                     data_ + filled_) == MAP_FAILED) {
          recycle_ = false;
        } else {
          released_ += kStep;
        }
      }
      read_to(end);
      // Moved pages hold old text: what a short read left must read as zeros.
      if (stopped_) std::memset(data_ + filled_, 0, end - filled_);
    }
  }

  // A failed or short read stops the filling.
  void read_to(size_t end) {
    while (filled_ < end) {
      const ssize_t n =
          ::pread(fd_, data_ + filled_, end - filled_, offset_ + static_cast<off_t>(filled_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        stopped_ = true;
        return;
      }
      filled_ += static_cast<size_t>(n);
    }
  }

  static constexpr size_t kStep = 2 * kHugePage;
  int fd_;
  off_t offset_;
  size_t size_;
  Mapping memory_;
  char* data_;
  size_t released_ = 0;
  size_t filled_ = 0;
  bool stopped_ = false;
  bool recycle_ = true;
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
// When the memory is full at 64 KiB, at sizes growing sixteenfold from there,
// and at the limit, the bytes so far are tried on the streaming decoder: if
// they already fail without reaching their end, the whole input fails the
// same way, and reading stops there. Trying at every doubling cost twice the
// decoding of the whole text: reading a 116 MB snapshot from a pipe took
// thirteen times as long as from the file.
std::expected<Text, std::string> read_all(int fd, size_t expected, size_t limit) {
  constexpr size_t kFirst = size_t{1} << 16;
  constexpr size_t kTryGrowth = 16;
  size_t try_at = kFirst;
  // One byte beyond what is expected lets the final zero-length read happen
  // without growing, and beyond the limit shows that the input exceeds it.
  size_t capacity = std::min(std::max(expected + 1, kFirst), limit + 1);
  Text text{TESSEL_TRY(Mapping::anonymous(round_up(capacity + kFastPadding, page_size()))), 0};
  // Only a hint, kept when the memory grows: faulting a large text in a small
  // page at a time costs several times reading it.
  ::madvise(text.memory.data(), text.memory.length(), MADV_HUGEPAGE);
  for (;;) {
    if (text.size == capacity) {
      if (capacity >= try_at || capacity > limit) {
        const std::string_view read(text.memory.data(), text.size);
        if (auto error = detail::stream_decode_prefix_error(read)) return std::unexpected(*error);
        try_at = capacity * kTryGrowth;
      }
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
                                                            detail::FastDecodeWindow* window,
                                                            bool try_fast = true) {
  if (try_fast) {
    if (auto snapshot = detail::fast_decode(data, size, window)) return std::move(*snapshot);
  }
  return detail::stream_decode_snapshot(std::string_view(data, size));
}

struct FastRead {
  std::optional<ExchangeScheduleSnapshot> snapshot;
  // The fast decoder gave up with the whole text read: it would again.
  bool rejected = false;
};

// The fast decoder over `size` bytes of `fd` from `offset`, read through the
// window; no snapshot when it gives up or the memory cannot be reserved.
FastRead fast_read(int fd, off_t offset, size_t size) {
  auto memory =
      Mapping::anonymous(round_up(ReadWindow::kHugePage + size + kFastPadding, page_size()), true);
  if (!memory) return {};
  ReadWindow window(fd, offset, size, std::move(*memory));
  FastRead out{detail::fast_decode(window.data(), size, &window)};
  out.rejected = !out.snapshot && window.complete();
  return out;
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
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    bool rejected = false;
    if (offset >= 0 && static_cast<uint64_t>(offset) <= size) {
      FastRead fast = fast_read(fd, offset, size - static_cast<size_t>(offset));
      if (fast.snapshot) return std::move(*fast.snapshot);
      // Whatever made the fast decoder give up, the whole text decides. The
      // window read with pread, so the file's offset is still at the start.
      rejected = fast.rejected;
    }
    // Mapped, the whole text costs no memory: a large file that fails can
    // fail without being read into memory first. Its size is taken again, so
    // that a file truncated since is mapped as it is now.
    if (offset == 0 && ::fstat(fd, &info) == 0 && info.st_size > 0 &&
        static_cast<uint64_t>(info.st_size) <= limit) {
      const auto now = static_cast<size_t>(info.st_size);
      if (auto mapping = map_file(fd, now)) {
        MappedWindow window(*mapping);
        return decode(mapping->data(), now, &window, !rejected);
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

std::optional<ExchangeScheduleSnapshot> fast_read_file(int fd) {
  struct stat info {};
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || offset < 0 || offset > info.st_size) {
    return std::nullopt;
  }
  return fast_read(fd, offset, static_cast<size_t>(info.st_size - offset)).snapshot;
}

std::optional<ExchangeScheduleSnapshot> fast_decode_snapshot(std::string_view json) {
  const std::vector<char> text = padded(json);
  return fast_decode(text.data(), json.size(), nullptr);
}

}  // namespace detail
}  // namespace tessel::codegen::exchange
