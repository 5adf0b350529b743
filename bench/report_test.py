"""Tests of bench/report.py: the statistics, reading the profile lines and the
Google Benchmark JSON, the comparison with a baseline, and the whole report."""
import contextlib
import io
import json
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import report  # noqa: E402

# A line as bench/run files a run of the profile tool: the tool's document
# (the results program's JSON export of the bench's lines, each phase with the
# tool's "profile" object) inside the object that names the workload and size.
HALO = ('{"workload": "halo", "requested": 2000, "run": {"schemaVersion": 1, "header": '
        '{"snapshot": "/tmp/tmp.x/halo-2000.json", "tiles": 1472, "phases": 1, "warmup": 1, '
        '"iterations": 3, "repeatAware": true}, "phases": [{"phase": 0, "transfers": 2000, '
        '"destinations": 7808, "initialHorizonCycles": 1042, "horizonCycles": 1042, '
        '"endpointLowerBoundCycles": 830, "lowerBoundGapCycles": 212, '
        '"neighborhoodImprovements": 0, "rowWords": 28736, "maximumRowWords": 32, '
        '"scheduleCodegenMinMs": 20.87, "scheduleCodegenMedianMs": 21.199, '
        '"scheduleCodegenP95Ms": 23.123, "scheduleCodegenMaxMs": 23.123, '
        '"validationMedianMs": 0.851, "reused": false, "rowFingerprint": "6c3c7d2fa4b8d61e", '
        '"invariants": "PASS", "profile": {"materializations": 3, "placements": 6000, '
        '"nsPerPlacement": 3533, "peakRssMiB": 10.1, "runsMs": [23.123, 21.199, 20.87]}}], '
        '"end": "complete", "totalMs": 68.123}}')

# The key=value line of a profile tool from before the document, as a
# baseline revision that old still prints it, prefixed by bench/run.
LEGACY_HALO = ("workload=halo requested=2000 phase=0 transfers=2000 horizon=1042 lowerBound=830 "
               "gap=212 improvements=0 materializations=3 placements=6000 medianMs=21.199 "
               "p95Ms=23.123 nsPerPlacement=3533 validationMs=0.851 peakRssMiB=10.1 "
               "runsMs=23.123,21.199,20.870")


def document_line(workload="halo", requested=2000, horizon=1042, runs=(21.0,), peak=10.0,
                  validation=1.0, end="complete"):
    """One run of the profile tool as bench/run files it, shaped as HALO."""
    doc = json.loads(HALO)
    doc["workload"], doc["requested"] = workload, requested
    run = doc["run"]
    run["end"] = end
    phase = run["phases"][0]
    s = sorted(runs)
    phase.update(transfers=requested, horizonCycles=horizon, initialHorizonCycles=horizon,
                 lowerBoundGapCycles=horizon - 830, scheduleCodegenMinMs=s[0],
                 scheduleCodegenMedianMs=report.percentile(s, 50),
                 scheduleCodegenP95Ms=report.percentile(s, 95), scheduleCodegenMaxMs=s[-1],
                 validationMedianMs=validation)
    phase["profile"].update(placements=3 * requested, peakRssMiB=peak, runsMs=list(runs))
    return json.dumps(doc) + "\n"


def profile_line(workload="halo", requested=2000, horizon=1042, median=21.0, peak=10.0,
                 runs=None, validation=1.0):
    """A line of the older tool; without runsMs, as the oldest printed it."""
    line = (f"workload={workload} requested={requested} phase=0 transfers={requested} "
            f"horizon={horizon} lowerBound=830 gap={horizon - 830} improvements=0 "
            f"materializations=3 placements={3 * requested} medianMs={median:.3f} "
            f"p95Ms={median:.3f} nsPerPlacement=0 validationMs={validation:.3f} "
            f"peakRssMiB={peak:.1f}")
    if runs is not None:
        line += " runsMs=" + ",".join(f"{t:.3f}" for t in runs)
    return line + "\n"


