#!/usr/bin/env python3
"""Builds a seeded tree of files for the secret scan's differential test and its benchmark.

    scan_tree.py ROOT [--seed N] [--files N]

Without --files: a small tree in which every secret rule is planted at known lines, next to
placeholders, secrets in folders the scan skips, encrypted and unencrypted keys (made by ssh-keygen
and openssl), password exports, files named like password lists, lines of 4,096 and 4,097 bytes,
NUL bytes at offsets 8191 and 8192, files of 2 MiB and 2 MiB + 1, a name that is not UTF-8, link
loops and a FIFO named passwords.txt. With --files N: about N files of ordinary text and code in
folders up to 20 deep, a few secrets among them (the benchmark's tree).
"""
import argparse
import os
import random
import subprocess
import tempfile

UPPER_DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
ALNUM = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
TOKEN = ALNUM + "_-"
BASE64 = ALNUM + "+/"

WORDS = ("the of and to in is for on that with as by it this be are from at or an was have not "
         "value config server client user name port host path file data item list type mode "
         "résumé naïve über straße café 中文 тест λόγος").split()


class Tree:
    def __init__(self, root, rng):
        self.root = root
        self.rng = rng

    def s(self, n, alphabet):
        return "".join(self.rng.choice(alphabet) for _ in range(n))

    # Real-shaped values of each rule, as a line would hold them.
    def token(self, rule):
        r = self.rng
        s = self.s
        if rule == "aws_access_key":
            return r.choice(["AKIA", "ASIA"]) + s(16, UPPER_DIGITS)
        if rule == "aws_secret_key":
            return "aws_secret_access_key = " + s(40, BASE64)
        if rule == "github_token":
            if r.random() < 0.3:
                return "github_pat_11" + s(20, ALNUM) + "_" + s(59, ALNUM)
            return r.choice(["ghp", "gho", "ghu", "ghs", "ghr"]) + "_" + s(36, ALNUM)
        if rule == "gitlab_token":
            return "glpat-" + s(20, ALNUM)
        if rule == "slack_token":
            return "xox" + r.choice("baprs") + "-" + s(10, "0123456789") + "-" + s(12, ALNUM)
        if rule == "stripe_key":
            return r.choice(["sk", "rk"]) + "_live_" + s(24, ALNUM)
        if rule == "google_api_key":
            return "AIza" + s(34, TOKEN) + s(1, ALNUM)
        if rule == "anthropic_key":
            return "sk-ant-api03-" + s(80, TOKEN) + s(1, ALNUM)
        if rule == "openai_key":
            return "sk-" + r.choice(["", "proj-"]) + s(47, TOKEN) + s(1, ALNUM)
        if rule == "sendgrid_key":
            return "SG." + s(22, TOKEN) + "." + s(42, TOKEN) + s(1, ALNUM)
        if rule == "azure_storage_key":
            return "DefaultEndpointsProtocol=https;AccountKey=" + s(86, BASE64) + "==;EndpointSuffix=core"
        if rule == "database_url":
            scheme = r.choice(["postgres", "postgresql", "mysql", "mariadb", "mongodb+srv", "redis", "rediss", "amqps",
                               "mssql"])
            return scheme + "://app:" + s(12, ALNUM) + "@db.internal:5432/app"
        if rule == "npm_token":
            return "npm_" + s(36, ALNUM)
        if rule == "password_assignment":
            key = r.choice(["password", "PASSWORD", "passwd", "pwd", "secret", "api_key", "apikey", "auth-token",
                            "client_secret", "private_key"])
            return key + r.choice([" = ", ": ", "=", "\": \""]) + s(14, ALNUM)
        raise ValueError(rule)

    def placeholder(self):
        return self.rng.choice([
            "password = changeme123", "api_key: ${API_KEY}", "secret = {{ vault_secret }}",
            "password: <your password>", "AWS=AKIAIOSFODNN7EXAMPLE", "client_secret=xxxxxxxxxxxx",
            "password = " + "a" * 12, "token: process.env.TOKEN", "passwd=REDACTED_VALUE", "pwd = undefined_value",
            "postgres://app:${DB_PASSWORD}@db/app", "secret: dummy-secret-here",
        ])

    def words(self, n):
        return " ".join(self.rng.choice(WORDS) for _ in range(n))

    def filler_line(self):
        r = self.rng.random()
        if r < 0.5:
            return self.words(self.rng.randint(3, 14))
        if r < 0.7:
            return "%s = %d" % (self.rng.choice(WORDS), self.rng.randint(0, 99999))
        if r < 0.85:
            return "def %s(x):  # %s" % (self.rng.choice(["run", "load", "parse"]), self.words(4))
        return ""

    def write(self, rel, data, mode="wb"):
        path = os.path.join(self.root, rel) if isinstance(rel, str) else os.path.join(os.fsencode(self.root), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(data)
        return path

    def text_file(self, rel, lines, crlf=False):
        sep = "\r\n" if crlf else "\n"
        self.write(rel, (sep.join(lines) + sep).encode())


RULES = ["private_key", "aws_access_key", "aws_secret_key", "github_token", "gitlab_token", "slack_token",
         "stripe_key", "google_api_key", "anthropic_key", "openai_key", "sendgrid_key", "azure_storage_key",
         "database_url", "npm_token", "password_assignment"]
LINE_RULES = RULES[1:]


def make_keys():
    """Private keys from the real tools: kind -> text."""
    keys = {}
    with tempfile.TemporaryDirectory() as d:
        def run(kind, args):
            out = os.path.join(d, kind)
            subprocess.run([a.replace("OUT", out) for a in args], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            with open(out) as f:
                keys[kind] = f.read()
        run("openssh", ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tree", "-f", "OUT"])
        run("openssh-encrypted", ["ssh-keygen", "-q", "-t", "ed25519", "-N", "pw-123456", "-C", "tree", "-f", "OUT"])
        run("pkcs8", ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "OUT"])
        run("pkcs8-encrypted", ["openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:x", "-out",
                                "OUT"])
        run("ec", ["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "OUT"])
        run("rsa-encrypted", ["openssl", "genrsa", "-traditional", "-aes256", "-passout", "pass:x", "-out", "OUT",
                              "1024"])
    return keys


def planted(tree):
    t = tree
    rng = t.rng
    keys = make_keys()

    # Every line rule at known lines, in settings files and in code, some with "\r\n".
    for i, rule in enumerate(LINE_RULES):
        for ext in ["env", "yml", "py", "md", "json"]:
            lines = [t.filler_line() for _ in range(rng.randint(0, 30))]
            for _ in range(rng.randint(1, 3)):
                lines.insert(rng.randint(0, len(lines)), "x " + t.token(rule) + " y")
            lines.insert(rng.randint(0, len(lines)), t.placeholder())
            t.text_file("projects/app%d/conf/%s.%s" % (i, rule, ext), lines, crlf=rng.random() < 0.3)
    # Several rules on one line: the first row in table order wins.
    for n in range(10):
        picks = rng.sample(LINE_RULES, 3)
        t.text_file("projects/mixed/m%d.env" % n, [" ".join(t.token(r) for r in picks) for _ in range(3)])
    # Tokens next to letters of other scripts: Unicode word boundaries.
    t.text_file("Documents/unicode.txt", [
        "cléAKIA" + t.s(16, UPPER_DIGITS) + "é",
        "clé: AKIA" + t.s(16, UPPER_DIGITS) + "–",
        "ключ" + "ghp_" + t.s(36, ALNUM),
        "password =\u00a0" + t.s(12, ALNUM),
        "password=abc\u00a0defghijk",
        "paſsword: " + t.s(12, ALNUM),
        "中文 npm_" + t.s(36, ALNUM) + " 中文",
    ])
    # More than 20 findings in one file.
    t.text_file("Documents/many.env", ["k%d=" % n + t.token("github_token") for n in range(26)])
    # Placeholders only.
    t.text_file("Documents/template.env", [t.placeholder() for _ in range(20)])
    # Lines of 4,096 and 4,097 bytes ending in a secret.
    for n in (4096, 4097):
        tok = t.token("npm_token")
        t.text_file("Documents/long%d.txt" % n, ["short " + t.token("gitlab_token"), " " * (n - len(tok)) + tok,
                                                  "after " + t.token("stripe_key")])
    # A NUL byte at offset 8191 (binary) and at 8192 (text).
    for off in (8191, 8192):
        body = ("password = " + t.s(16, ALNUM) + "\n").encode()
        body += b"x" * (off - len(body)) + b"\0" + ("\nsecret = " + t.s(16, ALNUM) + "\n").encode()
        t.write("Documents/nul%d.env" % off, body)
    # Files of 2 MiB and 2 MiB + 1.
    for extra in (0, 1):
        head = ("api_key = " + t.s(20, ALNUM) + "\n").encode()
        t.write("Downloads/big%d.txt" % extra, head + b"y" * (2 * 1024 * 1024 + extra - len(head)))
    t.write("Downloads/passwords.txt", b"z" * (2 * 1024 * 1024 + 1))
    # Skip-list folders and trash folders: never found.
    for folder in ["node_modules/pkg", ".git/objects", "Library/Caches", "venv/lib", "src/target", ".Trash-1000/files",
                   "WINDOWS/System32", "deep/Program Files/app", ".cache", ".local/share/Trash/files"]:
        t.text_file(folder + "/leak.env", [t.token(rng.choice(LINE_RULES))])
    t.text_file("Node_Modules/entered.env", [t.token("github_token")])
    # Keys.
    t.write(".ssh/id_ed25519", keys["openssh"].encode())
    t.write(".ssh/id_encrypted", keys["openssh-encrypted"].encode())
    t.write("code/certs/server.pem", keys["pkcs8"].encode())
    t.write("code/certs/two.pem", (keys["ec"] + keys["pkcs8"]).encode())
    t.write("code/certs/locked.pem", keys["pkcs8-encrypted"].encode())
    t.write("code/certs/legacy.key", keys["rsa-encrypted"].encode())
    t.write("code/certs/ec.key", ("notes\n" + keys["ec"]).encode())
    # Exports and files named like password lists.
    t.text_file("Documents/Chrome Passwords.csv", ["name,url,username,password,note"] +
                ["site%d,https://s%d.example,me,%s," % (n, n, t.s(12, ALNUM)) for n in range(7)] + [""])
    t.text_file("Documents/firefox.CSV", ['"url","username","password","httpRealm"', '"https://a.example","u","' +
                                          t.token("github_token") + '",""'])
    t.text_file("Documents/passwords-header.txt", ["name,url,username,password", "password = " + t.s(12, ALNUM)])
    t.write("Documents/passwords.xlsx", b"PK\x03\x04" + rng.randbytes(64))
    t.write("Documents/My Logins.docx", b"PK\x03\x04" + rng.randbytes(64))
    t.text_file("Documents/passwords.txt", ["bank: see the paper notebook"])
    t.text_file("Documents/contraseña.md", ["pwd=" + t.s(12, ALNUM)])
    t.text_file("Desktop/credentials", ["[default]", "aws_access_key_id = " + t.token("aws_access_key"),
                                        t.token("aws_secret_key")])
    t.text_file(".netrc", ["machine h login u password " + t.s(12, ALNUM)])
    t.text_file("Projects/config", ["password: " + t.s(12, ALNUM), t.token("slack_token")])  # no settings file
    # A name that is not UTF-8.
    t.write(b"Documents/caf\xe9.env", ("token=" + t.token("npm_token") + "\n").encode())
    # Links: to a secret, to a folder outside, and loops; a FIFO named like a password list.
    os.makedirs(os.path.join(t.root, "links"), exist_ok=True)
    os.symlink(os.path.join(t.root, "Documents", "many.env"), os.path.join(t.root, "links", "many.env"))
    os.symlink("/usr/share", os.path.join(t.root, "links", "outside"))
    os.symlink("loop-b", os.path.join(t.root, "links", "loop-a"))
    os.symlink("loop-a", os.path.join(t.root, "links", "loop-b"))
    os.symlink("..", os.path.join(t.root, "links", "up"))
    os.mkfifo(os.path.join(t.root, "links", "passwords.txt"))
    # Deeper than the quick scan goes: found at depth 8, not below.
    deep = "deep/" + "/".join("d%d" % n for n in range(2, 8))
    t.text_file(deep + "/depth8.env", [t.token("openai_key")])
    t.text_file(deep + "/d8/depth9.env", [t.token("openai_key")])


def bulk(tree, count):
    t = tree
    rng = t.rng
    exts = ["txt", "json", "py", "md", "yml", "js", "go", "c", "h", "o", "png", "html", "env", "cfg", "sh", "csv"]
    folders = [""]
    pool = [t.filler_line() for _ in range(5000)]
    made = 0
    while made < count:
        if rng.random() < 0.08 or len(folders) < 20:
            parent = rng.choice(folders)
            if parent.count("/") < 20:
                folders.append(parent + "dir%d/" % len(folders))
            continue
        folder = rng.choice(folders)
        ext = rng.choice(exts)
        n_lines = rng.randint(1, 60)
        lines = rng.choices(pool, k=n_lines)
        if rng.random() < 0.002:
            lines[rng.randrange(n_lines)] = "k = " + t.token(rng.choice(LINE_RULES))
        t.text_file("%sf%d.%s" % (folder, made, ext), lines)
        made += 1
    for folder in ["node_modules", ".git", "build"]:
        for n in range(200):
            t.text_file("%s/x%d.js" % (folder, n), [t.filler_line() for _ in range(20)])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--seed", type=int, default=16)
    ap.add_argument("--files", type=int, default=0)
    args = ap.parse_args()
    tree = Tree(args.root, random.Random(args.seed))
    os.makedirs(args.root, exist_ok=True)
    if args.files:
        bulk(tree, args.files)
    else:
        planted(tree)


if __name__ == "__main__":
    main()
