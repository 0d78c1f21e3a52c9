#!/usr/bin/env python3
"""Writes bench/url_corpus.txt: 5,000 real-looking absolute URLs, the same every run (fixed seed).

Mostly ordinary http(s) addresses as a browser's tabs and copied links show them, with a share of the harder
forms: upper-case and internationalised hosts, numeric and IPv6 hosts, user info, ports, dot segments,
percent-encoding, non-ASCII paths and queries, and the non-special schemes (mailto, data, file, blob, ...).
"""
import os
import random

rnd = random.Random(20261216)

WORDS = ("account login search news shop cart item product docs api v1 v2 user users profile settings help "
         "about blog post posts article 2024 2025 images static assets js css index download files share "
         "watch video play maps place directions mail inbox compose calendar event edit view list page").split()
TLDS = ["com", "org", "net", "de", "co.uk", "io", "fr", "jp", "com.au", "nl", "ru", "info", "dev", "app"]
SITES = ["example", "wikipedia", "github", "google", "amazon", "bbc", "nytimes", "reddit", "stackoverflow",
         "mozilla", "apple", "microsoft", "paypal", "ebay", "netflix", "spiegel", "lemonde", "yahoo", "bing"]
IDN = ["m\u00fcller", "b\u00fccher", "stra\u00dfe", "\u4f8b\u3048", "\u0440\u0430\u0443\u0440\u0430l",
       "\u043f\u0440\u0438\u043c\u0435\u0440", "caf\u00e9", "\u00e6\u00f8\u00e5", "\uff30\uff21\uff39",
       "xn--mller-kva", "xn--bcher-kva", "\u0645\u062b\u0627\u0644", "\u05d3\u05d5\u05d2\u05de\u05d4"]
PARAMS = ["q", "id", "page", "ref", "utm_source", "utm_medium", "lang", "sort", "s", "session", "token", "v"]


def word():
    return rnd.choice(WORDS)


def host():
    r = rnd.random()
    if r < 0.80:
        sub = rnd.choice(["www.", "", "", "m.", "api.", "en.", "mail.", "static.", "docs."])
        h = sub + rnd.choice(SITES) + "." + rnd.choice(TLDS)
        return h.upper() if rnd.random() < 0.03 else h
    if r < 0.88:
        return rnd.choice(["", "www."]) + rnd.choice(IDN) + "." + rnd.choice(TLDS)
    if r < 0.94:
        return rnd.choice(["192.168.%d.%d" % (rnd.randrange(256), rnd.randrange(256)), "10.0.0.%d" % rnd.randrange(256),
                           "127.0.0.1", "0x7f.1", "2130706433", "0177.0.0.1", "localhost"])
    return rnd.choice(["[::1]", "[2001:db8::%x]" % rnd.randrange(65536), "[fe80::1:2:3:4]", "[::ffff:127.0.0.1]",
                       "[2001:0db8:0000:0000:0000:ff00:0042:8329]"])


def path():
    n = rnd.choice([0, 1, 1, 2, 2, 3, 3, 4, 5])
    segs = [word() for _ in range(n)]
    r = rnd.random()
    if segs and r < 0.05:
        segs.insert(rnd.randrange(len(segs)), rnd.choice(["..", ".", "%2e%2e"]))
    elif segs and r < 0.10:
        segs[-1] += rnd.choice([".html", ".php", ".png", ".json", ".pdf"])
    elif segs and r < 0.14:
        segs[-1] = rnd.choice(["caf\u00e9", "na\u00efve file", "%E4%BE%8B", "a b", "\u65e5\u672c"])
    p = "/" + "/".join(segs)
    if segs and rnd.random() < 0.2:
        p += "/"
    return p


def query():
    if rnd.random() < 0.55:
        return ""
    items = []
    for _ in range(rnd.choice([1, 1, 2, 3, 4])):
        value = rnd.choice([word(), str(rnd.randrange(100000)), "%20".join([word(), word()]), word() + " " + word(),
                            "\u00fcber", "a%2Fb", "".join(rnd.choice("0123456789abcdef") for _ in range(16))])
        items.append(rnd.choice(PARAMS) + "=" + value)
    return "?" + "&".join(items)


def fragment():
    return "" if rnd.random() < 0.85 else "#" + rnd.choice([word(), "section-" + str(rnd.randrange(20)), "top", ""])


def special():
    scheme = rnd.choice(["https"] * 7 + ["http"] * 2 + ["HTTPS", "wss", "ftp"])
    userinfo = ""
    if rnd.random() < 0.03:
        userinfo = rnd.choice(["user@", "user:pass@", "a%40b:c@"])
    port = ""
    if rnd.random() < 0.06:
        port = ":" + rnd.choice(["8080", "443", "80", "3000", "8443", "21"])
    slashes = "//" if rnd.random() < 0.98 else rnd.choice(["///", "/\\"])
    return scheme + ":" + slashes + userinfo + host() + port + path() + query() + fragment()


def other():
    return rnd.choice([
        "mailto:%s@%s.%s" % (word(), rnd.choice(SITES), rnd.choice(TLDS)),
        "file:///home/%s/%s.txt" % (word(), word()),
        "file:///C:/Users/%s/%s" % (word(), word()),
        "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==",
        "data:text/html,<p>%s %s</p>" % (word(), word()),
        "blob:https://%s.com/%08x-%04x-%04x-%04x-%012x" % (rnd.choice(SITES), rnd.getrandbits(32), rnd.getrandbits(16),
                                                         rnd.getrandbits(16), rnd.getrandbits(16), rnd.getrandbits(48)),
        "javascript:void(0)",
        "about:blank",
        "tel:+1-555-%04d" % rnd.randrange(10000),
        "urn:isbn:%d" % rnd.randrange(10 ** 12),
        "ssh://git@%s.com/%s/%s.git" % (rnd.choice(SITES), word(), word()),
        "chrome-extension://%s/popup.html" % "".join(rnd.choice("abcdefghijklmnop") for _ in range(32)),
    ])


def main():
    lines = [special() if rnd.random() < 0.92 else other() for _ in range(5000)]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "url_corpus.txt")
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
