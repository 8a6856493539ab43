#!/usr/bin/python3
"""A scriptable desktop-portal back end for the tests.

The real xdg-desktop-portal front end finds it through a .portal file and forwards the
GlobalShortcuts and RemoteDesktop calls of the program under test to it. The test drives it
through a small control interface on the same bus name (grant or refuse consent, refuse a bind,
emit Activated / Deactivated / ShortcutsChanged) and reads what it recorded: every keysym event
goes to a file, one "keysym state" line each.
"""

import os
import subprocess
import sys

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

import bus_service

PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts"
REMOTE = "org.freedesktop.impl.portal.RemoteDesktop"
ACCESS = "org.freedesktop.impl.portal.Access"
SESSION = "org.freedesktop.impl.portal.Session"
CONTROL = "org.tovira.test.PortalBackend"
VENDOR = "tovirarig"
KEYBOARD = 1
RESPONSE_OK, RESPONSE_CANCELLED, RESPONSE_OTHER = 0, 1, 2


def log(line):
    print("[backend] " + line, file=sys.stderr, flush=True)


class Session(dbus.service.Object):
    """The back end's side of a session: the front end closes it through here."""

    def __init__(self, bus, path, kind, on_close):
        super().__init__(bus, path)
        self.path = path
        self.kind = kind
        self.on_close = on_close
        self.restored = False
        self.started = False
        self.shortcuts = []

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        log("session closed " + self.path)
        self.on_close(self)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature="")
    def Closed(self):
        pass


# Keysyms the forwarding keyboard can name; printable ASCII is its own name.
KEYSYM_NAMES = {0xffe1: "Shift_L", 0xffe3: "Control_L", 0xffe9: "Alt_L", 0xffeb: "Super_L",
                0x20: "space"}


class ForwardingKeyboard:
    """Plays the keysyms the desktop is asked for on a virtual keyboard of the rig's Wayland
    session (tovira-wl-keys), so that they reach the focused Wayland window as a desktop's
    would."""

    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)

    def send(self, keysym, down):
        name = KEYSYM_NAMES.get(keysym) or (chr(keysym) if 0x21 <= keysym <= 0x7e else None)
        if name is None:
            log("forward: no name for keysym %d" % keysym)
            return
        self.process.stdin.write("%s %s\n" % ("down" if down else "up", name))
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "ok":
            log("forward: %s" % answer)


