#!/usr/bin/python3
"""The D-Bus service of the bridge's tests: org.test.Svc (and any further
names given as arguments) with /org/test/Obj, interface org.test.Iface.

Prints "ready" once its names are owned. Methods:
  Echo(any) -> the same            Multi() -> (i 7, s "x")
  Nothing() -> ()                  Fail() raises org.test.Error: boom
  Hang() never answers             GetLast() -> (signature, repr) of the last call
  EmitChanged(s, i)                signal Changed(s, i) on /org/test/Obj org.test.Iface
  EmitOn(path, iface, member)      a signal without arguments there
  Quit()
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.test.Iface"


class Obj(dbus.service.Object):
    def __init__(self, bus, path, loop):
        super().__init__(bus, path)
        self.loop = loop
        self.last = ("", "")

    def _record(self, msg):
        self.last = (msg.get_signature(), repr(msg.get_args_list()))

    @dbus.service.method(IFACE, message_keyword="msg")
    def Echo(self, *args, msg=None):
        self._record(msg)
        return args[0] if len(args) == 1 else tuple(args)

    @dbus.service.method(IFACE, out_signature="is", message_keyword="msg")
    def Multi(self, *args, msg=None):
        self._record(msg)
        return 7, "x"

    @dbus.service.method(IFACE, out_signature="", message_keyword="msg")
    def Nothing(self, *args, msg=None):
        self._record(msg)

    @dbus.service.method(IFACE, message_keyword="msg")
    def Fail(self, *args, msg=None):
        self._record(msg)
        raise dbus.exceptions.DBusException("boom", name="org.test.Error")

    @dbus.service.method(IFACE, async_callbacks=("ok", "err"), message_keyword="msg")
    def Hang(self, *args, ok=None, err=None, msg=None):
        self._record(msg)

    @dbus.service.method(IFACE, out_signature="ss")
    def GetLast(self):
        return self.last

    @dbus.service.method(IFACE, in_signature="si")
    def EmitChanged(self, text, number):
        self.Changed(text, number)

    @dbus.service.signal(IFACE, signature="si")
    def Changed(self, text, number):
        pass

    @dbus.service.method(IFACE, in_signature="sss")
    def EmitOn(self, path, iface, member):
        signal = dbus.lowlevel.SignalMessage(path, iface, member)
        self.connection.send_message(signal)

    @dbus.service.method(IFACE)
    def Quit(self):
        self.loop.quit()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    names = [dbus.service.BusName(n, bus) for n in (["org.test.Svc"] + sys.argv[1:])]
    Obj(bus, "/org/test/Obj", loop)
    print("ready", flush=True)
    loop.run()
    del names


if __name__ == "__main__":
    main()
