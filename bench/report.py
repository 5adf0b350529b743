"""Turns the measurements of bench/run into a Markdown report and a plot.

Inputs: one line per run of the profile tool, as bench/run files it: a JSON
object with the workload, the requested size and the tool's document ("run"),
which is the results program's JSON export of the bench's lines for that run,
each phase with a "profile" object of the tool's own measurements (counters,
peak memory, every run's time). Lines of one workload, size and phase are runs
of the same measurement and are merged. A baseline revision older than that
document printed one key=value line per phase instead, which bench/run
prefixed with workload= and requested=; such lines are read into the same
rows. Also Google Benchmark JSON files, one per micro-benchmark binary, and
the run context as key=value lines. With a baseline, the same inputs for the
baseline revision: rows are matched by workload, requested size and phase,
micro-benchmarks by binary and name.
"""
import argparse
import json
import math
import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass, field

# Above this coefficient of variation a row's times are not to be trusted.
HIGH_CV = 0.10

# Figures that must be the same in every run of one snapshot: the scheduler
# is deterministic, so a difference means the lines were mixed up. The first
# are keys of the bench's result line, the others of the profile object.
LINE_FIELDS = ("transfers", "horizonCycles", "endpointLowerBoundCycles", "lowerBoundGapCycles",
               "neighborhoodImprovements")
PROFILE_FIELDS = ("materializations", "placements")
RESULT_FIELDS = LINE_FIELDS + PROFILE_FIELDS

# The key=value line of a profile tool from before its JSON document: its keys
# for the figures above, in order.
LEGACY_KEYS = dict(zip(("transfers", "horizon", "lowerBound", "gap", "improvements",
                        "materializations", "placements"), RESULT_FIELDS))
LEGACY_REQUIRED = ("workload", "requested", "phase", *LEGACY_KEYS, "medianMs", "validationMs",
                   "peakRssMiB")


class ReportError(Exception):
    pass