class Backend(dbus.service.Object):
    def __init__(self, bus, record_dir, forward=None):
        super().__init__(bus, PORTAL_PATH)
        self.bus = bus
        self.record_dir = record_dir
        self.forward = forward
        self.sessions = {}
        self.grant = True
        self.bind_mode = "ok"  # ok | refuse | partial
        self.trigger_description = None  # None: echo the preferred trigger
        self.consent_dialogs = 0
        self.restore_secret = "rig-grant-1"

    # --- properties the front end reads once ---
    def _properties(self, interface):
        if interface == SHORTCUTS:
            return {"version": dbus.UInt32(1)}
        if interface == REMOTE:
            return {"version": dbus.UInt32(2), "AvailableDeviceTypes": dbus.UInt32(KEYBOARD | 2)}
        return {}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._properties(interface)
        if name not in props:
            raise dbus.exceptions.DBusException(
                "no such property", name="org.freedesktop.DBus.Error.InvalidArgs")
        return props[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self._properties(interface), signature="sv")

    def _new_session(self, path, kind):
        session = Session(self.bus, path, kind, lambda s: self.sessions.pop(s.path, None))
        self.sessions[str(path)] = session
        return session

    # --- GlobalShortcuts ---
    def _message_cb(self, connection, message):
        # CreateSession has one name and signature on both interfaces, while dbus-python finds
        # methods by name alone: route it by interface here.
        if message.get_member() == "CreateSession":
            create = {SHORTCUTS: self._shortcuts_create, REMOTE: self._remote_create}.get(
                message.get_interface())
            if create is not None:
                reply = dbus.lowlevel.MethodReturnMessage(message)
                reply.append(*create(*message.get_args_list()), signature="ua{sv}")
                connection.send_message(reply)
                return
        super()._message_cb(connection, message)

    def _shortcuts_create(self, handle, session_handle, app_id, options):
        log("GlobalShortcuts.CreateSession app_id=%r" % str(app_id))
        self._new_session(session_handle, "shortcuts")
        return dbus.UInt32(RESPONSE_OK), dbus.Dictionary({}, signature="sv")

    def _bound(self, shortcuts):
        out = []
        for shortcut_id, props in shortcuts:
            preferred = str(props.get("preferred_trigger", ""))
            described = self.trigger_description if self.trigger_description is not None \
                else preferred
            out.append(dbus.Struct((shortcut_id, dbus.Dictionary({
                "description": props.get("description", ""),
                "trigger_description": dbus.String(described),
            }, signature="sv")), signature="sa{sv}"))
        return dbus.Array(out, signature="(sa{sv})")

    @dbus.service.method(SHORTCUTS, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        log("BindShortcuts %s" % [(str(s), dict(p)) for s, p in shortcuts])
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(RESPONSE_OTHER), dbus.Dictionary({}, signature="sv")
        if self.bind_mode == "refuse":
            return dbus.UInt32(RESPONSE_CANCELLED), dbus.Dictionary({}, signature="sv")
        bound = self._bound(shortcuts) if self.bind_mode == "ok" else dbus.Array(
            [], signature="(sa{sv})")
        session.shortcuts = list(shortcuts)
        return dbus.UInt32(RESPONSE_OK), dbus.Dictionary({"shortcuts": bound}, signature="sv")

    @dbus.service.method(SHORTCUTS, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        session = self.sessions.get(str(session_handle))
        shortcuts = self._bound(session.shortcuts if session else [])
        return dbus.UInt32(RESPONSE_OK), dbus.Dictionary({"shortcuts": shortcuts}, signature="sv")

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    # --- RemoteDesktop ---
    def _remote_create(self, handle, session_handle, app_id, options):
        log("RemoteDesktop.CreateSession app_id=%r" % str(app_id))
        self._new_session(session_handle, "remote")
        return dbus.UInt32(RESPONSE_OK), dbus.Dictionary({"session_id": "rig"}, signature="sv")

    @dbus.service.method(REMOTE, in_signature="oosa{sv}", out_signature="ua{sv}")
    def SelectDevices(self, handle, session_handle, app_id, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(RESPONSE_OTHER), dbus.Dictionary({}, signature="sv")
        restore = options.get("restore_data")
        log("SelectDevices types=%s persist=%s restore=%s" % (
            options.get("types"), options.get("persist_mode"), restore is not None))
        if restore is not None and str(restore[0]) == VENDOR and \
                str(restore[2]) == self.restore_secret:
            session.restored = True
        session.persist_mode = int(options.get("persist_mode", 0))
        return dbus.UInt32(RESPONSE_OK), dbus.Dictionary({}, signature="sv")

    @dbus.service.method(REMOTE, in_signature="oossa{sv}", out_signature="ua{sv}")
    def Start(self, handle, session_handle, app_id, parent_window, options):
        session = self.sessions.get(str(session_handle))
        if session is None:
            return dbus.UInt32(RESPONSE_OTHER), dbus.Dictionary({}, signature="sv")
        if not session.restored:
            self.consent_dialogs += 1
            if not self.grant:
                log("Start: consent refused")
                return dbus.UInt32(RESPONSE_CANCELLED), dbus.Dictionary({}, signature="sv")
        session.started = True
        results = {"devices": dbus.UInt32(KEYBOARD), "clipboard_enabled": False}
        persist = getattr(session, "persist_mode", 0)
        if persist:
            results["persist_mode"] = dbus.UInt32(persist)
            results["restore_data"] = dbus.Struct(
                (VENDOR, dbus.UInt32(1), dbus.String(self.restore_secret, variant_level=1)),
                signature="suv")
        log("Start: granted (restored=%s)" % session.restored)
        return dbus.UInt32(RESPONSE_OK), dbus.Dictionary(results, signature="sv")

    def _record(self, line):
        with open(os.path.join(self.record_dir, "keysyms"), "a") as out:
            out.write(line + "\n")

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        session = self.sessions.get(str(session_handle))
        if session is None or not session.started:
            raise dbus.exceptions.DBusException("session not started",
                                                name="org.freedesktop.DBus.Error.AccessDenied")
        self._record("%d %d" % (keysym, state))
        if self.forward is not None:
            self.forward.send(int(keysym), int(state) == 1)

    @dbus.service.method(REMOTE, in_signature="oa{sv}iu", out_signature="")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self._record("keycode %d %d" % (keycode, state))

    # --- the test's controls ---
    @dbus.service.method(CONTROL, in_signature="b", out_signature="")
    def SetConsent(self, grant):
        self.grant = bool(grant)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetBindMode(self, mode):
        self.bind_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetTriggerDescription(self, description):
        self.trigger_description = str(description)

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def ConsentDialogs(self):
        return dbus.UInt32(self.consent_dialogs)

    def _shortcut_sessions(self):
        return [s for s in self.sessions.values() if s.kind == "shortcuts"]

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def ShortcutSessions(self):
        return dbus.UInt32(len(self._shortcut_sessions()))

    @dbus.service.method(CONTROL, in_signature="bs", out_signature="u")
    def Emit(self, activated, shortcut_id):
        sessions = self._shortcut_sessions()
        for session in sessions:
            signal = self.Activated if activated else self.Deactivated
            signal(dbus.ObjectPath(session.path), shortcut_id, dbus.UInt64(GLib.get_monotonic_time() // 1000),
                   dbus.Dictionary({}, signature="sv"))
        return dbus.UInt32(len(sessions))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="u")
    def ChangeTrigger(self, description):
        self.trigger_description = str(description)
        sessions = self._shortcut_sessions()
        for session in sessions:
            self.ShortcutsChanged(dbus.ObjectPath(session.path), self._bound(session.shortcuts))
        return dbus.UInt32(len(sessions))


def main():
    args = bus_service.arguments(
        [("--forward-keys", "a virtual-keyboard program to play keysyms on")])
    forward = ForwardingKeyboard(args.forward_keys) if args.forward_keys else None
    bus_service.serve(args.bus_name, lambda bus: Backend(bus, args.record_dir, forward),
                      ready=lambda: log("ready as " + args.bus_name))


if __name__ == "__main__":
    main()
