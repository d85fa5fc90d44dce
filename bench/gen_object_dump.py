#!/usr/bin/env python3
"""Writes a JSON object dump of about the given size in bytes to stdout: a
top-level array of device objects, each with parameters, a child object
and a table of instances that have a child of their own. Always the same
bytes for the same size. Values are strings (some with escapes), integers
and booleans, plus null, so that dmbus_json and jq print the same text."""
import sys


def params(pairs):
    out = []
    for name, value in pairs:
        out.append('{"name":"%s","value":%s,"attributes":{}}' % (name, value))
    return "[" + ",".join(out) + "]"


def obj(key, attrs, parameters, children="[]", instances="[]"):
    return ('{"objectInfo":{"key":"%s","attributes":%s},"parameters":%s,'
            '"children":%s,"instances":%s}' % (key, attrs, parameters, children, instances))


def host(d, i):
    n = d * 1000 + i
    ipv4 = obj("IPv4", "{}", params([
        ("Address", '"192.168.%d.%d"' % (n % 250, i % 250)),
        ("Enabled", "true" if n % 3 else "false"),
    ]))
    return obj(str(i), '{"read-only":true}', params([
        ("HostName", '"host-%d \\"lab\\" caf\\u00e9"' % n),
        ("PhysAddress", '"02:00:%02x:%02x:%02x:01"' % (d % 256, i % 256, n % 256)),
        ("Active", "true" if i % 2 else "false"),
        ("LeaseTimeRemaining", str(86400 - n % 86400)),
        ("Offset", str(-(n % 1000))),
        ("Comment", "null"),
    ]), children="[" + ipv4 + "]")


def device(d):
    info = obj("DeviceInfo", '{"persistent":true}', params([
        ("Manufacturer", '"ACME\\/Labs"'),
        ("SerialNumber", '"SN%012d"' % d),
        ("UpTime", str(d * 37)),
    ]))
    hosts = ",".join(host(d, i) for i in range(1, 101))
    table = obj("Host", "{}", params([("HostNumberOfEntries", "100")]), instances="[" + hosts + "]")
    return obj("Device%d" % d, "{}", params([
        ("Name", '"gateway %d"' % d),
        ("Enabled", "true"),
        ("Counter", str(d * 1000003)),
    ]), children="[" + info + "," + table + "]")


def main():
    target = int(sys.argv[1])
    out = sys.stdout
    out.write("[")
    written = 1
    d = 0
    while written < target:
        text = ("," if d else "") + device(d)
        out.write(text)
        written += len(text)
        d += 1
    out.write("]\n")


main()
