#!/usr/bin/env python3
"""Builds and runs every complete program among the README's code blocks, as written.

A ```cpp, ```c or ```python block is a complete program unless its info string says
"fragment" (```cpp fragment); a C or C++ program is one that defines main. Each is compiled
against the build tree's headers and static library and run; it must exit 0. A Python program
runs with the package's directory on PYTHONPATH. Where the line after a program ends in
"prints:" and a plain ``` block follows, that block is what the program must write (standard
output, then standard error).

Usage: readme_programs.py README WORK_DIR --cxx CXX --cc CC --include DIR... --library LIB
       [--flags FLAGS] [--python PYTHON --pythonpath DIR | --no-python WHY]
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

BLOCK = re.compile(r"^```(cpp|c|python)((?:[ \t][^\n]*)?)\n(.*?)^```$", re.M | re.S)
PRINTS = re.compile(r"\n*[^\n]*prints:\n\n```\n(.*?)^```$", re.M | re.S)


def programs(readme):
    """(language, first line number, code, what it prints or None) for each complete program."""
    text = readme.read_text()
    for match in BLOCK.finditer(text):
        language, info, code = match.group(1), match.group(2).split(), match.group(3)
        if "fragment" in info:
            continue
        printed = PRINTS.match(text, match.end())
        yield (language, text.count("\n", 0, match.start()) + 2, code,
               printed.group(1) if printed else None)


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{shlex.join(map(str, command))} ended with {done.returncode}\n"
                           f"{done.stdout}{done.stderr}")
    return done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme", type=Path)
    parser.add_argument("work", type=Path)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--include", nargs="+", default=[])
    parser.add_argument("--library", required=True)
    parser.add_argument("--flags", default="")
    parser.add_argument("--cxx-flags", default="", help="the build's own C++ flags (-stdlib=...)")
    parser.add_argument("--cxx-runtime", default="-lstdc++ -lm")
    parser.add_argument("--python")
    parser.add_argument("--pythonpath")
    parser.add_argument("--no-python", metavar="WHY",
                        help="leave the Python programs out, printing why")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    includes = [f"-I{d}" for d in args.include]
    flags = shlex.split(args.flags)
    failures, ran = [], 0
    for language, line, code, expected in programs(args.readme):
        stem = args.work / f"readme-line-{line}"
        try:
            if language in ("cpp", "c"):
                if not re.search(r"\bint\s+main\s*\(", code):
                    raise RuntimeError("a block with no main must be marked as a fragment")
                source = stem.with_suffix(".cpp" if language == "cpp" else ".c")
                source.write_text(code)
                if language == "cpp":
                    compile = [args.cxx, "-std=c++23", *flags, *shlex.split(args.cxx_flags),
                               *includes, str(source),
                               args.library, "-o", str(stem)]
                else:
                    compile = [args.cc, "-std=c11", *flags, *includes, str(source),
                               args.library, *shlex.split(args.cxx_runtime), "-o", str(stem)]
                run(compile + ["-Wall", "-Wextra", "-Werror"])
                done = run([str(stem)], cwd=args.work, timeout=60)
            elif args.no_python:
                print(f"README line {line} (python) skipped: {args.no_python}")
                continue
            else:
                if not args.python:
                    raise RuntimeError("no Python interpreter was given for a Python block")
                source = stem.with_suffix(".py")
                source.write_text(code)
                env = dict(os.environ, PYTHONPATH=args.pythonpath or "")
                done = run([args.python, str(source)], cwd=args.work, env=env, timeout=60)
            if expected is not None and done.stdout + done.stderr != expected:
                raise RuntimeError(f"it printed\n{done.stdout}{done.stderr}where the README "
                                   f"shows\n{expected}")
            ran += 1
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            failures.append(f"README line {line} ({language}): {error}")
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{ran} README programs built and run, {len(failures)} failed")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
