"""Tests of bench/run's command line: --help, and every usage error exits 2
with its reason before anything is installed, built or measured."""
import os
import pathlib
import subprocess
import unittest

RUN = pathlib.Path(__file__).resolve().parent / "run"


def run(*args):
    # A case that wrongly passes the checks would start a real build and
    # measurement; the timeout turns that into a failure instead of a hang.
    return subprocess.run([str(RUN), *args], capture_output=True, text=True, timeout=60)


class CommandLine(unittest.TestCase):
    def test_help(self):
        for option in ("--help", "-h", "--sizes 200 --help"):
            with self.subTest(option=option):
                done = run(*option.split())
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("Usage: bench/run [OPTIONS]\n"))
                for documented in ("--baseline REV", "--out DIR", "--no-micro", "--instructions",
                                   "--cpu N", "Exit status"):
                    self.assertIn(documented, done.stdout)
                self.assertEqual(done.stderr, "")

    def test_usage_errors(self):
        cases = [(["--bogus"], "unknown argument '--bogus'"),
                 (["200"], "unknown argument '200'"),
                 (["--iterations", "2", "--sizes"], "--sizes needs a value"),
                 (["--baseline"], "--baseline needs a value"),
                 (["--out"], "--out needs a value"),
                 (["--sizes", ""], "--sizes needs at least one size"),
                 (["--sizes", "  "], "--sizes needs at least one size"),
                 (["--workloads", ""], "--workloads needs at least one workload"),
                 (["--sizes", "200 0x10"], "--sizes expects a whole number from 1 to 10000000, "
                                           "got '0x10'"),
                 (["--sizes", "-5"], "got '-5'"),
                 (["--sizes", "+5"], "got '+5'"),
                 (["--sizes", "007"], "got '007'"),
                 (["--sizes", "0"], "got '0'"),
                 (["--sizes", "10000001"], "got '10000001'"),
                 (["--sizes", "99999999999999999999"], "got '99999999999999999999'"),
                 (["--iterations", "0"], "--iterations expects a whole number from 1 to 1000"),
                 (["--iterations", "2.5"], "got '2.5'"),
                 (["--warmup", "x"], "--warmup expects a whole number from 0 to 1000"),
                 (["--tiles", "65536"], "--tiles expects a whole number from 1 to 65535"),
                 (["--out", ""], "--out needs a directory"),
                 (["--instructions=yes"], "unknown argument '--instructions=yes'"),
                 (["--cpu"], "--cpu needs a value"),
                 (["--cpu", "-1"], "--cpu expects a whole number from 0 to "),
                 (["--cpu", "1,3"], "got '1,3'"),
                 (["--cpu", str(os.cpu_count())], f"got '{os.cpu_count()}'"),
                 (["--baseline", "no-such-revision-anywhere"],
                  "--baseline: 'no-such-revision-anywhere' is not a revision of this repository")]
        for args, message in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertRegex(done.stderr,
                                 r"^bench/run: .*\nTry 'bench/run --help'\.\n$")
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main()
