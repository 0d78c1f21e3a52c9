// Shared helpers of the desktop pages: the bridge to native commands, the checks of the payloads
// that the native side hands over, and DOM building that never interprets text as markup.
"use strict";

(function () {
  // The application's own origin. Pages served from anywhere else run without native commands.
  const APP_ORIGIN = "corvane://localhost";

  // The shell's call function, present only in windows of the application. Adapt this one line
  // when the shell names it differently.
  function bridge() {
    return typeof window.__CV_INVOKE__ === "function" ? window.__CV_INVOKE__ : null;
  }

  function native() {
    return window.location.origin === APP_ORIGIN && bridge() !== null;
  }

  // Calls a native command; resolves with its JSON result, rejects with its error code (an Error
  // whose message is the code), or with "no_bridge" outside the application.
  function invoke(command, args) {
    if (!native()) return Promise.reject(new Error("no_bridge"));
    try {
      return Promise.resolve(bridge()(command, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }

  function isObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  // An alert payload the pages show: an object with a non-empty text title and text detail and site.
  function validAlert(v) {
    return isObject(v) && typeof v.title === "string" && v.title !== "" &&
      typeof v.detail === "string" && typeof v.site === "string";
  }

  const MAX_ALERTS = 10;

  // The entries of __CV_ALERTS__ that pass the check, the last 10, newest first.
  function initialAlerts(list) {
    if (!Array.isArray(list)) return [];
    return list.filter(validAlert).slice(-MAX_ALERTS).reverse();
  }

  // A later alert goes in front; at most 10 are kept. An invalid one changes nothing.
  function addAlert(alerts, payload) {
    if (!validAlert(payload)) return alerts;
    return [payload].concat(alerts).slice(0, MAX_ALERTS);
  }

  // The remote bar's state, or null when the payload fails its checks. The pause flag is read
  // from "paused" or from "pause".
  function remoteState(v) {
    if (!isObject(v) || !Array.isArray(v.people) || typeof v.control !== "boolean") return null;
    const paused = typeof v.paused === "boolean" ? v.paused : v.pause;
    if (typeof paused !== "boolean") return null;
    return {
      people: v.people.filter((p) => typeof p === "string"),
      control: v.control,
      paused: paused,
      organization: typeof v.organization === "string" ? v.organization : "",
    };
  }

  // A later state replaces the shown one but keeps the previous organisation when it brings none.
  function nextRemoteState(previous, payload) {
    const next = remoteState(payload);
    if (next === null) return previous;
    if (next.organization === "" && previous !== null) next.organization = previous.organization;
    return next;
  }

  // el("li", {class: "x"}, "text", child): an element whose text children are text nodes.
  function el(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function errorCode(e) {
    return e instanceof Error ? e.message : String(e);
  }

  window.cv = Object.freeze({
    APP_ORIGIN, native, invoke, validAlert, initialAlerts, addAlert, remoteState, nextRemoteState,
    el, errorCode, MAX_ALERTS,
  });
})();
