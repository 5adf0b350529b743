/*
 * Checks the decimal parser against boundary and malformed texts, the decimal options and status
 * mapping through a real CLI11 app, and the status and standard-error text guarded_main gives for
 * each way a body can end.
 */
#include "tools/common/cli.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace tessel::tools {
namespace {

TEST(ParseDecimal, AcceptsPlainDecimalWithinRangeOnly) {
  constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> expected;
  };
  // The 2^64 case is refused by the overflow check: after 1844674407370955161 the digit 6 gives
  // (2^64 - 1 - 6) / 10 = 1844674407370955160, which the value exceeds; "0010" shows leading zeros
  // are accepted.
  const std::vector<Case> cases = {
      {"0", 10, 0},
      {"+7", 10, 7},
      {"0010", 10, 10},
      {"11", 10, std::nullopt},
      {"18446744073709551615", kU64, kU64},
      {"18446744073709551616", kU64, std::nullopt},
      {"99999999999999999999", kU64, std::nullopt},
      {"-1", kU64, std::nullopt},
      {"0x10", kU64, std::nullopt},
      {"1e3", kU64, std::nullopt},
      {" 1", kU64, std::nullopt},
      {"1 ", kU64, std::nullopt},
      {"", kU64, std::nullopt},
      {"+", kU64, std::nullopt},
      {"++1", kU64, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_decimal(c.text, c.max), c.expected) << c.text;
}

struct Parsed {
  std::optional<int> status;
  // These defaults are what --help shows and what remains when an option is not given.
  uint16_t tiles = 64;
  uint64_t seed = 1;
};

Parsed parse(std::vector<const char*> args) {
  Parsed p;
  CLI::App app("test", "prog");
  add_decimal_option(app, "--tiles", p.tiles, "tiles", 1, 1472);
  add_decimal_option(app, "--seed", p.seed, "seed");
  // CLI11 takes argv[0] as the program name, so the arguments proper start after it.
  args.insert(args.begin(), "prog");
  // Help, version and error messages are captured and discarded to keep the test output quiet;
  // only the returned status is checked.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.status = parse_command_line(app, "prog", int(args.size()), args.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return p;
}

TEST(DecimalOption, StoresValuesAndRefusesWhatIsNotADecimalInRange) {
  const Parsed defaults = parse({});
  EXPECT_EQ(defaults.status, std::nullopt);
  EXPECT_EQ(defaults.tiles, 64);
  EXPECT_EQ(defaults.seed, 1u);

  const Parsed given = parse({"--tiles", "1472", "--seed", "18446744073709551615"});
  EXPECT_EQ(given.status, std::nullopt);
  EXPECT_EQ(given.tiles, 1472);
  EXPECT_EQ(given.seed, std::numeric_limits<uint64_t>::max());

  // Each is a usage error: out of range (65537 is stopped by the 1472 limit before any narrowing),
  // not decimal, missing its value, or unknown.
  for (std::vector<const char*> bad : std::vector<std::vector<const char*>>{
           {"--tiles", "0"},
           {"--tiles", "1473"},
           {"--tiles", "0x10"},
           {"--tiles", "65537"},  // would wrap to 1 in 16 bits
           {"--seed", "-1"},
           {"--seed", "99999999999999999999"},
           {"--seed"},
           {"--unknown"},
       }) {
    EXPECT_EQ(parse(bad).status, kUsageErrorStatus) << bad[0] << " " << bad.back();
  }
  // Help and version stop the run through CLI::Success with status 0.
  EXPECT_EQ(parse({"--help"}).status, 0);
  EXPECT_EQ(parse({"--version"}).status, 0);
}

TEST(GuardedMain, TurnsWhatEscapesARunIntoAReportedFailure) {
  struct Case {
    std::function<int()> body;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {[] { return 0; }, 0, ""},
      {[] { return 2; }, 2, ""},
      {[]() -> int { throw std::bad_alloc(); }, 1,
       "Error: out of memory: an allocation of the run failed\n"},
      {[] {
         std::vector<double> runs;
         // reserve beyond max_size throws std::length_error, which guarded_main reports as out of
         // memory.
         runs.reserve(runs.max_size() + 1);  // what a 2^64-run request used to do
         return 0;
       },
       1, "Error: out of memory: an allocation of the run failed\n"},
      {[]() -> int { throw std::runtime_error("broken"); }, 1, "Error: internal error: broken\n"},
  };
  // Bodies that return normally leave standard error empty and their status unchanged, even 2.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int status = guarded_main(c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  }
}

}  // namespace
}  // namespace tessel::tools
