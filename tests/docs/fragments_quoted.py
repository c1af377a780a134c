#!/usr/bin/python3
"""The DSC and FDF lines the pages give a platform are the ones the
project's own OVMF builds take (scripts/platform-build.sh inserts
platform_build/FRAGMENT): each page must show each fragment it names as a
block of its own, byte for byte.

  fragments_quoted.py --repo DIR PAGE=FRAGMENT[,FRAGMENT...] ...
"""
import argparse
import os
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--repo", required=True)
parser.add_argument("pages", nargs="+")
args = parser.parse_args()
problems = []
for argument in args.pages:
    page, fragments = argument.split("=", 1)
    with open(os.path.join(args.repo, page)) as f:
        text = f.read()
    for name in fragments.split(","):
        with open(os.path.join(args.repo, "platform_build", name)) as f:
            fragment = f.read()
        if "\n```\n" + fragment + "```\n" not in text:
            problems.append(f"{page}: no block that is platform_build/{name} as the build takes it")
for p in problems:
    print(p, file=sys.stderr)
print(f"{len(args.pages)} pages, {len(problems)} problems")
sys.exit(1 if problems else 0)
