// The remote-support bar ("remote-bar"). A new window gets the session state in __CV_REMOTE__;
// later states arrive as "corvane:remote-state" events.
"use strict";

(function () {
  const { invoke, remoteState, nextRemoteState } = window.cv;

  let state = remoteState(window.__CV_REMOTE__);

  function render() {
    const s = state || { people: [], control: false, paused: false, organization: "" };
    document.getElementById("organization").textContent = s.organization;
    document.getElementById("people").textContent = s.people.join(", ");
    document.getElementById("mode").textContent = s.control ? "Control" : "View only";
    document.getElementById("paused").hidden = !s.paused;
  }

  window.addEventListener("corvane:remote-state", (e) => {
    state = nextRemoteState(state, e.detail);
    render();
  });
  for (const button of document.querySelectorAll("button[data-action]")) {
    button.addEventListener("click", () => {
      invoke("remote_bar_action", { action: button.dataset.action }).catch(() => {});
    });
  }

  render();
})();
