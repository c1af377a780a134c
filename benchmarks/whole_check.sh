#!/usr/bin/env bash
# Wall time of a whole `s3wake check` of an image, as a user runs it:
# start-up, the file rules, the proof beside the sample under emulation, the
# other load addresses and the report. Prints the best and the median of
# several runs; other work on the machine only ever makes a run slower.
#   benchmarks/whole_check.sh S3WAKE IMAGE [RUNS]
set -euo pipefail
s3wake=$1 image=$2 runs=${3:-7}
times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  if ! report=$("$s3wake" check "$image" 2>&1); then
    echo "whole_check.sh: s3wake check does not pass $image:" >&2
    echo "$report" | tail -n 5 >&2
    exit 1
  fi
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
printf 'whole check of %s, %d runs on %d cores:\n' "$(basename "$image")" "$runs" "$(nproc)"
printf '  best %d.%03d s, median %d.%03d s\n' \
  $((sorted[0] / 1000)) $((sorted[0] % 1000)) \
  $((sorted[runs / 2] / 1000)) $((sorted[runs / 2] % 1000))
