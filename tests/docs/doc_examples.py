#!/usr/bin/python3
"""Every example the README and docs/ show, run, and its output held to the page.

An example is a fenced block whose info string starts with `console`:

    ```console
    $ build/release/s3wake info
    Image:  /.*/build/release/S3WakeFilterPei.efi (re)
    ...
    ```

Each line that starts with "$ " is a command; the lines after it, up to the
next command or the end of the block, are what it prints, stdout and stderr
together. In what a page shows:
  - a line "..." stands for any number of lines (a cut);
  - a line ending in " (re)" is a regular expression the whole line matches
    (paths, times, trace line numbers: what varies);
  - a last line "[N]" is the exit status; without it the command must exit 0.
Commands run in bash, in a scratch folder where build/release is the build
under test and the repository's tests/, schemas/, docs/, simulator/ (its
machine files) and build/platform/ (what scripts/platform-build.sh left) are
at hand, so a page shows each command as a user types it at the top of a
clone. The commands of one run share the folder: a file one example writes
is there for the next.

A block `console ran-by=NAME` shows a run that a test which boots QEMU
already made (a boot takes a minute; it is not made twice): that test wrote
what it printed to DOCS_RUNS/NAME.txt, its first line the command as the page
shows it. The page's block is held to that file.

A fenced `sh` block holds commands a reader types (set-up, builds, boots):
each `bash scripts/X.sh` line there must name a script that exists, and each
option it gives must be one the script's --help lists.

A command that names a file of the test tree (build/release/tests/...) must
name one that scripts/build.sh builds: --build-sh-builds FILE lists them, one
path a line, relative to the build, so that a reader who ran build.sh can
type every command a page shows.

--only here checks what runs here (the console blocks without ran-by, and
the sh blocks); --only ran-by checks only the blocks held to QEMU tests' runs,
so that each half can run with the tests it waits for.

  doc_examples.py --build DIR --repo DIR --runs DIR [--build-sh-builds FILE] [--only here|ran-by] PAGE...
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)```(.*)$")


def blocks(path):
    """(info string, first line number, lines) of each fenced block."""
    out = []
    with open(path) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, info = m.group(1), m.group(2).strip()
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith("```"):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        out.append((info, start + 1, body))
        i += 1
    return out


def examples(body):
    """(command, expected lines) in a console block."""
    out = []
    for line in body:
        if line.startswith("$ "):
            out.append([line[2:], []])
        elif out:
            out[-1][1].append(line)
    return [(c, e) for c, e in out]


def match(expected, actual):
    """Whether the actual lines are what the page shows; else where they part."""
    memo = {}

    def at(i, j):
        key = (i, j)
        if key in memo:
            return memo[key]
        if i == len(expected):
            result = j == len(actual)
        elif expected[i] == "...":
            result = any(at(i + 1, k) for k in range(j, len(actual) + 1))
        elif j == len(actual):
            result = False
        else:
            want, got = expected[i].rstrip(), actual[j].rstrip()
            if want.endswith(" (re)"):
                ok = re.fullmatch(want[:-5], got) is not None
            else:
                ok = want == got
            result = ok and at(i + 1, j + 1)
        memo[key] = result
        return result

    if at(0, 0):
        return None
    # The first expected line no placement of the cuts lets through.
    for i in range(len(expected)):
        if expected[i] == "...":
            continue
        if not any(at_line(expected[i], a) for a in actual):
            return f"nothing the command printed matches the page's line {expected[i]!r}"
    return "the lines are there, but not in the page's order or with other lines between (a cut needs ...)"


def at_line(want, got):
    want, got = want.rstrip(), got.rstrip()
    if want.endswith(" (re)"):
        return re.fullmatch(want[:-5], got) is not None
    return want == got


def split_status(expected):
    if expected and re.fullmatch(r"\[\d+\]", expected[-1].strip()):
        return expected[:-1], int(expected[-1].strip()[1:-1])
    return expected, 0


def script_options(repo, script):
    """The options a script's --help lists."""
    help_text = subprocess.run(["bash", os.path.join(repo, script), "--help"], capture_output=True, text=True,
                               cwd=repo, timeout=60).stdout
    return set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", help_text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build under test; build/release in the pages")
    parser.add_argument("--repo", required=True)
    parser.add_argument("--runs", required=True, help="where the QEMU tests leave the runs they made")
    parser.add_argument("--only", choices=("here", "ran-by"),
                        help="only the examples run here, or only those held to a QEMU test's run")
    parser.add_argument("--build-sh-builds", help="the test tree's files scripts/build.sh builds, one a line")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    built = None
    if args.build_sh_builds:
        with open(args.build_sh_builds) as f:
            built = {line.strip() for line in f if line.strip()}

    scratch = tempfile.mkdtemp(prefix="s3wake_docs_")
    os.makedirs(os.path.join(scratch, "build"))
    os.symlink(os.path.abspath(args.build), os.path.join(scratch, "build", "release"))
    for name in ("tests", "schemas", "docs", "scripts", "simulator", "qemu_test_bed", "platform_build", "platform",
                 "wake_filter", "packaging", "S3WakeFilterPkg.dec", "build/platform"):
        if os.path.exists(os.path.join(args.repo, name)):
            os.symlink(os.path.join(os.path.abspath(args.repo), name), os.path.join(scratch, name))
    env = dict(os.environ)
    env["PATH"] = os.path.abspath(args.build) + os.pathsep + env.get("PATH", "")
    env["COLUMNS"] = "100"

    problems, checked, runs = [], 0, 0
    options_cache = {}
    for page in args.pages:
        name = os.path.relpath(page, args.repo)
        for info, line, body in blocks(page):
            words = info.split()
            kind = words[0] if words else ""
            if kind == "sh":
                if args.only == "ran-by":
                    continue
                for command in body:
                    m = re.match(r"\s*bash (scripts/[\w.-]+\.sh)(.*?)(\s+#.*)?$", command)
                    if not m:
                        continue
                    script, rest = m.group(1), m.group(2)
                    checked += 1
                    if not os.path.exists(os.path.join(args.repo, script)):
                        problems.append(f"{name}:{line}: {script} does not exist")
                        continue
                    if script not in options_cache:
                        options_cache[script] = script_options(args.repo, script)
                    for option in re.findall(r"(?<![\w-])(--[A-Za-z][\w-]*|-D)", rest):
                        if option not in options_cache[script]:
                            problems.append(f"{name}:{line}: {script} {option}: its --help lists no such option")
                continue
            if kind != "console":
                continue
            ran_by = next((w.split("=", 1)[1] for w in words[1:] if w.startswith("ran-by=")), None)
            if (args.only == "here" and ran_by) or (args.only == "ran-by" and not ran_by):
                continue
            for command, expected in examples(body):
                checked += 1
                expected, status = split_status(expected)
                if built is not None and not ran_by:
                    for named in re.findall(r"build/release/(tests/[\w./-]+)", command):
                        if named not in built:
                            problems.append(f"{name}:{line}: {command}: build/release/{named} is a test's file, "
                                            "which scripts/build.sh does not build (doc_images in tests/CMakeLists.txt)")
                if ran_by:
                    path = os.path.join(args.runs, ran_by + ".txt")
                    if not os.path.exists(path):
                        problems.append(f"{name}:{line}: {command}: no run {path}: the test that boots it did not run")
                        continue
                    with open(path) as f:
                        recorded = f.read().split("\n")
                    if recorded and recorded[-1] == "":
                        recorded.pop()
                    if not recorded or recorded[0] != "$ " + command:
                        problems.append(f"{name}:{line}: {command}: the run in {path} is of "
                                        f"{recorded[0] if recorded else 'nothing'!r}")
                        continue
                    actual, got_status = recorded[1:], 0
                    if actual and re.fullmatch(r"\[\d+\]", actual[-1]):
                        got_status = int(actual.pop()[1:-1])
                else:
                    runs += 1
                    result = subprocess.run(["bash", "-c", command + " 2>&1"], capture_output=True, text=True,
                                            cwd=scratch, env=env, timeout=600)
                    actual = result.stdout.split("\n")
                    if actual and actual[-1] == "":
                        actual.pop()
                    got_status = result.returncode
                if got_status != status:
                    problems.append(f"{name}:{line}: {command}: exit {got_status}, the page shows {status}")
                why = match(expected, actual)
                if why:
                    shown = "\n".join("    | " + a for a in actual[:60])
                    problems.append(f"{name}:{line}: {command}: {why}\n  it printed:\n{shown}")
    shutil.rmtree(scratch, ignore_errors=True)
    for p in problems:
        print(p)
    print(f"{checked} examples and commands in {len(args.pages)} pages ({runs} run here): "
          + ("each shows what it does" if not problems else f"{len(problems)} differ from their page"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
