/*
 * Runs a built program in a forked child whose standard output and error go to numbered files in
 * one per-process scratch directory; the parent waits, then reads both files back into a
 * RunResult. ScratchDir makes a uniquely named directory and removes it with its contents on
 * destruction. The helpers write inputs into the same directory, and mask_timings blanks timing
 * figures so that outputs from different runs compare exactly.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessel::e2e {
namespace {

// One directory per test process, removed when the process ends. Children
// only exec or _exit, so they never remove it.
std::filesystem::path temp_dir() {
  static const ScratchDir dir("tessel-e2e");
  return dir.root();
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
  // handed over through data().
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::string ScratchDir::path(const std::string& name) const {
  return (root_ / name).string();
}

RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                      const RunLimits& limits, const std::string& input) {
  // Each call takes the next number, so every run gets its own out and err files; they stay until
  // the scratch directory goes at process exit.
  static int counter = 0;
  const auto out_path = temp_dir() / ("out" + std::to_string(counter));
  const auto err_path = temp_dir() / ("err" + std::to_string(counter++));
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open(input.c_str(), O_RDONLY);
    // Any setup failure in the child ends it with status 127, which the parent sees as an ordinary
    // exit with that code.
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (limits.address_space != 0) {
      const rlimit limit{limits.address_space, limits.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    }
    // execv wants mutable char pointers, so the binary path and the arguments are copied into
    // strings the child owns; the binary path is also argv[0].
    std::vector<char*> argv;
    std::string path = binary;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  RunResult r;
  // A child killed by a signal gives -1; one that exited reports its own code.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

RunResult run_bench(const std::vector<std::string>& args, const RunLimits& limits) {
  return run_program(TESSEL_BENCH_BINARY, args, limits);
}
RunResult run_profile(const std::vector<std::string>& args) {
  return run_program(TESSEL_PROFILE_BINARY, args);
}
RunResult run_generator(const std::vector<std::string>& args) {
  return run_program(TESSEL_GENERATOR_BINARY, args);
}

std::string mask_timings(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  // Each "Ms=" is followed by the longest run of digits and dots, which may be empty, and that run
  // is replaced by T: "totalMs=12.5\n" becomes "totalMs=T\n".
  for (std::size_t at = text.find("Ms="); at != std::string::npos; at = text.find("Ms=", i)) {
    std::size_t end = at + 3;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
      ++end;
    }
    out.append(text, i, at - i).append("Ms=T");
    i = end;
  }
  return out.append(text, i);
}

std::string write_temp(const std::string& name, const std::string& content) {
  const auto path = temp_dir() / name;
  // A second call with the same name overwrites the earlier file.
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string example(const std::string& name) {
  return std::string(TESSEL_EXAMPLES) + "/" + name;
}

}  // namespace tessel::e2e
