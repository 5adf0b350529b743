// The progress line, seen through a pseudo-terminal: it shows the phase and
// the run, it is gone before every line the run prints and at the end, and it
// changes nothing on standard output, the exit status, or a standard error
// that is not a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace tessel::e2e {
namespace {

struct TerminalRun {
  int status = -1;
  std::string terminal;  // everything written to the terminal, as the terminal received it
  std::string out;       // standard output when it went to a file
};

// Runs the bench with standard error on a pseudo-terminal (80 columns), and
// standard output there too or in a file.
TerminalRun run_on_terminal(const std::vector<std::string>& args, bool out_on_terminal) {
  const std::string out_path = write_temp("terminal-out.txt", "");
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 24;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    const int out = out_on_terminal ? slave : ::open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(slave, 2);
    std::vector<std::string> copy = args;
    std::string binary = TESSEL_BENCH_BINARY;
    std::vector<char*> argv{binary.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  TerminalRun run;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(master, buffer, sizeof buffer);
    if (got > 0) {
      run.terminal.append(buffer, std::size_t(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  ::close(master);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  std::ifstream in(out_path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  run.out = s.str();
  return run;
}

// What a terminal keeps: each "\r" returns to the start of the line and later
// characters overwrite earlier ones. Returns the finished lines (trailing
// blanks dropped) and, last, the line still open.
std::vector<std::string> screen(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t column = 0;
  const auto finish = [&] {
    const std::size_t end = line.find_last_not_of(' ');
    lines.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
    line.clear();
    column = 0;
  };
  for (char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      finish();
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line.push_back(c);
      ++column;
    }
  }
  finish();
  return lines;
}

// Long enough (several redraw intervals) for the line to be redrawn.
const std::vector<std::string> kLongRun = {"--iterations", "8", "--warmup", "2",
                                           "--dump-tile",  "1"};

TEST(Progress, ShownOnTheTerminalAndGoneFromTheOutput) {
  std::vector<std::string> args = {example("small_mixed.json")};
  args.insert(args.end(), kLongRun.begin(), kLongRun.end());
  const TerminalRun shown = run_on_terminal(args, false);
  ASSERT_EQ(shown.status, 0) << shown.terminal;
  // The elapsed time itself depends on the machine's load; its form does not.
  EXPECT_NE(shown.terminal.find("phase 1/4 (id 0): run 1/10, "), std::string::npos)
      << shown.terminal;
  EXPECT_NE(shown.terminal.find("phase 4/4 (id 3): "), std::string::npos) << shown.terminal;
  // Erased at the end: the terminal is left with an empty line.
  EXPECT_EQ(screen(shown.terminal), std::vector<std::string>{""});

  // Standard output and the status are those of a run without a terminal,
  // which writes nothing at all on standard error.
  const RunResult plain = run_bench(args);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(mask_timings(shown.out), mask_timings(plain.out));
}

TEST(Progress, ErasedBeforeEveryPrintedLine) {
  // Standard output on the same terminal: every line it keeps must be a line
  // of the run's output, with no remains of the status line in it.
  std::vector<std::string> args = {example("small_mixed.json")};
  args.insert(args.end(), kLongRun.begin(), kLongRun.end());
  const TerminalRun shared = run_on_terminal(args, true);
  ASSERT_EQ(shared.status, 0) << shared.terminal;
  const RunResult plain = run_bench(args);
  std::vector<std::string> expected = screen(mask_timings(plain.out));
  EXPECT_EQ(expected.back(), "");
  std::vector<std::string> seen = screen(mask_timings(shared.terminal));
  // The dump's blank line and the rendered words keep their exact text too.
  EXPECT_EQ(seen, expected);
}

TEST(Progress, ErasedBeforeTheErrorReport) {
  // Tile 64 of a 64-tile snapshot fails after the first timed run.
  const TerminalRun failed =
      run_on_terminal({example("small_mixed.json"), "--phase", "1", "--dump-tile", "64"}, false);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(screen(failed.terminal),
            (std::vector<std::string>{"Error: logical tile 64 is out of range", ""}));
  EXPECT_EQ(failed.out, "snapshot=" + example("small_mixed.json") +
                            " tiles=64 phases=1 warmup=0 iterations=1 repeatAware=true\n");
}

}  // namespace
}  // namespace tessel::e2e
