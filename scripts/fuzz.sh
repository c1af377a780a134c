#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time: bash scripts/fuzz.sh [SECONDS]
# (default 60 each, one after another). `bash scripts/fuzz.sh --build` only
# builds them. New inputs collect in build/fuzz/corpus/<target>/, seeded
# from fuzz/corpus/<target>/; the repository's corpus is never written. A crash
# stops the run with status 1 and names the reproducer file: copy it into
# fuzz/reproducers/<target>/ so that every test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

seconds=${1:-60}
[[ $seconds == --build || $seconds =~ ^[0-9]+$ ]] ||
  { echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2; }

build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build "$build" --target fuzzers
[[ $seconds != --build ]] || exit 0

status=0
while read -r target; do
  [[ -n $target ]] || continue
  work="$build/corpus/$target" crashes="$build/crashes/$target"
  mkdir -p "$work" "$crashes"
  seeds=()
  [[ -d fuzz/corpus/$target ]] && seeds+=("fuzz/corpus/$target")
  [[ -d fuzz/reproducers/$target ]] && seeds+=("fuzz/reproducers/$target")
  [[ -d $build/seeds/$target ]] && seeds+=("$build/seeds/$target")
  echo "== $target: ${seconds}s"
  log="$build/$target.log"
  if ! "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "${seeds[@]}" >"$log" 2>&1; then
    status=1
    found=$(ls -t "$crashes" 2>/dev/null | head -n 1)
    echo "fuzz.sh: $target failed; reproducer: $crashes/$found (log: $log)" >&2
    tail -n 30 "$log" >&2
    continue
  fi
  # The last status line: executions, coverage features, corpus size.
  grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1
  grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
done <"$build/fuzz_targets.txt"
exit "$status"
