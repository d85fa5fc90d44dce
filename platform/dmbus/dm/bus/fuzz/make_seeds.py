# Writes seed frames for the bus decoder fuzzer: python3 make_seeds.py [dir]
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else 'corpus'
def pack(o):
    if o is None: return b'\xc0'
    if o is True: return b'\xc3'
    if o is False: return b'\xc2'
    if isinstance(o, int):
        if 0 <= o < 128: return bytes([o])
        if o >= 0: return b'\xcf' + struct.pack('>Q', o)
        return b'\xd3' + struct.pack('>q', o)
    if isinstance(o, float): return b'\xcb' + struct.pack('>d', o)
    if isinstance(o, bytes): return b'\xc4' + bytes([len(o)]) + o
    if isinstance(o, str):
        b = o.encode(); return bytes([0xa0 | len(b)]) + b
    if isinstance(o, list):
        return bytes([0x90 | len(o)]) + b''.join(pack(x) for x in o)
def frame(t, body, id=1):
    return struct.pack('>I', 16 + len(body)) + bytes([1, t, 0, 0]) + struct.pack('>III', id, 0xffffffff, 0) + body
var = [13, [[1, "a"], [4, -3], [14, [["k", [10, True]]]], [19, b"\x00\x01"], [11, 1.5], [12, 99], [18, -1], [0]]]
req = [6, "Device", 0, 0x8000, "echo", "", 0, "", "", [["text", var], ["x", None]]]
obj = ["User", "", 0, 2, 2, [["Device", "", 0, 0]], [["UserName", 1, 0, 2, [1, "x"]]],
       [["f", 1, [["a", 1, 1]]]], [], [["1", "alice", 1, 0x100, 2, [], [["UserName", 1, 0, 2, [1, "A"]]], [], [], []]]]
rep = pack(0) + pack([1, obj]) + pack([3, 5, "d", "i"]) + pack([4, var, [["o", [8, 3]]]]) + pack([2, [1, "n", "p", [["oldValue", [1, "a"]]]]])
open(out + '/req', 'wb').write(frame(1, pack(req)))
open(out + '/rep', 'wb').write(frame(2, rep))
open(out + '/note', 'wb').write(frame(4, pack([10, "app", "", [["Object", [1, "Device"]]]])))
open(out + '/multi', 'wb').write(frame(3, b"") + frame(5, b"") + frame(1, pack(req)))