def benchmark_json(entries):
    return json.dumps({"context": {"num_cpus": 2}, "benchmarks": entries})


def iteration(name, real_time, unit="ns", iterations=1000, **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetitions": 1,
            "repetition_index": 0, "threads": 1, "iterations": iterations,
            "real_time": real_time, "cpu_time": real_time, "time_unit": unit, **counters}


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="report_test."))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path


class Statistics(unittest.TestCase):
    def test_percentile_is_the_nearest_rank_of_the_tools(self):
        # (values, p, expected): rank = ceil(n * p / 100), at least 1.
        cases = [([7.0], 50, 7.0), ([7.0], 95, 7.0),
                 ([1.0, 2.0, 3.0], 50, 2.0), ([1.0, 2.0, 3.0], 95, 3.0),
                 ([1.0, 2.0, 3.0, 4.0], 50, 2.0),
                 (list(map(float, range(1, 11))), 50, 5.0),
                 (list(map(float, range(1, 11))), 95, 10.0),
                 (list(map(float, range(1, 21))), 95, 19.0),
                 (list(map(float, range(1, 13))), 95, 12.0),  # 11.4 rounds up
                 (list(map(float, range(1, 101))), 95, 95.0)]
        for values, p, expected in cases:
            with self.subTest(n=len(values), p=p):
                self.assertEqual(report.percentile(values, p), expected)

    def test_worked_example(self):
        s = report.stats([9.0, 2.0, 4.0, 4.0, 5.0, 4.0, 7.0, 5.0])
        self.assertEqual((s.n, s.median, s.p95, s.min, s.max), (8, 4.0, 9.0, 2.0, 9.0))
        self.assertEqual(s.mean, 5.0)
        self.assertAlmostEqual(s.sd, math.sqrt(32 / 7))
        self.assertAlmostEqual(s.cv, math.sqrt(32 / 7) / 5)

    def test_a_single_run_has_no_spread(self):
        s = report.stats([3.5])
        self.assertEqual((s.median, s.p95, s.mean, s.sd, s.cv), (3.5, 3.5, 3.5, 0.0, 0.0))

    def test_nothing_to_summarise_is_an_error(self):
        with self.assertRaises(report.ReportError):
            report.stats([])

    def test_counters_and_durations_read_like_the_console(self):
        cases = [(report.si, 0, "0"), (report.si, 79, "79"), (report.si, 10001, "10k"),
                 (report.si, 1.18523e6, "1.19M"), (report.si, 3.62742e8, "363M"),
                 (report.si, 1.62e9, "1.62G"), (report.si, 0.5, "500m"),
                 (report.si, 1.41206e-8, "14.1n"), (report.si, 2e-12, "2e-12"),
                 (report.duration, 844, "844 ns"), (report.duration, 1383, "1.38 µs"),
                 (report.duration, 14206987, "14.2 ms"), (report.duration, 2.33e9, "2.33 s")]
        for f, value, text in cases:
            with self.subTest(f=f.__name__, value=value):
                self.assertEqual(f(value), text)

    def test_ticks_label_less_than_a_decade(self):
        self.assertEqual(report.log_ticks(133, 1500), [200, 300, 500, 1000])
        self.assertEqual(report.log_ticks(6.9, 45), [10, 20, 30])
        self.assertEqual(report.log_ticks(0.4, 3), [0.5, 1, 2, 3])
        self.assertEqual(report.log_ticks(1300, 60000),
                         [2000, 3000, 5000, 10000, 20000, 30000, 50000])
        self.assertEqual(report.log_ticks(9, 12000), [10, 20, 50, 100, 200, 500, 1000, 2000,
                                                      5000, 10000])


