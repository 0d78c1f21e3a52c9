# A file manager on the session bus for tests/e2e/protect_e2e_test.sh: owns
# org.freedesktop.FileManager1, appends each ShowItems call to the file argv[1] as one JSON line
# [uris, startup id], and writes argv[1] + ".ready" once the name is owned.
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
<method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
</interface></node>"""
out = sys.argv[1]
node = Gio.DBusNodeInfo.new_for_xml(XML)


def method_call(conn, sender, path, iface, method, params, invocation):
    with open(out, "a") as f:
        f.write(json.dumps([method] + list(params.unpack())) + "\n")
    invocation.return_value(None)


def bus_acquired(conn, name):
    conn.register_object("/org/freedesktop/FileManager1", node.interfaces[0], method_call, None, None)


def name_acquired(conn, name):
    open(out + ".ready", "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 bus_acquired, name_acquired, None)
GLib.MainLoop().run()
