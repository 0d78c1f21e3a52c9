// Runs the desktop pages' scripts in node against a small fake DOM and checks what they do with the
// page globals, the page events and the native bridge. Usage: node pages_test.js <web folder>
"use strict";

const assert = require("assert");
const fs = require("fs");
const path = require("path");
const vm = require("vm");

const web = process.argv[2];
const APP = "corvane://localhost";

class FakeNode {}
class FakeText extends FakeNode {
  constructor(text) { super(); this.data = String(text); }
  get textContent() { return this.data; }
}
class FakeElement extends FakeNode {
  constructor(tag) {
    super();
    this.tagName = tag;
    this.children = [];
    this.attributes = {};
    this.hidden = false;
    this.dataset = {};
    this.listeners = {};
    this.className = "";
    this.value = "";
    const classes = new Set();
    this.classList = { add: (c) => classes.add(c), contains: (c) => classes.has(c) };
  }
  get id() { return this.attributes.id || ""; }
  get textContent() { return this.children.map((c) => c.textContent).join(""); }
  set textContent(v) { this.children = v === "" ? [] : [new FakeText(v)]; }
  get lastElementChild() { return this.children[this.children.length - 1] || null; }
  append(...nodes) { for (const n of nodes) { n.parent = this; this.children.push(n); } }
  prepend(node) { node.parent = this; this.children.unshift(node); }
  replaceChildren(...nodes) { this.children = []; this.append(...nodes); }
  remove() { if (this.parent) this.parent.children = this.parent.children.filter((c) => c !== this); }
  setAttribute(name, value) { this.attributes[name] = String(value); }
  addEventListener(type, f) { (this.listeners[type] = this.listeners[type] || []).push(f); }
  fire(type, event) { for (const f of this.listeners[type] || []) f(event || { type, preventDefault() {} }); }
  focus() { FakeElement.focused = this; }
  // Every element below this one, depth first.
  *descendants() {
    for (const c of this.children) {
      if (c instanceof FakeElement) { yield c; yield* c.descendants(); }
    }
  }
  // Tag names only: "button, input".
  querySelectorAll(selector) {
    const tags = selector.split(",").map((t) => t.trim());
    return [...this.descendants()].filter((e) => tags.includes(e.tagName));
  }
}
FakeElement.focused = null;

// Loads the page's scripts into a fresh global; `globals` are what the shell's init scripts set.
function load(page, { origin = APP, globals = {}, buttons = [], reply = () => null } = {}) {
  const calls = [];
  const byId = new Map();
  const listeners = {};
  const documentListeners = {};
  const body = new FakeElement("body");
  class Event { constructor(type) { this.type = type; } }
  class CustomEvent extends Event { constructor(type, init) { super(type); this.detail = init ? init.detail : null; } }
  const context = {
    Node: FakeNode, Event, CustomEvent, Promise, JSON, Date, Object, Array, String, Error, Map, Number,
    Uint8Array, crypto: require("crypto").webcrypto, btoa, setTimeout, clearTimeout,
    console: { ...console, info: () => {} },
    location: { origin },
    document: {
      body,
      createElement: (tag) => new FakeElement(tag),
      createTextNode: (text) => new FakeText(text),
      // The page's static elements appear on first use; elements the page made are found by id below them.
      getElementById: (id) => {
        if (byId.has(id)) return byId.get(id);
        for (const root of byId.values()) for (const e of root.descendants()) if (e.id === id) return e;
        byId.set(id, new FakeElement("div"));
        return byId.get(id);
      },
      querySelectorAll: () => buttons,
      addEventListener: (type, f) => (documentListeners[type] = documentListeners[type] || []).push(f),
    },
    addEventListener: (type, f) => (listeners[type] = listeners[type] || []).push(f),
    dispatchEvent: (e) => { for (const f of listeners[e.type] || []) f(e); return true; },
    // Like the real bridge, the stub sees the arguments as JSON.
    __CV_INVOKE__: (command, args) => {
      calls.push(JSON.parse(JSON.stringify({ command, args })));
      return Promise.resolve(reply(command, args));
    },
    ...globals,
  };
  context.window = context;
  vm.createContext(context);
  const html = fs.readFileSync(path.join(web, page), "utf8");
  // Inline scripts and our own script files, in document order.
  const re = /<script(?: src="([^"]+)"[^>]*)?>([\s\S]*?)<\/script>/g;
  for (let m; (m = re.exec(html)) !== null;) {
    const source = m[1] ? fs.readFileSync(path.join(web, m[1]), "utf8") : m[2];
    vm.runInContext(source, context, { filename: m[1] || page });
  }
  const keydown = (key) => { for (const f of documentListeners.keydown || []) f({ key }); };
  // An element the page made, or null.
  const find = (id) => {
    for (const root of byId.values()) for (const e of root.descendants()) if (e.id === id) return e;
    return null;
  };
  return { window: context, calls, byId: (id) => context.document.getElementById(id), find, body, keydown };
}

const tick = async (n = 10) => { for (let i = 0; i < n; i++) await new Promise((resolve) => setImmediate(resolve)); };

// The native side as the console sees it: a secure store, the settings with a refusal list, and the
// key and agent commands. A command it refuses throws, as the bridge rejects.
function fakeNative({ records = {}, settings = {}, refuse = {}, info = {} } = {}) {
  const state = {
    records: { ...records },
    settings: { lockOnBlur: false, hotkeyEnabled: true, clipboardSeconds: 30, autoStart: false, sshAgent: false,
      commandLine: false, ...settings },
  };
  state.reply = (command, args) => {
    if (refuse[command]) throw new Error(refuse[command]);
    switch (command) {
      case "desktop_info": return { os: "linux", secureStorage: true, contentProtection: false, ...info };
      case "secure_get": return Object.prototype.hasOwnProperty.call(state.records, args.key) ? state.records[args.key] : null;
      case "secure_set": state.records[args.key] = args.value; return null;
      case "desktop_settings_get": return { ...state.settings };
      case "desktop_settings_patch":
        for (const [k, v] of Object.entries(args.patch)) {
          if (refuse["patch:" + k]) throw new Error(refuse["patch:" + k]);
          state.settings[k] = v;
        }
        return { ...state.settings };
      case "ssh_agent_load":
        return args.keys.map((k) => (k.privateKey.startsWith("KEY")
          ? { fingerprint: "SHA256:" + k.id, id: k.id, ok: true, publicKey: "ssh-ed25519 AAAA " + k.name }
          : { error: "not_openssh", id: k.id, ok: false }));
      case "ssh_key_generate": return { fingerprint: "SHA256:g", privateKey: "KEY-" + args.seed, publicKey: "ssh-ed25519 G" };
      case "ssh_key_inspect":
        if (!args.privateKey.startsWith("KEY")) throw new Error("not_openssh");
        return { comment: "from-key", fingerprint: "SHA256:i", publicKey: "ssh-ed25519 I from-key" };
      default: return null;
    }
  };
  return state;
}