class ProfileLines(Files):
    def test_a_run_of_the_tool(self):
        for text in (HALO, LEGACY_HALO):
            with self.subTest(text=text[:20]):
                [row] = report.read_profile(self.write("raw.txt", text + "\n"))
                self.assertEqual(row.key, ("halo", 2000, 0))
                self.assertEqual(row.runs, [23.123, 21.199, 20.870])  # run order kept
                self.assertEqual(row.time().median, 21.199)
                self.assertEqual(row.peak_mib, 10.1)
                self.assertEqual(row.validation_ms, [0.851])
                self.assertEqual(row.fields, {
                    "transfers": 2000, "horizonCycles": 1042, "endpointLowerBoundCycles": 830,
                    "lowerBoundGapCycles": 212, "neighborhoodImprovements": 0,
                    "materializations": 3, "placements": 6000})
                self.assertAlmostEqual(row.ns_per_placement(), 21.199e6 / 6000)

    def test_a_run_with_several_phases(self):
        doc = json.loads(HALO)
        second = json.loads(json.dumps(doc["run"]["phases"][0]))
        second.update(phase=3, transfers=10)
        second["profile"].update(runsMs=[1.0, 2.0])
        doc["run"]["phases"].append(second)
        first, other = report.read_profile(self.write("raw.txt", json.dumps(doc) + "\n"))
        self.assertEqual((first.key, first.runs), (("halo", 2000, 0), [23.123, 21.199, 20.87]))
        self.assertEqual((other.key, other.fields["transfers"], other.runs),
                         (("halo", 2000, 3), 10, [1.0, 2.0]))

    def test_lines_of_one_row_are_runs_of_it(self):
        # bench/run with a baseline runs the tool once per process.
        text = (document_line(runs=[30], peak=10, validation=1) +
                document_line("broadcast", runs=[90], peak=50) +
                document_line(runs=[10], peak=12, validation=3) +
                document_line(runs=[20], peak=11, validation=2))
        halo, broadcast = report.read_profile(self.write("raw.txt", text))
        self.assertEqual(halo.runs, [30.0, 10.0, 20.0])
        self.assertEqual(halo.peak_mib, 12.0)
        self.assertEqual(report.stats(halo.validation_ms).median, 2.0)
        self.assertEqual(broadcast.runs, [90.0])

        # The oldest tool prints no runsMs: each line is one run of medianMs.
        text = (profile_line(median=30, peak=10, validation=1) +
                profile_line("broadcast", median=90, peak=50) +
                profile_line(median=10, peak=12, validation=3) +
                profile_line(median=20, peak=11, validation=2))
        halo, broadcast = report.read_profile(self.write("raw.txt", text))
        self.assertEqual(halo.runs, [30.0, 10.0, 20.0])
        self.assertEqual(halo.peak_mib, 12.0)
        self.assertEqual(report.stats(halo.validation_ms).median, 2.0)
        self.assertEqual(broadcast.runs, [90.0])

    def test_runs_of_every_kind_add_up(self):
        text = profile_line(runs=[1.0, 2.0]) + profile_line(median=3.0) + document_line(runs=[4, 5])
        [row] = report.read_profile(self.write("raw.txt", text))
        self.assertEqual(row.runs, [1.0, 2.0, 3.0, 4.0, 5.0])

    def test_malformed_lines_name_the_line_and_the_fault(self):
        def edited(change):
            doc = json.loads(HALO)
            change(doc, doc["run"]["phases"][0])
            return json.dumps(doc)

        def drop(key):
            return lambda doc, phase: phase.pop(key)

        def put(key, value, where="phase"):
            def change(doc, phase):
                {"phase": phase, "profile": phase["profile"], "doc": doc,
                 "run": doc["run"]}[where][key] = value
            return change

        cases = [
            (LEGACY_HALO.replace("gap=212", "gap"), "raw.txt:2: expected key=value, got 'gap'"),
            (LEGACY_HALO.replace(" horizon=1042", ""), "raw.txt:2: missing horizon"),
            (LEGACY_HALO.replace("runsMs=23.123,", "runsMs=fast,"),
             "raw.txt:2: runsMs=fast is not"),
            (LEGACY_HALO.replace("peakRssMiB=10.1", "peakRssMiB=nan"), "is not a finite number"),
            (LEGACY_HALO.replace("requested=2000", "requested=2e3"),
             "requested=2e3 is not a whole"),
            (HALO[:-1], "raw.txt:2: not a JSON document"),
            (edited(drop("horizonCycles")), "raw.txt:2: missing horizonCycles"),
            (edited(lambda doc, phase: phase["profile"].pop("placements")),
             "raw.txt:2: missing placements"),
            (edited(lambda doc, phase: doc.pop("workload")), "raw.txt:2: missing workload"),
            (edited(put("runsMs", ["fast"], "profile")), "raw.txt:2: runsMs=fast is not a number"),
            (edited(put("runsMs", 21.0, "profile")), "raw.txt:2: not the profile tool's document"),
            (edited(put("peakRssMiB", float("nan"), "profile")), "is not a finite number"),
            (edited(put("validationMedianMs", True)), "validationMedianMs=True is not a number"),
            (edited(put("requested", 2000.5, "doc")), "requested=2000.5 is not a whole number"),
            (edited(put("transfers", "2000")), "transfers=2000 is not a whole number"),
            (edited(put("end", "truncated", "run")),
             "raw.txt:2: the profile run ended truncated, not complete"),
            ("[" + HALO + "]", "raw.txt:2: not the profile tool's document"),
            # The scheduler is deterministic: runs of one row with different
            # schedules mean the lines were mixed up.
            (LEGACY_HALO.replace("horizon=1042", "horizon=1043"),
             "raw.txt:2: horizonCycles=1043 differs from 1042"),
            (edited(put("horizonCycles", 1043)), "raw.txt:2: horizonCycles=1043 differs from 1042"),
            (edited(lambda doc, phase: phase["profile"].update(placements=6001)),
             "raw.txt:2: placements=6001 differs from 6000")]
        for line, message in cases:
            with self.subTest(message=message):
                path = self.write("raw.txt", HALO + "\n" + line + "\n")
                with self.assertRaises(report.ReportError) as e:
                    report.read_profile(path)
                self.assertIn(message, str(e.exception))


