#!/usr/bin/env bash
# Wall time of a whole `s3wake diff` of two good images, as a user runs it:
# start-up, both images over every sleep-type byte x board status and the corner
# bases, and the report. Prints the best and the median of several runs;
# other work on the machine only ever makes a run slower.
#   benchmarks/whole_diff.sh S3WAKE IMAGE_A IMAGE_B [RUNS]
set -euo pipefail
s3wake=$1 a=$2 b=$3 runs=${4:-7}
times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s%N)
  status=0
  report=$("$s3wake" diff "$a" "$b" 2>/dev/null) || status=$?
  end=$(date +%s%N)
  # Two toolchains lay the same code out differently: diff says so and exits
  # 1. Only a difference in behaviour, or a failure, stops the benchmark.
  if ((status != 0)) && ! grep -q '^Behaviour: the images agree on all' <<<"$report"; then
    echo "whole_diff.sh: s3wake diff exited $status without agreeing on behaviour:" >&2
    echo "$report" | tail -n 5 >&2
    exit 1
  fi
  times+=($(( (end - start) / 1000000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
printf 'whole diff of two good images (%s vs %s), %d runs on %d cores:\n' \
  "$(basename "$a")" "$(basename "$b")" "$runs" "$(nproc)"
printf '  best %d.%03d s, median %d.%03d s\n' \
  $((sorted[0] / 1000)) $((sorted[0] % 1000)) \
  $((sorted[runs / 2] / 1000)) $((sorted[runs / 2] % 1000))
