// The alert window ("alert") and the corner notice ("toast"). The native side hands a new window its
// first payloads in __CV_ALERTS__ (and sets __CV_TOAST__ for the notice); later payloads arrive as
// "corvane:alert" events.
"use strict";

(function () {
  const { el, invoke, errorCode, initialAlerts, addAlert } = window.cv;

  const toast = window.__CV_TOAST__ === true;
  document.body.classList.add(toast ? "toast" : "alert");

  let alerts = initialAlerts(window.__CV_ALERTS__);

  const LEVELS = ["dangerous", "suspicious", "info"];
  const list = document.getElementById("alert-list");
  const fill = document.getElementById("fill");
  const save = document.getElementById("save");
  const status = document.getElementById("status");

  function render() {
    list.replaceChildren(...alerts.map((a) => {
      const level = LEVELS.includes(a.level) ? a.level : "suspicious";
      const at = typeof a.at === "number" ? new Date(a.at).toLocaleTimeString() : "";
      return el("li", { class: "entry " + level },
        el("div", { class: "title" }, a.title),
        a.detail === "" ? null : el("div", { class: "detail" }, a.detail),
        a.site === "" ? null : el("div", { class: "site" }, a.site),
        at === "" ? null : el("time", {}, at));
    }));
    // The sign-in offer's buttons belong to the newest notice only.
    const signin = toast && alerts.length > 0 && alerts[0].action === "signin";
    fill.hidden = !signin;
    save.hidden = !signin;
  }

  function call(command) {
    status.textContent = "";
    invoke(command, {}).catch((e) => { status.textContent = errorCode(e); });
  }

  window.addEventListener("corvane:alert", (e) => {
    alerts = addAlert(alerts, e.detail);
    render();
  });
  document.getElementById("dismiss").addEventListener("click", () => call("alert_dismiss"));
  document.getElementById("open-main").addEventListener("click", () => call("alert_open_main"));
  fill.addEventListener("click", () => call("signin_fill"));
  save.addEventListener("click", () => call("signin_save"));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") call("alert_dismiss");
  });

  render();
})();
