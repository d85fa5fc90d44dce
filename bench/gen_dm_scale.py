#!/usr/bin/env python3
"""Writes a generated definition to stdout:
  params N     one object "Big" with N uint32 parameters P0..P(N-1)
  objects N    N top-level objects O0..O(N-1), one parameter each
  served N M [F]  "Small" with 10 parameters, "Big" with N, and the templates
               "TSmall" with 9 instances and "TBig" with M-1 instances; with F,
               also "TFew" with 10 instances and "TMany" with F
  includes N   N lines including "two.odl" (a two-line file, written beside)
  instances N  a template "T" of one parameter with N instances "k0".."k(N-1)"
               (27 bytes an instance at a million)
  config N K   a template "Item" of K string parameters, N instances setting
               each (a saved configuration's shape: 200000 3 is 27 MB)
Shapes of about B bytes within every load limit, for the memory of a load:
  blank B      blank lines
  comments B   comment lines ("#")
  sets B       short statements: "set V = 1" lines in one object
  values B     long values: lines setting a string of about 1 MiB"""
import sys


def params(name, n):
    out = ["object %s" % name]
    out += ["  param uint32 P%d = %d" % (i, i) for i in range(n)]
    out.append("end")
    return out


def template(name, n):
    out = ["template %s" % name, "  param string Name persistent", "  param uint32 Count"]
    for i in range(n):
        out += ['  instance "k%d"' % i, '    set Name = "n%d"' % i, "  end"]
    out.append("end")
    return out


def fill(head, line, tail, size):
    """head, as many copies of line as fit in size bytes with tail, tail"""
    return [head + line * ((size - len(head) - len(tail)) // len(line)) + tail]


kind, n = sys.argv[1], int(sys.argv[2])
if kind in ("blank", "comments", "sets", "values"):
    value = "  set V = \"" + "v" * ((1 << 20) - 64) + "\"\n"
    head, line = {"blank": ("", "\n"), "comments": ("", "#\n"),
                  "sets": ("object O\n  param uint32 V\n", "set V = 1\n"),
                  "values": ("object O\n  param string V\n", value)}[kind]
    sys.stdout.write(fill(head, line, "end\n" if head else "", n)[0])
    sys.exit(0)
if kind == "params":
    lines = params("Big", n)
elif kind == "objects":
    lines = []
    for i in range(n):
        lines += ["object O%d" % i, "  param uint32 V = %d" % i, "end"]
elif kind == "served":
    lines = params("Small", 10) + params("Big", n) + template("TSmall", 9) + template("TBig", int(sys.argv[3]) - 1)
    if len(sys.argv) > 4:
        lines += template("TFew", 10) + template("TMany", int(sys.argv[4]))
elif kind == "includes":
    lines = ['include "two.odl"'] * n
elif kind == "instances":
    lines = ["template T", "  param uint32 V"]
    for i in range(n):
        lines += ['  instance "k%d"' % i, "  end"]
    lines.append("end")
elif kind == "config":
    k = int(sys.argv[3])
    lines = ["object Inventory", "  template Item"]
    lines += ["    param string Field%d persistent" % p for p in range(k)]
    for i in range(n):
        lines.append('    instance "item-%d"' % i)
        lines += ['      set Field%d = "value %d"' % (p, i) for p in range(k)]
        lines.append("    end")
    lines += ["  end", "end"]
else:
    sys.exit("unknown kind " + kind)
sys.stdout.write("\n".join(lines) + "\n")
