#!/usr/bin/python3
"""D-Bus calls the command-line tools cannot make, against the bridge
(com.tevrano.dm). Each prints one line per result.

  client.py get PATH IFACE NAME            Properties.Get; prints the length of a string value
  client.py parallel N PATH IFACE NAME     N Get calls at once; prints "replies R errors E"
  client.py call PATH IFACE MEMBER ARGS    ARGS: a Python literal list of dbus values
  client.py size PATH IFACE MEMBER ARGS [N]  the call N times (1); prints "return SIGNATURE LENGTH"
                                           of an array returned, or the error, each time
  client.py repeat N PATH IFACE MEMBER ARGS  the call N times on one connection; prints "return VALUE"
                                           or the error each time
  client.py nointerface PATH MEMBER        a call without interface
  client.py introspect PATH                parses the XML; prints interfaces and nodes
  client.py unread-signals PATH            enables the notifications of PATH and listens to their
                                           signals, prints "ready", then reads nothing until killed
"""
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

DEST = "com.tevrano.dm"


def show(value):
    if isinstance(value, (dbus.Array, list)):
        return "[" + ",".join(show(v) for v in value) + "]"
    if isinstance(value, dbus.Dictionary):
        return "{" + ",".join(f"{k}:{show(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return '"' + str(value) + '"'
    return str(value)


def main():
    mode = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if mode == "get":
        obj = bus.get_object(DEST, sys.argv[2], introspect=False)
        value = obj.Get(sys.argv[3], sys.argv[4], dbus_interface="org.freedesktop.DBus.Properties", timeout=300)
        print(len(value) if isinstance(value, str) else show(value))
    elif mode == "parallel":
        count = int(sys.argv[2])
        loop = GLib.MainLoop()
        state = {"replies": 0, "errors": 0}

        def finish(key):
            state[key] += 1
            if state["replies"] + state["errors"] == count:
                loop.quit()

        obj = bus.get_object(DEST, sys.argv[3], introspect=False)
        for _ in range(count):
            obj.Get(sys.argv[4], sys.argv[5], dbus_interface="org.freedesktop.DBus.Properties",
                    reply_handler=lambda v: finish("replies"), error_handler=lambda e: finish("errors"))
        GLib.timeout_add(20000, loop.quit)
        loop.run()
        print(f"replies {state['replies']} errors {state['errors']}")
    elif mode == "call":
        obj = bus.get_object(DEST, sys.argv[2], introspect=False)
        args = eval(sys.argv[5], {"dbus": dbus}) if len(sys.argv) > 5 else []
        try:
            result = obj.get_dbus_method(sys.argv[4], sys.argv[3])(*args, timeout=300)
            print("return", show(result))
        except dbus.exceptions.DBusException as e:
            print("error", e.get_dbus_name(), e.get_dbus_message())
    elif mode == "size":
        obj = bus.get_object(DEST, sys.argv[2], introspect=False)
        args = eval(sys.argv[5], {"dbus": dbus})
        method = obj.get_dbus_method(sys.argv[4], sys.argv[3])
        for _ in range(int(sys.argv[6]) if len(sys.argv) > 6 else 1):
            try:
                result = method(*args, timeout=300, byte_arrays=True)
                sig = "ay" if isinstance(result, bytes) else "a" + (result.signature or "?")
                print("return", sig, len(result), flush=True)
            except dbus.exceptions.DBusException as e:
                print("error", e.get_dbus_name(), e.get_dbus_message(), flush=True)
    elif mode == "repeat":
        obj = bus.get_object(DEST, sys.argv[3], introspect=False)
        args = eval(sys.argv[6], {"dbus": dbus}) if len(sys.argv) > 6 else []
        method = obj.get_dbus_method(sys.argv[5], sys.argv[4])
        for _ in range(int(sys.argv[2])):
            try:
                print("return", show(method(*args, timeout=300)), flush=True)
            except dbus.exceptions.DBusException as e:
                print("error", e.get_dbus_name(), e.get_dbus_message(), flush=True)
    elif mode == "nointerface":
        try:
            reply = bus.call_blocking(DEST, sys.argv[2], None, sys.argv[3], "", [])
            print("return", show(reply))
        except dbus.exceptions.DBusException as e:
            print("error", e.get_dbus_name(), e.get_dbus_message())
    elif mode == "unread-signals":
        import time
        obj = bus.get_object(DEST, sys.argv[2], introspect=False)
        obj.Enable(dbus.Int32(0), dbus_interface="com.tevrano.dmbus.Notification", timeout=300)
        bus.add_match_string("type='signal',interface='com.tevrano.dm.dmbus.Notification'")
        print("ready", flush=True)
        # No main loop runs: what comes stays with the dbus-daemon.
        while True:
            time.sleep(3600)
    elif mode == "introspect":
        import xml.etree.ElementTree as ET
        obj = bus.get_object(DEST, sys.argv[2], introspect=False)
        xml = obj.Introspect(dbus_interface="org.freedesktop.DBus.Introspectable")
        root = ET.fromstring(str(xml))
        for iface in root.findall("interface"):
            print("interface", iface.get("name"))
        for node in root.findall("node"):
            print("node", node.get("name"))


if __name__ == "__main__":
    main()
