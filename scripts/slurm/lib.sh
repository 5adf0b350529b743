# shellcheck shell=bash
# The variables set here are read by the scripts that source this file.
# shellcheck disable=SC2034
# What scripts/slurm/submit and scripts/slurm/status share: the files of a run
# directory, and what the cluster says about the run's jobs.
#
# A run directory holds, besides the shards' outputs and logs:
#   run.txt     what the finished shards depend on (snapshot and its checksum,
#               shard count, programs and their checksums, bench options),
#               one "key value" entry a line; written once per run
#   sbatch.txt  the cluster options of the last submission sbatch accepted
#   jobs.txt    every submission's job ids: "shards ID INDICES" and "merge ID"

die() {
  echo "Error: $*" >&2
  exit 1
}

declare -A queued_task=()

# The names a run writes into its directory, as glob patterns.
# The outputs first: they are what a refusal names.
run_file_patterns=(results.txt results.json 'shard-*.txt' 'shard-*.txt.partial'
  'shard-*.host' 'shard-*.log' 'results.*.partial' merge.log plan.txt run.txt
  sbatch.txt jobs.txt shard.sh merge.sh)

# run_files DIR: those of the run's files that exist in DIR, one a line.
run_files() {
  local pattern file
  for pattern in "${run_file_patterns[@]}"; do
    for file in "$1"/$pattern; do
      [[ -e $file ]] && echo "$file"
    done
  done
  return 0
}

# read_run DIR: DIR/run.txt into run_snapshot, run_snapshot_bytes,
# run_snapshot_sha256, run_shards, run_bench, run_bench_sha256, run_results,
# run_results_sha256 and the array run_options.
read_run() {
  local file=$1/run.txt line key value number=0
  [[ -f $file ]] || die "$1 holds no run started by scripts/slurm/submit ($file is missing)"
  run_snapshot="" run_snapshot_bytes="" run_snapshot_sha256="" run_shards=""
  run_bench="" run_bench_sha256="" run_results="" run_results_sha256=""
  run_options=()
  while IFS= read -r line || [[ -n $line ]]; do
    ((++number))
    [[ -z $line || $line == \#* ]] && continue
    key=${line%% *}
    value=${line#"$key"}
    value=${value# }
    case $key in
    snapshot) run_snapshot=$value ;;
    snapshot-bytes) run_snapshot_bytes=$value ;;
    snapshot-sha256) run_snapshot_sha256=$value ;;
    shards) run_shards=$value ;;
    bench) run_bench=$value ;;
    bench-sha256) run_bench_sha256=$value ;;
    results) run_results=$value ;;
    results-sha256) run_results_sha256=$value ;;
    bench-option) run_options+=("$value") ;;
    *) die "$file:$number: unknown entry '$key'" ;;
    esac
  done <"$file"
  [[ -n $run_snapshot && -n $run_snapshot_sha256 && -n $run_bench && -n $run_results &&
    $run_shards =~ ^[1-9][0-9]*$ ]] || die "$file is incomplete: it names no snapshot, programs or shard count"
}

# read_jobs DIR: DIR/jobs.txt into job_arrays and job_array_indices (the
# array jobs, oldest first, and the indices each was submitted with) and
# job_merges (the merge jobs, oldest first).
read_jobs() {
  local kind id indices
  job_arrays=() job_array_indices=() job_merges=()
  [[ -f $1/jobs.txt ]] || return 0
  while read -r kind id indices; do
    case $kind in
    shards)
      job_arrays+=("$id")
      job_array_indices+=("$indices")
      ;;
    merge) job_merges+=("$id") ;;
    esac
  done <"$1/jobs.txt"
}

# expand_indices "0,2-4": 0 2 3 4, one a line.
expand_indices() {
  local part
  local -a parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      seq "${part%-*}" "${part#*-}"
    else
      echo "$part"
    fi
  done
}

# compress_indices 0 2 3 4: "0,2-4" (ascending input).
compress_indices() {
  local text="" first="" last="" index
  for index in "$@" ""; do
    if [[ -n $last && -n $index ]] && ((index == last + 1)); then
      last=$index
      continue
    fi
    if [[ -n $first ]]; then
      [[ -n $text ]] && text+=,
      if ((first == last)); then text+=$first; else text+=$first-$last; fi
    fi
    first=$index last=$index
  done
  echo "$text"
}

# read_queue: what the queue holds of the jobs in jobs.txt (read_jobs first).
# Sets queued_task[INDEX]="STATE|NODE|REASON|ARRAYID" for array tasks and
# queued_merge="STATE|NODE|REASON|ID" for a merge job, and the list
# queued_jobs of their job ids, ascending. Fails when the queue cannot be read.
read_queue() {
  local array_id index state node reason id
  queued_task=() queued_merge="" queued_jobs=()
  local -A ours=() merges=() seen=()
  for id in "${job_arrays[@]}"; do ours[$id]=1; done
  for id in "${job_merges[@]}"; do merges[$id]=1; done
  command -v squeue >/dev/null || return 1
  local listing
  listing=$(squeue -h -r -n tessel-shards,tessel-merge -o '%F|%K|%T|%N|%r' 2>/dev/null) || return 1
  while IFS='|' read -r array_id index state node reason; do
    [[ -n $array_id ]] || continue
    if [[ -n ${ours[$array_id]:-} && $index =~ ^[0-9]+$ ]]; then
      queued_task[$index]="$state|$node|$reason|$array_id"
    elif [[ -n ${merges[$array_id]:-} ]]; then
      queued_merge="$state|$node|$reason|$array_id"
    else
      continue
    fi
    [[ -n ${seen[$array_id]:-} ]] || queued_jobs+=("$array_id")
    seen[$array_id]=1
  done <<<"$listing"
  if ((${#queued_jobs[@]})); then
    mapfile -t queued_jobs < <(printf '%s\n' "${queued_jobs[@]}" | sort -n)
  fi
  return 0
}

# refuse_while_queued DIR WHAT: dies when a job of the run in DIR is still
# queued or running (read_jobs first), or when the queue cannot be read.
refuse_while_queued() {
  ((${#job_arrays[@]} + ${#job_merges[@]})) || return 0
  read_queue || die "cannot read the queue (squeue failed), so cannot tell whether the run in $1 is still going; $2"
  ((${#queued_jobs[@]} == 0)) ||
    die "jobs ${queued_jobs[*]} of the run in $1 are still queued or running: wait for them (scripts/slurm/status $1), or cancel them with: scancel ${queued_jobs[*]}"
}

# shard_check RESULTS FILE: succeeds when FILE is a complete bench output,
# as merge will read it; otherwise prints the reader's reason.
shard_check() {
  local reason
  [[ -e $2 ]] || {
    echo "no output"
    return 1
  }
  reason=$("$1" export "$2" 2>&1 >/dev/null) && return 0
  echo "${reason#Error: }"
  return 1
}

# sha256 FILE: its SHA-256 digest in hex.
sha256() {
  local digest
  digest=$(sha256sum "$1") || die "cannot read $1"
  echo "${digest%% *}"
}
