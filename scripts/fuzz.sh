#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time: bash scripts/fuzz.sh [SECONDS]
# (default 60 each, one after another). `bash scripts/fuzz.sh --build` only
# builds them. New inputs collect in build/fuzz/corpus/<target>/, seeded
# from fuzz/corpus/<target>/; the repository's corpus is never written. A crash
# stops the run with status 1 and names the reproducer file: copy it into
# fuzz/reproducers/<target>/ so that every test run replays it. Stopping
# hands over the reproducer at once, not after the targets behind it have
# had their time; CI reads the status when its QEMU tests end, and fails then.
#
# FUZZ_JOBS=N runs N targets at a time (1 by default), each a process of its
# own that keeps its core for its whole time; each target's lines come when
# it ends. A crash in one stops the others.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
usage: bash scripts/fuzz.sh [SECONDS | --build]
Runs every libFuzzer target for SECONDS each (60 by default), one after
another, in build/fuzz. A crash stops the run with status 1 and names the
reproducer: copy it into fuzz/reproducers/<target>/ so that every test run
replays it.

Options:
  SECONDS      how long each target runs, a whole number
  --build      build the targets only
  -h, --help   this help
USAGE
}
fail_usage() {
  echo "fuzz.sh: error: $*" >&2
  exit 2
}

seconds=60
(($# <= 1)) || fail_usage "one argument at most, SECONDS or --build; $# given ($*)"
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  --build) seconds=--build ;;
  "") ;;
  -*) fail_usage "unknown option $1 (bash scripts/fuzz.sh --help lists them)" ;;
  *) [[ $1 =~ ^[0-9]+$ ]] || fail_usage "SECONDS must be a whole number, not '$1'"; seconds=$1 ;;
esac
jobs=${FUZZ_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || fail_usage "FUZZ_JOBS must be a whole number from 1, not '$jobs'"
bash scripts/install-deps.sh

build=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build "$build" --target fuzzers
[[ $seconds != --build ]] || exit 0

# The build lists its targets; no list, or an empty one, is a failed run,
# never a pass that fuzzed nothing.
list=$build/fuzz_targets.txt
[[ -f $list ]] || { echo "fuzz.sh: error: $list: no such file: the build lists no fuzzers" >&2; exit 1; }
targets=()
while IFS= read -r line || [[ -n $line ]]; do [[ -z $line ]] || targets+=("$line"); done <"$list"
((${#targets[@]} > 0)) || { echo "fuzz.sh: error: $list names no fuzzer" >&2; exit 1; }

declare -A running=()  # the fuzzers running, by process id: their targets
start() {
  local target=$1 work="$build/corpus/$1" crashes="$build/crashes/$1" seeds=()
  mkdir -p "$work" "$crashes"
  [[ -d fuzz/corpus/$target ]] && seeds+=("fuzz/corpus/$target")
  [[ -d fuzz/reproducers/$target ]] && seeds+=("fuzz/reproducers/$target")
  [[ -d $build/seeds/$target ]] && seeds+=("$build/seeds/$target")
  ((jobs > 1)) || echo "== $target: ${seconds}s"
  "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "${seeds[@]}" >"$build/$target.log" 2>&1 &
  running[$!]=$target
}
# TARGET STATUS: its lines; a failure names the reproducer, stops the
# fuzzers still running and ends the run.
finished() {
  local target=$1 status=$2 log="$build/$1.log" crashes="$build/crashes/$1" found pid
  ((jobs == 1)) || echo "== $target: ${seconds}s"
  if ((status != 0)); then
    found=$(ls -t "$crashes" 2>/dev/null | head -n 1)
    echo "fuzz.sh: $target failed; reproducer: $crashes/$found (log: $log)" >&2
    tail -n 30 "$log" >&2
    for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait
    exit 1
  fi
  # The last status line: executions, coverage features, corpus size.
  grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1
  grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
}

next=0
while ((next < ${#targets[@]} || ${#running[@]})); do
  while ((next < ${#targets[@]} && ${#running[@]} < jobs)); do
    start "${targets[next]}"
    next=$((next + 1))
  done
  status=0
  wait -n -p pid "${!running[@]}" || status=$?
  target=${running[$pid]}
  unset "running[$pid]"
  finished "$target" "$status"
done
