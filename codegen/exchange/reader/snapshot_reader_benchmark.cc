// Throughput of the snapshot reader on a generated snapshot of about 230 MB,
// in bytes per second: getting the file into memory three ways, each decoder
// alone (on the text spaced and as the exporter spells it), the whole
// read_snapshot, and the validation every program runs after it. The fast decoder must stay well
// ahead of the streaming one on valid input, or it has no reason to exist.
//
// Huge pages: BM_ReadFile/2 reads into memory advised for huge pages, as the
// reader reads its window. The benchmark runs under the programs' allocator
// (tools/common/allocator.h), which gives the records huge pages. Iterations
// after the first reuse the memory the previous one freed, so the cost of
// touching fresh memory for the first time shows fully only in a single run
// of the tool (measure that with /usr/bin/time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codegen/exchange/reader/json_snapshot_fast.h"
#include "codegen/exchange/reader/snapshot_reader.h"

namespace tessel::codegen::exchange {
namespace {

// Shaped like an exported snapshot: 800 phases of 1500 transfers, one
// transfer per line.
const std::string& generated_snapshot() {
  static const std::string json = [] {
    std::mt19937_64 rng(42);
    const auto below = [&](uint64_t n) { return rng() % n; };
    std::string out = "{\"schema_version\": 3, \"tile_count\": 1472, \"phases\": [\n";
    for (int phase = 0; phase < 800; ++phase) {
      if (phase > 0) out += ",\n";
      out += fmt::format("{{\"phase\": {}, \"transfers\": [\n", phase);
      for (int t = 0; t < 1500; ++t) {
        if (t > 0) out += ",\n";
        out += fmt::format("{{\"source\": {}, \"source_addresses\": [", below(1472));
        for (uint64_t a = 0, n = 1 + below(2); a < n; ++a) {
          out += fmt::format("{}{}", a > 0 ? ", " : "", below(600000) * 4);
        }
        out += "], \"destinations\": [";
        for (uint64_t d = 0, n = 1 + below(4); d < n; ++d) {
          out += fmt::format("{}{{\"tile\": {}, \"address\": {}}}", d > 0 ? ", " : "", below(1472),
                             below(600000) * 4);
        }
        out += fmt::format("], \"words\": {}, \"width\": \"{}\"}}", 1 + below(4148),
                           below(2) == 0 ? "Word32" : "Paired64");
      }
      out += "\n]}";
    }
    out += "\n]}\n";
    return out;
  }();
  return json;
}

// The same snapshot as the exporter spells it, with no space between tokens.
const std::string& compact_snapshot() {
  static const std::string json = [] {
    std::string out;
    out.reserve(generated_snapshot().size());
    for (const char c : generated_snapshot()) {
      if (c != ' ') out += c;
    }
    return out;
  }();
  return json;
}

// Argument 0: the snapshot spaced as above; 1: as the exporter spells it.
const std::string& snapshot_text(const benchmark::State& state) {
  return state.range(0) == 0 ? generated_snapshot() : compact_snapshot();
}

// The generated snapshot as a file, for the life of the process.
class SnapshotFile {
 public:
  SnapshotFile() {
    const std::string& json = generated_snapshot();
    fd_ = mkstemp(path_);
    size_t done = 0;
    while (fd_ >= 0 && done < json.size()) {
      const ssize_t n = write(fd_, json.data() + done, json.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok_ = done == json.size();
  }
  ~SnapshotFile() {
    if (fd_ >= 0) close(fd_);
    unlink(path_);
  }
  // Open at offset 0, or -1.
  int rewound() const { return ok_ && lseek(fd_, 0, SEEK_SET) == 0 ? fd_ : -1; }

 private:
  char path_[40] = "/tmp/snapshot_reader_benchmarkXXXXXX";
  int fd_ = -1;
  bool ok_ = false;
};

const SnapshotFile& snapshot_file() {
  static const SnapshotFile file;
  return file;
}

void report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The whole reader, file to records, as the tool calls it. The records are
// freed outside the timing.
void BM_ReadSnapshot(benchmark::State& state) {
  const size_t size = generated_snapshot().size();
  for (auto _ : state) {
    const int fd = snapshot_file().rewound();
    if (fd < 0) return state.SkipWithError("cannot write the snapshot file");
    auto snapshot = read_snapshot(fd);
    if (!snapshot) return state.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot);
    state.PauseTiming();
    *snapshot = ExchangeScheduleSnapshot{};
    state.ResumeTiming();
  }
  report(state, size);
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// Getting the file's bytes into memory and touching each page once:
// 0: mapped; 1: read(2) into fresh memory of small pages; 2: read(2) into
// fresh memory advised for huge pages, as the reader's window is.
void BM_ReadFile(benchmark::State& state) {
  const size_t size = generated_snapshot().size();
  const long page = sysconf(_SC_PAGESIZE);
  for (auto _ : state) {
    const int fd = snapshot_file().rewound();
    if (fd < 0) return state.SkipWithError("cannot write the snapshot file");
    const int flags = state.range(0) == 0 ? MAP_PRIVATE : MAP_PRIVATE | MAP_ANONYMOUS;
    const int prot = state.range(0) == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
    void* memory = mmap(nullptr, size, prot, flags, state.range(0) == 0 ? fd : -1, 0);
    if (memory == MAP_FAILED) return state.SkipWithError("mmap failed");
    auto* bytes = static_cast<char*>(memory);
    if (state.range(0) == 2) madvise(memory, size, MADV_HUGEPAGE);
    if (state.range(0) != 0) {
      for (size_t done = 0; done < size;) {
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    unsigned sum = 0;
    for (size_t i = 0; i < size; i += static_cast<size_t>(page))
      sum += static_cast<unsigned char>(bytes[i]);
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    munmap(memory, size);
    state.ResumeTiming();
  }
  report(state, size);
}
BENCHMARK(BM_ReadFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FastDecode(benchmark::State& state) {
  const std::string& json = snapshot_text(state);
  std::string padded = json;
  padded.append(detail::kFastPadding, '\0');
  for (auto _ : state) {
    auto snapshot = detail::fast_decode(padded.data(), json.size(), nullptr);
    if (!snapshot) return state.SkipWithError("the fast path declined a valid snapshot");
    benchmark::DoNotOptimize(snapshot);
    state.PauseTiming();
    snapshot.reset();
    state.ResumeTiming();
  }
  report(state, json.size());
}
BENCHMARK(BM_FastDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StreamDecode(benchmark::State& state) {
  const std::string& json = snapshot_text(state);
  for (auto _ : state) {
    auto snapshot = detail::stream_decode_snapshot(json);
    if (!snapshot) return state.SkipWithError(snapshot.error().c_str());
    benchmark::DoNotOptimize(snapshot);
    state.PauseTiming();
    *snapshot = ExchangeScheduleSnapshot{};
    state.ResumeTiming();
  }
  report(state, json.size());
}
BENCHMARK(BM_StreamDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Whole-snapshot validation alone, as every program runs it after reading, on
// the generated records made valid: distinct destinations other than the
// source, and paired payloads of an even count of at least 128 words at
// 8-byte-aligned addresses.
void BM_Validate(benchmark::State& state) {
  auto snapshot = parse_snapshot(generated_snapshot());
  if (!snapshot) return state.SkipWithError(snapshot.error().c_str());
  for (auto& phase : snapshot->phases) {
    for (auto& t : phase.transfers) {
      for (size_t i = 0; i < t.destinations.size(); ++i) {
        t.destinations[i].tile = static_cast<uint16_t>((t.source + 1 + 7 * i) % 1472);
      }
      if (t.width == ExchangeItemWidth::Paired64) {
        t.words = std::max<uint32_t>(128, t.words & ~1u);
        for (auto& a : t.source_addresses) a &= ~7u;
        for (auto& d : t.destinations) d.address &= ~7u;
      }
    }
  }
  if (auto valid = snapshot->validate(); !valid) {
    return state.SkipWithError(valid.error().display().c_str());
  }
  for (auto _ : state) {
    auto valid = snapshot->validate();
    benchmark::DoNotOptimize(valid);
  }
  report(state, generated_snapshot().size());
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->Iterations(3);

// An error in the last line forces the full fallback: both passes run.
void BM_ErrorAtTheEnd(benchmark::State& state) {
  std::string json = generated_snapshot();
  json.insert(json.size() - 5, ", \"phase\": 1");
  for (auto _ : state) {
    auto snapshot = parse_snapshot(json);
    if (snapshot) return state.SkipWithError("a duplicate field was accepted");
    benchmark::DoNotOptimize(snapshot);
  }
  report(state, json.size());
}
BENCHMARK(BM_ErrorAtTheEnd)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessel::codegen::exchange
