#!/usr/bin/env python3
"""Runs clang-tidy (checks in .clang-tidy) over the sources of one build, with the flags
that build compiles them with, and fails on any finding.

    tools/lint.py BUILD_DIR [--only DIR ...] [--jobs N]

For a cross build (arm-none-eabi-g++) clang gets the target and the cross compiler's own
C and C++ library headers, and loses the few GCC-only options it does not know.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLANG_TARGET = "--target=thumbv7m-none-eabi"
# GCC options clang rejects outright (it only warns about most other -f options).
GCC_ONLY = {"-fno-tree-loop-distribute-patterns"}


def fail(message):
    print(f"lint: {message}", file=sys.stderr)
    sys.exit(2)


def command_args(entry):
    return entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])


def cross_system_includes(compiler):
    """The C++ and C library directories the cross compiler searches, without its own
    builtin headers (clang brings its own)."""
    probe = subprocess.run([compiler, "-xc++", "-E", "-v", os.devnull],
                           capture_output=True, text=True, check=False)
    dirs, inside = [], False
    for line in probe.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            d = os.path.normpath(line.strip())
            if not re.search(r"/lib/gcc/[^/]+/[^/]+/include(-fixed)?$", d):
                dirs.append(d)
    if not dirs:
        fail(f"{compiler} reported no include directories")
    return dirs


def for_clang(args):
    compiler = args[0]
    if "arm-none-eabi" not in os.path.basename(compiler):
        return args
    extra = [CLANG_TARGET] + [f"-isystem{d}" for d in cross_system_includes(compiler)]
    return ["clang++"] + extra + [a for a in args[1:] if a not in GCC_ONLY]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--only", nargs="+", default=[], metavar="DIR",
                        help="source directories (relative to the tree) to lint")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--clang-tidy", default="clang-tidy")
    opts = parser.parse_args()

    db_path = os.path.join(opts.build_dir, "compile_commands.json")
    try:
        with open(db_path) as f:
            db = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"cannot read {db_path}: {e}")

    prefixes = tuple(os.path.join(ROOT, d.rstrip("/")) + os.sep for d in opts.only)
    entries, seen = [], set()
    for entry in db:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        if prefixes and not path.startswith(prefixes):
            continue
        if path in seen:
            continue
        seen.add(path)
        entries.append({"directory": entry["directory"], "file": path,
                        "arguments": for_clang(command_args(entry))})
    if not entries:
        fail(f"no sources under {' '.join(opts.only) or 'the tree'} in {db_path}")

    lint_dir = os.path.join(opts.build_dir, "lint", "-".join(opts.only) or "all")
    os.makedirs(lint_dir, exist_ok=True)
    with open(os.path.join(lint_dir, "compile_commands.json"), "w") as f:
        json.dump(entries, f, indent=1)

    def tidy(entry):
        r = subprocess.run([opts.clang_tidy, "--quiet", "-p", lint_dir, entry["file"]],
                           capture_output=True, text=True, check=False)
        return entry["file"], r.returncode, r.stdout, r.stderr

    findings, broken = {}, []
    with ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        for path, rc, out, err in pool.map(tidy, entries):
            # A header's finding comes once from every source that includes it.
            for block in re.split(r"\n(?=\S+:\d+:\d+: (?:warning|error):)", out.strip()):
                if block:
                    findings.setdefault(block.splitlines()[0], block)
            if rc != 0 and not out.strip():
                broken.append(f"{os.path.relpath(path, ROOT)}: clang-tidy failed\n{err.strip()}")

    for block in findings.values():
        print(block)
    for message in broken:
        print(message)
    count = len(findings)
    print(f"lint: {len(entries)} sources, {count} finding{'' if count == 1 else 's'}")
    sys.exit(1 if findings or broken else 0)


if __name__ == "__main__":
    main()
