#!/usr/bin/python3
"""The D-Bus service of the bridge's tests: org.test.Svc (and any further
names given as arguments) with /org/test/Obj, interface org.test.Iface.
Calls are taken as they come (any signature) by a message filter.

Prints "ready" once its names are owned. Methods:
  Echo(any...) -> the same         Multi() -> (i 7, s "x")
  Nothing() -> ()                  Fail() -> error org.test.Error: boom
  Hang() never answers             GetLast() -> (signature, repr) of the last other call
  EmitChanged(s, i)                signal Changed(s, i) on /org/test/Obj org.test.Iface
  EmitBytes(ay)                    signal Bytes(ay) there
  EmitOn(path, iface, member)      a signal without arguments there
  Quit()
"""
import sys

import dbus
import dbus.lowlevel as low
import dbus.mainloop.glib
from gi.repository import GLib

IFACE = "org.test.Iface"
PATH = "/org/test/Obj"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    last = {"call": ("", "")}

    def on_message(connection, msg):
        if (msg.get_type() != low.MESSAGE_TYPE_METHOD_CALL or msg.get_interface() != IFACE
                or msg.get_path() != PATH):
            return low.HANDLER_RESULT_NOT_YET_HANDLED
        member = msg.get_member()
        sig = msg.get_signature()
        args = msg.get_args_list()
        if member != "GetLast":
            last["call"] = (sig, repr([str(a) if isinstance(a, str) else a for a in args]))
        reply = low.MethodReturnMessage(msg)
        if member == "Echo":
            if sig:
                reply.append(signature=sig, *args)
        elif member == "Multi":
            reply.append(7, "x", signature="is")
        elif member == "Fail":
            reply = low.ErrorMessage(msg, "org.test.Error", "boom")
        elif member == "Hang":
            return low.HANDLER_RESULT_HANDLED
        elif member == "GetLast":
            reply.append(last["call"][0], last["call"][1], signature="ss")
        elif member == "EmitChanged":
            signal = low.SignalMessage(PATH, IFACE, "Changed")
            signal.append(args[0], args[1], signature="si")
            connection.send_message(signal)
        elif member == "EmitBytes":
            signal = low.SignalMessage(PATH, IFACE, "Bytes")
            signal.append(args[0], signature="ay")
            connection.send_message(signal)
        elif member == "EmitOn":
            connection.send_message(low.SignalMessage(str(args[0]), str(args[1]), str(args[2])))
        elif member == "Quit":
            loop.quit()
        elif member != "Nothing":
            reply = low.ErrorMessage(msg, "org.freedesktop.DBus.Error.UnknownMethod", member)
        connection.send_message(reply)
        return low.HANDLER_RESULT_HANDLED

    bus.add_message_filter(on_message)
    for name in ["org.test.Svc"] + sys.argv[1:]:
        bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
