"""What both test portals share: the command line and serving one D-Bus name until SIGTERM."""

import argparse
import signal

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def arguments(extra=()):
    """--bus-name and --record-dir, plus (flag, help) pairs of optional ones."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus-name", required=True)
    parser.add_argument("--record-dir", required=True)
    for flag, text in extra:
        parser.add_argument(flag, help=text)
    return parser.parse_args()


def serve(bus_name, make_service, ready=None):
    """Exports what make_service(bus) builds, owns bus_name, and runs until SIGTERM."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = make_service(bus)
    name = dbus.service.BusName(bus_name, bus, do_not_queue=True)
    if ready:
        ready()
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    del name, service
