# Debian's source packages, fetched without touching the system's apt
# configuration: sourced by build-test-bed.sh (qemu) and platform-build.sh
# (edk2), which define die(). It sources build-cache.sh beside it for the
# cache's place.
#
# apt fetches a source package only through a deb-src entry, and the system
# may have none. So a private source list is derived from the system's deb
# entries for Debian's archive (deb822 stanzas and one-line entries alike,
# each with its Signed-By, which the archive's signatures are checked
# against), and apt reads it with lists and a package cache of its own, all
# in the project's cache:
#   ${S3WAKE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/s3wake}/apt/
#     deb-src.sources   the private list: Types deb-src
#     parts/            an empty sources.list.d, so that nothing else is read
#     lists/ cache/     what apt-get update fetched for it, and apt's cache
# Every apt command of these scripts runs with those -o options: /etc/apt,
# /var/lib/apt/lists and /var/cache/apt are read as the system has them and
# never written, and no root is needed.
#
# An entry is Debian's archive when the Release file apt already holds for
# it says Origin: Debian or Debian Backports (a mirror of it, say), or,
# where apt holds none yet, when its address is on debian.org. A third-party
# repository whose address merely says "debian" is not taken: it may
# publish no sources, and one failing index fails apt-get update.
#
# S3WAKE_APT_ETC: where the system's apt configuration is read (/etc/apt;
# the tests give a made-up one).

