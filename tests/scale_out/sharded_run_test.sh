#!/usr/bin/env bash
# tests/scale_out/sharded_run_test.sh BUILD_DIR, inside scripts/slurm/test-cluster.
#
# A generated multi-phase snapshot runs as 4 shards through scripts/slurm/submit;
# the merged report must equal a single-process run of the same snapshot with
# the timings masked, and the JSON export must say which shard and host
# measured each phase.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR source=jobs.sh
source "$here/jobs.sh"
build=$(cd "$1" && pwd)
gen="$build/tools/exchange_snapshot_gen/exchange_snapshot_gen"
bench="$build/tools/exchange_schedule_bench/exchange_schedule_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS

"$gen" --workload mixed --tiles 64 --phases 12 --transfers 60 --seed 15 -o "$work/program.json"
options=(--warmup 1 --iterations 2 --dump-tile 3)

# Submissions that cannot work are refused before anything is queued: usage
# errors with status 2, a bad snapshot or shard count with status 1 and the
# message the bench or the plan gives.
submit_fails() {
  local expected=$1 message=$2 status=0
  shift 2
  "$root/scripts/slurm/submit" "$@" --build "$build" >"$work/refused.out" 2>"$work/refused.err" || status=$?
  [[ $status -eq $expected ]] || fail "submit $* ended $status, expected $expected: $(cat "$work/refused.err")"
  grep -qF -- "$message" "$work/refused.err" || fail "submit $*: no '$message' in: $(cat "$work/refused.err")"
}
submit_fails 2 "--out DIR is required" "$work/program.json" --shards 2
submit_fails 2 "--shards needs a number" "$work/program.json" --shards 0x2 --out "$work/x"
submit_fails 2 "--shards needs a number" "$work/program.json" --shards 0 --out "$work/x"
submit_fails 2 "--phase is chosen by the plan" "$work/program.json" --shards 2 --out "$work/x" -- --phase 1
submit_fails 2 "unknown option --shard" "$work/program.json" --shard 2 --out "$work/x"
submit_fails 1 "Error: --shards 13 is more than the snapshot's 12 phases" "$work/program.json" --shards 13 --out "$work/x"
echo '{"schema_version": 3}' >"$work/broken.json"
submit_fails 1 "Error: parse $work/broken.json" "$work/broken.json" --shards 1 --out "$work/x"
[[ -z $(squeue -h) ]] || fail "a refused submission queued jobs: $(squeue)"

submitted=$("$root/scripts/slurm/submit" "$work/program.json" --shards 4 --out "$work/out" \
  --build "$build" -- "${options[@]}")
echo "$submitted"
array=$(sed -n 's/^shards=\([0-9]*\)$/\1/p' <<<"$submitted")
merge=$(sed -n 's/^merge=\([0-9]*\)$/\1/p' <<<"$submitted")
[[ -n $array && -n $merge ]] || fail "submit printed no job ids: $submitted"

show_run() {
  local f
  for f in "$work"/out/*; do
    echo "----- $(basename "$f")" >&2
    head -c 4000 "$f" >&2
  done
}
trap 'status=$?; ((status == 0)) || show_run; rm -rf "$work"' EXIT
wait_for_jobs 300 "$array" "$merge"
expect_state "$merge" COMPLETED

mask() { sed -E 's/(Ms=)[0-9.]+/\1-/g' "$1"; }
"$bench" "$work/program.json" "${options[@]}" >"$work/single.txt"
diff <(mask "$work/single.txt") <(mask "$work/out/results.txt") >&2 ||
  fail "the merged report differs from the single-process run (masked timings), diff above"
[[ $(wc -l <"$work/out/plan.txt") -eq 4 ]] || fail "the plan does not have 4 shards"
for i in 0 1 2 3; do
  [[ -s $work/out/shard-$i.txt ]] || fail "shard-$i.txt is missing or empty"
done

# Every phase names its shard and the host that measured it.
host=$(uname -n)
json="$work/out/results.json"
[[ $(grep -c "\"host\": \"$host\"" "$json") -eq 16 ]] ||
  fail "results.json does not name host $host for 12 phases and 4 shards: $(cat "$json")"
for i in 0 1 2 3; do
  grep -q "\"shard\": $i" "$json" || fail "results.json names no phase of shard $i"
done
# A shard that fails (relocating every address past 2^32 overflows) keeps the
# merge job from running: it is cancelled, and no results appear.
submitted=$("$root/scripts/slurm/submit" "$work/program.json" --shards 2 --out "$work/failing" \
  --build "$build" -- --relocate-by 4294967295)
array=$(sed -n 's/^shards=\([0-9]*\)$/\1/p' <<<"$submitted")
merge=$(sed -n 's/^merge=\([0-9]*\)$/\1/p' <<<"$submitted")
wait_for_jobs 300 "$array" "$merge"
expect_state "$merge" CANCELLED
[[ ! -e $work/failing/results.txt && ! -e $work/failing/results.json ]] ||
  fail "a run with a failed shard produced results"
grep -q "Error: relocated address overflow" "$work/failing/shard-0.log" ||
  fail "shard-0.log does not hold the shard's error: $(cat "$work/failing/shard-0.log")"

echo "sharded run matches the single-process run; test took $((SECONDS - started))s inside the cluster"