const cliDetail = (id, extra = {}) => ({ client: "cvn", clientPath: "/opt/corvane/cvn", command: "cvn read cv://Work/DB/password",
  cwd: "/home/u", id, refs: ["cv://Work/DB/password"], verified: true, ...extra });
const sshDetail = (id, extra = {}) => ({ client: "ssh-add", clientPath: "/usr/bin/ssh-add", fingerprint: "SHA256:abc",
  id, keyId: "k1", keyName: "Work key", locked: false, ...extra });
const send = (page, name, detail) => page.window.dispatchEvent(new page.window.CustomEvent(name, { detail }));
const commands = (page, name) => page.calls.filter((c) => c.command === name);
const alert = (title, extra = {}) => ({ level: "info", title, detail: "d", site: "s", action: "", at: 1, ...extra });
const titles = (page) => page.byId("alert-list").children.map((li) => li.children[0].textContent);

// ---- The stylesheet ------------------------------------------------------------------------------
// A small cascade over desktop.css: which declared values reach one element in one state. It knows
// the selectors the stylesheet uses (type, class, id, attribute, :root, :not() and the user-action
// pseudo-classes, joined by descendant or child combinators); anything else it meets while matching
// throws, so that a new kind of rule is noticed instead of being skipped.
function parseStylesheet(text) {
  text = text.replace(/\/\*[\s\S]*?\*\//g, "");
  if (text.includes("@")) throw new Error("at-rules are not understood by this cascade");
  const rules = [];
  const re = /([^{}]+)\{([^{}]*)\}/g;
  let order = 0;
  for (let m; (m = re.exec(text)) !== null;) {
    const declarations = [];
    for (const d of m[2].split(";")) {
      const i = d.indexOf(":");
      if (i > 0) declarations.push([d.slice(0, i).trim(), d.slice(i + 1).trim()]);
    }
    for (const selector of m[1].split(",")) rules.push({ selector: parseSelector(selector.trim()), declarations, order: order++ });
  }
  return rules;
}

// A compound selector: its simple selectors, each a test of one element in one state.
function parseCompound(text) {
  const parts = [];
  const re = /(\*|[a-zA-Z][\w-]*)|\.([\w-]+)|#([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]|(::?)([\w-]+)(?:\(([^)]*)\))?/y;
  for (let m; re.lastIndex < text.length;) {
    const at = re.lastIndex;
    if ((m = re.exec(text)) === null) throw new Error("selector not understood: " + text.slice(at));
    if (m[1]) parts.push({ kind: "type", name: m[1] });
    else if (m[2]) parts.push({ kind: "class", name: m[2] });
    else if (m[3]) parts.push({ kind: "id", name: m[3] });
    else if (m[4]) parts.push({ kind: "attribute", name: m[4], value: m[5] });
    else if (m[6] === "::") parts.push({ kind: "pseudo-element", name: m[7] });
    else if (m[7] === "not") parts.push({ kind: "not", inner: parseCompound(m[8].trim()) });
    else parts.push({ kind: "pseudo", name: m[7] });
  }
  return parts;
}

function parseSelector(text) {
  const tokens = text.replace(/\s*([>+~])\s*/g, " $1 ").trim().split(/\s+/);
  const sequence = [];
  let combinator = " ";
  for (const t of tokens) {
    if ([">", "+", "~"].includes(t)) { combinator = t; continue; }
    sequence.push({ compound: parseCompound(t), combinator });
    combinator = " ";
  }
  return sequence;
}

function specificity(parts) {
  const s = [0, 0, 0];
  for (const p of parts) {
    if (p.kind === "not") { const inner = specificity(p.inner); for (let i = 0; i < 3; i++) s[i] += inner[i]; }
    else if (p.kind === "id") s[0]++;
    else if (p.kind === "type" ? p.name !== "*" : true) s[p.kind === "type" || p.kind === "pseudo-element" ? 2 : 1]++;
  }
  return s;
}

// An element for the cascade: {tag, id, classes, attributes, state: {hover, focus}, parent}.
function matchesCompound(parts, e) {
  return parts.every((p) => {
    switch (p.kind) {
      case "type": return p.name === "*" || p.name === e.tag;
      case "class": return e.classes.includes(p.name);
      case "id": return e.id === p.name;
      case "attribute": return p.value === undefined ? p.name in e.attributes : e.attributes[p.name] === p.value;
      case "pseudo-element": return false;
      case "not": return !matchesCompound(p.inner, e);
      case "pseudo":
        if (p.name === "root") return e.tag === "html";
        if (p.name === "hover") return e.state.hover === true;
        // The state of a button focused from the keyboard, as Enter then presses it.
        if (p.name === "focus" || p.name === "focus-visible") return e.state.focus === true;
        if (p.name === "active" || p.name === "disabled") return false;
        throw new Error("pseudo-class not understood: " + p.name);
      default: throw new Error("selector part not understood: " + p.kind);
    }
  });
}

function matchesSelector(sequence, e, index = sequence.length - 1) {
  if (!matchesCompound(sequence[index].compound, e)) return false;
  if (index === 0) return true;
  const combinator = sequence[index].combinator;
  if (combinator === ">") return e.parent !== null && matchesSelector(sequence, e.parent, index - 1);
  if (combinator !== " ") throw new Error("combinator not understood: " + combinator);
  for (let a = e.parent; a !== null; a = a.parent) if (matchesSelector(sequence, a, index - 1)) return true;
  return false;
}

const BORDER_STYLES = ["none", "hidden", "dotted", "dashed", "solid", "double", "groove", "ridge", "inset", "outset", "auto"];

// The declared values that win on element e, var() resolved from :root, border and outline split
// into their width, style and colour. Inherited values are not followed.
function computedStyle(rules, e) {
  const root = {};
  for (const r of rules) {
    if (r.selector.length === 1 && r.selector[0].compound.every((p) => p.kind === "pseudo" && p.name === "root")) {
      for (const [name, value] of r.declarations) if (name.startsWith("--")) root[name] = value;
    }
  }
  const resolve = (value) => value.replace(/var\((--[\w-]+)\)/g, (_, name) => root[name] || "");
  const matching = rules.filter((r) => matchesSelector(r.selector, e)).map((r) => ({ ...r,
    specificity: specificity(r.selector.flatMap((c) => c.compound)) }));
  matching.sort((x, y) => {
    for (let i = 0; i < 3; i++) if (x.specificity[i] !== y.specificity[i]) return x.specificity[i] - y.specificity[i];
    return x.order - y.order;
  });
  const style = {};
  for (const r of matching) {
    for (const [name, raw] of r.declarations) {
      if (name.startsWith("--")) continue;
      const value = resolve(raw);
      if (name === "border" || name === "outline") {
        const tokens = value.split(/\s+/);
        const width = tokens.find((t) => /^(\d|\.\d|thin$|medium$|thick$)/.test(t));
        const lineStyle = tokens.find((t) => BORDER_STYLES.includes(t));
        const colour = tokens.filter((t) => t !== width && t !== lineStyle).join(" ");
        style[name + "-width"] = width || "initial";
        style[name + "-style"] = lineStyle || "initial";
        style[name + "-color"] = colour || "initial";
      } else {
        style[name] = value;
      }
    }
  }
  return style;
}

// A cascade element for a node the page made, inside the static elements above it in index.html.
function styledElement(node, state, stop, above) {
  const chain = [];
  for (let n = node; n !== stop; n = n.parent) chain.unshift(n);
  let parent = null;
  for (const [tag, id, classes] of above) parent = { tag, id, classes, attributes: {}, state: {}, parent };
  for (const n of chain) {
    const attributes = { ...n.attributes };
    parent = { tag: n.tagName, id: n.id, classes: (attributes.class || "").split(/\s+/).filter(Boolean), attributes,
      state: n === node ? state : {}, parent };
  }
  return parent;
}

const tests = {
  async "alert window: valid entries of __CV_ALERTS__ only, the last 10, newest first"() {
    const list = [];
    for (let i = 1; i <= 12; i++) list.push(alert("T" + i));
    list.push({ title: "no site", detail: "d" }, alert(""), alert("bad site", { site: 1 }), null, "T", [alert("A")]);
    const page = load("desktop-alert.html", { globals: { __CV_ALERTS__: list } });
    assert.deepStrictEqual(titles(page), ["T12", "T11", "T10", "T9", "T8", "T7", "T6", "T5", "T4", "T3"]);
    assert.ok(page.body.classList.contains("alert"));
    assert.ok(page.byId("fill").hidden && page.byId("save").hidden);
    // A missing or malformed global shows nothing.
    assert.deepStrictEqual(titles(load("desktop-alert.html")), []);
    assert.deepStrictEqual(titles(load("desktop-alert.html", { globals: { __CV_ALERTS__: { 0: alert("x") } } })), []);
  },

  async "alert window: later corvane:alert events go in front, invalid ones are ignored, 10 at most"() {
    const page = load("desktop-alert.html", { globals: { __CV_ALERTS__: [alert("T1")] } });
    const send = (detail) => page.window.dispatchEvent(new page.window.CustomEvent("corvane:alert", { detail }));
    send(alert("T2"));
    send({ title: "no site", detail: "", level: "info" });
    send(alert("", { site: "x" }));
    assert.deepStrictEqual(titles(page), ["T2", "T1"]);
    for (let i = 3; i <= 11; i++) send(alert("T" + i));
    assert.deepStrictEqual(titles(page), ["T11", "T10", "T9", "T8", "T7", "T6", "T5", "T4", "T3", "T2"]);
    // Outside data is text, never markup.
    send(alert("<img src=x onerror=alert(1)>"));
    assert.strictEqual(page.byId("alert-list").children[0].children[0].textContent, "<img src=x onerror=alert(1)>");
  },

  async "toast mode: corner layout and the sign-in buttons of the newest notice"() {
    const page = load("desktop-alert.html", {
      globals: { __CV_TOAST__: true, __CV_ALERTS__: [alert("offer", { action: "signin" })] },
    });
    assert.ok(page.body.classList.contains("toast"));
    assert.ok(!page.byId("fill").hidden && !page.byId("save").hidden);
    page.byId("fill").fire("click");
    page.byId("save").fire("click");
    page.window.dispatchEvent(new page.window.CustomEvent("corvane:alert", { detail: alert("plain") }));
    assert.ok(page.byId("fill").hidden);
    // __CV_TOAST__ must be exactly true.
    assert.ok(load("desktop-alert.html", { globals: { __CV_TOAST__: "true" } }).body.classList.contains("alert"));
    await tick();
    assert.deepStrictEqual(page.calls.map((c) => c.command), ["signin_fill", "signin_save"]);
  },

  async "alert buttons and Escape call their commands; elsewhere nothing is called"() {
    const page = load("desktop-alert.html", { globals: { __CV_ALERTS__: [alert("T")] } });
    page.byId("dismiss").fire("click");
    page.byId("open-main").fire("click");
    page.keydown("Escape");
    page.keydown("Enter");
    assert.deepStrictEqual(page.calls, [
      { command: "alert_dismiss", args: {} }, { command: "alert_open_main", args: {} },
      { command: "alert_dismiss", args: {} }]);

    const elsewhere = load("desktop-alert.html", { origin: "https://example.com" });
    elsewhere.byId("dismiss").fire("click");
    await tick();
    assert.deepStrictEqual(elsewhere.calls, []);
    assert.strictEqual(elsewhere.byId("status").textContent, "no_bridge");
  },

  async "remote bar: takes __CV_REMOTE__ with pause or paused, keeps the organisation"() {
    const buttons = ["end", "open", "pause", "view-only", "resume"].map((action) => {
      const b = new FakeElement("button");
      b.dataset.action = action;
      return b;
    });
    const page = load("desktop-remote.html", {
      buttons,
      globals: { __CV_REMOTE__: { people: ["Ann", "Bo"], control: true, pause: true, organization: "Org" } },
    });
    const shown = () => [page.byId("organization").textContent, page.byId("people").textContent,
      page.byId("mode").textContent, page.byId("paused").hidden];
    assert.deepStrictEqual(shown(), ["Org", "Ann, Bo", "Control", false]);

    const send = (detail) => page.window.dispatchEvent(new page.window.CustomEvent("corvane:remote-state", { detail }));
    send({ people: ["Cy"], control: false, paused: false, organization: "" });
    assert.deepStrictEqual(shown(), ["Org", "Cy", "View only", true]);
    send({ people: "Cy", control: true, pause: true });  // people not a list: ignored
    send({ people: [], control: true });                 // no pause flag: ignored
    assert.deepStrictEqual(shown(), ["Org", "Cy", "View only", true]);
    send({ people: [], control: true, pause: false, organization: "New" });
    assert.deepStrictEqual(shown(), ["New", "", "Control", true]);

    for (const b of buttons) b.fire("click");
    assert.deepStrictEqual(page.calls.map((c) => c.args.action), ["end", "open", "pause", "view-only", "resume"]);
    assert.ok(page.calls.every((c) => c.command === "remote_bar_action"));

    const invalid = load("desktop-remote.html", { globals: { __CV_REMOTE__: { people: [], control: 1, paused: true } } });
    assert.strictEqual(invalid.byId("people").textContent, "");
  },

  async "console: switches protection on and logs every page event"() {
    const page = load("index.html", { reply: fakeNative({ info: { contentProtection: true } }).reply });
    assert.deepStrictEqual(page.calls[0],
      { command: "plugin:window|set_content_protected", args: { label: "main", value: true } });
    await tick();
    assert.strictEqual(page.byId("protection-state").textContent, "protection: on");

    const names = ["lock", "panic", "add-login", "open-quick-access", "presentation-toggle", "open-guard",
      "download-finished", "cli-request", "ssh-request", "browser-link", "browser-site", "handoff", "auto-type",
      "signin-save", "remote-bar", "shield", "scan-done", "screen-share", "system-change", "alert", "remote-state"];
    for (const name of names) {
      page.window.dispatchEvent(new page.window.CustomEvent("corvane:" + name, { detail: { name: "x'\"</script>" } }));
    }
    page.window.dispatchEvent(new page.window.Event("corvane:lock"));
    const log = JSON.parse(JSON.stringify(page.window.__CV_EVENT_LOG__));
    assert.deepStrictEqual(log.map((e) => e.event), names.map((n) => "corvane:" + n).concat(["corvane:lock"]));
    assert.deepStrictEqual(log[0].detail, { name: "x'\"</script>" });
    assert.strictEqual(log[log.length - 1].detail, null);
    assert.strictEqual(page.byId("event-log").children.length, names.length + 1);
    assert.strictEqual(page.byId("locked").hidden, false);
    page.byId("unlock").fire("click");
    assert.strictEqual(page.byId("locked").hidden, true);
  },

  async "console: a panic lock ends the remote session, a plain lock leaves it"() {
    const page = load("index.html", { reply: fakeNative().reply });
    await tick();
    page.window.dispatchEvent(new page.window.Event("corvane:lock"));
    await tick();
    assert.deepStrictEqual(commands(page, "remote_end"), []);
    page.window.dispatchEvent(new page.window.Event("corvane:panic"));
    await tick();
    assert.deepStrictEqual(commands(page, "remote_end"), [{ command: "remote_end", args: {} }]);
    assert.strictEqual(page.byId("locked").hidden, false);
  },

  async "console: the command form calls any command and shows its error code"() {
    const page = load("index.html", { reply: (command) => (command === "desktop_info" ? { os: "linux" } : null) });
    const atStart = commands(page, "desktop_info").length;  // the page's own call
    page.byId("command-name").value = "desktop_info";
    page.byId("command-args").value = "";
    page.byId("command-form").fire("submit");
    await tick();
    assert.deepStrictEqual(commands(page, "desktop_info").slice(atStart), [{ command: "desktop_info", args: {} }]);
    assert.strictEqual(page.byId("command-result").textContent, JSON.stringify({ os: "linux" }, null, 2));
    const before = page.calls.length;
    page.byId("command-args").value = "{nope";
    page.byId("command-form").fire("submit");
    assert.strictEqual(page.calls.length, before);
    assert.match(page.byId("command-result").textContent, /^arguments are not JSON/);
  },

  async "console: a cvn request shows its detail as text, Deny has the focus, Allow answers from the vault"() {
    const native = fakeNative({ records: { "cv-test-vault": JSON.stringify({ "cv://Work/DB/password": "s3cret",
      "cv://Other/x/y": "no" }) } });
    const page = load("index.html", { reply: native.reply });
    await tick();
    const id = "0123456789abcdef01234567";
    send(page, "corvane:cli-request", cliDetail(id, { command: "<b>rm -rf</b>", verified: false, clientPath: null }));
    const shown = page.find("cli-request-" + id);
    assert.ok(shown, "the request is shown");
    assert.match(shown.textContent, /<b>rm -rf<\/b>/);
    assert.match(shown.textContent, /cv:\/\/Work\/DB\/password/);
    assert.match(shown.textContent, /not verified/);
    assert.strictEqual(FakeElement.focused, page.find("cli-deny-" + id));
    assert.notStrictEqual(page.find("cli-allow-" + id).attributes["aria-label"],
      page.find("cli-deny-" + id).attributes["aria-label"]);

    page.find("cli-allow-" + id).fire("click");
    page.find("cli-allow-" + id).fire("click");  // a second click answers nothing more
    await tick();
    assert.deepStrictEqual(commands(page, "cli_reply"),
      [{ command: "cli_reply", args: { id, answer: { values: { "cv://Work/DB/password": "s3cret" } } } }]);
    assert.strictEqual(page.find("cli-request-" + id), null, "an answered request leaves the page");
  },

  async "console: a request whose program hung up is withdrawn from the page and never answered"() {
    const page = load("index.html", { reply: fakeNative({ records: { "cv-test-vault": "{}" } }).reply });
    await tick();
    send(page, "corvane:cli-request", cliDetail("c1"));
    send(page, "corvane:cli-request", cliDetail("c2"));
    send(page, "corvane:ssh-request", sshDetail("s1"));
    send(page, "corvane:cli-request", { id: "c1", withdrawn: true });
    send(page, "corvane:ssh-request", { id: "s1", withdrawn: true });
    for (const bad of [{ id: "c2", withdrawn: "yes" }, { id: "<c2>", withdrawn: true }, { withdrawn: true }]) {
      send(page, "corvane:cli-request", bad);
    }
    assert.deepStrictEqual(page.byId("cli-requests").children.map((c) => c.id), ["cli-request-c2"]);
    assert.strictEqual(page.find("ssh-request-s1"), null);
    assert.strictEqual(page.byId("approval-status").textContent, "ssh-request-s1: withdrawn, the program that asked has gone");
    await tick();
    assert.deepStrictEqual(commands(page, "cli_reply"), []);
    assert.deepStrictEqual(commands(page, "ssh_agent_reply"), []);
  },

  async "console: an Allow too late for a withdrawn request shows it withdrawn, never allowed"() {
    const kinds = [
      { name: "cvn", event: "corvane:cli-request", key: "cli-request-r1", allow: "cli-allow-r1", reply: "cli_reply",
        detail: cliDetail("r1") },
      { name: "SSH", event: "corvane:ssh-request", key: "ssh-request-r1", allow: "ssh-allow-r1", reply: "ssh_agent_reply",
        detail: sshDetail("r1") },
    ];
    // The native side refuses the answer to a request it withdrew with "withdrawn". The page may learn of the
    // withdrawal while its answer is on the way, after the refusal came back, or before Allow is clicked.
    const orders = ["withdrawn while the answer is on the way", "withdrawn after the refusal", "withdrawn before the click"];
    for (const kind of kinds) {
      for (const order of orders) {
        const what = kind.name + ", " + order;
        const native = fakeNative({ records: { "cv-test-vault": JSON.stringify({ "cv://Work/DB/password": "s3cret" }) } });
        const held = [];
        const reply = (command, args) => (command === kind.reply
          ? new Promise((resolve, reject) => held.push(() => reject(new Error("withdrawn"))))
          : native.reply(command, args));
        const said = [];
        const page = load("index.html", { reply, globals: { console: { ...console, info: (m) => said.push(m) } } });
        await tick(30);
        send(page, kind.event, kind.detail);
        const allow = page.find(kind.allow);
        const withdrawal = () => send(page, kind.event, { id: "r1", withdrawn: true });

        if (order === "withdrawn before the click") withdrawal();
        allow.fire("click");
        await tick(30);
        if (order === "withdrawn while the answer is on the way") {
          assert.strictEqual(held.length, 1, what);
          withdrawal();
          await tick(30);
        }
        for (const refuse of held) refuse();
        await tick(30);
        if (order === "withdrawn after the refusal") withdrawal();
        await tick(30);

        assert.strictEqual(page.find(kind.key), null, what + ": the prompt is gone");
        assert.match(page.byId("approval-status").textContent, new RegExp("^" + kind.key + ": withdrawn"), what);
        const allowed = said.filter((m) => m.startsWith("cv-console: " + kind.key + ": allowed"));
        assert.deepStrictEqual(allowed, [], what + ": never said allowed");
        assert.strictEqual(commands(page, kind.reply).length, order === "withdrawn before the click" ? 0 : 1, what);
      }
    }
  },

  async "console: in a request prompt only the focused button looks chosen, hovering only tints"() {
    const rules = parseStylesheet(fs.readFileSync(path.join(web, "desktop.css"), "utf8"));
    const page = load("index.html", { reply: fakeNative().reply });
    await tick();
    send(page, "corvane:cli-request", cliDetail("p1"));
    send(page, "corvane:ssh-request", sshDetail("p2"));
    for (const [list, prefix, id] of [["cli-requests", "cli", "p1"], ["ssh-requests", "ssh", "p2"]]) {
      // Where index.html puts the list of requests.
      const above = [["html", "", []], ["body", "", ["console"]], ["main", "", []], ["section", "approvals", []],
        ["div", list, ["requests"]]];
      const style = (name, state) =>
        computedStyle(rules, styledElement(page.find(prefix + "-" + name + "-" + id), state, page.byId(list), above));
      const plain = style("deny", {});
      const focused = style("deny", { focus: true });
      // What the focus adds: the look of the button Enter presses.
      const chosen = Object.keys(focused).filter((k) => focused[k] !== plain[k]);
      assert.ok(chosen.some((k) => ["outline-style", "border-color"].includes(k) && focused[k] !== "none"),
        prefix + ": the focused button has a visible ring: " + JSON.stringify(focused));
      assert.deepStrictEqual(style("allow", {}), plain, prefix + ": Allow has no emphasis of its own");
      assert.deepStrictEqual(style("allow", { focus: true }), focused, prefix + ": a focused Allow looks chosen too");
      const hovered = style("allow", { hover: true });
      for (const k of chosen) {
        assert.notStrictEqual(hovered[k], focused[k], prefix + ": a hovered Allow takes the focused look's " + k);
      }
      assert.notDeepStrictEqual(hovered, plain, prefix + ": hovering still shows");
      const both = style("deny", { focus: true, hover: true });
      for (const k of chosen) {
        assert.strictEqual(both[k], focused[k], prefix + ": a focused button under the pointer keeps its focused " + k);
      }
    }
  },

  async "console: a cvn request for a reference the vault lacks is not_found; Deny is denied; bad details are ignored"() {
    const native = fakeNative({ records: { "cv-test-vault": JSON.stringify({ "cv://Work/DB/password": "s3cret" }) } });
    const page = load("index.html", { reply: native.reply });
    await tick();
    send(page, "corvane:cli-request", cliDetail("a1", { refs: ["cv://Work/DB/password", "cv://Work/DB/user"] }));
    send(page, "corvane:cli-request", cliDetail("a2"));
    for (const bad of [null, "x", cliDetail("has space"), cliDetail("a3", { refs: [] }), cliDetail("a4", { refs: ["x://y/z"] }),
      cliDetail("a5", { refs: "cv://a/b" }), cliDetail("<img>")]) {
      send(page, "corvane:cli-request", bad);
    }
    assert.deepStrictEqual(page.byId("cli-requests").children.map((c) => c.id), ["cli-request-a2", "cli-request-a1"]);
    page.find("cli-allow-a1").fire("click");
    page.find("cli-deny-a2").fire("click");
    await tick();
    const replies = commands(page, "cli_reply").map((c) => c.args);
    assert.deepStrictEqual(replies.sort((x, y) => x.id.localeCompare(y.id)), [
      { id: "a1", answer: { error: "not_found" } }, { id: "a2", answer: { error: "denied" } }]);

    // Without a vault at all every reference is missing.
    const empty = load("index.html", { reply: fakeNative().reply });
    send(empty, "corvane:cli-request", cliDetail("b1"));
    empty.find("cli-allow-b1").fire("click");
    await tick();
    assert.deepStrictEqual(commands(empty, "cli_reply")[0].args, { id: "b1", answer: { error: "not_found" } });
  },

  async "console: the test vault form merges into the secure-store record and lists references only"() {
    const native = fakeNative({ records: { "cv-test-vault": JSON.stringify({ "cv://a/b": "1" }) } });
    const page = load("index.html", { reply: native.reply });
    await tick();
    page.byId("vault-ref").value = " cv://Work/DB/password ";
    page.byId("vault-value").value = "s3cret";
    page.byId("vault-form").fire("submit");
    page.byId("vault-ref").value = "cv://Work/DB/user";
    page.byId("vault-value").value = "admin";
    page.byId("vault-form").fire("submit");
    await tick(30);
    assert.deepStrictEqual(JSON.parse(native.records["cv-test-vault"]),
      { "cv://a/b": "1", "cv://Work/DB/password": "s3cret", "cv://Work/DB/user": "admin" });
    const listed = page.byId("vault-list").textContent;
    assert.match(listed, /cv:\/\/Work\/DB\/user/);
    assert.doesNotMatch(listed, /s3cret|admin/);
    assert.strictEqual(page.byId("vault-value").value, "");

    page.byId("vault-ref").value = "Work/DB/password";
    page.byId("vault-form").fire("submit");
    assert.match(page.byId("vault-status").textContent, /begins with cv:\/\//);
    page.find("vault-remove-0").fire("click");  // sorted: cv://Work/DB/password first
    await tick(30);
    assert.deepStrictEqual(Object.keys(JSON.parse(native.records["cv-test-vault"])), ["cv://a/b", "cv://Work/DB/user"]);

    const failing = load("index.html", { reply: fakeNative({ refuse: { secure_set: "invalid" } }).reply });
    failing.byId("vault-ref").value = "cv://a/b";
    failing.byId("vault-form").fire("submit");
    await tick(30);
    assert.strictEqual(failing.byId("vault-status").textContent, "test vault: invalid");
  },

  async "console: SSH requests answer with allow, deny and the remembered minutes"() {
    const page = load("index.html", { reply: fakeNative().reply });
    await tick();
    send(page, "corvane:ssh-request", sshDetail("s1"));
    send(page, "corvane:ssh-request", sshDetail("s2", { client: "<i>x</i>", clientPath: null }));
    send(page, "corvane:ssh-request", sshDetail("s3"));
    send(page, "corvane:ssh-request", sshDetail("s4"));
    send(page, "corvane:ssh-request", { ...sshDetail("s5"), locked: "no" });
    assert.strictEqual(page.find("ssh-request-s5"), null);
    assert.strictEqual(FakeElement.focused, page.find("ssh-deny-s4"));
    assert.match(page.find("ssh-request-s2").textContent, /<i>x<\/i>.*unknown/);
    page.find("ssh-remember-s1").value = "10";
    page.find("ssh-allow-s1").fire("click");
    page.find("ssh-deny-s2").fire("click");
    page.find("ssh-remember-s3").value = "1000";
    page.find("ssh-allow-s3").fire("click");
    page.find("ssh-remember-s4").value = "2.5";
    page.find("ssh-allow-s4").fire("click");
    await tick();
    assert.deepStrictEqual(commands(page, "ssh_agent_reply").map((c) => c.args), [
      { id: "s1", allow: true, rememberMinutes: 10 }, { id: "s2", allow: false, rememberMinutes: 0 },
      { id: "s3", allow: true, rememberMinutes: 60 }, { id: "s4", allow: true, rememberMinutes: 0 }]);
    assert.deepStrictEqual(commands(page, "ssh_agent_load"), [], "an unlocked key is not loaded again");
  },

  async "console: a request for a locked key loads the stored keys before the allowing answer"() {
    const keys = [{ id: "k1", name: "Work key", privateKey: "KEY-1" }, { id: "k2", name: "Bad", privateKey: "junk" }];
    const native = fakeNative({ records: { "cv-test-ssh-keys": JSON.stringify(keys) }, settings: { sshAgent: true } });
    const page = load("index.html", { reply: native.reply });
    await tick(30);
    // At start, with the agent on.
    assert.deepStrictEqual(commands(page, "ssh_agent_load").map((c) => c.args), [{ keys }]);
    assert.match(page.byId("ssh-key-list").textContent, /SHA256:k1.*not_openssh/);
    assert.doesNotMatch(page.byId("ssh-key-list").textContent, /KEY-1/);

    send(page, "corvane:ssh-request", sshDetail("s1", { locked: true }));
    page.find("ssh-allow-s1").fire("click");
    await tick(30);
    const order = page.calls.map((c) => c.command).filter((c) => c === "ssh_agent_load" || c === "ssh_agent_reply");
    assert.deepStrictEqual(order, ["ssh_agent_load", "ssh_agent_load", "ssh_agent_reply"]);

    // With the agent off nothing is loaded at start.
    const off = load("index.html", { reply: fakeNative({ records: { "cv-test-ssh-keys": JSON.stringify(keys) } }).reply });
    await tick(30);
    assert.deepStrictEqual(commands(off, "ssh_agent_load"), []);
    assert.match(off.byId("ssh-key-list").textContent, /Work key/);
  },

  async "console: keys are generated from 32 random bytes or pasted, stored, and loaded while the agent is on"() {
    const native = fakeNative({ settings: { sshAgent: true } });
    const page = load("index.html", { reply: native.reply });
    await tick(30);
    page.byId("ssh-key-name").value = "Laptop";
    page.byId("ssh-key-generate").fire("click");
    await tick(30);
    const generated = commands(page, "ssh_key_generate")[0].args;
    assert.strictEqual(generated.comment, "Laptop");
    assert.strictEqual(Buffer.from(generated.seed, "base64").length, 32);
    let stored = JSON.parse(native.records["cv-test-ssh-keys"]);
    assert.strictEqual(stored.length, 1);
    assert.match(stored[0].id, /^[0-9a-f]{16}$/);
    assert.deepStrictEqual([stored[0].name, stored[0].privateKey], ["Laptop", "KEY-" + generated.seed]);
    assert.deepStrictEqual(commands(page, "ssh_agent_load").pop().args, { keys: stored });

    page.byId("ssh-key-name").value = "";
    page.byId("ssh-key-text").value = "KEY-pasted";
    page.byId("ssh-key-form").fire("submit");
    await tick(30);
    stored = JSON.parse(native.records["cv-test-ssh-keys"]);
    assert.deepStrictEqual(stored.map((k) => k.name), ["Laptop", "from-key"]);
    assert.strictEqual(page.byId("ssh-key-text").value, "");

    page.byId("ssh-key-text").value = "-----BEGIN RSA PRIVATE KEY-----";
    page.byId("ssh-key-form").fire("submit");
    await tick(30);
    assert.strictEqual(page.byId("ssh-key-status").textContent, "SSH key refused: not_openssh");
    assert.strictEqual(JSON.parse(native.records["cv-test-ssh-keys"]).length, 2);

    page.find("ssh-key-remove-0").fire("click");
    await tick(30);
    assert.deepStrictEqual(JSON.parse(native.records["cv-test-ssh-keys"]).map((k) => k.name), ["from-key"]);
    assert.deepStrictEqual(commands(page, "ssh_agent_load").pop().args.keys.map((k) => k.name), ["from-key"]);
  },

  async "console: settings switch through desktop_settings_patch and show a refusal code"() {
    const keys = [{ id: "k1", name: "Work key", privateKey: "KEY-1" }];
    const native = fakeNative({ records: { "cv-test-ssh-keys": JSON.stringify(keys) },
      refuse: { "patch:autoStart": "settings_unavailable" } });
    const page = load("index.html", { reply: native.reply });
    await tick(30);
    for (const key of ["sshAgent", "commandLine", "lockOnBlur", "autoStart", "hotkeyEnabled"]) {
      assert.strictEqual(page.find("setting-" + key).attributes.type, "checkbox", key);
    }
    assert.strictEqual(page.find("setting-clipboardSeconds").value, "30");
    // The two servers come first, under the names cvn's hints and the README use.
    const named = page.find("this-computer");
    assert.strictEqual(page.byId("settings-form").children[0], named);
    assert.strictEqual(named.children[0].textContent, "This computer");
    assert.deepStrictEqual(named.children.slice(1).map((l) => [l.children[0].id, l.textContent.trim()]),
      [["setting-commandLine", "Command-line tool"], ["setting-sshAgent", "SSH agent"]]);

    const box = page.find("setting-commandLine");
    box.checked = true;
    box.fire("change");
    await tick(30);
    assert.deepStrictEqual(commands(page, "desktop_settings_patch").pop().args, { patch: { commandLine: true } });
    assert.strictEqual(page.find("setting-commandLine").checked, true);
    assert.strictEqual(page.byId("settings-status").textContent, "commandLine: true");
    assert.strictEqual(FakeElement.focused, page.find("setting-commandLine"), "the switch keeps the focus");

    page.find("setting-sshAgent").checked = true;
    page.find("setting-sshAgent").fire("change");
    await tick(30);
    assert.deepStrictEqual(commands(page, "ssh_agent_load").map((c) => c.args), [{ keys }],
      "switching the agent on loads the stored keys");

    page.find("setting-autoStart").checked = true;
    page.find("setting-autoStart").fire("change");
    await tick(30);
    assert.strictEqual(page.byId("settings-status").textContent, "autoStart refused: settings_unavailable");
    assert.strictEqual(page.find("setting-autoStart").checked, false, "the form is drawn again from the settings");
  },

  async "console: shield findings fill their list as text, newest first, at most 100"() {
    // A clock the test sets: each finding shows the time it arrived.
    let now = Date.UTC(2024, 4, 6, 9, 15, 30);
    class Clock extends Date {
      constructor(...args) { if (args.length === 0) super(now); else super(...args); }
      static now() { return now; }
    }
    const page = load("index.html", { globals: { Date: Clock } });
    const list = page.byId("finding-list");
    const finding = (label, extra = {}) => ({ finding: { category: "payment", digest: "d", kind: "card_number", label,
      preview: "•••• 1111", severity: "high", ...extra } });
    const first = now;
    send(page, "corvane:shield", finding("Payment card number"));
    now += 3723000;  // 1 h 2 min 3 s later
    send(page, "corvane:shield", finding("<img src=x onerror=alert(1)>", { severity: "nonsense", preview: 7 }));
    for (const bad of [null, "x", { finding: null }, { finding: { label: 3 } }, {}]) send(page, "corvane:shield", bad);
    assert.strictEqual(list.children.length, 2);
    // The shown parts of an entry after its time: severity, label and preview.
    const parts = (li) => li.children.filter((c) => c.tagName && c.tagName !== "time").map((c) => c.textContent);
    const [newest, older] = list.children;
    assert.deepStrictEqual(parts(newest), ["unknown", "<img src=x onerror=alert(1)>"],
      "a label is text, not markup; a preview that is not text is left out");
    assert.deepStrictEqual(parts(older), ["high", "Payment card number", "•••• 1111"]);
    assert.strictEqual(older.attributes.class, "finding high");
    // Each entry begins with its time of arrival.
    const time = (li) => (li.children[0].tagName === "time" ? li.children[0].textContent : null);
    assert.deepStrictEqual([time(newest), time(older)],
      [new Date(now).toLocaleTimeString(), new Date(first).toLocaleTimeString()]);
    assert.notStrictEqual(time(newest), time(older));
    assert.match(time(older), /\d/);
    for (let i = 0; i < 120; i++) send(page, "corvane:shield", finding("F" + i));
    assert.strictEqual(list.children.length, 100);
    assert.strictEqual(parts(list.children[0])[1], "F119");
  },

  async "console: the protection badge says what desktop_info says"() {
    const cases = [
      [{ info: { contentProtection: true } }, "protection: on"],
      [{ info: { contentProtection: false } }, "protection: off"],
      [{ info: { contentProtection: "yes" } }, "protection: unknown"],
      [{ refuse: { desktop_info: "unavailable" } }, "protection: unknown"],
      [{ info: { contentProtection: true }, refuse: { "plugin:window|set_content_protected": "invalid" } },
        "protection: invalid"],
    ];
    for (const [native, badge] of cases) {
      const page = load("index.html", { reply: fakeNative(native).reply });
      await tick(30);
      assert.strictEqual(page.byId("protection-state").textContent, badge, JSON.stringify(native));
      assert.strictEqual(commands(page, "plugin:window|set_content_protected").length, 1);
    }
  },

  async "console: secrets kept in memory only are said plainly, on the page and in what it saves"() {
    const memory = fakeNative({ info: { secureStorage: false } });
    const page = load("index.html", { reply: memory.reply });
    await tick(30);
    assert.strictEqual(page.byId("memory-only").hidden, false);
    // The secure store is read only once desktop_info has answered (it may wait for the keyring).
    const order = page.calls.map((c) => c.command);
    assert.ok(order.indexOf("desktop_info") < order.indexOf("secure_get"), order.join(" "));
    page.byId("vault-ref").value = "cv://Work/DB/password";
    page.byId("vault-value").value = "s3cret";
    page.byId("vault-form").fire("submit");
    await tick(30);
    assert.strictEqual(page.byId("vault-status").textContent,
      "saved cv://Work/DB/password (in memory only: lost when Corvane quits)");

    const persistent = load("index.html", { reply: fakeNative().reply });
    await tick(30);
    assert.strictEqual(persistent.byId("memory-only").hidden, true);
    persistent.byId("vault-ref").value = "cv://Work/DB/password";
    persistent.byId("vault-form").fire("submit");
    await tick(30);
    assert.strictEqual(persistent.byId("vault-status").textContent, "saved cv://Work/DB/password");

    // Without an answer from desktop_info nothing is claimed either way.
    const unknown = load("index.html", { reply: fakeNative({ refuse: { desktop_info: "unavailable" } }).reply });
    await tick(30);
    assert.strictEqual(unknown.byId("memory-only").hidden, true);
  },

  async "console: a locked console answers cvn requests with locked and hands out nothing"() {
    const native = fakeNative({ records: { "cv-test-vault": JSON.stringify({ "cv://Work/DB/password": "s3cret" }) } });
    const page = load("index.html", { reply: native.reply });
    await tick(30);
    send(page, "corvane:cli-request", cliDetail("w1"));
    assert.ok(page.find("cli-request-w1"));
    page.window.dispatchEvent(new page.window.Event("corvane:lock"));
    await tick(30);
    assert.strictEqual(page.find("cli-request-w1"), null, "the lock ends the waiting request");
    send(page, "corvane:cli-request", cliDetail("w2"));
    await tick(30);
    assert.strictEqual(page.find("cli-request-w2"), null, "a request while locked is not shown");
    assert.deepStrictEqual(commands(page, "cli_reply").map((c) => c.args), [
      { id: "w1", answer: { error: "locked" } }, { id: "w2", answer: { error: "locked" } }]);
    assert.match(page.byId("approval-status").textContent, /cli-request-w2: refused, the console is locked/);

    // The same after a panic; Unlock lets the next request through.
    page.byId("unlock").fire("click");
    page.window.dispatchEvent(new page.window.Event("corvane:panic"));
    send(page, "corvane:cli-request", cliDetail("w3"));
    page.byId("unlock").fire("click");
    send(page, "corvane:cli-request", cliDetail("w4"));
    page.find("cli-allow-w4").fire("click");
    await tick(30);
    assert.deepStrictEqual(commands(page, "cli_reply").slice(2).map((c) => c.args), [
      { id: "w3", answer: { error: "locked" } },
      { id: "w4", answer: { values: { "cv://Work/DB/password": "s3cret" } } }]);
  },

  async "console: a request for a locked key the console cannot load is not allowed"() {
    const keys = [{ id: "k1", name: "Work key", privateKey: "KEY-1" }];
    const native = fakeNative({ records: { "cv-test-ssh-keys": JSON.stringify(keys) }, settings: { sshAgent: true },
      info: { secureStorage: false } });
    const page = load("index.html", { reply: native.reply });
    await tick(30);
    send(page, "corvane:ssh-request", sshDetail("s1", { locked: true, keyId: "gone" }));
    page.find("ssh-remember-s1").value = "10";
    page.find("ssh-allow-s1").fire("click");
    await tick(30);
    assert.deepStrictEqual(commands(page, "ssh_agent_reply").map((c) => c.args),
      [{ id: "s1", allow: false, rememberMinutes: 0 }]);
    const status = page.byId("approval-status");
    assert.match(status.textContent, /^ssh-request-s1: not allowed: .*no usable key gone \(in memory only/);
    assert.strictEqual(status.className, "status error");
  },

  async "console elsewhere: no native call at all"() {
    const page = load("index.html", { origin: "null" });
    await tick();
    assert.deepStrictEqual(page.calls, []);
    assert.strictEqual(page.byId("protection-state").textContent, "protection: no_bridge");
  },
};

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log("ok   " + name);
    } catch (e) {
      failed++;
      console.log("FAIL " + name + "\n" + (e && e.stack ? e.stack : e));
    }
  }
  process.exit(failed ? 1 : 0);
})();
