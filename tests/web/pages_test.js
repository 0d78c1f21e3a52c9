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
}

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
    Node: FakeNode, Event, CustomEvent, Promise, JSON, Date, Object, Array, String, Error,
    console,
    location: { origin },
    document: {
      body,
      createElement: (tag) => new FakeElement(tag),
      createTextNode: (text) => new FakeText(text),
      getElementById: (id) => { if (!byId.has(id)) byId.set(id, new FakeElement("div")); return byId.get(id); },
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
  return { window: context, calls, byId: (id) => context.document.getElementById(id), body, keydown };
}

const tick = () => new Promise((resolve) => setImmediate(resolve));
const alert = (title, extra = {}) => ({ level: "info", title, detail: "d", site: "s", action: "", at: 1, ...extra });
const titles = (page) => page.byId("alert-list").children.map((li) => li.children[0].textContent);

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
    const page = load("index.html");
    assert.deepStrictEqual(page.calls, [
      { command: "plugin:window|set_content_protected", args: { label: "main", value: true } }]);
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

  async "console: the command form calls any command and shows its error code"() {
    const page = load("index.html", { reply: (command) => (command === "desktop_info" ? { os: "linux" } : null) });
    page.byId("command-name").value = "desktop_info";
    page.byId("command-args").value = "";
    page.byId("command-form").fire("submit");
    await tick();
    assert.deepStrictEqual(page.calls[1], { command: "desktop_info", args: {} });
    assert.strictEqual(page.byId("command-result").textContent, JSON.stringify({ os: "linux" }, null, 2));
    page.byId("command-args").value = "{nope";
    page.byId("command-form").fire("submit");
    assert.strictEqual(page.calls.length, 2);
    assert.match(page.byId("command-result").textContent, /^arguments are not JSON/);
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
