#!/bin/bash
# Rescales one dataset as a Slurm array job, one shard of it per task:
#
#   sbatch --array=0-15 deploy/slurm/morvane.sbatch IN_DIR OUT_DIR SCALE
#
# Task K of the array's N (K = (SLURM_ARRAY_TASK_ID - SLURM_ARRAY_TASK_MIN)
# / step, so --array=5-8 and --array=0-30:10 work; a list of ids that is
# not one range is refused) runs
#
#   morvane --resume -j "${SLURM_CPUS_PER_TASK:-0}" --shard K/N IN_DIR OUT_DIR SCALE
#
# (-j 0: the CPUs the task may use; give --cpus-per-task to choose), and
# without --resume when IN_DIR and OUT_DIR are one directory. A task that is
# requeued (--requeue) or resubmitted resumes: it does only what it left. To
# resubmit one shard alone, name it, without --array:
#
#   sbatch --export=ALL,MORVANE_SHARD=1/4 deploy/slurm/morvane.sbatch IN_DIR OUT_DIR SCALE
#
# It runs the morvane on PATH, or the program MORVANE names. Its exit status
# is morvane's: 0 done, 1 a sample failed, 2 refused, 75 the shard is already
# running.
#SBATCH --job-name=morvane
#SBATCH --ntasks=1

set -u

fail() {
  echo "morvane.sbatch: $*" >&2
  exit 2
}

[ $# -eq 3 ] || fail "usage: sbatch [--array=A-B[:S]] morvane.sbatch IN_DIR OUT_DIR SCALE"
in_dir=$1 out_dir=$2 scale=$3

# The shard this task takes, as K/N; empty for the whole dataset.
shard_of_task() {
  if [ -n "${MORVANE_SHARD:-}" ]; then
    [ -z "${SLURM_ARRAY_TASK_ID:-}" ] ||
      fail "MORVANE_SHARD names one shard: submit it without --array"
    echo "$MORVANE_SHARD"
    return
  fi
  [ -n "${SLURM_ARRAY_TASK_ID:-}" ] || return 0
  local id=$SLURM_ARRAY_TASK_ID min=${SLURM_ARRAY_TASK_MIN:-}
  local max=${SLURM_ARRAY_TASK_MAX:-} count=${SLURM_ARRAY_TASK_COUNT:-}
  local step=${SLURM_ARRAY_TASK_STEP:-}
  local number='^[0-9]+$'
  [[ $id =~ $number && $min =~ $number && $max =~ $number && $count =~ $number &&
     $step =~ $number ]] && [ "$step" -gt 0 ] &&
    [ $(((max - min) % step)) -eq 0 ] && [ $(((max - min) / step + 1)) -eq "$count" ] &&
    [ $(((id - min) % step)) -eq 0 ] ||
    fail "the array must be one range of ids (--array=A-B or A-B:S), not a list"
  echo "$(((id - min) / step))/$count"
}

shard=$(shard_of_task) || exit
program=${MORVANE:-morvane}
args=(-j "${SLURM_CPUS_PER_TASK:-0}")
[ -n "$shard" ] && args+=(--shard "$shard")
# In place a finished sample cannot be told from one to do: no resuming.
# (An output root apart from the input that shares one of its folders is
# refused by the program.)
[ "$in_dir" -ef "$out_dir" ] || args=(--resume "${args[@]}")

exec "$program" "${args[@]}" -- "$in_dir" "$out_dir" "$scale"
