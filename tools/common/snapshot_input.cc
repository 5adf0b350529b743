/*
 * Reads a snapshot file through a raw descriptor and then validates it, turning each failure into
 * a RunError. load_snapshot opens and parses, wrapping an open failure with the errno text and a
 * parse failure with the reader's message under "open PATH" or "parse PATH".
 * read_validated_snapshot then runs the snapshot's own check and passes its failure on as the
 * run's error.
 */
#include "tools/common/snapshot_input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "codegen/exchange/reader/snapshot_reader.h"
#include "support/result.h"

namespace tessel::tools {

using codegen::exchange::ExchangeScheduleSnapshot;

namespace {

// Owns one descriptor and closes it when it leaves scope, so every return path of load_snapshot
// releases the file. Copies are deleted so two owners can never close it twice. A negative value
// from a failed open is held but never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<ExchangeScheduleSnapshot, RunError> load_snapshot(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(
        RunError::with_context(fmt::format("open {}", path), os_error_text(errno)));
  }
  // The reader gets a descriptor that fd still owns; it is closed only when load_snapshot returns,
  // after parsing has finished.
  auto snapshot = codegen::exchange::read_snapshot(fd.get());
  if (!snapshot) {
    return std::unexpected(RunError::with_context(fmt::format("parse {}", path), snapshot.error()));
  }
  return std::move(*snapshot);
}

}  // namespace

std::expected<ExchangeScheduleSnapshot, RunError> read_validated_snapshot(const std::string& path) {
  auto snapshot = TESSEL_TRY(load_snapshot(path));
  TESSEL_TRY(snapshot.validate());
  return snapshot;
}

}  // namespace tessel::tools
