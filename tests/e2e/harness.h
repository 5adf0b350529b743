#pragma once
// Runs the built programs as child processes and captures what they print,
// so that tests can check their exact output and exit status.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessel::e2e {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes, so test runs leave nothing behind.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& name) const;  // root()/name

 private:
  std::filesystem::path root_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct RunLimits {
  // Address-space limit of the child in bytes (0: none), to make a run meet
  // allocation failure without exhausting the machine.
  uint64_t address_space = 0;
};

// Runs `binary` with `args`, standard input read from the file `input`.
RunResult run_program(const std::string& binary, const std::vector<std::string>& args,
                      const RunLimits& limits = {}, const std::string& input = "/dev/null");

RunResult run_bench(const std::vector<std::string>& args, const RunLimits& limits = {});
RunResult run_profile(const std::vector<std::string>& args);
RunResult run_generator(const std::vector<std::string>& args);

// The output with every "Ms=<digits>.<digits>" turned into "Ms=T".
std::string mask_timings(const std::string& text);

// A fresh file under the test's temporary directory holding `content`.
std::string write_temp(const std::string& name, const std::string& content);

// Everything in the file at `path` (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

std::string example(const std::string& name);  // examples/<name>

}  // namespace tessel::e2e
