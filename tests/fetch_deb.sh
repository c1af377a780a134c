#!/usr/bin/env bash
# Fetches one of Debian's packages without installing it, into a cache a
# build keeps: a .deb of the archive's candidate version already there is
# not fetched again.
#   fetch_deb.sh PACKAGE DEBS_DIR   (prints the .deb's path)
set -euo pipefail
package=$1 debs=$2
fail() { echo "fetch_deb.sh: error: $*" >&2; exit 1; }
mkdir -p "$debs"
version=$(apt-cache policy "$package" | awk '$1 == "Candidate:" { print $2 }')
[[ -n $version && $version != "(none)" ]] || fail "apt-cache has no candidate for $package (is it in the archive? run apt-get update)"
file=
for f in "$debs/${package}_"*.deb; do
  [[ -f $f && $(dpkg-deb -f "$f" Version) == "$version" ]] && { file=$f; break; }
done
if [[ -z $file ]]; then
  (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "$package=$version" >&2) ||
    fail "apt-get download $package=$version failed"
  file=$(ls -t "$debs/${package}_"*.deb | head -n 1)
fi
echo "$file"
