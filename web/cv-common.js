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

  // An id that the native side made for a request: it becomes part of element ids.
  function validRequestId(v) {
    return typeof v === "string" && /^[A-Za-z0-9_-]{1,64}$/.test(v);
  }

  function text(v) {
    return typeof v === "string" ? v : "";
  }

  // The detail of corvane:cli-request, or null when it fails its checks: a request id and at least
  // one reference, every one a text beginning with "cv://".
  function cliRequest(v) {
    if (!isObject(v) || !validRequestId(v.id) || !Array.isArray(v.refs) || v.refs.length === 0) return null;
    if (!v.refs.every((r) => typeof r === "string" && r.startsWith("cv://"))) return null;
    return {
      id: v.id,
      refs: v.refs.slice(),
      client: text(v.client),
      clientPath: typeof v.clientPath === "string" ? v.clientPath : null,
      verified: v.verified === true,
      command: text(v.command),
      cwd: text(v.cwd),
    };
  }

  // The answer to a cvn request that was allowed: every reference's value from the vault (an
  // object of reference -> text), or "not_found" when one of them has no value there.
  function cliAnswer(vault, refs) {
    const values = {};
    for (const ref of refs) {
      if (!isObject(vault) || !Object.prototype.hasOwnProperty.call(vault, ref) || typeof vault[ref] !== "string") {
        return { error: "not_found" };
      }
      values[ref] = vault[ref];
    }
    return { values };
  }

  // The id of a request that its asker withdrew (the program hung up before an answer): the detail
  // {"id": ..., "withdrawn": true} of corvane:cli-request or corvane:ssh-request; else null.
  function withdrawnRequest(v) {
    return isObject(v) && v.withdrawn === true && validRequestId(v.id) ? v.id : null;
  }

  // The detail of corvane:ssh-request, or null when it fails its checks.
  function sshRequest(v) {
    if (!isObject(v) || !validRequestId(v.id) || typeof v.keyId !== "string" || typeof v.locked !== "boolean") {
      return null;
    }
    return {
      id: v.id,
      keyId: v.keyId,
      keyName: text(v.keyName),
      fingerprint: text(v.fingerprint),
      client: text(v.client),
      clientPath: typeof v.clientPath === "string" ? v.clientPath : null,
      locked: v.locked,
    };
  }

  const MAX_REMEMBER_MINUTES = 60;

  // The minutes to remember an SSH approval for, from the text of its field: a whole number, 0
  // (ask every time) for anything else, at most 60.
  function rememberMinutes(value) {
    const n = Number(String(value).trim());
    return Number.isInteger(n) && n > 0 ? Math.min(n, MAX_REMEMBER_MINUTES) : 0;
  }

  // The test vault kept as JSON text: its entries whose values are texts; anything else is empty.
  function parseVault(textValue) {
    const vault = {};
    if (typeof textValue !== "string") return vault;
    let v;
    try {
      v = JSON.parse(textValue);
    } catch (e) {
      return vault;
    }
    if (!isObject(v)) return vault;
    for (const [ref, value] of Object.entries(v)) if (typeof value === "string") vault[ref] = value;
    return vault;
  }

  // The SSH key store kept as JSON text: its entries {id, name, privateKey} of texts.
  function parseKeyStore(textValue) {
    if (typeof textValue !== "string") return [];
    let v;
    try {
      v = JSON.parse(textValue);
    } catch (e) {
      return [];
    }
    if (!Array.isArray(v)) return [];
    return v.filter((k) => isObject(k) && typeof k.id === "string" && k.id !== "" && typeof k.name === "string" &&
      typeof k.privateKey === "string")
      .map((k) => ({ id: k.id, name: k.name, privateKey: k.privateKey }));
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
    el, errorCode, MAX_ALERTS, isObject, validRequestId, cliRequest, cliAnswer, sshRequest, withdrawnRequest,
    rememberMinutes,
    MAX_REMEMBER_MINUTES, parseVault, parseKeyStore,
  });
})();
