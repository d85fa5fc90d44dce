#!/usr/bin/env python3
"""Finds transcript waits that may read an earlier step's text.

A transcript (cram .t) that starts a job in the background with its output
in FILE and then waits in a loop until FILE holds some text must start from
a FILE without that text. When an earlier step wrote FILE too (a command
before it, or the same start in an earlier call of a function), the wait
may find the earlier text and go on before the job has written anything,
and the job then truncates the file under the next step's feet. FILE must
be removed between the two writes.

The transcript is followed in order, a function's body where it is called.
A wait is a grep of FILE in a loop (for, while, until), or through a retry
helper: a function of the transcript that runs "$@" in a loop.

  check_waits.py FILE.t...     checks those transcripts
  check_waits.py --tree DIR    checks every *.t below DIR (hidden
                               directories and build trees left out)

Prints FILE:LINE and the reason for each such wait; the status is 1 when
it printed one."""
import os
import re
import sys

# Output redirections and the file they name: >, >>, 2>, &>.
REDIRECT = re.compile(r"(?:^|[^<>&0-9])(?:[0-9]?>>?|&>>?)\s*(?!&)([^\s;&|<>()]+)")
# A command line that runs in the background: a lone '&' at its end (or
# before ';'), not '&&', '>&' or '&>'.
BACKGROUND = re.compile(r"(?<![&>])&(?![&>])\s*(?:;.*)?$")
LOOP = re.compile(r"\b(?:for|while|until)\b")
FUNCTION = re.compile(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*\(\)\s*\{")
REMOVE = re.compile(r"\brm\b([^;&|]*)")


def commands(path):
    """[(line number, text)] for each command, continuation lines included."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("  $ "):
                out.append([(n, line[4:])])
            elif line.startswith("  > ") and out:
                out[-1].append((n, line[4:]))
    return out


def words(text):
    return [w.strip("\"'") for w in re.split(r"[\s;&|()]+", text) if w]


def command_word(ws):
    """The command a line runs, after its variable assignments."""
    for w in ws:
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", w):
            return w
    return None


class Transcript:
    def __init__(self, path):
        self.path = path
        self.functions = {}    # name -> its body's lines
        self.helpers = set()   # functions that retry "$@"
        self.written = {}      # file -> line of its last write since it was last removed
        self.risky = {}        # file -> (start line, earlier write line) of a start after an earlier write
        self.findings = []

    def line(self, n, text, in_loop, via):
        ws = words(text)
        for args in REMOVE.findall(text):
            for f in words(args):
                self.written.pop(f, None)
                self.risky.pop(f, None)
        background = bool(BACKGROUND.search(text))
        for f in REDIRECT.findall(text):
            if f.startswith("/dev/"):
                continue
            if background:
                if f in self.written:
                    self.risky[f] = (n, self.written[f])
                else:
                    self.risky.pop(f, None)
            self.written[f] = n
        first = command_word(ws)
        if "grep" in text and (in_loop or first in self.helpers):
            for f in sorted(set(ws) & set(self.risky)):
                start, earlier = self.risky[f]
                before = "an earlier call wrote it" if earlier == start else "line %d wrote it before" % earlier
                self.findings.append(
                    "%s:%d: waits for text in %s%s, which the job started at line %d writes, but %s and it was "
                    "not removed since: rm -f %s before starting the job" % (self.path, n, f, via, start, before, f))
        if first in self.functions and not background:
            self.call(first, n)

    def call(self, name, at):
        body = self.functions[name]
        for n, t in body[1:]:
            self.line(n, t, bool(LOOP.search(t)), " (in %s, called at line %d)" % (name, at))

    def run(self):
        for cmd in commands(self.path):
            m = FUNCTION.match(cmd[0][1])
            if m:
                text = "\n".join(t for _, t in cmd)
                self.functions[m.group(1)] = cmd
                if LOOP.search(text) and '"$@"' in text:
                    self.helpers.add(m.group(1))
                continue
            text = "\n".join(t for _, t in cmd)
            in_loop = bool(LOOP.search(text))
            for n, t in cmd:
                self.line(n, t, in_loop, "")
        return self.findings


def tree(root):
    for d, subdirs, files in os.walk(root):
        subdirs[:] = sorted(s for s in subdirs if not s.startswith(".") and not s.startswith("build"))
        for f in sorted(files):
            if f.endswith(".t"):
                yield os.path.join(d, f)


def main(argv):
    if len(argv) == 2 and argv[0] == "--tree":
        paths = list(tree(argv[1]))
    elif argv and not argv[0].startswith("-"):
        paths = argv
    else:
        sys.exit(__doc__)
    findings = []
    for p in paths:
        for f in Transcript(p).run():
            if f not in findings:
                findings.append(f)
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
