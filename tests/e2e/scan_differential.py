#!/usr/bin/env python3
"""Compares a secret-scan report with what ripgrep finds in the same tree.

    scan_differential.py RULES REPORT ROOT [--rg rg] [--max-depth 8]

RULES is the output of `sprawl_tool rules`, REPORT the report JSON of a scan of ROOT with the quick
limits. ripgrep walks the tree (no links followed, the same depth, size limit, candidate names and
skipped folders) and matches each rule's pattern line by line; this script then applies what rg
does not know: the first rule in table order per line, placeholders, the settings-only rule, the
private-key rules, password exports, files named like password lists, 20 findings per file, the
4,096-byte line limit and binary files (a NUL among the first 8,192 bytes only). The (path, line,
rule) sets must be equal; the differences are printed and the exit status is 1.
"""
import argparse
import base64
import json
import os
import stat
import subprocess
import sys

MAX_FILE = 2 * 1024 * 1024
CANDIDATE_EXTS = ("env txt json yml yaml ini cfg conf config properties toml xml ps1 sh bash zsh bat cmd py js ts mjs "
                  "cjs rb php go java cs tf tfvars pem key csv md sql ipynb npmrc pypirc netrc").split()
CANDIDATE_NAMES = [".netrc", ".npmrc", "config", ".pypirc", "credentials", ".git-credentials"]
SETTINGS_EXTS = ("env ini cfg yml txt xml conf yaml toml json npmrc netrc config tfvars pypirc properties").split()
SETTINGS_NAMES = [".netrc", ".npmrc", ".pypirc", "credentials", ".git-credentials"]
PASSWORD_WORDS = ["password", "passwords", "passwort", "contraseña", "mot de passe", "logins", "credentials",
                  "passcodes"]
PASSWORD_EXTS = "md txt csv xls doc rtf odt ods xlsx docx pages numbers".split()
PLACEHOLDERS = ["changeme", "change_me", "example", "your_", "your-", "<", ">", "${", "{{", "xxxx", "****",
                "placeholder", "password123", "process.env", "os.environ", "getenv", "env(", "dummy", "secret_here",
                "redacted", "todo", "none", "null", "undefined", "true", "false"]
SKIP_EXACT = (".hg .m2 .git .svn venv dist .npm Pods .venv build .next .nuxt target .cache .cargo vendor .Trash "
              ".rustup Library AppData .gradle coverage .terraform __pycache__ node_modules site-packages "
              "bower_components").split()
SKIP_ANY_CASE = ["Windows", "Program Files", "Program Files (x86)", "ProgramData", "$Recycle.Bin",
                 "System Volume Information", "Recovery", "PerfLogs", "Config.Msi", "$WINDOWS.~BT", "$WinREAgent",
                 "MSOCache", ".Spotlight-V100", ".fseventsd", ".Trashes", ".DocumentRevisions-V100", "Backups.backupdb"]
OPENSSH_BEGIN = "-----BEGIN OPENSSH PRIVATE KEY-----"


