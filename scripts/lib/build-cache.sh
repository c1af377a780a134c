# What the scripts that build into the shared cache have in common: where
# the cache is, one run at a time on a part of it, how long a step took, and
# the key an entry is found by. Sourced by build-test-bed.sh,
# platform-build.sh, install-deps.sh and debian-source.sh.
#
#   ${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/
#     test-bed/<key>/   the QEMU test bed (build-test-bed.sh)
#     kit/              the PI reference kit's builds (platform-build.sh)
#     apt/              the private source list (debian-source.sh)

# As the user gave it: the scripts name their entries by it.
build_cache_root=${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}

# FILE: holds an exclusive lock on FILE (made, with its folder, if need be)
# until the script ends, waiting while another run holds it. The lock's
# descriptor is build_cache_lock_fd (the last lock taken); the programs the
# script starts inherit it, as they do any open file, so one that may
# outlive the script (a service a package starts) is started with it closed:
# COMMAND {build_cache_lock_fd}>&-.
build_cache_lock() {
  mkdir -p "$(dirname "$1")" && exec {build_cache_lock_fd}>"$1" || die "cannot open the lock $1"
  flock "$build_cache_lock_fd" || die "cannot lock $1"
}

# The clock a step is timed by, in nanoseconds; build_seconds_since START
# prints the seconds since START, in tenths ("12.3").
build_clock() { date +%s%N; }
build_seconds_since() {
  local tenths=$((($(build_clock) - $1 + 50000000) / 100000000))
  echo "$((tenths / 10)).$((tenths % 10))"
}

# An entry's key: the first 16 hex digits of the SHA-256 of standard input,
# everything the entry is built from written there.
build_cache_key() { sha256sum | cut -c1-16; }
