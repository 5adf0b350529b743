#!/usr/bin/env bash
# Runs inside scripts/slurm/test-cluster. Checks the two things the sharded
# run relies on: an array job's tasks all run, and a job that depends on the
# array with afterok starts only after every task succeeded, and is cancelled
# (rather than left pending forever) when one of them failed.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=jobs.sh
source "$(dirname "$0")/jobs.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

array=$(sbatch --parsable --array=0-2 --output="$work/task-%a.log" \
  --wrap="echo \$SLURM_ARRAY_TASK_ID > $work/task-\$SLURM_ARRAY_TASK_ID.done")
after=$(sbatch --parsable --dependency=afterok:"$array" --kill-on-invalid-dep=yes \
  --output="$work/after.log" --wrap="cat $work/task-0.done $work/task-1.done $work/task-2.done")
wait_for_jobs 120 "$array" "$after"
expect_state "$after" COMPLETED
expect_equal "$(cat "$work/after.log")" $'0\n1\n2' "the dependent job's output"

failing=$(sbatch --parsable --array=0-1 --output="$work/failing-%a.log" \
  --wrap="exit \$SLURM_ARRAY_TASK_ID")
blocked=$(sbatch --parsable --dependency=afterok:"$failing" --kill-on-invalid-dep=yes \
  --output="$work/blocked.log" --wrap="echo ran")
wait_for_jobs 120 "$failing" "$blocked"
expect_state "$blocked" CANCELLED
[[ ! -e $work/blocked.log ]] || fail "the job behind a failed task ran: $(cat "$work/blocked.log")"
echo "cluster test passed"