def lower(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


def name_ext(name):
    n = lower(name)
    dot = n.rfind(".")
    return n, (n[dot + 1:] if dot > 0 else None), (n[:dot] if dot > 0 else n)


def candidate(name):
    n, ext, _ = name_ext(name)
    return n.startswith(".env") or n.startswith("id_") or n in CANDIDATE_NAMES or ext in CANDIDATE_EXTS


def settings_like(name):
    n, ext, _ = name_ext(name)
    return n.startswith(".env") or n.endswith(".env") or ext in SETTINGS_EXTS or n in SETTINGS_NAMES


def named_like_passwords(name):
    _, ext, stem = name_ext(name)
    return ext in PASSWORD_EXTS and any(w in stem for w in PASSWORD_WORDS)


def password_export(name, first):
    _, ext, _ = name_ext(name)
    h = lower(first)
    return ext == "csv" and "password" in h and any(w in h for w in ["url", "website", "login_uri", "origin"]) \
        and any(w in h for w in ["username", "login", "email"])


def placeholder(value):
    if value == "" or any(p in lower(value) for p in PLACEHOLDERS):
        return True
    return all(c == value[0] for c in value)


def lines_of(text):
    """Lines as the scan cuts them: "\r" goes only with a "\n" that follows it."""
    lines = text.split("\n")
    last = lines.pop()
    lines = [l[:-1] if l.endswith("\r") else l for l in lines]
    return lines + [last] if last else lines


def is_white_space(c):
    o = ord(c)
    return 9 <= o <= 13 or o in (0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000) or \
        0x2000 <= o <= 0x200A


def unprotected_ssh_key(text):
    at = text.find(OPENSSH_BEGIN)
    if at < 0:
        return False
    body = ""
    for line in lines_of(text[at + len(OPENSSH_BEGIN):]):
        if line.startswith("-----END"):
            break
        body += "".join(c for c in line if not is_white_space(c))
    head = body[:64]
    head = head[:len(head) // 4 * 4]
    try:
        return b"none" in base64.b64decode(head.encode("ascii"), validate=True)
    except Exception:
        return False


def rg_out(rg, args, root, sep):
    """rg's output split at `sep`, its paths made absolute. rg runs from the root, so that the glob
    anchored with "/" names the home's own Trash."""
    out = subprocess.run([rg] + args + ["."], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         timeout=600).stdout
    return [root + r[1:] if r.startswith(b"./") else r for r in out.split(sep) if r]


def rg_records(rg, args, root):
    return rg_out(rg, args, root, b"\n")


def rg_files(rg, args, root):
    return set(rg_out(rg, ["--files", "--null"] + args, root, b"\0"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("rules")
    ap.add_argument("report")
    ap.add_argument("root")
    ap.add_argument("--rg", default="rg")
    ap.add_argument("--max-depth", default="8")
    args = ap.parse_args()

    rules = []
    with open(args.rules) as f:
        for line in f.read().splitlines():
            rid, group, settings_only, pattern = line.split("\t", 3)
            rules.append((rid, int(group), settings_only == "1", pattern))
    with open(args.report) as f:
        report = json.load(f)
    if report["truncated"] or report["cancelled"]:
        print("the scan stopped early")
        return 1

    walk = ["--no-config", "--no-ignore", "--hidden", "--no-follow", "--max-depth", args.max_depth, "-a",
            "-g", "!{%s}/" % ",".join(SKIP_EXACT), "--iglob", "!{%s}/" % ",".join(SKIP_ANY_CASE),
            "-g", "!.Trash-[0-9]*/", "-g", "!/.local/share/Trash/"]
    candidates = ["--max-filesize", "2M", "--iglob", "*.{%s}" % ",".join(CANDIDATE_EXTS), "--iglob", ".env*",
                  "--iglob", "id_*", "--iglob", "{%s}" % ",".join(CANDIDATE_NAMES)]
    named_glob = ["--iglob", "*{%s}*.{%s}" % (",".join(PASSWORD_WORDS), ",".join(PASSWORD_EXTS))]

    root = os.fsencode(args.root)
    candidate_files = rg_files(args.rg, walk + candidates, root)
    named_files = rg_files(args.rg, walk + named_glob, root)

    # Line hits per file: {path: {line: {row: value}}}, the first match of each row on each line.
    hits = {}
    for row, (rid, group, _, pattern) in enumerate(rules):
        for rec in rg_records(args.rg, ["-n", "-o", "--no-heading", "--with-filename", "--null", "-r",
                                        "$%d" % group, "-e", pattern] + walk + candidates, root):
            path, rest = rec.split(b"\0", 1)
            number, value = rest.split(b":", 1)
            per_line = hits.setdefault(path, {}).setdefault(int(number), {})
            per_line.setdefault(row, value.decode("utf-8", "replace"))

    expected = set()
    texts = {}

    def text_of(path):
        if path not in texts:
            st = os.lstat(path)
            data = None
            if stat.S_ISREG(st.st_mode) and st.st_size <= MAX_FILE:
                with open(path, "rb") as f:
                    raw = f.read()
                if b"\0" not in raw[:8192]:
                    data = raw.decode("utf-8", "replace")
            texts[path] = data
        return texts[path]

    def shown(path):
        return path.decode("utf-8", "replace")

    for path in candidate_files | named_files:
        name = os.path.basename(path).decode("utf-8", "replace")
        if named_like_passwords(name) and not candidate(name):
            expected.add((shown(path), 0, "password_file"))
            continue
        if not candidate(name):
            continue
        text = text_of(path)
        if text is None:
            continue
        lines = lines_of(text)
        if password_export(name, lines[0] if lines else ""):
            expected.add((shown(path), 1, "password_export"))
            continue
        settings = settings_like(name)
        protected = "ENCRYPTED" in text or (OPENSSH_BEGIN in text and not unprotected_ssh_key(text))
        has_key = False
        found = []
        for number in sorted(hits.get(path, {})):
            if len(lines[number - 1].encode()) > 4096:
                continue
            for row in sorted(hits[path][number]):
                rid, _, settings_only, _ = rules[row]
                value = hits[path][number][row]
                if settings_only and not settings:
                    continue
                if row == 0:
                    if has_key or protected:
                        continue
                    has_key = True
                elif placeholder(value):
                    continue
                found.append((shown(path), number, rid))
                break
            if len(found) == 20:
                break
        expected.update(found)
        if not found and named_like_passwords(name):
            expected.add((shown(path), 0, "password_file"))

    got = set((f["path"], f["line"], f["rule"]) for f in report["findings"])
    missing = sorted(expected - got)
    extra = sorted(got - expected)
    for m in missing:
        print("only rg:   %s:%d %s" % m)
    for e in extra:
        print("only scan: %s:%d %s" % e)
    print("%d findings by the scan, %d by rg after the scan's rules" % (len(got), len(expected)))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
