"""Reads xev's output and prints one line per key, button and motion event, from the event number
given on (0 first; every event xev printed counts):
  KeyPress <keycode> <keysym name> state=<hex>
  ButtonPress <button> root=<x>,<y> state=<hex>
  MotionNotify root=<x>,<y> state=<hex>
Usage: xev_events.py <xev output file> [first event]
       xev_events.py --count <xev output file>   (the number of events of every kind)"""
import re
import sys

HEAD = re.compile(r"^(\w+) event, serial")
ROOT = re.compile(r"root:\((-?\d+),(-?\d+)\)")
STATE = re.compile(r"state (0x[0-9a-f]+)")
KEY = re.compile(r"keycode (\d+) \(keysym 0x[0-9a-f]+, ([^)]+)\)")
BUTTON = re.compile(r"button (\d+),")


def events(text):
    current = None
    for line in text.splitlines():
        head = HEAD.match(line)
        if head:
            if current:
                yield current
            current = [head.group(1), ""]
            continue
        if current is not None:
            current[1] += line + "\n"
    if current:
        yield current


def describe(kind, body):
    state = STATE.search(body)
    state = "state=" + (state.group(1) if state else "?")
    root = ROOT.search(body)
    where = "root=%s,%s" % root.groups() if root else "root=?"
    if kind in ("KeyPress", "KeyRelease"):
        key = KEY.search(body)
        return "%s %s %s %s" % (kind, key.group(1), key.group(2), state) if key else kind
    if kind in ("ButtonPress", "ButtonRelease"):
        button = BUTTON.search(body)
        return "%s %s %s %s" % (kind, button.group(1) if button else "?", where, state)
    if kind == "MotionNotify":
        return "%s %s %s" % (kind, where, state)
    return None


def main():
    if sys.argv[1] == "--count":
        with open(sys.argv[2], encoding="utf-8", errors="replace") as f:
            print(sum(1 for _ in events(f.read())))
        return
    with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
        text = f.read()
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    for i, (kind, body) in enumerate(events(text)):
        line = describe(kind, body) if i >= first else None
        if line:
            print(line)


main()
