#!/usr/bin/env bash
# tests/scale_out/resume_test.sh BUILD_DIR, inside scripts/slurm/test-cluster.
#
# A 4-shard run loses a task the way a real one does: it is cancelled while
# it runs. status must then say that shard failed and the others are done,
# and submit --resume must run that shard alone, leave the finished shards'
# files as they are (same inode, same modification time), and merge a report
# equal to a single-process run of the whole snapshot, timings masked. Around
# that: what a fresh submit, --resume and --force do with a directory that
# holds a run, and which changes --resume refuses.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=jobs.sh
source "$here/jobs.sh"
build=$(cd "$1" && pwd)
gen="$build/tools/exchange_snapshot_gen/exchange_snapshot_gen"
bench="$build/tools/exchange_schedule_bench/exchange_schedule_bench"
submit="$root/scripts/slurm/submit"
status="$root/scripts/slurm/status"
work=$(realpath "$(mktemp -d)")
run="$work/run"
show_run() {
  local f
  for f in "$run"/*; do
    [[ -f $f ]] || continue
    echo "----- $(basename "$f")" >&2
    head -c 2000 "$f" >&2
  done
}
trap 'status=$?; ((status == 0)) || show_run; rm -rf "$work"' EXIT
started=$SECONDS

# Shards of a few seconds each: long enough to be cancelled while running.
"$gen" --workload mixed --tiles 64 --phases 12 --transfers 200 --seed 15 -o "$work/program.json"
options=(--warmup 1 --iterations 250 --dump-tile 3)
mask() { sed -E 's/(Ms=)[0-9.]+/\1-/g' "$1"; }
ids() { sed -n "s/^$1=\([0-9]*\)$/\1/p" "$work/submitted"; }

# expect_status CODE [PATTERN...]: status's exit code, and a line matching
# each extended regular expression (the whole line).
expect_status() {
  local expected=$1 code=0 pattern
  shift
  "$status" "$run" >"$work/status.out" 2>&1 || code=$?
  [[ $code -eq $expected ]] || fail "status ended $code, expected $expected: $(cat "$work/status.out")"
  for pattern in "$@"; do
    grep -Eqx -- "$pattern" "$work/status.out" ||
      fail "status printed no line like '$pattern': $(cat "$work/status.out")"
  done
}

# refused CODE MESSAGE ARGS...: submit ARGS fails with CODE, says MESSAGE, and
# queues nothing.
refused() {
  local expected=$1 message=$2 code=0 queued
  shift 2
  queued=$(squeue -h -o %i)
  "$submit" "$@" >"$work/refused.out" 2>"$work/refused.err" || code=$?
  [[ $code -eq $expected ]] || fail "submit $* ended $code, expected $expected: $(cat "$work/refused.err")"
  grep -qF -- "$message" "$work/refused.err" || fail "submit $*: no '$message' in: $(cat "$work/refused.err")"
  [[ ! -s $work/refused.out ]] || fail "submit $* printed job ids: $(cat "$work/refused.out")"
  [[ $(squeue -h -o %i) == "$queued" ]] || fail "submit $* queued jobs: $(squeue)"
}

# The finished shards' files, with inode and modification time.
finished_files() {
  local i
  for i in "$@"; do
    stat -c '%n %i %y' "$run/shard-$i.txt" "$run/shard-$i.host" "$run/shard-$i.log"
  done
}

"$submit" "$work/program.json" --shards 4 --out "$run" --max-running 2 --build "$build" \
  -- "${options[@]}" >"$work/submitted"
array=$(ids shards)
merge=$(ids merge)
[[ -n $array && -n $merge ]] || fail "submit printed no job ids: $(cat "$work/submitted")"

# Cancel shard 1 once its bench is running, as a lost node or a preemption
# would end it.
deadline=$((SECONDS + 120))
until [[ $(squeue -h -j "${array}_1" -o %T 2>/dev/null) == RUNNING && -e $run/shard-1.txt.partial ]]; do
  ((SECONDS < deadline)) || fail "shard 1 did not start within 120s: $(squeue)"
  sleep 0.1
done
expect_status 3 "shard 1: running on [^ ]+ \(job ${array}_1\)" "merge: pending \(job $merge, Dependency\)" \
  "summary: .*: in progress"
scancel "${array}_1"
wait_for_jobs 300 "$array" "$merge"
expect_state "$merge" CANCELLED
[[ ! -e $run/shard-1.txt ]] || fail "shard 1 finished before it was cancelled, or left a cut-off shard-1.txt"
[[ -e $run/shard-1.txt.partial ]] || fail "the cancelled shard left no shard-1.txt.partial"
[[ ! -e $run/results.txt && ! -e $run/results.json ]] || fail "a run with a cancelled shard produced results"

host=$(uname -n)
done_line() { echo "shard $1: done on $host, $2 phases, totalMs=[0-9.]+"; }
phases=()
for i in 0 1 2 3; do phases+=("$(sed -n "$((i + 1))p" "$run/plan.txt" | grep -o -- --phase | wc -l)"); done
expect_status 4 "$(done_line 0 "${phases[0]}")" "$(done_line 2 "${phases[2]}")" "$(done_line 3 "${phases[3]}")" \
  "shard 1: failed \(job ${array}_1 cancelled; its output was left unfinished in shard-1.txt.partial\)" \
  "    .*CANCELLED.*" \
  "merge: cancelled \(job $merge; a failed shard cancels it\)" \
  "summary: 3 of 4 shards done, 1 failed; merge cancelled: stopped short; finish it with scripts/slurm/submit --resume $run"
finished_files 0 2 3 >"$work/finished.before"

# Nothing may overwrite the finished shards: a fresh submit refuses and names
# both ways on, and so does --resume with anything that does not fit the run.
refused 1 "already holds a run (shard-0.txt, shard-2.txt, shard-3.txt, shard-1.txt.partial and" \
  "$work/program.json" --shards 4 --out "$run" --build "$build" -- "${options[@]}"
grep -qF -- "continue it with --resume $run, or delete it and start over with --force" "$work/refused.err" ||
  fail "the refusal does not name --resume and --force: $(cat "$work/refused.err")"
cp "$work/program.json" "$work/copy.json"
refused 1 "the run in $run has 4 shards, not 3" --resume "$run" --shards 3
refused 1 "the run in $run is of $work/program.json, not $work/copy.json" --resume "$run" "$work/copy.json"
refused 1 "the run in $run has the bench options --warmup 1 --iterations 250 --dump-tile 3, not --iterations 250" \
  --resume "$run" -- --iterations 250
refused 2 "--resume continues a run and --force starts it over" --resume "$run" --force
refused 2 "--resume DIR names the run's directory" --resume "$run" --out "$run"
refused 1 "$work holds no run started by scripts/slurm/submit" --resume "$work"
finished_files 0 2 3 | diff "$work/finished.before" - >&2 || fail "a refused submission touched the finished shards"

# The snapshot and options given again, equal to the run's, are accepted.
"$submit" --resume "$run" "$work/program.json" --shards 4 -- "${options[@]}" >"$work/submitted" 2>"$work/resume.err"
grep -qF "3 of 4 shards done, running shards 1" "$work/resume.err" || fail "resume said: $(cat "$work/resume.err")"
array=$(ids shards)
merge=$(ids merge)
expect_equal "$(queued_tasks "$array")" "1" "the shards --resume queued"
expect_status 3 "$(done_line 0 "${phases[0]}")" "shard 1: (pending|running).*\(job ${array}_1.*" "summary: .*: in progress"
refused 1 "jobs $array $merge of the run in $run are still queued or running" --resume "$run"
grep -qF "scancel $array $merge" "$work/refused.err" || fail "the refusal names no scancel: $(cat "$work/refused.err")"
wait_for_jobs 300 "$array" "$merge"
expect_state "$merge" COMPLETED
finished_files 0 2 3 | diff "$work/finished.before" - >&2 || fail "--resume touched the finished shards"
expect_status 0 "$(done_line 0 "${phases[0]}")" "$(done_line 1 "${phases[1]}")" "$(done_line 2 "${phases[2]}")" \
  "$(done_line 3 "${phases[3]}")" "merge: done \($run/results.txt, results.json\)" \
  "summary: 4 of 4 shards done; merge done: complete"
grep -c "^shard 1: job " "$run/shard-1.log" | grep -qx 2 || fail "shard-1.log does not hold both attempts: $(cat "$run/shard-1.log")"

"$bench" "$work/program.json" "${options[@]}" >"$work/single.txt"
diff <(mask "$work/single.txt") <(mask "$run/results.txt") >&2 ||
  fail "the resumed run's report differs from the single-process run (masked timings), diff above"
[[ $(grep -c "\"host\": \"$host\"" "$run/results.json") -eq 16 ]] ||
  fail "results.json does not name host $host for 12 phases and 4 shards"

# A complete run has nothing to resume; without its results, only the merge runs.
"$submit" --resume "$run" >"$work/submitted" 2>"$work/resume.err"
[[ ! -s $work/submitted && -z $(squeue -h) ]] || fail "resuming a complete run queued jobs: $(cat "$work/submitted")"
grep -qF "is complete (results.txt, results.json): nothing to resume" "$work/resume.err" ||
  fail "resume said: $(cat "$work/resume.err")"
rm "$run/results.txt" "$run/results.json"
expect_status 4 "merge: without results \(job $merge completed, but results.txt or results.json is gone\)"
"$submit" --resume "$run" >"$work/submitted"
[[ -z $(ids shards) ]] || fail "with every shard done, --resume queued shards: $(cat "$work/submitted")"
merge=$(ids merge)
wait_for_jobs 120 "$merge"
expect_state "$merge" COMPLETED
diff <(mask "$work/single.txt") <(mask "$run/results.txt") >&2 || fail "the merge-only resume's report differs"
finished_files 0 1 2 3 >"$work/finished.before"

# Which outputs --resume runs again: missing, cut off before totalMs, ended
# by an Error: report. Held, so that nothing runs.
rm "$run/shard-0.txt" "$run/results.txt" "$run/results.json"
head -n -1 "$run/shard-2.txt" >"$work/cut" && mv "$work/cut" "$run/shard-2.txt"
echo "Error: lost the node" >>"$run/shard-3.txt"
expect_status 4 "shard 0: failed \(job [0-9]+_0 completed; shard-0.txt is gone\)" \
  "shard 2: failed \(.*shard-2.txt:[0-9]+: expected the totalMs line.*\)" "shard 3: failed \(.*shard-3.txt:[0-9]+: .*Error: lost the node.*\)"
"$submit" --resume "$run" --sbatch-arg=--hold >"$work/submitted"
array=$(ids shards)
merge=$(ids merge)
expect_equal "$(queued_tasks "$array")" "0 2 3" "the shards --resume queued"
expect_equal "$(job_field "$array" ArrayTaskId)" "0,2-3%2" "the array of the shards left, with the recorded throttle"
[[ ! -e $run/shard-2.txt && ! -e $run/shard-3.txt ]] || fail "--resume kept a broken output under its final name"
finished_files 1 | diff <(grep "shard-1\." "$work/finished.before") - >&2 || fail "--resume touched shard 1"
expect_status 3 "shard 0: pending \(job ${array}_0, JobHeldUser\)" "$(done_line 1 "${phases[1]}")"
scancel "$array" "$merge"
wait_for_jobs 60 "$array" "$merge"

# A plan or snapshot that changed under the run is refused; --force starts
# over from it.
cp "$run/plan.txt" "$work/plan.txt"
{ sed -n 2p "$work/plan.txt" && sed -n 1p "$work/plan.txt" && sed -n '3,$p' "$work/plan.txt"; } >"$run/plan.txt"
refused 1 "the plan of $work/program.json in 4 shards differs from $run/plan.txt" --resume "$run"
cp "$work/plan.txt" "$run/plan.txt"
"$gen" --workload mixed --tiles 64 --phases 12 --transfers 200 --seed 16 -o "$work/program.json"
refused 1 "the snapshot $work/program.json changed since the run in $run was submitted" --resume "$run"
"$submit" "$work/program.json" --shards 4 --out "$run" --force --sbatch-arg=--hold --build "$build" \
  -- "${options[@]}" >"$work/submitted"
array=$(ids shards)
merge=$(ids merge)
expect_equal "$(queued_tasks "$array")" "0 1 2 3" "the shards --force queued"
[[ -z $(find "$run" -name 'shard-*') && ! -e $run/results.txt ]] || fail "--force kept files of the old run: $(ls "$run")"
"$build/tools/exchange_schedule_results/exchange_schedule_results" plan "$work/program.json" --shards 4 |
  cmp -s - "$run/plan.txt" || fail "--force did not plan the new snapshot"
refused 1 "jobs $array $merge of the run in $run are still queued or running" \
  "$work/program.json" --shards 4 --out "$run" --force --build "$build"
scancel "$array" "$merge"
wait_for_jobs 60 "$array" "$merge"

echo "resume test passed; it took $((SECONDS - started))s inside the cluster"
