#!/usr/bin/env bash
# Runs one set of s3wake command lines with two builds of the tool and
# reports every run where they differ: stdout, stderr, exit status, or the
# files the run left. For a change that must leave what a user sees as it
# is: build the tool before and after it, then
#
#   tests/compare_tool_runs.sh OLD/s3wake NEW/s3wake BUILD_DIR
#
# BUILD_DIR is a test tree (build/test) whose fixtures the runs read: the
# shipped images, the wrong and faulty images, the JSON-contract fixtures.
# Both tools run in the same scratch folder with the same relative paths, so
# that file names in messages compare equal. A tool's --help names its own
# default image path; build both in the same tree path, or leave them out
# with --no-help. --only REGEX keeps the runs whose command line matches.
#
# Exit status: 0 when every run agrees, 1 when one differs, 2 on bad usage.
set -uo pipefail

usage() { sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0"; }
help_runs=1
only=
args=()
while (($#)); do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --no-help) help_runs=0 ;;
    --only) only=${2:-}; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
if ((${#args[@]} != 3)); then
  echo "compare_tool_runs.sh: error: give OLD_TOOL NEW_TOOL BUILD_DIR (see --help)" >&2
  exit 2
fi
old=$(realpath "${args[0]}") new=$(realpath "${args[1]}") tree=$(realpath "${args[2]}")
for t in "$old" "$new"; do
  [[ -x $t ]] || { echo "compare_tool_runs.sh: error: $t: not an executable" >&2; exit 2; }
done
[[ -f $tree/S3WakeFilterPei.efi ]] || { echo "compare_tool_runs.sh: error: $tree: no S3WakeFilterPei.efi (a test tree?)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
in=$work/in
mkdir -p "$in"

# The inputs: good ones, and each way a file can be wrong.
cp "$tree/S3WakeFilterPei.efi" "$in/module.efi"
cp "$tree/S3WakeFilterPei-mingw.efi" "$in/mingw.efi"
cp "$tree/S3WakeFilterPei.ffs" "$in/module.ffs"
cp "$tree/tests/json_contract/firmware.fd" "$in/firmware.fd"
cp "$tree/tests/json_contract/unplaced.fd" "$in/unplaced.fd"
cp "$tree/tests/json_contract/recording.jsonl" "$in/recording.jsonl"
cp "$tree/tests/json_contract/broken.jsonl" "$in/broken.jsonl"
cp "$tree/seeds/pe_image/CpuIoProviderPei.efi" "$in/provider.efi"
mkdir -p "$in/fixtures"
for f in "$tree"/tests/wrong_images/*.efi "$tree"/tests/faulty_images/*.efi "$tree"/tests/*.efi; do
  [[ -f $f ]] && cp "$f" "$in/fixtures/$(basename "$f")"
done
mkdir -p "$in/a_directory"
: >"$in/empty"
printf 'this is not a PE image\n' >"$in/text.txt"
head -c 100 "$in/module.efi" >"$in/cut100.efi"
head -c "$(($(stat -c %s "$in/module.efi") / 2))" "$in/module.efi" >"$in/cut_half.efi"
head -c 4096 "$in/firmware.fd" >"$in/cut.fd"
# One byte set to 0xFF at each offset, through the headers of the image and
# of the firmware volume.
flip() {  # SRC OFFSET DEST
  cp "$1" "$3"
  printf '\xff' | dd of="$3" bs=1 seek="$(($2))" conv=notrunc status=none
}
image_flips=(0x00 0x01 0x3C 0x3D 0x80 0x84 0x86 0x94 0x98 0xA8 0xB4 0xB8 0xD4 0xDC 0x100 0x130 0x178 0x17C 0x180 0x188 0x190 0x1A0)
for o in "${image_flips[@]}"; do flip "$in/module.efi" "$o" "$in/flip_$o.efi"; done
fd_flips=(0x28 0x2C 0x20 0x30 0x34 0x38 0x48 0x50 0x60 0x78 0x90)
for o in "${fd_flips[@]}"; do flip "$in/firmware.fd" "$o" "$in/flip_$o.fd"; done
ffs_flips=(0x00 0x10 0x12 0x14 0x16 0x17 0x18 0x1C)
for o in "${ffs_flips[@]}"; do flip "$in/module.ffs" "$o" "$in/flip_$o.ffs"; done
printf '{' >"$in/m_not_json.json"
printf '[]' >"$in/m_array.json"
printf '{"pm1_evt_base":"0x800","colour":"red"}' >"$in/m_unknown_key.json"
printf '{"pm1_evt_base":2048}' >"$in/m_number.json"
printf '{"pm1_evt_base":"0x10000"}' >"$in/m_too_big.json"
printf '{"board":"0x100"}' >"$in/m_board.json"
printf '{"entry_esp":"0x1001"}' >"$in/m_esp.json"
printf 'not a trace\n' >"$in/trace_text.log"
printf 'memory_region_ops_write cpu 0 mr 0x0 addr 0xcf9 value 0x6 size 1 name io\n' >"$in/trace_one.log"
ln -s "$in/module.efi" "$in/link_to_module.efi"

runs=()
add() { runs+=("$*"); }
bad_images=(missing.efi a_directory empty text.txt cut100.efi cut_half.efi "${image_flips[@]/#/flip_}")
for i in "${!bad_images[@]}"; do
  case ${bad_images[$i]} in flip_*) bad_images[$i]=${bad_images[$i]}.efi ;; esac
done
image_verbs=("info" "dispatch" "scenario" "check" "prove" "ffs --output out.ffs" "place --base 0x800000 --output out.efi" "record -o out.jsonl" "diff in/module.efi")
for verb in "${image_verbs[@]}"; do
  for img in "${bad_images[@]}"; do add "$verb in/$img"; add "--json $verb in/$img"; done
done
for f in "$in"/fixtures/*.efi; do
  add "check ${f#"$work/"}"
  add "--json check ${f#"$work/"}"
  add "prove ${f#"$work/"}"
  add "--json prove ${f#"$work/"}"
  add "dispatch ${f#"$work/"}"
  add "--json dispatch ${f#"$work/"}"
  add "diff in/module.efi ${f#"$work/"}"
  add "place --base 0x800000 --output out.efi ${f#"$work/"}"
done
number_options=(--pm1-evt-base --pm1-cnt-base --gpe0-base --gpe0-en --pm1-en --sleep-type-byte --board --entry-esp --max-instructions)
bad_numbers=(zz 0x10000 -1 '' 0x 08 1_0 0x1001 0xFFFFFFFF 99999999999999999999)
for o in "${number_options[@]}"; do
  for n in "${bad_numbers[@]}"; do add "dispatch in/module.efi $o '$n'"; done
done
for n in "${bad_numbers[@]}"; do
  add "scenario in/module.efi --wake '$n'"
  add "check in/module.efi --max-reports '$n'"
  add "prove in/module.efi --max-paths '$n'"
  add "place in/module.efi --base '$n' --output out.efi"
  add "ffs in/module.efi --erase-polarity '$n' --output out.ffs"
  add "ffs in/module.efi --file-guid '$n' --output out.ffs"
done
# A solver time-out that parses is a race against the machine's load: only
# the ones that do not parse.
for n in zz -1 '' 0x 1_0 99999999999999999999; do add "prove in/module.efi --solver-timeout-ms '$n'"; done
for m in m_not_json m_array m_unknown_key m_number m_too_big m_board m_esp missing a_directory; do
  add "dispatch in/module.efi --machine in/$m.json"
  add "scenario in/module.efi --machine in/$m.json"
  add "diff in/module.efi in/mingw.efi --machine in/$m.json"
done
firmwares=(missing.fd a_directory empty text.txt cut.fd module.efi module.ffs "${fd_flips[@]/#/flip_}")
for i in "${!firmwares[@]}"; do
  case ${firmwares[$i]} in flip_*) firmwares[$i]=${firmwares[$i]}.fd ;; esac
done
for fw in "${firmwares[@]}"; do
  add "fv in/$fw"
  add "--json fv in/$fw"
  add "check in/$fw"
  add "insert --firmware in/$fw --output out.fd"
done
for ffs in missing.ffs a_directory empty cut100.efi "${ffs_flips[@]/#/flip_}"; do
  case $ffs in flip_*) ffs=$ffs.ffs ;; esac
  add "fv in/$ffs"
  add "insert --firmware in/firmware.fd --peim in/$ffs --output out.fd"
done
# Output paths the tool did not create and must not replace.
# (A FIFO is written as a stream, as /dev/stdout is, and would wait for a
# reader: it has a test of its own.)
for out in in/module.efi in/a_directory in/link_to_module.efi /dev/null nowhere/out.bin; do
  add "ffs in/module.efi --output $out"
  add "place in/module.efi --base 0x800000 --output $out"
  add "record in/module.efi -o $out"
  add "insert --firmware in/firmware.fd --output $out"
  add "prove in/module.efi -o $out"
  add "dispatch in/module.efi --vcd $out"
done
add "insert --firmware in/firmware.fd --output in/firmware.fd"
add "insert --firmware in/firmware.fd --peim in/module.ffs --output out.fd"
add "insert --firmware in/firmware.fd --peim in/provider.efi --output out.fd"
add "insert --firmware in/unplaced.fd --output out.fd"
add "check in/module.efi --against in/broken.jsonl"
add "check in/module.efi --against in/missing.jsonl"
add "check in/fixtures/resets_the_machine.efi --against in/recording.jsonl"
add "check in/module.efi --map in/missing.map"
add "check in/module.efi --map in/text.txt"
for log in trace_text.log trace_one.log missing.log a_directory empty; do
  add "qemu-trace in/$log"
  add "--json qemu-trace in/$log"
done
add "no-such-verb"
add "dispatch --no-such-option"
add "diff in/module.efi"
add "insert --output out.fd"
add ""
if ((help_runs)); then
  add "--help"
  add "--version"
  for verb in info dispatch scenario diff record check prove ffs place insert fv qemu-trace; do add "$verb --help"; done
fi

# One run: the tool's streams and status, and what it left in the folder:
# each new file's name and checksum, and each input's name, kind, size and
# time, so that an input the run replaced or touched shows.
listing() { (cd "$work" && find in -printf '%p %y %s %T@ %l\n' | sort); }
run_one() {  # TOOL COMMAND OUT_PREFIX
  (cd "$work" && rm -rf out.* nowhere && eval "timeout 300 \"$1\" $2" >"$3.raw" 2>"$3.err" </dev/null; echo $? >"$3.rc")
  # What a run measures of its own time is the one thing two runs may differ in.
  sed -E 's/"(solver_)?time_us":[0-9]+/"\1time_us":T/g; s/^Time: .*/Time: T/' "$3.raw" >"$3.out"
  {
    listing
    (cd "$work" && find . -maxdepth 2 \( -path ./in -o -path ./cmp -o -path ./pristine \) -prune -o -type f -print0 |
       sort -z | xargs -0 -r sha256sum)
  } >"$3.files"
  # Put back any input the run changed, for the next run.
  if [[ $(listing) != "$pristine_listing" ]]; then
    rm -rf "$work/in" && cp -a "$work/pristine" "$work/in"
  fi
}
cp -a "$in" "$work/pristine"
pristine_listing=$(listing)
mkdir -p "$work/cmp"
differ=0
n=0
for cmd in "${runs[@]}"; do
  [[ -n $only && ! $cmd =~ $only ]] && continue
  n=$((n + 1))
  ((n % 100 == 0)) && echo "... $n of ${#runs[@]} runs, $differ differ" >&2
  run_one "$old" "$cmd" "$work/cmp/old"
  run_one "$new" "$cmd" "$work/cmp/new"
  for part in out err rc files; do
    if ! cmp -s "$work/cmp/old.$part" "$work/cmp/new.$part"; then
      differ=$((differ + 1))
      echo "DIFFERS ($part): s3wake $cmd"
      diff "$work/cmp/old.$part" "$work/cmp/new.$part" | head -8 | sed 's/^/    /'
      break
    fi
  done
done
echo "$n runs, $differ differ"
((differ == 0))
