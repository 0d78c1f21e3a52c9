// Holds our URL parser against node's new URL(): every URL of bench/url_corpus.txt and a number of generated ones
// (a seeded mix of schemes, credentials, hosts of every kind, ports, dot segments, percent signs, backslashes and
// odd characters; a fifth are relative to a base) go through both, and every href that differs, and every input
// that only one side refuses, is counted.
// Usage: node bench/url_differential.mjs PATH/TO/url_hrefs [--count N] [--seed S] [--show N]
// Where node and the web-platform tests' URL data (tests/data/wpt-url) disagree, the data is right: a difference
// on an input that the data holds is counted apart when our answer is the data's. The run also reports which of
// the data's own cases node gets wrong, for the reader to judge the rest. Exits 1 when a difference is left over.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { domainToUnicode, fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const tool = args[0];
if (!tool || tool.startsWith("--")) {
  console.error("usage: node bench/url_differential.mjs PATH/TO/url_hrefs [--count N] [--seed S] [--show N]");
  process.exit(2);
}
const count = Number(option("--count", 100000));
const seed = Number(option("--seed", 20261216));
const show = Number(option("--show", 20));
const here = (name) => fileURLToPath(new URL(name, import.meta.url));

// ---- The generator ------------------------------------------------------------------------------------------
// mulberry32: small, fast and the same in every node version.
function random(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rnd = random(seed);
const pick = (list) => list[Math.floor(rnd() * list.length)];
const chance = (p) => rnd() < p;
const randomCase = (s) => [...s].map((c) => (chance(0.3) ? c.toUpperCase() : c)).join("");

const SCHEMES = ["http", "https", "http", "https", "HTTP", "hTtPs", "ws", "wss", "ftp", "file", "FILE", "sc",
  "web+demo", "mailto", "data", "javascript", "blob", "about", "a1+-.x", "git", "1bad", "h\tttp", "-x", "urn"];
const AFTER_SCHEME = ["://", "://", "://", "://", ":", ":/", ":\\\\", ":///", ":\\/", ":////", ":/\\", ": //"];
const USERINFO = ["user@", "user:pass@", "u:p:q@", "@", ":@", "a@b@", "us%41er@", "\u00fc:\u00f6@", " x@",
  "a b:c d@", "u%@", "[u]:p@", "::@", "user:@", ":pass@", "a/b@", "u\\p@", "%00@", "u#v@"];
const WORDS = ["example", "www", "mail", "api", "a", "b-c", "x", "test", "shop", "docs", "1a", "z9"];
const TLDS = ["com", "org", "de", "co.uk", "jp", "io", "", "net."];
const IDN = ["m\u00fcller.de", "B\u00dcCHER.example", "stra\u00dfe.de", "\u4f8b\u3048.jp", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444",
  "\ud55c\uad6d.kr", "\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.gr", "caf\u00e9.fr", "\u00c6\u00d8\u00c5.no",
  "\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com", "example\u3002com", "a\uff0eb", "\u05de\u05d1\u05d7\u05df.il",
  "\u0645\u062b\u0627\u0644.eg", "a\u200db.com", "\u00ad.com", "a\u0301.com", "\u2135.com", "\ufb00.com",
  "\u2168.com", "xn--mller-kva.de", "xn--a.com", "XN--BCHER-KVA.com", "xn--", "xn--zca.xn--zca", "x\u00f7y.com",
  "\u00e4\u00df\u00ff.\u00c4", "1\u05d0.com", "\u05d0.1a", "\u05d0\u05d1.\u00e4", "\u0661\u0662.\u0627",
  "\u00e4-.de", "-\u00e4.de", "ab--\u00e4.de", "\u00e4".repeat(70) + ".de", "\u00b5.com", "\u017f.com"];
const IPV4 = ["127.0.0.1", "0x7f.1", "0177.0.0.1", "4294967295", "4294967296", "256.256.256.256", "1.2.3.4.",
  "1.2.3.09", "0x100000000", "1.2.3", "192.168.0.257", "09.1", "1.2.3.4.5", "0x.0x.0", "%31.2.3.4", "1.2.3.4%2e",
  "0", "0x", "1..2", "1.2.3.4..", "\uff11\uff12\uff17.0.0.1", "0xffffffff", "1.0x", "08", "0X7F.1", "1.2.3.a"];
const IPV6 = ["[::1]", "[2001:db8::1]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[0:0:0:1:0:0:0:0]", "[::]",
  "[1::]", "[::1.2.3.4]", "[1:2::3:4]", "[::1", "[g::]", "[1:2:3:4:5:6:7:8:9]", "[1::2::3]", "[::1.2.3]",
  "[0::0:ffff:1.2.3.256]", "[FEDC:BA98::]", "[::%31]", "[a:b]", "[1:0:0:2::3:0]", "[::127.0.0.01]", "[]",
  "[0:0::0:0:8]", "[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:7:1.2.3.4]", "::1", "[::1]]", "[[::1]"];
const ODD_HOSTS = ["%41.com", "a%2Eb", "%zz.com", "a%00b", "a<b", "a b", "a^b", "a|b", "%e4%b8%80.com",
  "%C3%A4.de", "a%25b", "localhost", "LOCALHOST", "example.com.", "a..b", "ex_ample.com", "-x-.com", "", "a:b",
  "a\\b", "a*b", "a'b", "a~b", "a!b", "a$b", "a{b", "a\u0000b", "a\u007fb", "\u00a0", "a%7Fb", "%ef%bc%85",
  "foo.09", "foo.0x", "foo.1.2", "1.foo", "a.b.c.d.e.f", "\ufffd.com", "%ff.com"];
const PORTS = [":80", ":443", ":21", ":0", ":65535", ":65536", ":8080", ":00080", ":a", ":1a", ": 1", ":",
  ":99999999999", ":1/", ":-1", ":0x10", ":\u0661"];
const SEGMENTS = ["a", "b", "index.html", "x y", "\u00fc", "%", "%zz", "%41", "%2e", "%2E%2e", ".%2E", ".",
  "..", "", "C:", "C|", "c:", "a?b", "\"", "<>", "`{}", "^|", "\\", "\u0001", "\u007f", "\ud83d\ude00",
  "\u00a0", "a\tb", "a\nb", "'", "[]", "..\\..", "%2f", "\u0000", "~", "a;b=c", "@", "a:b", "D|", "%2e%2e",
  ".. ", " ..", "...", "%2e.", ".%2e", "%252e"];
const QUERIES = ["?", "?a=b", "?a b'c", "?\u00fc=1", "?%zz", "?\"<>`", "?a=b&c=d", "?\u0000", "?'", "?{}",
  "?%", "?\ud83d\ude00", "?a#", "?\\", "??", "?a=\u00e4&b=%41"];
const FRAGMENTS = ["#", "#frag", "#a b", "#\u00fc`<>", "#\"", "#%", "#{}", "##", "#?x", "#\u0000", "#\ud83d\ude00",
  "#a\tb", "#'"];
const ODD = [" ", "\t", "\n", "\r", "\\", "%", "@", ":", "[", "]", "#", "?", "/", ".", "\u00e4", "\u4e00",
  "\u0000", "\u007f", "\u200d", "\u3002", "\uff0e", "\ud83d\ude00", "^", "|", "<", ">", "\u001f", "%2e", "'",
  "\u00ad", "\ufffd", "`", "{", "}", "~", "\u00a0", "\u0301"];
const OPAQUE = ["mailto:a@b.c", "data:text/plain,hi there", "javascript:alert(1)", "sc:a b ?x", "sc: x#y",
  "sc:a  #b", "urn:isbn:0451450523", "about:blank", "blob:https://a.example/uuid", "blob:sc:x", "sc:\\x",
  "sc:%zz", "sc:\u00e4 ", "tel:+1-201-555-0123", "sc:a?b c#d e"];
const BASES = ["http://example.com/a/b?c#d", "https://user:pw@h.example:8443/dir/file.html?q=1#f",
  "file:///C:/dir/file", "file://host/share/x", "file:///tmp/x", "sc://h/p/q?x", "sc:opaque?q#f", "sc:/a/b",
  "web+demo:/.//x/y", "about:blank", "http://[::1]:81/", "ws://w.example/", "ftp://f.example/p/", "sc://h",
  "file:///", "http://a/b/c/d;p?q"];
const RELATIVE = ["a/b", "../x", "./", "?q", "#f", "//host/p", "\\\\host\\p", "/abs", "", "C:/x", "/C|/x",
  "file:x", "http:x", "https:/x", "HTTP:\\\\x", "sc:x", "..", ".", "/..//x", "x/../../..", "\\x", "//", "///x",
  "?", "#", "file:", "file:/", "file://", "file:..", "sc:", "http:", "//:80/", "//@h/", "/.//p", "d:",
  "\u00e4/b", " a ", "%2e%2e/x", "a?b#c", "..%2f", "//[::1]/x", "//x:99999/"];

function host() {
  const r = rnd();
  if (r < 0.3) return randomCase(`${pick(WORDS)}.${pick(WORDS)}${chance(0.8) ? "." + pick(TLDS) : ""}`);
  if (r < 0.5) return pick(IDN);
  if (r < 0.62) return pick(IPV4);
  if (r < 0.74) return pick(IPV6);
  if (r < 0.92) return pick(ODD_HOSTS);
  return Array.from({ length: 1 + Math.floor(rnd() * 6) }, () => pick([...ODD, "a", "b", "1", "."])).join("");
}

function path() {
  let out = "";
  const n = Math.floor(rnd() * 6);
  for (let i = 0; i < n; ++i) out += pick(["/", "/", "/", "/", "\\", "//"]) + pick(SEGMENTS);
  if (chance(0.2)) out += "/";
  return out;
}

// An absolute URL, and the host text put in it (null for an opaque one).
function absolute() {
  if (chance(0.08)) {
    return [pick(OPAQUE) + (chance(0.3) ? pick(QUERIES) : "") + (chance(0.3) ? pick(FRAGMENTS) : ""), null];
  }
  let url = pick(SCHEMES) + pick(AFTER_SCHEME);
  if (chance(0.15)) url += pick(USERINFO);
  const name = host();
  url += name;
  if (chance(0.2)) url += pick(PORTS);
  url += path();
  if (chance(0.3)) url += pick(QUERIES) + (chance(0.5) ? pick(WORDS) : "");
  if (chance(0.2)) url += pick(FRAGMENTS);
  return [url, name];
}

function relative() {
  let url = pick(RELATIVE);
  if (chance(0.5)) url += path();
  if (chance(0.2)) url += pick(QUERIES);
  if (chance(0.1)) url += pick(FRAGMENTS);
  return url;
}

// Odd characters at random places, and now and then at either end (which the parser strips).
function garble(text) {
  const chars = [...text];
  const n = chance(0.15) ? 1 + Math.floor(rnd() * 3) : 0;
  for (let i = 0; i < n; ++i) chars.splice(Math.floor(rnd() * (chars.length + 1)), 0, pick(ODD));
  let out = chars.join("");
  if (chance(0.03)) out = pick([" ", "\u0000", "\t", "\u001f "]) + out;
  if (chance(0.03)) out += pick([" ", "\u0000", "\n", " \u0007"]);
  return out;
}

const cases = [];
const corpus = readFileSync(here("url_corpus.txt"), "utf8").split("\n").filter((line) => line.length > 0);
for (const input of corpus) cases.push({ input, base: null, host: null, from: "corpus" });
for (let i = 0; i < count; ++i) {
  if (chance(0.2)) {
    cases.push({ input: garble(relative()), base: pick(BASES), host: null, from: "generated" });
  } else {
    const [url, name] = absolute();
    cases.push({ input: garble(url), base: null, host: name, from: "generated" });
  }
}

// ---- Both parsers -------------------------------------------------------------------------------------------
function nodeHref(input, base) {
  try {
    return (base === null ? new URL(input) : new URL(input, base)).href;
  } catch {
    return null;
  }
}

// Sends requests to the tool ({input, base} or {uts46}) and returns its answers, one for each.
function ask(list) {
  if (list.length === 0) return [];
  const text = list.map((c) => JSON.stringify(c)).join("\n") + "\n";
  const run = spawnSync(tool, [], { input: text, maxBuffer: 1 << 30, encoding: "utf8" });
  if (run.error || run.status !== 0) {
    console.error(`url_differential: ${tool} failed: ${run.error ?? run.stderr}`);
    process.exit(2);
  }
  const lines = run.stdout.split("\n");
  if (lines.length !== list.length + 1) {
    console.error(`url_differential: ${tool} answered ${lines.length - 1} lines for ${list.length} cases`);
    process.exit(2);
  }
  return lines.slice(0, list.length).map((line) => JSON.parse(line));
}

// ---- The web-platform tests' data ----------------------------------------------------------------------------
// Its few lone surrogates are read as U+FFFD, as a page's URL API converts them.
const wpt = JSON.parse(readFileSync(here("../tests/data/wpt-url/urltestdata.json"), "utf8"))
  .filter((t) => typeof t === "object")
  .map((t) => ({ ...t, input: t.input.toWellFormed(), base: t.base === null ? null : t.base.toWellFormed() }));
const wptAnswer = new Map(wpt.map((t) => [JSON.stringify([t.input, t.base]), t.failure ? null : t.href]));

// ---- Comparison ---------------------------------------------------------------------------------------------
// Node v20 keeps a few older readings of the Standard. Each rule below names one, with the web-platform tests' cases
// that show node off the data on it (collected further down), and recognises the differences it alone explains.
// A difference that no rule explains in full is left over and counted as ours.
const RULES = {
  caret: "node leaves \"^\" unencoded in a path (the path percent-encode set has it now)",
  opaqueSpace: "node leaves a space before \"?\" or \"#\" unencoded in an opaque path",
  asciiAce: "node refuses an ASCII host with an \"xn--\" label that is not valid Punycode; the data takes ASCII " +
            "hosts as they are, lower-cased",
  bidi: "node accepts a host that breaks the Bidi rule (UTS #46 CheckBidi, which the Standard asks for)",
  contextj: "node accepts a host that breaks the joiner rules (UTS #46 CheckJoiners, which the Standard asks for)",
  opaqueBase: "node resolves input that does not start with \"#\" against a base with an opaque path; the Standard " +
              "returns failure there (the data's cases \"i\" and \"../i\" against \"sc:sd\" are of this rule)",
  fileDriveLike: "node keeps a file URL's path segment that starts like a drive letter (\"a:b\") when a \"..\" " +
                 "follows it; the Standard's shortening spares only a normalized Windows drive letter, two code points",
  dotDotEmptiesPath: "node leaves a non-special URL's path empty where a \"..\" segment at its end took the last " +
                     "segment; the Standard's path state appends an empty segment then (\"sc://h/..\" is \"sc://h/\")",
};
const IGNORED_UTS46 = 0x3f;  // empty labels, lengths and hyphens: not checked by the Standard's domain to ASCII
const UTS46_RULE = { 0x800: "bidi", 0x1000: "contextj" };

// Our href rewritten with node's older readings (only where the rule's construct is in the input).
function withNodeReadings(ours, input) {
  const used = [];
  const pathAt = ours.match(/^[a-z][a-z0-9+.-]*:(\/\/[^/?#]*)?/)[0].length;
  const pathLength = ours.slice(pathAt).search(/[?#]/);
  const pathEnd = pathLength < 0 ? ours.length : pathAt + pathLength;
  const head = ours.slice(0, pathAt);
  let path = ours.slice(pathAt, pathEnd);
  const tail = ours.slice(pathEnd);
  if (input.includes("^") && path.includes("%5E")) {
    path = path.replaceAll("%5E", "^");
    used.push("caret");
  }
  const opaque = !head.includes("//") && !path.startsWith("/");
  if (opaque && path.endsWith("%20") && tail !== "") {
    path = path.slice(0, -3) + " ";
    used.push("opaqueSpace");
  }
  // A non-special URL whose path is "/" after a ".." at its end: node leaves the path out.
  if (!/^(https?|wss?|ftp|file):/.test(head) && path === "/" && /(^|[/\\])(\.|%2e)(\.|%2e)([?#]|$)/i.test(input)) {
    path = "";
    used.push("dotDotEmptiesPath");
  }
  return [head + path + tail, used];
}

const hostOf = (href) => href.match(/^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?(\[[^\]]*\]|[^/?#:]*)/)?.[1] ?? null;
const stripped = (input) => input.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "").replace(/[\t\n\r]/g, "");

const ours = ask(cases.map((c) => ({ input: c.input, base: c.base })));
const diffs = [];
cases.forEach((c, i) => {
  const theirs = nodeHref(c.input, c.base);
  if (ours[i] !== theirs) diffs.push({ ...c, ours: ours[i], node: theirs });
});

// Second round: what the rules need from our side. With the generated host swapped for a plain one, both parsers
// must agree on the rest; the host's own failure must be the rule's.
const plainHost = "h.test";
function swapped(d) {
  const input = stripped(d.input);
  // The host as node read it, in Unicode; else the generated one; else ours, ASCII, in any case.
  if (d.node !== null) {
    const host = domainToUnicode(new URL(d.node).hostname);
    if (host && input.includes(host)) return [input.replace(host, plainHost), host];
  }
  if (d.host && input.includes(d.host)) return [input.replace(d.host, plainHost), d.host];
  const host = d.ours === null ? null : hostOf(d.ours);
  if (!host || !/^[\x21-\x7e]+$/.test(host)) return null;
  const at = input.toLowerCase().indexOf(host);
  return at < 0 ? null : [input.slice(0, at) + plainHost + input.slice(at + host.length), host];
}
// A segment that starts like a drive letter but is longer ("a:b"), and the input with it made plain ("a_b").
const driveLike = /(^[a-zA-Z][a-zA-Z0-9+.-]*:|^|[/\\])([a-zA-Z])[:|]([^/\\?#]+)/;
const withoutDriveLike = (input) => input.replace(driveLike, "$1$2_$3");
const requests = [];
for (const d of diffs) {
  d.ask = {};
  if (d.ours !== null && d.node !== null && driveLike.test(stripped(d.input))) {
    d.ask.plainSegment = requests.push({ input: withoutDriveLike(stripped(d.input)), base: d.base }) - 1;
  }
  d.swap = swapped(d);
  if (d.swap !== null) {
    d.ask.swapped = requests.push({ input: d.swap[0], base: d.base }) - 1;
    d.ask.uts46 = requests.push({ uts46: d.swap[1] }) - 1;
  }
  const host = d.ours === null ? null : hostOf(d.ours);
  if (host) d.ask.ownHost = requests.push({ input: `https://${host}/` }) - 1;
}
const answers = ask(requests);

function explain(d) {
  if (d.ours !== null && d.node !== null) {
    const [text, used] = withNodeReadings(d.ours, stripped(d.input));
    if (text === d.node && used.length > 0) return used;
    // The drive-like segment went, as it does when made plain; with it plain, node agrees.
    if (d.ask.plainSegment === undefined || !/^file:/.test(d.ours)) return null;
    const plain = withoutDriveLike(stripped(d.input));
    const mine = answers[d.ask.plainSegment];
    if (mine !== d.ours) return null;
    const [plainText, plainUsed] = withNodeReadings(mine, plain);
    return plainText === nodeHref(plain, d.base) ? ["fileDriveLike", ...plainUsed] : null;
  }
  if (d.base !== null && d.ours === null && d.node !== null) {
    const base = nodeHref(d.base, null);
    const input = stripped(d.input);
    if (base !== null && /^[a-z][a-z0-9+.-]*:[^/]/.test(base) && !input.startsWith("#") &&
        !/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(input)) {
      return ["opaqueBase"];
    }
  }
  // The host alone: swapped for a plain one, both sides agree (modulo the readings above).
  if (d.swap === null) return null;
  const other = d.swap[0];
  const mine = answers[d.ask.swapped];
  const theirs = nodeHref(other, d.base);
  if (mine === null || theirs === null) return null;
  const [text, used] = withNodeReadings(mine, stripped(other));
  if (text !== theirs) return null;
  if (d.ours !== null && d.node === null) {
    // We accept the host and node does not: an ASCII host with an "xn--" label.
    const host = hostOf(d.ours);
    if (host && /(^|\.)xn--/.test(host) && nodeHref(`https://${host}/`, null) === null &&
        answers[d.ask.ownHost] !== null) {
      return ["asciiAce", ...used];
    }
    return null;
  }
  if (d.ours === null && d.node !== null) {
    const errors = answers[d.ask.uts46];
    const rule = errors === null ? undefined : UTS46_RULE[errors & ~IGNORED_UTS46];
    return rule ? [rule, ...used] : null;
  }
  return null;
}

const explained = new Map(Object.keys(RULES).map((k) => [k, []]));
const open = [];
for (const d of diffs) {
  const rules = explain(d);
  if (rules === null) {
    open.push(d);
  } else {
    for (const rule of new Set(rules)) explained.get(rule).push(d);
  }
}
const kinds = { href: 0, oursFailed: 0, nodeFailed: 0 };
for (const d of open) ++kinds[d.ours === null ? "oursFailed" : d.node === null ? "nodeFailed" : "href"];

// ---- Node on the web-platform tests' own cases ---------------------------------------------------------------
// Every case where node's answer is not the data's, and ours is; by rule where one fits.
const idna = JSON.parse(readFileSync(here("../tests/data/wpt-url/IdnaTestV2.json"), "utf8"))
  .filter((t) => typeof t === "object" && t.input !== "");
const toascii = JSON.parse(readFileSync(here("../tests/data/wpt-url/toascii.json"), "utf8"))
  .filter((t) => typeof t === "object");
const dataCases = [
  ...wpt.map((t) => ({ input: t.input, base: t.base, want: t.failure ? null : t.href, file: "urltestdata" })),
  ...[...toascii.map((t) => ({ ...t, file: "toascii" })), ...idna.map((t) => ({ ...t, file: "IdnaTestV2" }))]
    .map((t) => ({ input: `https://${t.input.toWellFormed()}/x`, base: null, want: t.output === null ? null : `https://${t.output}/x`,
                   file: t.file, comment: t.comment })),
];
const dataOurs = ask(dataCases.map((t) => ({ input: t.input, base: t.base })));
const nodeOff = dataCases.filter((t, i) => nodeHref(t.input, t.base) !== t.want && dataOurs[i] === t.want);
const oursOff = dataCases.filter((t, i) => dataOurs[i] !== t.want);
// Which rule each of node's misses is of: the data's own evidence for the rules.
function dataRule(t) {
  const theirs = nodeHref(t.input, t.base);
  if (t.want !== null && theirs !== null) {
    const [text, used] = withNodeReadings(t.want, stripped(t.input));
    return text === theirs && used.length === 1 ? used[0] : "other";
  }
  if (t.want !== null && /(^|\.)xn--/.test(hostOf(t.want) ?? "")) return "asciiAce";
  if (t.want === null && /^B\d(; B\d)*$/.test(t.comment ?? "")) return "bidi";
  if (t.want === null && /^C\d(; C\d)*$/.test(t.comment ?? "")) return "contextj";
  return "other";
}
const evidence = new Map([...Object.keys(RULES), "other"].map((k) => [k, []]));
for (const t of nodeOff) evidence.get(dataRule(t)).push(t);

// ---- Report -------------------------------------------------------------------------------------------------
const where = (d) => `${JSON.stringify(d.input)}${d.base === null ? "" : ` against ${JSON.stringify(d.base)}`}`;
const shown = (d) => `    ${where(d)} (${d.from})\n      ours: ${JSON.stringify(d.ours)}\n      node: ${JSON.stringify(d.node)}`;

console.log(`node ${process.version} new URL() against corvane::url::parse (${tool})`);
console.log(`cases: ${cases.length} (${corpus.length} from the corpus, ${count} generated with seed ${seed}, ` +
            `${cases.filter((c) => c.base !== null).length} relative to a base); ` +
            `both refuse ${cases.filter((c, i) => ours[i] === null && nodeHref(c.input, c.base) === null).length}`);
console.log(`all differences: ${diffs.length}, of which the corpus: ${diffs.filter((d) => d.from === "corpus").length}`);
const offUrl = oursOff.filter((t) => t.file === "urltestdata");
console.log(`web-platform tests' URL data: ${dataCases.length} cases (${wpt.length} of urltestdata.json, the rest hosts ` +
            `of toascii.json and IdnaTestV2.json as "https://HOST/x")`);
console.log(`  ours off the data: ${offUrl.length} of urltestdata.json; ${oursOff.length - offUrl.length} of the IDNA ` +
            `files (cases whose Unicode data is newer than the system ICU's: tests/base/url_test.cpp lists and ` +
            `checks each)`);
for (const t of offUrl.slice(0, show)) console.log(`    ${where(t)}\n      data: ${JSON.stringify(t.want)}`);
console.log(`  node off the data where ours is on it: ${nodeOff.length}; by rule below:`);
for (const [rule, list] of evidence) {
  if (list.length === 0) continue;
  console.log(`    ${rule}: ${list.length}`);
  for (const t of list.slice(0, rule === "other" ? show : Math.min(show, 2))) {
    console.log(`      ${t.file}: ${where(t)}${t.comment ? ` (${t.comment})` : ""}\n` +
                `        data: ${JSON.stringify(t.want)}\n        node: ${JSON.stringify(nodeHref(t.input, t.base))}`);
  }
}
console.log(`differences explained by node's older readings (counted apart, not as ours; a difference may need ` +
            `more than one):`);
for (const [rule, list] of explained) {
  const shownBy = evidence.get(rule).length > 0 ? `${evidence.get(rule).length} data cases` : "the Standard's text";
  console.log(`  ${rule}: ${list.length} (shown by ${shownBy}): ${RULES[rule]}`);
  for (const d of list.slice(0, Math.min(show, 3))) console.log(shown(d));
}
console.log(`differences left over: ${open.length} (href differs: ${kinds.href}, only ours refuses: ` +
            `${kinds.oursFailed}, only node refuses: ${kinds.nodeFailed})`);
for (const d of open.slice(0, show)) console.log(shown(d));
process.exit(open.length === 0 && offUrl.length === 0 ? 0 : 1);
