#!/usr/bin/env python3
"""Keeps docs/limits.md true: every row names a test that exists in the
tree, a GoogleTest `Suite.Name` (a parameterised one as `Suite.Name/Param`,
or `.../Param` for another case of the test before it, the case's name
found in the file that declares the test) or a transcript or script file (a
row without a test is a defect), and each router option a row names is one the
router has, with the default the row gives.

    check_ledger.py SOURCE_DIR DMBUS_SYSBUS
"""
import pathlib
import re
import subprocess
import sys

src = pathlib.Path(sys.argv[1])
router = sys.argv[2]
ledger = (src / "docs" / "limits.md").read_text()

# Every test declared in the tree, as Suite.Name, and the tree's file names.
declared = {}  # Suite.Name -> the text of the file declaring it
files = set()
decl = re.compile(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)
for path in src.rglob("*"):
    top = path.relative_to(src).parts[:1]
    if top and (top[0].startswith("build") or top[0].startswith(".")) or not path.is_file():
        continue
    files.add(path.name)
    if path.suffix == ".cpp":
        text = path.read_text(errors="replace")
        for suite, name in decl.findall(text):
            declared[f"{suite}.{name}"] = text

helptext = subprocess.run([router, "--help"], capture_output=True, text=True).stdout
problems = []
section = ""
rows = 0
for line in ledger.splitlines():
    if line.startswith("## "):
        section = line[3:]
        continue
    if not line.startswith("|") or line.startswith("|---") or line.startswith("| Resource"):
        continue
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) != 7:
        problems.append(f"{section}: a row of {len(cells)} cells: {line}")
        continue
    rows += 1
    resource, _, per, total, _, setting, tests = cells
    names = re.findall(r"`([^`]+)`", tests)
    if not names:
        problems.append(f"{section}: {resource}: no test")
    last = None  # the test a `.../Param` is a case of
    for name in names:
        test, _, case = name.partition("/")
        if case and test == "...":
            test = last
        if case and test in declared:
            last = test
            if not re.search(r"\b" + re.escape(case) + r"\b", declared[test]):
                problems.append(f"{section}: {resource}: no case {case} of {test} in the tree")
            continue
        last = test if test in declared else None
        if name not in declared and pathlib.PurePath(name).name not in files:
            problems.append(f"{section}: {resource}: no test {name} in the tree")
    if section.startswith("Router"):
        options = re.findall(r"`(-\w)`", setting)
        for option in options:
            # The help line of the option, and the default the row gives.
            help_line = next((l for l in helptext.splitlines() if l.strip().startswith(option + " ")), None)
            if help_line is None:
                problems.append(f"{section}: {resource}: the router has no option {option}")
                continue
            default = re.search(r"\((\d+)\)\s*$", help_line)
            said = re.search(r"default (\d+)", per + " " + total)
            if len(options) == 1 and default and said and default.group(1) != said.group(1):
                problems.append(
                    f"{section}: {resource}: default {said.group(1)} in the ledger, {default.group(1)} in the help")

if rows == 0:
    problems.append("no rows")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
