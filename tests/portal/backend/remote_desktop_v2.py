#!/usr/bin/python3
"""Stands in for a portal front end that serves RemoteDesktop version 2 (restore tokens).

The installed xdg-desktop-portal 1.16 serves version 1 and drops persist_mode, so the restore
token's round trip is tested against this instead: it owns org.freedesktop.portal.Desktop,
answers each request with a Response signal, asks "consent" unless a restore token it issued
comes back, and issues a fresh token with every grant.
"""

import os

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

import bus_service

PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
CONTROL = "org.tovira.test.PortalBackend"


class FrontEnd(dbus.service.Object):
    def __init__(self, bus, record_dir):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record_dir = record_dir
        self.consent_dialogs = 0
        self.issued = 0
        self.sessions = {}
        self.tokens_seen = []

    def _respond(self, sender, token, results):
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)

        def send():
            signal = dbus.lowlevel.SignalMessage(path, "org.freedesktop.portal.Request",
                                                 "Response")
            signal.set_destination(sender)
            signal.append(dbus.UInt32(0), dbus.Dictionary(results, signature="sv"),
                          signature="ua{sv}")
            self.bus.send_message(signal)
            return False

        GLib.idle_add(send)
        return dbus.ObjectPath(path)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.UInt32(2 if name == "version" else 1)

    @dbus.service.method(REMOTE, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        session = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                        options["session_handle_token"])
        self.sessions[session] = {}
        return self._respond(sender, options["handle_token"], {"session_handle": session})

    @dbus.service.method(REMOTE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session, options, sender):
        self.sessions[str(session)] = dict(options)
        if "restore_token" in options:
            self.tokens_seen.append(str(options["restore_token"]))
        return self._respond(sender, options["handle_token"], {})

    @dbus.service.method(REMOTE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent_window, options, sender):
        selected = self.sessions.get(str(session), {})
        restored = str(selected.get("restore_token", "")) == "token-%d" % self.issued
        if not restored:
            self.consent_dialogs += 1
        results = {"devices": dbus.UInt32(1)}
        if int(selected.get("persist_mode", 0)) == 2:
            self.issued += 1
            results["restore_token"] = "token-%d" % self.issued
        self.sessions[str(session)]["started"] = True
        return self._respond(sender, options["handle_token"], results)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session, options, keysym, state):
        with open(os.path.join(self.record_dir, "keysyms"), "a") as out:
            out.write("%d %d\n" % (keysym, state))

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def ConsentDialogs(self):
        return dbus.UInt32(self.consent_dialogs)

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def TokensSeen(self):
        return dbus.Array(self.tokens_seen, signature="s")


def main():
    args = bus_service.arguments()
    bus_service.serve(args.bus_name, lambda bus: FrontEnd(bus, args.record_dir))


if __name__ == "__main__":
    main()
