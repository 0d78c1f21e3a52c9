"""The check counter of the extension link's Python end-to-end scripts: one "ok" or "FAIL" line per
check, in the form the shell scripts' checks print."""

failures = 0


def check(what, ok, detail=""):
    global failures
    if ok:
        print("ok   - " + what, flush=True)
    else:
        failures += 1
        print("FAIL - %s %s" % (what, detail), flush=True)
