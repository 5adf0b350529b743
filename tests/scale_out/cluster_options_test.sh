#!/usr/bin/env bash
# tests/scale_out/cluster_options_test.sh BUILD_DIR, inside scripts/slurm/test-cluster
# with TESSEL_SLURM_MAX_ARRAY_SIZE=4.
#
# The cluster options of submit reach both jobs as the controller sees them
# (scontrol show job), --resume keeps them or replaces them kind by kind, and
# an array beyond the cluster's MaxArraySize is refused before anything is
# queued. Every submission here is held, so no bench runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=jobs.sh
source "$here/jobs.sh"
build=$(cd "$1" && pwd)
gen="$build/tools/exchange_snapshot_gen/exchange_snapshot_gen"
submit="$root/scripts/slurm/submit"
work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
run="$work/run"

"$gen" --workload mixed --tiles 64 --phases 12 --transfers 60 --seed 15 -o "$work/program.json"
ids() { sed -n "s/^$1=\([0-9]*\)$/\1/p" "$work/submitted"; }

# refused CODE MESSAGE ARGS...: submit ARGS fails with CODE and MESSAGE, and
# leaves no jobs and no run behind.
refused() {
  local expected=$1 message=$2 code=0
  shift 2
  "$submit" "$@" >"$work/refused.out" 2>"$work/refused.err" || code=$?
  [[ $code -eq $expected ]] || fail "submit $* ended $code, expected $expected: $(cat "$work/refused.err")"
  grep -qF -- "$message" "$work/refused.err" || fail "submit $*: no '$message' in: $(cat "$work/refused.err")"
  [[ -z $(squeue -h) ]] || fail "submit $* queued jobs: $(squeue)"
  [[ ! -e $run/plan.txt ]] || fail "submit $* left a run in $run: $(ls "$run")"
}
refused 1 "shard 4 needs array index 4, but this cluster's MaxArraySize is 4 (indices 0 to 3); nothing was queued: use at most 4 shards" \
  "$work/program.json" --shards 5 --out "$run" --build "$build"
refused 2 "--sbatch-arg --array=0-1: submit sets --array itself" \
  "$work/program.json" --shards 2 --out "$run" --sbatch-arg --array=0-1 --build "$build"
refused 2 "--sbatch-arg -o: submit sets -o itself" \
  "$work/program.json" --shards 2 --out "$run" --sbatch-arg -o --build "$build"
refused 2 "--sbatch-arg takes one sbatch option, its value joined with '=' (--sbatch-arg --time=2:00:00), not '10'" \
  "$work/program.json" --shards 2 --out "$run" --sbatch-arg --time --sbatch-arg 10 --build "$build"
refused 2 "--max-running needs a number of tasks (0 for no limit), not '-1'" \
  "$work/program.json" --shards 2 --out "$run" --max-running -1 --build "$build"

# expect_jobs ARRAY MERGE TIMELIMIT THROTTLE TASKS: what the controller holds
# of the two jobs of a submission (no throttle: no ArrayTaskThrottle field).
expect_jobs() {
  local job
  for job in "$1" "$2"; do
    expect_equal "$(job_field "$job" TimeLimit)" "$3" "job $job's TimeLimit"
    expect_equal "$(job_field "$job" Reason)" JobHeldUser "job $job's Reason (--hold passed through)"
    expect_equal "$(job_field "$job" Partition)" debug "job $job's Partition"
  done
  expect_equal "$(job_field "$1" ArrayTaskThrottle)" "$4" "the array's ArrayTaskThrottle"
  expect_equal "$(queued_tasks "$1")" "$5" "the array's tasks"
  expect_equal "$(job_field "$2" Dependency)" "afterok:${1}_*(unfulfilled)" "the merge job's Dependency"
}
cancel() {
  scancel "$@"
  wait_for_jobs 60 "$@"
}

"$submit" "$work/program.json" --shards 4 --out "$run" --partition debug --max-running 2 \
  --sbatch-arg --time=7 --sbatch-arg=--hold --build "$build" -- --iterations 1 >"$work/submitted"
array=$(ids shards)
merge=$(ids merge)
expect_jobs "$array" "$merge" 00:07:00 2 "0 1 2 3"
cancel "$array" "$merge"

# --resume keeps the last submission's cluster options...
"$submit" --resume "$run" >"$work/submitted" 2>/dev/null
array=$(ids shards)
merge=$(ids merge)
expect_jobs "$array" "$merge" 00:07:00 2 "0 1 2 3"
cancel "$array" "$merge"
# ...and replaces each kind given again: all --sbatch-arg at once.
"$submit" --resume "$run" --max-running 3 --sbatch-arg=--hold --sbatch-arg=--time=9 >"$work/submitted" 2>/dev/null
array=$(ids shards)
merge=$(ids merge)
expect_jobs "$array" "$merge" 00:09:00 3 "0 1 2 3"
cancel "$array" "$merge"
"$submit" --resume "$run" --max-running 0 --sbatch-arg=--hold >"$work/submitted" 2>/dev/null
array=$(ids shards)
merge=$(ids merge)
expect_jobs "$array" "$merge" UNLIMITED "" "0 1 2 3"
cancel "$array" "$merge"

# Options that sbatch refuses queue nothing and are not kept: --resume
# submits the run without them.
rm -rf "$run"
code=0
"$submit" "$work/program.json" --shards 2 --out "$run" --sbatch-arg=--partition=nowhere --build "$build" \
  >"$work/submitted" 2>"$work/refused.err" || code=$?
[[ $code -eq 1 && -z $(squeue -h) ]] || fail "a partition sbatch refuses: status $code, queue: $(squeue)"
grep -qF "sbatch refused the shard array job; nothing of the run is queued: once that is fixed, scripts/slurm/submit --resume $run submits it" \
  "$work/refused.err" || fail "the refusal says: $(cat "$work/refused.err")"
"$submit" --resume "$run" --sbatch-arg=--hold >"$work/submitted" 2>/dev/null
array=$(ids shards)
merge=$(ids merge)
expect_jobs "$array" "$merge" UNLIMITED "" "0 1"
cancel "$array" "$merge"
echo "cluster options test passed"
