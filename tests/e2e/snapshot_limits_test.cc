// Snapshots that cannot fit in memory, run through the executable: each ends
// in a parse error with its cause and status 1, in bounded time. Strings of
// millions of characters end in an error of a few hundred bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // -1: killed at the deadline or by a signal
  std::string out;
  std::string err;
};

// Runs the bench on `snapshot` with its address space limited to
// `address_space` bytes (0: unlimited), killing it after `deadline`.
Outcome run_limited(const ScratchDir& scratch, const std::string& snapshot,
                    rlim_t address_space = 0,
                    std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const std::string out_path = scratch.path("out");
  const std::string err_path = scratch.path("err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (address_space != 0) {
      const rlimit limit{address_space, address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    ::execl(TESSEL_BENCH_BINARY, TESSEL_BENCH_BINARY, snapshot.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Outcome outcome;
  if (pid < 0) return outcome;
  const auto end = std::chrono::steady_clock::now() + deadline;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  outcome.out = read_file(out_path);
  outcome.err = read_file(err_path);
  return outcome;
}

// A child process that writes `chunk` into the FIFO at `path` for as long as
// somebody reads it; killed when dropped.
class EndlessWriter {
 public:
  EndlessWriter(const std::string& path, const std::string& chunk) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::signal(SIGPIPE, SIG_DFL);
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) ::_exit(1);
    std::string block;
    while (block.size() < 65536) block += chunk;
    for (;;) {
      if (::write(fd, block.data(), block.size()) <= 0) ::_exit(0);
    }
  }
  EndlessWriter(const EndlessWriter&) = delete;
  EndlessWriter& operator=(const EndlessWriter&) = delete;
  ~EndlessWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

std::string parse_error(const std::string& path, const std::string& cause) {
  return "Error: parse " + path + "\n\nCaused by:\n    " + cause + "\n";
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

TEST(SnapshotLimits, InputsThatNeverFitEndInAParseError) {
  const ScratchDir scratch("tessel-limits");
  // A sparse file of 1 TiB: refused from its size, before anything is read.
  const std::string sparse = scratch.path("sparse.json");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
    ::close(fd);
  }
  // A FIFO that never ends, whose first bytes are already wrong.
  const std::string fifo = scratch.path("endless.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const EndlessWriter writer(fifo, "[");

  const std::pair<std::string, std::string> cases[] = {
      {sparse, "snapshot of 1099511627776 bytes exceeds the limit of 4294967296 bytes"},
      {"/dev/zero", "expected value at line 1 column 1"},
      {fifo, "invalid type: sequence, expected u32 at line 1 column 2"},
  };
  for (const auto& [path, cause] : cases) {
    const Outcome r = run_limited(scratch, path);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, parse_error(path, cause));
  }
}

// A failed allocation is reported like any other cause. The address space is
// limited, which the sanitizers' own reservations would not survive.
TEST(SnapshotLimits, RunningOutOfMemoryIsAParseError) {
  if (kSanitized) GTEST_SKIP() << "a limited address space breaks the sanitizers";
  const ScratchDir scratch("tessel-limits");
  constexpr rlim_t kAddressSpace = rlim_t{96} << 20;
  // A stream of whitespace that never ends outgrows the memory it may have.
  const std::string fifo = scratch.path("endless.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const EndlessWriter writer(fifo, "    \n");
  // A file of 24 MB whose records need twice that (12 million source
  // addresses of 4 bytes each), and more while they are gathered.
  const std::string repeats = scratch.path("repeats.json");
  {
    std::ofstream out(repeats, std::ios::binary);
    out << R"({"schema_version":3,"tile_count":4,"phases":[[1,[[0,[)";
    const std::string block = [] {
      std::string b;
      for (int i = 0; i < 1000; ++i) b += "0,";
      return b;
    }();
    for (int i = 0; i < 12000; ++i) out << block;
    out << R"(0],[[1,0]],16,"Word32"]]]]})";
  }
  for (const std::string& path : {fifo, repeats}) {
    const Outcome r = run_limited(scratch, path, kAddressSpace);
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, parse_error(path, "Cannot allocate memory (os error 12)"));
  }
}

// Every program that reads snapshots quotes at most 256 characters of a
// string of the input in its error, however long the string is, with the
// position of the string's end as ever.
TEST(SnapshotLimits, LongStringsAreQuotedShortByEveryProgram) {
  const ScratchDir scratch("tessel-limits");
  const auto write = [&](const std::string& name, const std::string& before, size_t length, char c,
                         const std::string& after) {
    const std::string path = scratch.path(name);
    std::ofstream out(path, std::ios::binary);
    out << before << std::string(length, c) << after;
    return path;
  };
  const std::string transfer_head =
      R"({"schema_version":3,"tile_count":4,"phases":[{"phase":7,"transfers":[{"source":0,)"
      R"("source_addresses":[4096],"destinations":[{"tile":1,"address":8192}],"words":16,"width":")";
  const std::string width = write("width.json", transfer_head, 10'000'000, 'W', "\"}]}]}\n");
  const std::string schema = write("schema.json", R"({"schema_version":")", 5'000'000, 'k',
                                   R"(","tile_count":4,"phases":[]})");
  const std::pair<std::string, std::string> cases[] = {
      {width, "unknown variant `" + std::string(256, 'W') +
                  "`\u2026 (10000000 characters in all), expected `Word32` or `Paired64` at line 1 "
                  "column " +
                  std::to_string(transfer_head.size() + 10'000'000 + 1)},
      {schema, "invalid type: string \"" + std::string(256, 'k') +
                   "\"\u2026 (5000000 characters in all), expected u32 at line 1 column 5000020"},
  };
  for (const auto& [path, cause] : cases) {
    const RunResult runs[] = {
        run_bench({path}),
        run_profile({path}),
        run_program(TESSEL_RESULTS_BINARY, {"plan", path, "--shards", "1"}),
    };
    for (const RunResult& r : runs) {
      EXPECT_EQ(r.status, 1) << path;
      EXPECT_EQ(r.out, "") << path;
      EXPECT_EQ(r.err, parse_error(path, cause));
      EXPECT_LT(r.err.size(), 1024u) << path;
    }
  }
}

}  // namespace
}  // namespace tessel::e2e
