// The desktop console in the main window: it keeps the window protected from screen capture, shows
// every page event it receives and lets a person call any command of the main window.
"use strict";

(function () {
  const { el, invoke, errorCode } = window.cv;

  // Every page event the native side raises; the main window receives all but the last two, which
  // are listed too so that a stray one would show.
  const EVENTS = [
    "corvane:lock", "corvane:panic", "corvane:add-login", "corvane:open-quick-access",
    "corvane:presentation-toggle", "corvane:open-guard", "corvane:download-finished",
    "corvane:cli-request", "corvane:ssh-request", "corvane:browser-link", "corvane:browser-site",
    "corvane:handoff", "corvane:auto-type", "corvane:signin-save", "corvane:remote-bar",
    "corvane:shield", "corvane:scan-done", "corvane:screen-share", "corvane:system-change",
    "corvane:alert", "corvane:remote-state",
  ];
  const MAX_LOG = 200;

  // The events received, for test automation: {event, detail, at}.
  window.__CV_EVENT_LOG__ = [];

  const log = document.getElementById("event-log");

  function record(event) {
    const detail = event instanceof CustomEvent ? event.detail : null;
    const entry = { event: event.type, detail: detail, at: Date.now() };
    window.__CV_EVENT_LOG__.push(entry);
    if (window.__CV_EVENT_LOG__.length > MAX_LOG) window.__CV_EVENT_LOG__.shift();

    let text = "";
    if (detail !== null && detail !== undefined) {
      try {
        text = JSON.stringify(detail);
      } catch (e) {
        text = String(detail);
      }
    }
    log.prepend(el("li", {},
      el("time", {}, new Date(entry.at).toLocaleTimeString()), " ",
      el("code", { class: "event" }, entry.event), " ",
      text === "" ? null : el("code", { class: "detail" }, text)));
    while (log.children.length > MAX_LOG) log.lastElementChild.remove();
  }

  for (const name of EVENTS) window.addEventListener(name, record);

  // Locking drops what the page holds; there is no real vault behind this console.
  const locked = document.getElementById("locked");
  function lock() {
    document.getElementById("command-result").textContent = "";
    locked.hidden = false;
  }
  window.addEventListener("corvane:lock", lock);
  window.addEventListener("corvane:panic", lock);
  document.getElementById("unlock").addEventListener("click", () => { locked.hidden = true; });

  document.getElementById("events-clear").addEventListener("click", () => {
    log.replaceChildren();
    window.__CV_EVENT_LOG__ = [];
  });

  // Any command of the main window, with JSON arguments.
  document.getElementById("command-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const out = document.getElementById("command-result");
    const name = document.getElementById("command-name").value.trim();
    const argsText = document.getElementById("command-args").value.trim();
    let args;
    try {
      args = argsText === "" ? {} : JSON.parse(argsText);
    } catch (err) {
      out.className = "result error";
      out.textContent = "arguments are not JSON: " + err.message;
      return;
    }
    out.className = "result";
    out.textContent = "…";
    invoke(name, args).then(
      (value) => { out.textContent = JSON.stringify(value === undefined ? null : value, null, 2); },
      (err) => { out.className = "result error"; out.textContent = "error: " + errorCode(err); });
  });

  // Keep the main window out of screen captures and recordings.
  const bridgeState = document.getElementById("bridge-state");
  const protection = document.getElementById("protection-state");
  bridgeState.textContent = window.cv.native() ? "native" : "no native bridge";
  invoke("plugin:window|set_content_protected", { label: "main", value: true }).then(
    () => { protection.textContent = "protection: on"; },
    (err) => { protection.textContent = "protection: " + errorCode(err); });
})();