source "$(dirname "${BASH_SOURCE[0]}")/build-cache.sh"
debian_source_dir=$build_cache_root/apt
[[ $debian_source_dir == /* ]] || debian_source_dir=$PWD/$debian_source_dir  # apt-get source runs elsewhere
debian_source_list=$debian_source_dir/deb-src.sources
debian_source_options=(
  -o "Dir::Etc::SourceList=$debian_source_list"
  -o "Dir::Etc::SourceParts=$debian_source_dir/parts"
  -o "Dir::State::Lists=$debian_source_dir/lists"
  -o "Dir::Cache=$debian_source_dir/cache"
  # apt run as root downloads as _apt, which cannot reach a root's home.
  -o "APT::Sandbox::User=$(id -un 2>/dev/null)"
)
debian_source_listed=()
debian_source_ready=

# The deb-src stanzas for the Debian archives among the system's deb entries,
# in the order apt reads its sources.
debian_source_entries() {
  local etc=${S3WAKE_APT_ETC:-/etc/apt} f mode origins
  # What apt knows of each deb entry's Release: its address, suite, origin.
  origins=$(apt-get indextargets -o "Dir::Etc::SourceList=$etc/sources.list" \
    -o "Dir::Etc::SourceParts=$etc/sources.list.d" --format '$(REPO_URI) $(RELEASE) $(ORIGIN)' 2>/dev/null |
    sort -u) || true
  for f in "$etc/sources.list" "$etc"/sources.list.d/*; do
    case $f in
      *.sources) mode=deb822 ;;
      *.list) mode=one-line ;;
      *) continue ;;
    esac
    [[ -f $f ]] || continue
    DEBIAN_SOURCE_ORIGINS=$origins awk -v mode="$mode" '
      BEGIN {
        if (mode == "deb822") RS = ""
        n = split(ENVIRON["DEBIAN_SOURCE_ORIGINS"], line, "\n")
        for (i = 1; i <= n; i++) {
          if ((m = split(line[i], w, " ")) < 3 || w[3] == "$(ORIGIN)") continue
          o = w[3]
          for (k = 4; k <= m; k++) o = o " " w[k]
          sub(/\/+$/, "", w[1])
          origin[w[1] " " w[2]] = o
        }
      }
      function debian(uri, suite,   u, host) {
        u = uri; sub(/\/+$/, "", u)
        if ((u " " suite) in origin) return origin[u " " suite] ~ /^Debian( Backports)?$/
        host = uri
        if (!sub(/^[a-z0-9+.-]+:\/\//, "", host)) return 0
        sub(/\/.*$/, "", host); sub(/^.*@/, "", host); sub(/:[0-9]*$/, "", host)
        return tolower(host) ~ /(^|\.)debian\.org$/
      }
      # The suites of one address that are Debian archive, as a stanza.
      function stanza(uri, suites, rest,   n, s, i, taken) {
        n = split(suites, s, " "); taken = ""
        for (i = 1; i <= n; i++) if (debian(uri, s[i])) taken = taken (taken == "" ? "" : " ") s[i]
        if (taken != "") printf "Types: deb-src\nURIs: %s\nSuites: %s\n%s\n", uri, taken, rest
      }
      # A one-line option as the deb822 field apt reads it from.
      function field(name,   out, n, w, i) {
        if (name == "arch") return "Architectures"
        if (name == "arch+") return "Architectures-Add"
        if (name == "arch-") return "Architectures-Remove"
        if (name == "lang") return "Languages"
        if (name == "lang+") return "Languages-Add"
        if (name == "lang-") return "Languages-Remove"
        if (name == "target") return "Targets"
        if (name == "target+") return "Targets-Add"
        if (name == "target-") return "Targets-Remove"
        n = split(name, w, "-"); out = ""
        for (i = 1; i <= n; i++) out = out (i > 1 ? "-" : "") toupper(substr(w[i], 1, 1)) substr(w[i], 2)
        sub(/^Pdiffs$/, "PDiffs", out); sub(/^Inrelease-Path$/, "InRelease-Path", out)
        return out
      }
      mode == "deb822" {
        n = split($0, l, "\n"); types = uris = suites = enabled = rest = ""; keep = 0
        for (i = 1; i <= n; i++) {
          if (l[i] ~ /^#/) continue
          if (l[i] ~ /^[ \t]/) { if (keep) rest = rest l[i] "\n"; continue }
          name = tolower(l[i]); sub(/:.*/, "", name)
          value = l[i]; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
          keep = 0
          if (name == "types") types = value
          else if (name == "uris") uris = value
          else if (name == "suites") suites = value
          else if (name == "enabled") enabled = tolower(value)
          else { keep = 1; rest = rest l[i] "\n" }
        }
        if (enabled == "no" || (" " types " ") !~ /[ \t]deb[ \t]/) next
        m = split(uris, u, " ")
        for (j = 1; j <= m; j++) stanza(u[j], suites, rest)
      }
      mode == "one-line" {
        sub(/#.*/, "")
        if ($1 != "deb" && $1 !~ /^deb\[/) next
        entry = $0; sub(/^[ \t]*deb[ \t]*/, "", entry); rest = ""
        if (entry ~ /^\[/) {
          options = substr(entry, 2, index(entry, "]") - 2); entry = substr(entry, index(entry, "]") + 1)
          n = split(options, opt, " ")
          for (i = 1; i <= n; i++) {
            if (!(k = index(opt[i], "="))) continue
            value = substr(opt[i], k + 1); gsub(/,/, " ", value)
            rest = rest field(substr(opt[i], 1, k - 1)) ": " value "\n"
          }
        }
        n = split(entry, w, " ")
        if (n < 2) next
        components = ""
        for (i = 3; i <= n; i++) components = components (i > 3 ? " " : "") w[i]
        stanza(w[1], w[2], (components == "" ? "" : "Components: " components "\n") rest)
      }' "$f"
  done
}

# Writes the private list (when the system's entries changed) and its
# folders, once a run.
debian_source_setup() {
  [[ -z $debian_source_ready ]] || return 0
  local entries etc=${S3WAKE_APT_ETC:-/etc/apt}
  entries=$(debian_source_entries)
  [[ -n $entries ]] ||
    die "no deb entry of Debian's archive in $etc/sources.list or $etc/sources.list.d: nowhere to fetch Debian's source packages from"
  mkdir -p "$debian_source_dir/parts" "$debian_source_dir/lists/partial" "$debian_source_dir/cache" ||
    die "cannot make $debian_source_dir"
  entries="# Debian's source packages for s3wake's build scripts, from the deb entries in $etc;
# apt reads it only where a command names it (-o Dir::Etc::SourceList).
$entries"
  if [[ $entries != "$(cat "$debian_source_list" 2>/dev/null)" ]]; then
    printf '%s\n' "$entries" >"$debian_source_list.tmp" && mv -f "$debian_source_list.tmp" "$debian_source_list" ||
      die "cannot write $debian_source_list"
  fi
  debian_source_ready=yes
}

# apt-get or apt-cache through the private list; one at a time on its lists.
debian_source_apt() {
  local tool=$1
  shift
  flock "$debian_source_dir/lock" "$tool" "${debian_source_options[@]}" "$@"
}

debian_source_update() { debian_source_apt apt-get update -q; }

# Is VERSION among those the last debian_source_versions found?
debian_source_has() { [[ -n $1 && " ${debian_source_listed[*]} " == *" $1 "* ]]; }

# PACKAGE PINNED: the versions of source PACKAGE the private lists name, in
# debian_source_listed. When PINNED is not among them the lists are updated
# first (once: they may be older than its upload, or new); none at all is
# an error.
debian_source_versions() {
  local package=$1 pinned=$2
  debian_source_setup
  mapfile -t debian_source_listed < <(debian_source_apt apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p')
  if ! debian_source_has "$pinned"; then
    echo "the private apt lists have no $package source $pinned: updating them (apt-get update)"
    debian_source_update >/dev/null || die "apt-get update of the private lists ($debian_source_list) failed"
    mapfile -t debian_source_listed < <(debian_source_apt apt-cache showsrc "$package" 2>/dev/null | sed -n 's/^Version: //p')
  fi
  ((${#debian_source_listed[@]})) ||
    die "apt knows no $package source package in Debian's archive (the deb-src entries in $debian_source_list)"
}

# PINNED INSTALLED [ACCEPT]: the version to build, after
# debian_source_versions, in debian_source_chosen: PINNED when the lists
# name it, else INSTALLED (the version the system's own binaries come from)
# when they name it, else the newest they name; where ACCEPT is given (a
# command that takes a version), only versions it accepts. Empty when none
# is: the caller says why.
debian_source_choose() {
  local pinned=$1 installed=$2 accept=${3:-true} v
  debian_source_chosen=
  for v in "$pinned" "$installed"; do
    if [[ -n $v ]] && "$accept" "$v" && debian_source_has "$v"; then
      debian_source_chosen=$v
      return 0
    fi
  done
  for v in "${debian_source_listed[@]}"; do
    "$accept" "$v" || continue
    if [[ -z $debian_source_chosen ]] || dpkg --compare-versions "$v" gt "$debian_source_chosen"; then
      debian_source_chosen=$v
    fi
  done
}

# PACKAGE VERSION DIR LOG: downloads the source package's files into DIR,
# apt's words appended to LOG. When that fails (the lists named a file the
# mirror no longer has) the private lists are updated and it is tried once
# more.
debian_source_fetch() {
  local package=$1 version=$2 dir=$3 log=$4
  debian_source_setup
  if ! (cd "$dir" && debian_source_apt apt-get source -q --download-only "$package=$version") >>"$log" 2>&1; then
    echo "apt-get source $package=$version failed: updating the private apt lists and trying again"
    debian_source_update >>"$log" 2>&1 || die "apt-get update of the private lists failed (see $log)"
    (cd "$dir" && debian_source_apt apt-get source -q --download-only "$package=$version") >>"$log" 2>&1 ||
      die "apt-get source $package=$version failed (see $log)"
  fi
}
