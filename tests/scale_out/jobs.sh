# shellcheck shell=bash
# Helpers for tests that run inside scripts/slurm/test-cluster.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for_jobs SECONDS JOBID...: waits until none of the jobs is pending or
# running any more; fails after SECONDS with the queue as it stands.
wait_for_jobs() {
  local seconds=$1 deadline
  shift
  deadline=$((SECONDS + seconds))
  local ids
  ids=$(IFS=,; echo "$*")
  while [[ -n $(squeue -h -j "$ids" -t PENDING,RUNNING,CONFIGURING,COMPLETING -o %i 2>/dev/null) ]]; do
    if ((SECONDS >= deadline)); then
      squeue -j "$ids" >&2 || true
      fail "jobs $* did not finish within ${seconds}s"
    fi
    sleep 0.5
  done
}

# The state of a finished job, as the controller keeps it for a while.
job_state() {
  scontrol show job "$1" -o | grep -o 'JobState=[A-Z_]*' | head -n 1 | cut -d= -f2
}

expect_state() {
  local state
  state=$(job_state "$1")
  [[ $state == "$2" ]] || fail "job $1 ended $state, expected $2: $(scontrol show job "$1" -o)"
}

expect_equal() {
  [[ $1 == "$2" ]] || fail "$3: got '$1', expected '$2'"
}

# The indices of an array job's tasks that are still queued, ascending, on
# one line.
queued_tasks() {
  { squeue -h -r -j "$1" -o %K 2>/dev/null || true; } | sort -n | paste -sd ' ' -
}

# job_field JOBID KEY: KEY's value in scontrol's record of the job (the
# first record of an array).
job_field() {
  scontrol -o show job "$1" | head -n 1 | grep -o "\(^\| \)$2=[^ ]*" | cut -d= -f2-
}