def percentile(sorted_values, p):
    """Nearest rank, over runs pooled from several processes. It is the rank
    the bench's lines give one process's runs (tools/common/result_line.h), so
    the runs of one process give here the figures its line shows."""
    n = len(sorted_values)
    rank = min(max((n * p + 99) // 100, 1), n)
    return sorted_values[rank - 1]


@dataclass
class Stats:
    n: int
    median: float
    p95: float
    mean: float
    sd: float  # sample standard deviation, 0 for a single run
    cv: float  # sd / mean
    min: float
    max: float


def stats(values):
    if not values:
        raise ReportError("no runs to summarise")
    s = sorted(values)
    n = len(s)
    mean = sum(s) / n
    sd = math.sqrt(sum((v - mean) ** 2 for v in s) / (n - 1)) if n > 1 else 0.0
    return Stats(n, percentile(s, 50), percentile(s, 95), mean, sd, sd / mean if mean else 0.0,
                 s[0], s[-1])


@dataclass
class Measurement:
    """One phase of one profile run."""
    workload: str
    requested: int
    phase: int
    fields: dict  # RESULT_FIELDS, whole numbers
    runs: list  # ms, in run order
    validation_ms: float
    peak_mib: float


@dataclass
class Row:
    workload: str
    requested: int
    phase: int
    fields: dict
    runs: list = field(default_factory=list)
    peak_mib: float = 0.0
    validation_ms: list = field(default_factory=list)

    @property
    def key(self):
        return (self.workload, self.requested, self.phase)

    def time(self):
        return stats(self.runs)

    def ns_per_placement(self):
        placements = self.fields["placements"]
        return self.time().median * 1e6 / placements if placements else 0.0


def number(value, where, name):
    """A finite JSON number."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ReportError(f"{where}: {name}={value} is not a number")
    if not math.isfinite(value):
        raise ReportError(f"{where}: {name}={value} is not a finite number")
    return float(value)


def whole(value, where, name):
    """A JSON integer, not negative."""
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ReportError(f"{where}: {name}={value} is not a whole number")
    return value


def numbered_lines(path):
    """(where, line) for every line of `path` that is not blank; `where` is path:number."""
    with open(path) as f:
        for number_, line in enumerate(f, 1):
            if line.strip():
                yield f"{path}:{number_}", line


def key_values(line, where):
    fields = {}
    for item in line.split():
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ReportError(f"{where}: expected key=value, got '{item}'")
        fields[key] = value
    return fields


def document_measurements(line, where):
    """The phases of one profile run filed by bench/run as a JSON line."""
    try:
        doc = json.loads(line)
    except json.JSONDecodeError as e:
        raise ReportError(f"{where}: not a JSON document ({e})") from None
    try:
        run = doc["run"]
        if run["end"] != "complete":
            raise ReportError(f"{where}: the profile run ended {run['end']}, not complete")
        workload = doc["workload"]
        requested = whole(doc["requested"], where, "requested")
        found = []
        for phase in run["phases"]:
            profile = phase["profile"]
            fields = {k: whole(phase[k], where, k) for k in LINE_FIELDS}
            fields.update({k: whole(profile[k], where, k) for k in PROFILE_FIELDS})
            found.append(Measurement(
                workload, requested, whole(phase["phase"], where, "phase"), fields,
                [number(t, where, "runsMs") for t in profile["runsMs"]],
                number(phase["validationMedianMs"], where, "validationMedianMs"),
                number(profile["peakRssMiB"], where, "peakRssMiB")))
        return found
    except KeyError as e:
        raise ReportError(f"{where}: missing {e.args[0]}") from None
    except TypeError:
        raise ReportError(f"{where}: not the profile tool's document") from None


def legacy_measurement(line, where):
    """A phase of one run of an older profile tool, prefixed by bench/run."""
    fields = key_values(line, where)
    missing = [k for k in LEGACY_REQUIRED if k not in fields]
    if missing:
        raise ReportError(f"{where}: missing {', '.join(missing)}")

    def whole_text(key):
        if not re.fullmatch("[0-9]+", fields[key]):
            raise ReportError(f"{where}: {key}={fields[key]} is not a whole number")
        return int(fields[key])

    def number_text(text, key):
        try:
            return number(float(text), where, key)
        except ValueError:
            raise ReportError(f"{where}: {key}={text} is not a number") from None

    # A tool without per-run times (older still) ran once per line.
    runs = fields["runsMs"].split(",") if "runsMs" in fields else [fields["medianMs"]]
    return Measurement(
        fields["workload"], whole_text("requested"), whole_text("phase"),
        {new: whole_text(old) for old, new in LEGACY_KEYS.items()},
        [number_text(t, "runsMs") for t in runs],
        number_text(fields["validationMs"], "validationMs"),
        number_text(fields["peakRssMiB"], "peakRssMiB"))


def read_profile(path):
    """Rows in order of first appearance; repeated runs of one row add runs."""
    rows = {}
    for where, line in numbered_lines(path):
        if line.lstrip()[:1] in ("{", "["):
            found = document_measurements(line, where)
        else:
            found = [legacy_measurement(line, where)]
        for m in found:
            row = rows.setdefault((m.workload, m.requested, m.phase),
                                  Row(m.workload, m.requested, m.phase, m.fields))
            for k in RESULT_FIELDS:
                if row.fields[k] != m.fields[k]:
                    raise ReportError(f"{where}: {k}={m.fields[k]} differs from {row.fields[k]} "
                                      f"in an earlier run of {row.workload} {row.requested}")
            row.runs += m.runs
            row.peak_mib = max(row.peak_mib, m.peak_mib)
            row.validation_ms.append(m.validation_ms)
    return list(rows.values())


def read_instructions(path):
    """Instruction counts by (workload, requested size)."""
    counts = {}
    for where, line in numbered_lines(path):
        fields = key_values(line, where)
        try:
            key = (fields["workload"], int(fields["requested"]))
            counts[key] = int(fields["instructions"])
        except KeyError as e:
            raise ReportError(f"{where}: missing {e.args[0]}") from None
        except ValueError:
            raise ReportError(f"{where}: expected whole numbers") from None
    return counts


def read_context(path):
    context = {}
    with open(path) as f:
        for number_, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line:
                continue
            key, sep, value = line.partition("=")
            if not sep:
                raise ReportError(f"{path}:{number_}: expected key=value")
            context[key] = value
    return context


@dataclass
class Comparison:
    speedup: float  # baseline median time / this median time
    peak_ratio: float  # this peak / baseline peak
    overlap: bool  # the ranges of the runs overlap: the difference is within the noise
    same_result: bool
    # Baseline run i / this run i, over the runs both sides have: bench/run
    # runs the i-th of each back to back, so a load that changes between
    # pairs moves no ratio. None without such a pair.
    paired: "Stats | None" = None


def overlaps(a, b):
    return a.min <= b.max and b.min <= a.max


def compare(row, base):
    t, b = row.time(), base.time()
    pairs = [before / now for now, before in zip(row.runs, base.runs) if now > 0]
    return Comparison(
        speedup=b.median / t.median if t.median else math.inf,
        peak_ratio=row.peak_mib / base.peak_mib if base.peak_mib else math.inf,
        overlap=overlaps(t, b),
        same_result=all(row.fields[k] == base.fields[k]
                        for k in ("transfers", "horizonCycles", "endpointLowerBoundCycles")),
        paired=stats(pairs) if pairs else None)


UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# Keys of a Google Benchmark entry that are not user counters.
BENCHMARK_KEYS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                  "repetitions", "repetition_index", "threads", "iterations", "real_time",
                  "cpu_time", "time_unit", "aggregate_name", "aggregate_unit", "error_occurred",
                  "error_message", "label"}


@dataclass
class Micro:
    binary: str
    name: str
    time_ns: Stats  # real time per iteration over the repetitions
    iterations: int  # of the first repetition
    counters: dict  # of the first repetition
    samples: list  # ns per iteration, one per repetition


def read_micro_file(path):
    """One Micro per benchmark, from its repetitions; the aggregates Google
    Benchmark adds are left aside so that every figure is computed alike."""
    # NAME.json or NAME.REPETITION.json
    binary = pathlib.Path(path).name.split(".")[0]
    try:
        with open(path) as f:
            data = json.load(f)
        entries = data["benchmarks"]
    except (json.JSONDecodeError, KeyError, TypeError) as e:
        raise ReportError(f"{path}: not Google Benchmark JSON output ({e})") from None
    runs = {}
    for e in entries:
        try:
            name = e.get("run_name", e["name"])
            if e.get("error_occurred"):
                raise ReportError(f"{path}: {name} failed: {e.get('error_message', '')}")
            if e.get("run_type") == "aggregate":
                continue
            ns = float(e["real_time"]) * UNIT_NS[e.get("time_unit", "ns")]
        except (AttributeError, KeyError, TypeError, ValueError) as err:
            raise ReportError(f"{path}: malformed benchmark entry ({err!r})") from None
        runs.setdefault(name, []).append((ns, e))
    result = []
    for name, reps in runs.items():
        first = reps[0][1]
        counters = {k: v for k, v in first.items()
                    if k not in BENCHMARK_KEYS and isinstance(v, (int, float))}
        samples = [ns for ns, _ in reps]
        result.append(Micro(binary, name, stats(samples), int(first.get("iterations", 0)),
                            counters, samples))
    return result


def read_micro_dir(path):
    """Repetitions of one benchmark in several files are merged."""
    if path is None:
        return []
    merged = {}
    for p in sorted(pathlib.Path(path).glob("*.json")):
        for m in read_micro_file(p):
            have = merged.setdefault((m.binary, m.name), (m, []))
            have[1].append(m)
    result = []
    for first, parts in merged.values():
        runs = [v for part in parts for v in part.samples]
        result.append(Micro(first.binary, first.name, stats(runs), first.iterations,
                            first.counters, runs))
    return result


def si(value):
    """Three significant digits and a metric prefix, as the benchmark console
    shows counters (a per-item time counter is stored in seconds)."""
    if value == 0:
        return "0"
    for limit, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1, ""), (1e-3, "m"),
                          (1e-6, "µ"), (1e-9, "n")):
        if abs(value) >= limit:
            return f"{value / limit:.3g}{prefix}"
    return f"{value:.3g}"


def duration(ns):
    for limit, unit in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if ns >= limit:
            return f"{ns / limit:.3g} {unit}"
    return f"{ns:.3g} ns"


def ratio(value, overlap=False):
    text = "—" if not math.isfinite(value) else f"{value:.2f}×"
    return text + " ~" if overlap else text


def paired_ratio(paired):
    """The median paired ratio with the range of the pairs."""
    if paired is None:
        return "—"
    return f"{paired.median:.2f}× ({paired.min:.2f}–{paired.max:.2f})"


def warnings_of(rows, base, comparisons, micro, context):
    warnings = []
    noisy = [f"{r.workload} {r.requested}{side} (cv {r.time().cv:.0%})"
             for side, source in (("", rows), (" baseline", base.values() if base else []))
             for r in source if r.time().cv > HIGH_CV]
    if noisy:
        warnings.append(f"High spread (coefficient of variation above {HIGH_CV:.0%}) in "
                        f"{', '.join(noisy)}: these times are unreliable; measure again on a "
                        "quieter machine or with more iterations.")
    try:
        load = float(context.get("load average at start", "").split()[0])
        cores = int(context["cores"])
        if load > cores:
            warnings.append(f"The machine was loaded (load average {load:g} on {cores} cores) "
                            "when the measurement started.")
    except (IndexError, KeyError, ValueError):
        pass
    if base is not None:
        changed = [f"{r.workload} {r.requested}" for r in rows
                   if r.key in comparisons and not comparisons[r.key].same_result]
        if changed:
            warnings.append("The schedules differ from the baseline (transfers, horizon or lower "
                            f"bound) in {', '.join(changed)}.")
        absent = [f"{r.workload} {r.requested}" for r in rows if r.key not in base]
        if absent:
            warnings.append(f"No baseline measurement for {', '.join(absent)}.")
    if micro:
        noisy_micro = [f"{m.binary}/{m.name}" for m in micro
                       if m.time_ns.n > 1 and m.time_ns.cv > HIGH_CV]
        if noisy_micro:
            warnings.append(f"High spread in the micro-benchmarks {', '.join(noisy_micro)}.")
    return warnings


def scaling_section(rows, instructions):
    """How the cost of a placement grows with the phase: each workload's
    largest size against its smallest, in time and, when counted, in
    instructions. Empty when no workload was measured at two sizes."""
    by_phase = {}
    for r in rows:
        by_phase.setdefault((r.workload, r.phase), []).append(r)
    pairs = []
    for measured in by_phase.values():
        if len({r.requested for r in measured}) < 2:
            continue
        small = min(measured, key=lambda r: r.requested)
        large = max(measured, key=lambda r: r.requested)
        pairs.append((small, large))
    if not pairs:
        return []

    def per_placement(r):
        count = instructions.get((r.workload, r.requested)) if instructions else None
        placements = r.fields["placements"]
        return count / placements if count and placements else None

    out = ["", "## Scaling", "",
           "Cost per placement at each workload's largest size over its smallest. The sizes "
           "run minutes apart, so a change of machine load between them moves the time ratio "
           "and no pairing cancels it."]
    header = "| workload | transfers | ns / placement | time ratio |"
    rule = "|---|---|---|---|"
    if instructions is not None:
        out[-1] += " The instruction ratio does not move with the load."
        header += " instructions / placement | instruction ratio |"
        rule += "---|---|"
    out += ["", header, rule]
    for small, large in pairs:
        ns = (small.ns_per_placement(), large.ns_per_placement())
        line = (f"| {small.workload} | {small.fields['transfers']} → {large.fields['transfers']} | "
                f"{ns[0]:,.0f} → {ns[1]:,.0f} | " + (f"{ns[1] / ns[0]:.2f} |" if ns[0] else "— |"))
        if instructions is not None:
            counts = (per_placement(small), per_placement(large))
            line += (f" {counts[0]:,.0f} → {counts[1]:,.0f} | {counts[1] / counts[0]:.2f} |"
                     if all(counts) else " — | — |")
        out.append(line)
    return out


def markdown(rows, base_rows, micro, base_micro, context, plot_name, instructions=None,
             base_instructions=None):
    """The report, and the warnings it holds."""
    base = {r.key: r for r in base_rows} if base_rows is not None else None
    comparisons = {r.key: compare(r, base[r.key]) for r in rows if base and r.key in base}
    out = ["# Scheduler performance", "",
           f"{context.get('tiles', '?')} tiles, one phase per workload, seed 1. Times are of the "
           "timed runs of `schedule_exchange_problem` (scheduling and code generation) in "
           "`exchange_schedule_profile`. Placements count every transfer placed by every "
           "strategy (greedy, matching waves, repairs).", "", "## Run context", ""]
    out += [f"- {k}: {v}" for k, v in context.items()]
    out.append("")
    warnings = warnings_of(rows, base, comparisons, micro, context)
    if warnings:
        out += ["## Warnings", ""] + [f"- **{w}**" for w in warnings] + [""]

    out += ["## Schedules", "",
            "| workload | transfers | horizon | lower bound | gap | improvement passes | "
            "materialisations | placements |", "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        f = r.fields
        out.append(f"| {r.workload} | {f['transfers']} | {f['horizonCycles']} | "
                   f"{f['endpointLowerBoundCycles']} | {f['lowerBoundGapCycles']} | "
                   f"{f['neighborhoodImprovements']} | {f['materializations']} | "
                   f"{f['placements']} |")

    out += ["", "## Time and memory", "",
            "Median, 95th percentile (nearest rank), mean, sample standard deviation and "
            "coefficient of variation (cv) of the timed runs; ns / placement is the median over "
            "the placements; peak RSS is the largest of the runs' processes."]
    header = ("| workload | transfers | runs | median ms | p95 ms | mean ms | sd ms | cv | "
              "ns / placement | validation ms | peak RSS MiB |")
    rule = "|---|---|---|---|---|---|---|---|---|---|---|"
    if base is not None:
        out[-1] += (" Speed-up is the baseline's median time over this one (above 1: faster "
                    "now); peak ratio is this peak RSS over the baseline's (below 1: less "
                    "memory now); `~` marks a speed-up within the noise, where the ranges of "
                    "the two sides' runs overlap. Paired is the median, and in brackets the "
                    "range, of the baseline's time over this one's in the pairs of runs made "
                    "back to back: a machine load that changes between pairs moves both "
                    "sides' medians but no pair's ratio.")
        header += " speed-up | peak ratio | paired speed-up |"
        rule += "---|---|---|"
    out += ["", header, rule]
    for r in rows:
        t = r.time()
        flag = " ⚠" if t.cv > HIGH_CV else ""
        line = (f"| {r.workload} | {r.fields['transfers']} | {t.n} | {t.median:.3f} | "
                f"{t.p95:.3f} | {t.mean:.3f} | {t.sd:.3f} | {t.cv:.1%}{flag} | "
                f"{r.ns_per_placement():.0f} | {stats(r.validation_ms).median:.3f} | "
                f"{r.peak_mib:.1f} |")
        if base is not None:
            c = comparisons.get(r.key)
            line += (f" {ratio(c.speedup, c.overlap)} | {ratio(c.peak_ratio)} | "
                     f"{paired_ratio(c.paired)} |" if c else " — | — | — |")
        out.append(line)

    if base is not None:
        out += ["", "## Baseline", "",
                "The same snapshots, measured in the same run with "
                f"{context.get('baseline', 'the baseline')}.",
                "", "| workload | transfers | runs | median ms | p95 ms | cv | ns / placement | "
                "peak RSS MiB | same schedule |", "|---|---|---|---|---|---|---|---|---|"]
        for r in rows:
            b = base.get(r.key)
            if b is None:
                out.append(f"| {r.workload} | {r.fields['transfers']} |" + " — |" * 7)
                continue
            t = b.time()
            same = "yes" if comparisons[r.key].same_result else "**no**"
            out.append(f"| {b.workload} | {b.fields['transfers']} | {t.n} | {t.median:.3f} | "
                       f"{t.p95:.3f} | {t.cv:.1%} | {b.ns_per_placement():.0f} | "
                       f"{b.peak_mib:.1f} | {same} |")

    if instructions is not None:
        out += ["", "## Instructions", "",
                "Counted by callgrind over one call of `schedule_exchange_problem` (no warm-up): "
                "exact, and independent of the machine's load."]
        header = "| workload | transfers | instructions | per placement |"
        rule = "|---|---|---|---|"
        if base_instructions is not None:
            out[-1] += (" The ratio is the baseline's count over this one (above 1: fewer "
                        "instructions now).")
            header += " baseline | ratio |"
            rule += "---|---|"
        out += ["", header, rule]
        for r in rows:
            count = instructions.get((r.workload, r.requested))
            placements = r.fields["placements"]
            line = (f"| {r.workload} | {r.fields['transfers']} | "
                    + (f"{count:,} | {count / placements:,.0f} |" if count and placements
                       else f"{count or '—'} | — |"))
            if base_instructions is not None:
                b = base_instructions.get((r.workload, r.requested))
                line += (f" {b:,} | {ratio(b / count)} |" if b and count else " — | — |")
            out.append(line)

    out += scaling_section(rows, instructions)

    out += ["", f"![median time against transfers, log-log, bars to p95]({plot_name})", ""]

    if micro:
        base_micro_by = {(m.binary, m.name): m for m in base_micro or []}
        out += ["## Micro-benchmarks", "",
                "Google Benchmark: median real time per iteration over the repetitions, its cv, "
                "repetitions × iterations, and the first repetition's counters."]
        header = "| benchmark | time | cv | runs | counters |"
        rule = "|---|---|---|---|---|"
        if base_micro is not None:
            header += " baseline time | speed-up |"
            rule += "---|---|"
        binary = None
        for m in micro:
            if m.binary != binary:
                binary = m.binary
                out += ["", f"### {binary}", "", header, rule]
            t = m.time_ns
            cv = "—" if t.n < 2 else f"{t.cv:.1%}" + (" ⚠" if t.cv > HIGH_CV else "")
            counters = " ".join(f"{k}={si(float(v))}" for k, v in m.counters.items())
            line = (f"| {m.name} | {duration(t.median)} | {cv} | {t.n} × {m.iterations} | "
                    f"{counters} |")
            if base_micro is not None:
                b = base_micro_by.get((m.binary, m.name))
                overlap = b is not None and overlaps(t, b.time_ns)
                line += (f" {duration(b.time_ns.median)} | "
                         f"{ratio(b.time_ns.median / t.median, overlap)} |"
                         if b and t.median else " — | — |")
            out.append(line)
        out.append("")
    return "\n".join(out), warnings


COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]


def log_ticks(lo, hi):
    """1, 2 and 5 times the powers of ten from lo to hi, and 3 as well on a
    narrow range: a log axis spanning less than a decade still gets several
    labelled ticks."""
    ticks = []
    steps = (1, 2, 3, 5) if hi / lo < 100 else (1, 2, 5)
    for exponent in range(math.floor(math.log10(lo)), math.ceil(math.log10(hi)) + 1):
        for m in steps:
            t = m * 10.0 ** exponent
            if lo <= t <= hi:
                ticks.append(float(f"{t:.6g}"))
    return ticks


def gnuplot_script(rows, base_rows, svg_path):
    """Log-log median time against transfers, one line per workload (the
    baseline dashed in the same colour), error bars from the median up to p95."""
    series = {}
    for side, source in (("", rows), (" (baseline)", base_rows or [])):
        for r in source:
            t = r.time()
            series.setdefault((r.workload, side), []).append(
                (r.fields["transfers"], t.median, t.p95))
    xs = [p[0] for pts in series.values() for p in pts]
    ys = [v for pts in series.values() for p in pts for v in p[1:]]
    # Explicit ranges keep a single size or a single time drawable on log axes.
    x_lo, x_hi = max(min(xs), 1) / 1.5, max(max(xs), 1) * 1.5
    y_lo, y_hi = max(min(ys), 1e-3) / 1.5, max(max(ys), 1e-3) * 1.5
    lines = [f"set terminal svg size 860,520 noenhanced font 'sans,12' background rgb 'white'",
             f"set output {json.dumps(str(svg_path))}",
             "set logscale xy 10",
             f"set xrange [{x_lo:g}:{x_hi:g}]",
             f"set yrange [{y_lo:g}:{y_hi:g}]",
             f"set xtics ({', '.join(f'{t:g}' for t in log_ticks(x_lo, x_hi))})",
             f"set ytics ({', '.join(f'{t:g}' for t in log_ticks(y_lo, y_hi))})",
             "set mxtics 10", "set mytics 10",
             "set grid xtics ytics lc rgb '#dddddd' lw 1",
             "set xlabel 'transfers per phase'",
             "set ylabel 'median time per run (ms), bars up to p95'",
             "set key outside right top",
             "set title 'Scheduling and code generation time against transfers'"]
    workloads = list(dict.fromkeys(w for w, _ in series))
    # Each workload's line, then its baseline's: the key lists them in pairs.
    order = sorted(series, key=lambda k: (workloads.index(k[0]), k[1]))
    plots = []
    for i, (workload, side) in enumerate(order):
        pts = series[(workload, side)]
        block = f"$d{i}"
        lines.append(f"{block} << EOD")
        lines += [f"{x} {m:.6g} {m:.6g} {p:.6g}" for x, m, p in sorted(pts)]
        lines.append("EOD")
        colour = COLOURS[workloads.index(workload) % len(COLOURS)]
        dash = "dt 2" if side else "dt 1"
        plots.append(f"{block} using 1:2:3:4 with yerrorlines lw 2 {dash} pt 7 ps 0.6 "
                     f"lc rgb '{colour}' title {json.dumps(workload + side)}")
    lines.append("plot " + ", \\\n     ".join(plots))
    return "\n".join(lines) + "\n"


def plot(rows, base_rows, svg_path):
    script = gnuplot_script(rows, base_rows, svg_path)
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if done.returncode != 0:
        raise ReportError(f"gnuplot failed: {done.stderr.strip()}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--current", required=True, help="profile lines of the working tree")
    parser.add_argument("--baseline", help="profile lines of the baseline revision")
    parser.add_argument("--micro", help="directory of Google Benchmark JSON files")
    parser.add_argument("--baseline-micro", help="the same for the baseline")
    parser.add_argument("--instructions", help="callgrind instruction counts")
    parser.add_argument("--baseline-instructions", help="the same for the baseline")
    parser.add_argument("--context", required=True, help="key=value lines of the run context")
    parser.add_argument("--markdown", required=True, help="report to write")
    parser.add_argument("--plot", required=True, help="SVG plot to write")
    args = parser.parse_args(argv)
    try:
        rows = read_profile(args.current)
        if not rows:
            raise ReportError(f"{args.current}: no measurements")
        base_rows = read_profile(args.baseline) if args.baseline else None
        micro = read_micro_dir(args.micro)
        base_micro = read_micro_dir(args.baseline_micro) if args.baseline_micro else None
        context = read_context(args.context)
        instructions = read_instructions(args.instructions) if args.instructions else None
        base_instructions = (read_instructions(args.baseline_instructions)
                             if args.baseline_instructions else None)
        text, warnings = markdown(rows, base_rows, micro, base_micro, context,
                                  pathlib.Path(args.plot).name, instructions, base_instructions)
        plot(rows, base_rows, args.plot)
        with open(args.markdown, "w") as f:
            f.write(text)
        for w in warnings:
            print(f"warning: {w}", file=sys.stderr)
    except (OSError, ReportError) as e:
        print(f"Error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