@unittest.skipUnless(os.environ.get("TESSEL_PROFILE_BINARY") and os.environ.get("TESSEL_EXAMPLES"),
                     "the build's profile tool and examples are not given")
class RealTool(Files):
    def test_the_tools_document_as_bench_run_files_it(self):
        snapshot = pathlib.Path(os.environ["TESSEL_EXAMPLES"]) / "small_mixed.json"
        done = subprocess.run([os.environ["TESSEL_PROFILE_BINARY"], str(snapshot),
                               "--iterations", "12", "--warmup", "0"],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        # As measure() in bench/run files it: one line, the document's line ends dropped.
        line = '{"workload": "%s", "requested": %s, "run": %s}\n' % (
            "mixed", 100, done.stdout.replace("\n", ""))
        rows = report.read_profile(self.write("raw.txt", line))
        phases = json.loads(done.stdout)["phases"]
        self.assertEqual([r.key for r in rows], [("mixed", 100, p["phase"]) for p in phases])
        for row, phase in zip(rows, phases):
            with self.subTest(phase=row.phase):
                self.assertEqual(row.fields["horizonCycles"], phase["horizonCycles"])
                self.assertEqual(row.fields["placements"], phase["profile"]["placements"])
                # One process's runs give here the figures its line shows.
                t = row.time()
                # 12 runs: the 95th percentile is the 12th (11.4 rounds up).
                self.assertEqual(t.n, 12)
                self.assertEqual((t.min, t.median, t.p95, t.max),
                                 (phase["scheduleCodegenMinMs"], phase["scheduleCodegenMedianMs"],
                                  phase["scheduleCodegenP95Ms"], phase["scheduleCodegenMaxMs"]))


class Baseline(Files):
    def rows(self, text):
        return report.read_profile(self.write("raw.txt", text))

    def test_comparison(self):
        # (this runs, baseline runs, this peak, baseline peak, baseline horizon,
        #  speed-up, peak ratio, overlap, same)
        cases = [([10, 11, 12], [20, 22, 24], 40, 80, 1042, 2.0, 0.5, False, True),
                 ([10, 11, 21], [20, 22, 24], 40, 40, 1042, 2.0, 1.0, True, True),
                 ([30, 30, 30], [15, 15, 15], 40, 20, 1042, 0.5, 2.0, False, True),
                 ([10, 10, 10], [10, 10, 10], 40, 40, 1041, 1.0, 1.0, True, False)]
        for runs, base_runs, peak, base_peak, base_horizon, speedup, peak_ratio, overlap, same \
                in cases:
            with self.subTest(runs=runs, base_runs=base_runs):
                [row] = self.rows(document_line(runs=runs, peak=peak))
                # The baseline's tool of either kind: the figures compare alike.
                for base_line in (document_line(runs=base_runs, peak=base_peak,
                                                horizon=base_horizon),
                                  profile_line(runs=base_runs, peak=base_peak,
                                               horizon=base_horizon)):
                    [base] = self.rows(base_line)
                    c = report.compare(row, base)
                    self.assertAlmostEqual(c.speedup, speedup)
                    self.assertAlmostEqual(c.peak_ratio, peak_ratio)
                    self.assertEqual((c.overlap, c.same_result), (overlap, same))

    def test_paired_ratios(self):
        # The i-th runs of the two sides ran back to back. (this runs, baseline
        # runs, paired median, min, max, pairs)
        cases = [([10, 11, 12], [20, 22, 24], 2.0, 2.0, 2.0, 3),
                 # One slow run on this side: its pair alone shows it.
                 ([10, 11, 21], [20, 22, 24], 2.0, 24 / 21, 2.0, 3),
                 # The load tripled during the measurement: the two sides'
                 # ranges overlap, each pair still shows 10% faster.
                 ([10, 20, 30], [11, 22, 33], 1.1, 1.1, 1.1, 3),
                 # The baseline failed after one run: one pair.
                 ([10, 12, 14], [20], 2.0, 2.0, 2.0, 1)]
        for runs, base_runs, median, low, high, pairs in cases:
            with self.subTest(runs=runs, base_runs=base_runs):
                [row] = self.rows(document_line(runs=runs))
                [base] = self.rows(document_line(runs=base_runs))
                p = report.compare(row, base).paired
                self.assertEqual(p.n, pairs)
                self.assertAlmostEqual(p.median, median)
                self.assertAlmostEqual(p.min, low)
                self.assertAlmostEqual(p.max, high)
        self.assertEqual(report.paired_ratio(None), "—")
        [row] = self.rows(document_line(runs=[10, 11, 21]))
        [base] = self.rows(document_line(runs=[20, 22, 24]))
        self.assertEqual(report.paired_ratio(report.compare(row, base).paired),
                         "2.00× (1.14–2.00)")


class Scaling(Files):
    def rows(self, text):
        return report.read_profile(self.write("raw.txt", text))

    def test_largest_size_against_smallest(self):
        # document_line counts 3 placements per transfer: halo 2000 has 6000
        # (10 ms: 1,667 ns each), halo 40000 has 120000 (300 ms: 2,500 ns).
        rows = self.rows(document_line("halo", 10000, runs=[100]) +
                         document_line("halo", 40000, runs=[300]) +
                         document_line("halo", 2000, runs=[10]) +
                         document_line("broadcast", 2000, runs=[50]) +
                         document_line("reduce", 2000, runs=[12]) +
                         document_line("reduce", 40000, runs=[120]))
        text = "\n".join(report.scaling_section(rows, None))
        self.assertIn("| workload | transfers | ns / placement | time ratio |\n", text)
        self.assertIn("| halo | 2000 → 40000 | 1,667 → 2,500 | 1.50 |", text)
        self.assertIn("| reduce | 2000 → 40000 | 2,000 → 1,000 | 0.50 |", text)
        self.assertNotIn("broadcast", text)  # measured at one size only
        self.assertNotIn("instruction", text)

        counts = {("halo", 2000): 12_000_000, ("halo", 40000): 360_000_000,
                  ("reduce", 2000): 6_000_000}  # reduce 40000 not counted
        text = "\n".join(report.scaling_section(rows, counts))
        self.assertIn("| halo | 2000 → 40000 | 1,667 → 2,500 | 1.50 | 2,000 → 3,000 | 1.50 |",
                      text)
        self.assertIn("| reduce | 2000 → 40000 | 2,000 → 1,000 | 0.50 | — | — |", text)

    def test_no_section_without_two_sizes(self):
        rows = self.rows(document_line("halo", 2000) + document_line("broadcast", 40000))
        self.assertEqual(report.scaling_section(rows, None), [])


class Instructions(Files):
    def test_counts_by_workload_and_size(self):
        path = self.write("i.txt", "workload=halo requested=200 instructions=19611323\n\n"
                                   "workload=reduce requested=200 instructions=18169467\n")
        self.assertEqual(report.read_instructions(path),
                         {("halo", 200): 19611323, ("reduce", 200): 18169467})

    def test_malformed_lines(self):
        cases = [("workload=halo requested=200\n", "i.txt:1: missing instructions"),
                 ("workload=halo requested=200 instructions=1e6\n", "i.txt:1: expected whole"),
                 ("workload=halo requested=200 19611323\n", "expected key=value, got '19611323'")]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(report.ReportError) as e:
                    report.read_instructions(self.write("i.txt", text))
                self.assertIn(message, str(e.exception))


class Micro(Files):
    def test_repetitions_across_files_merge_and_units_convert(self):
        self.write("m/exchange_x_benchmark.0.json", benchmark_json([
            iteration("BM_A/10", 2.0, "us", iterations=500, items_per_second=5e5, bytes=3),
            iteration("BM_B", 40.0, "ms", iterations=3),
            # Aggregates are left aside: every figure is computed from the runs.
            {**iteration("BM_A/10", 99.0, "us"), "run_type": "aggregate",
             "aggregate_name": "mean"}]))
        self.write("m/exchange_x_benchmark.1.json", benchmark_json([
            iteration("BM_A/10", 4000.0, "ns"), iteration("BM_B", 0.044, "s")]))
        self.write("m/exchange_x_benchmark.2.json", benchmark_json([
            iteration("BM_A/10", 3.0, "us"), iteration("BM_B", 42.0, "ms")]))
        self.write("m/codegen_y_benchmark.json", benchmark_json([iteration("BM_C", 7.0)]))
        a, b, c = sorted(report.read_micro_dir(self.dir / "m"), key=lambda m: m.name)
        self.assertEqual((a.binary, a.name, a.iterations),
                         ("exchange_x_benchmark", "BM_A/10", 500))
        self.assertEqual(a.samples, [2000.0, 4000.0, 3000.0])
        self.assertEqual((a.time_ns.median, a.time_ns.n), (3000.0, 3))
        self.assertEqual(a.counters, {"items_per_second": 5e5, "bytes": 3})
        self.assertEqual(b.samples, [40e6, 44e6, 42e6])
        self.assertEqual((c.binary, c.samples), ("codegen_y_benchmark", [7.0]))

    def test_bad_files_are_errors(self):
        cases = [("", "not Google Benchmark JSON"),
                 ('{"context": {}}', "not Google Benchmark JSON"),
                 (benchmark_json([{"name": "BM_A"}]), "malformed benchmark entry"),
                 (benchmark_json([iteration("BM_A", 1.0, "fortnights")]),
                  "malformed benchmark entry"),
                 (benchmark_json([{**iteration("BM_A", 1.0), "error_occurred": True,
                                   "error_message": "setup failed"}]),
                  "BM_A failed: setup failed")]
        for text, message in cases:
            with self.subTest(message=message, text=text):
                path = self.write("bad_benchmark.json", text)
                with self.assertRaises(report.ReportError) as e:
                    report.read_micro_file(path)
                self.assertIn(message, str(e.exception))


class WholeReport(Files):
    def run_main(self, *extra):
        args = ["--current", str(self.dir / "current.txt"), "--context",
                str(self.dir / "context.txt"), "--markdown", str(self.dir / "out.md"),
                "--plot", str(self.dir / "plot.svg"), *extra]
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            status = report.main(args)
        return status, stderr.getvalue()

    def setUp(self):
        super().setUp()
        self.write("context.txt", "commit=abc123 Faster placement\ncompiler=g++ 12.2.0\n"
                   "cores=2\ntiles=1472\nload average at start=0.50 0.40 0.30\n")
        self.write("current.txt",
                   document_line(runs=[10.0]) + document_line(runs=[12.0]) +
                   document_line(runs=[11.0]) +
                   document_line("broadcast", 10000, horizon=5000, runs=[100.0, 140.0, 60.0],
                                 peak=200))
        # A baseline revision whose tool still printed key=value lines.
        self.write("baseline.txt",
                   profile_line(median=22.0) + profile_line(median=20.0, peak=20) +
                   profile_line(median=24.0) +
                   profile_line("broadcast", 10000, horizon=5001, runs=[50.0, 70.0], peak=100))
        self.write("instructions.txt", "workload=halo requested=2000 instructions=12000000\n"
                   "workload=broadcast requested=10000 instructions=90000000\n")
        self.write("baseline-instructions.txt",
                   "workload=halo requested=2000 instructions=48000000\n")
        self.write("micro/current/exchange_x_benchmark.0.json",
                   benchmark_json([iteration("BM_A", 1.0, "us", items_per_second=1.5e6)]))
        self.write("micro/baseline/exchange_x_benchmark.0.json",
                   benchmark_json([iteration("BM_A", 3.0, "us")]))

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_report_without_baseline(self):
        status, stderr = self.run_main("--micro", str(self.dir / "micro/current"))
        self.assertEqual(status, 0, stderr)
        md = (self.dir / "out.md").read_text()
        self.assertIn("- commit: abc123 Faster placement\n", md)
        self.assertIn("- compiler: g++ 12.2.0\n", md)
        self.assertIn("| halo | 2000 | 3 | 11.000 | 12.000 | 11.000 | 1.000 | 9.1% | 1833 | "
                      "1.000 | 10.0 |\n", md)
        # broadcast: mean 100, sd 40, cv 40%: flagged in the row and in the warnings.
        self.assertIn("| broadcast | 10000 | 3 | 100.000 | 140.000 | 100.000 | 40.000 | "
                      "40.0% ⚠ |", md)
        self.assertIn("High spread (coefficient of variation above 10%) in broadcast 10000 "
                      "(cv 40%)", md)
        self.assertIn("warning: High spread", stderr)
        self.assertNotIn("loaded", md)
        self.assertNotIn("speed-up", md)
        self.assertNotIn("## Instructions", md)
        self.assertNotIn("## Scaling", md)  # every workload at one size
        self.assertIn("| BM_A | 1 µs | — | 1 × 1000 | items_per_second=1.5M |\n", md)
        self.assertIn("![median time against transfers, log-log, bars to p95](plot.svg)", md)
        svg = (self.dir / "plot.svg").read_text()
        for title in (">halo<", ">broadcast<", "transfers per phase"):
            self.assertIn(title, svg)

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
    def test_report_with_baseline(self):
        self.write("context.txt", "cores=2\nload average at start=5.00 4.00 3.00\n")
        status, stderr = self.run_main(
            "--baseline", str(self.dir / "baseline.txt"),
            "--micro", str(self.dir / "micro/current"),
            "--baseline-micro", str(self.dir / "micro/baseline"),
            "--instructions", str(self.dir / "instructions.txt"),
            "--baseline-instructions", str(self.dir / "baseline-instructions.txt"))
        self.assertEqual(status, 0, stderr)
        md = (self.dir / "out.md").read_text()
        # halo: 22 / 11, runs [10, 12] against [20, 24]: clear; peak 10 against 20;
        # the pairs 22 / 10, 20 / 12 and 24 / 11.
        self.assertIn("| 1833 | 1.000 | 10.0 | 2.00× | 0.50× | 2.18× (1.67–2.20) |\n", md)
        # broadcast: 50 / 100, and the runs [50, 70] and [60, 140] overlap; its
        # schedule changed; two runs of three have a partner, 50 / 100 and 70 / 140.
        self.assertIn("| 40.0% ⚠ | 3333 | 1.000 | 200.0 | 0.50× ~ | 2.00× | 0.50× (0.50–0.50) |\n",
                      md)
        self.assertIn("| speed-up | peak ratio | paired speed-up |\n", md)
        self.assertIn("| halo | 2000 | 3 | 22.000 | 24.000 | 9.1% | 3667 | 20.0 | yes |\n", md)
        self.assertIn("| broadcast | 10000 | 2 | 50.000 | 70.000 | 23.6% | 1667 | 100.0 | "
                      "**no** |\n", md)
        self.assertIn("The schedules differ from the baseline (transfers, horizon or lower "
                      "bound) in broadcast 10000.", md)
        self.assertIn("The machine was loaded (load average 5 on 2 cores)", md)
        self.assertIn("| BM_A | 1 µs | — | 1 × 1000 | items_per_second=1.5M | 3 µs | 3.00× |\n",
                      md)
        self.assertIn("High spread (coefficient of variation above 10%) in broadcast 10000 "
                      "(cv 40%), broadcast 10000 baseline (cv 24%)", md)
        # 6000 and 30000 placements; broadcast has no baseline count.
        self.assertIn("| halo | 2000 | 12,000,000 | 2,000 | 48,000,000 | 4.00× |\n", md)
        self.assertIn("| broadcast | 10000 | 90,000,000 | 3,000 | — | — |\n", md)
        svg = (self.dir / "plot.svg").read_text()
        self.assertIn(">halo (baseline)<", svg)

    def test_a_row_missing_from_the_baseline_is_reported(self):
        self.write("baseline.txt", profile_line(median=22.0))
        text, warnings = report.markdown(
            report.read_profile(self.dir / "current.txt"),
            report.read_profile(self.dir / "baseline.txt"), [], None, {}, "plot.svg")
        self.assertIn("No baseline measurement for broadcast 10000.", warnings)
        self.assertIn("| 3333 | 1.000 | 200.0 | — | — | — |\n", text)
        self.assertIn("| broadcast | 10000 | — | — | — | — | — | — | — |\n", text)

    def test_bad_input_fails_with_an_error_and_writes_nothing(self):
        self.write("current.txt", "not a profile line\n")
        status, stderr = self.run_main()
        self.assertEqual(status, 1)
        self.assertTrue(stderr.startswith("Error: "), stderr)
        self.assertIn("current.txt:1: expected key=value, got 'not'", stderr)
        self.assertFalse((self.dir / "out.md").exists())

    def test_no_measurements_is_an_error(self):
        self.write("current.txt", "\n")
        status, stderr = self.run_main()
        self.assertEqual(status, 1)
        self.assertIn("no measurements", stderr)


if __name__ == "__main__":
    unittest.main()
