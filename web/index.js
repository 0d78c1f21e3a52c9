// The desktop console in the main window: it keeps the window protected from screen capture, shows
// every page event it receives, lets a person call any command of the main window, answers the
// approval requests of cvn and SSH clients from a small test vault and key store kept in the secure
// store, and switches the settings.
"use strict";

(function () {
  const cv = window.cv;
  const { el, invoke, errorCode } = cv;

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

  // ---- Shield findings ---------------------------------------------------------------------------
  // Each finding of a corvane:shield event: its label, preview, severity and time, newest first.
  const MAX_FINDINGS = 100;
  const findingList = document.getElementById("finding-list");
  const SEVERITIES = ["critical", "high", "medium", "low", "info"];

  function showFinding(event) {
    const detail = event instanceof CustomEvent ? event.detail : null;
    const f = cv.isObject(detail) && cv.isObject(detail.finding) ? detail.finding : null;
    if (f === null) return;
    const text = (key) => (typeof f[key] === "string" ? f[key] : "");
    const severity = SEVERITIES.includes(f.severity) ? f.severity : "unknown";
    if (text("label") === "") return;
    for (const child of [...findingList.children]) if (child.className === "hint") child.remove();
    findingList.prepend(el("li", { class: "finding " + severity },
      el("time", {}, new Date().toLocaleTimeString()), " ",
      el("span", { class: "severity" }, severity), " ",
      el("strong", {}, text("label")),
      text("preview") === "" ? null : el("code", { class: "detail" }, text("preview"))));
    while (findingList.children.length > MAX_FINDINGS) findingList.lastElementChild.remove();
    console.info("cv-console: shield finding: " + severity + " " + text("label"));
  }
  window.addEventListener("corvane:shield", showFinding);

  // Locking drops what the page holds; there is no real vault behind this console. The test vault
  // and the keys stay in the secure store, and the page reads them only when it needs them.
  // A locked console answers cvn as a locked vault does: "locked", and no value (see refuseLocked).
  const locked = document.getElementById("locked");
  let isLocked = false;
  function lock() {
    document.getElementById("command-result").textContent = "";
    document.getElementById("vault-value").value = "";
    document.getElementById("ssh-key-text").value = "";
    locked.hidden = false;
    isLocked = true;
    refuseShownCliRequests();
    console.info("cv-console: locked");
  }
  window.addEventListener("corvane:lock", lock);
  window.addEventListener("corvane:panic", lock);
  document.getElementById("unlock").addEventListener("click", () => {
    locked.hidden = true;
    isLocked = false;
  });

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

  // Keep the main window out of screen captures and recordings, where the system can. Whether it
  // can is desktop_info's contentProtection: the badge shows that, never more.
  const bridgeState = document.getElementById("bridge-state");
  const protection = document.getElementById("protection-state");
  bridgeState.textContent = window.cv.native() ? "native" : "no native bridge";
  const protectionAsked = invoke("plugin:window|set_content_protected", { label: "main", value: true });
  protectionAsked.catch((err) => { protection.textContent = "protection: " + errorCode(err); });

  // What desktop_info says about this computer: the badge, and whether secrets outlive the run.
  const memoryOnlyNotice = document.getElementById("memory-only");
  let memoryOnly = false;
  function showDesktopInfo(info) {
    memoryOnly = cv.isObject(info) && info.secureStorage === false;
    memoryOnlyNotice.hidden = !memoryOnly;
    if (memoryOnly) console.info("cv-console: secrets are kept in memory only");
    return protectionAsked.then(() => {
      const on = cv.isObject(info) ? info.contentProtection : undefined;
      protection.textContent = "protection: " + (on === true ? "on" : on === false ? "off" : "unknown");
      protection.title = on === false ? "This system cannot keep the window out of screen captures." : "";
    }, () => {});
  }
  // Added to what a status line says was saved to the secure store.
  function kept() {
    return memoryOnly ? " (in memory only: lost when Corvane quits)" : "";
  }

  // ---- Status lines ----------------------------------------------------------------------------
  // A status line on the page, also written to the console (which the program prints only when it
  // traces). Status texts name requests, keys and codes, never a value.
  function note(where, message, isError) {
    where.textContent = message;
    where.className = isError ? "status error" : "status";
    console.info("cv-console: " + message);
  }

  // Writes to one secure-store record run one after another, so that two quick changes never
  // overwrite each other's read-modify-write.
  let storeQueue = Promise.resolve();
  function serial(task) {
    const run = storeQueue.then(task, task);
    storeQueue = run.catch(() => {});
    return run;
  }

  // ---- Test vault --------------------------------------------------------------------------------
  const VAULT_KEY = "cv-test-vault";
  const vaultStatus = document.getElementById("vault-status");
  const vaultList = document.getElementById("vault-list");

  async function readVault() {
    return cv.parseVault(await invoke("secure_get", { key: VAULT_KEY }));
  }

  function renderVault(vault) {
    const refs = Object.keys(vault).sort();
    vaultList.replaceChildren(...refs.map((ref, n) => {
      const remove = el("button", { type: "button", id: "vault-remove-" + n,
        "aria-label": "Remove " + ref + " from the test vault" }, "Remove");
      remove.addEventListener("click", () => removeFromVault(ref));
      return el("li", {}, el("code", {}, ref), " ", remove);
    }));
    if (refs.length === 0) vaultList.append(el("li", { class: "hint" }, "The test vault is empty."));
  }

  function changeVault(change, done) {
    return serial(async () => {
      const vault = await readVault();
      change(vault);
      await invoke("secure_set", { key: VAULT_KEY, value: JSON.stringify(vault) });
      renderVault(vault);
    }).then(() => note(vaultStatus, done), (err) => note(vaultStatus, "test vault: " + errorCode(err), true));
  }

  function removeFromVault(ref) {
    return changeVault((vault) => { delete vault[ref]; }, "removed " + ref);
  }

  document.getElementById("vault-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const refField = document.getElementById("vault-ref");
    const valueField = document.getElementById("vault-value");
    const ref = refField.value.trim();
    const value = valueField.value;
    if (!ref.startsWith("cv://")) {
      note(vaultStatus, "a reference begins with cv://", true);
      return;
    }
    valueField.value = "";
    changeVault((vault) => { vault[ref] = value; }, "saved " + ref + kept()).then(() => { refField.value = ""; });
  });

  // ---- SSH keys ----------------------------------------------------------------------------------
  const KEYS_KEY = "cv-test-ssh-keys";
  const keyStatus = document.getElementById("ssh-key-status");
  const keyList = document.getElementById("ssh-key-list");
  // What the last load told about each key id: {fingerprint, publicKey} or {error}. Public parts only.
  const loaded = new Map();

  async function readKeys() {
    return cv.parseKeyStore(await invoke("secure_get", { key: KEYS_KEY }));
  }

  function renderKeys(keys) {
    keyList.replaceChildren(...keys.map((key, n) => {
      const remove = el("button", { type: "button", id: "ssh-key-remove-" + n,
        "aria-label": "Remove the SSH key " + key.name + " (" + key.id + ")" }, "Remove");
      remove.addEventListener("click", () => removeKey(key.id));
      const info = loaded.get(key.id);
      return el("li", { id: "ssh-key-" + n },
        el("strong", {}, key.name), " ", el("code", {}, key.id), " ",
        info && info.fingerprint ? el("code", { class: "fingerprint" }, info.fingerprint) : null,
        info && info.error ? el("span", { class: "error" }, info.error) : null, " ", remove,
        info && info.publicKey ? el("code", { class: "detail public-key" }, info.publicKey) : null);
    }));
    if (keys.length === 0) keyList.append(el("li", { class: "hint" }, "No SSH key."));
  }

  // Hands every stored key to the agent, which replaces its key set with them.
  async function loadKeys(keys, why) {
    const results = await invoke("ssh_agent_load", { keys });
    loaded.clear();
    for (const r of Array.isArray(results) ? results : []) {
      if (!cv.isObject(r) || typeof r.id !== "string") continue;
      loaded.set(r.id, r.ok === true ? { fingerprint: String(r.fingerprint), publicKey: String(r.publicKey) }
        : { error: String(r.error) });
    }
    renderKeys(keys);
    const refused = [...loaded.values()].filter((r) => r.error).length;
    note(keyStatus, "loaded " + (keys.length - refused) + " SSH key(s) into the agent (" + why + ")" +
      (refused ? ", " + refused + " refused" : "") + kept(), refused > 0);
  }

  // Loads the stored keys into the agent; failures are shown, never thrown. An empty store loads
  // nothing, so that the agent keeps the keys it listed before.
  function loadStoredKeys(why) {
    return serial(async () => {
      const keys = await readKeys();
      if (keys.length > 0) await loadKeys(keys, why);
      else renderKeys(keys);
    }).catch((err) => note(keyStatus, "SSH keys: " + errorCode(err), true));
  }

  function agentEnabled() {
    return settingsNow !== null && settingsNow.sshAgent === true;
  }

  // Adds a key to the store and, while the agent is on, loads the store into it.
  function storeKey(name, privateKey) {
    return serial(async () => {
      const keys = await readKeys();
      keys.push({ id: newKeyId(), name, privateKey });
      await invoke("secure_set", { key: KEYS_KEY, value: JSON.stringify(keys) });
      if (agentEnabled()) {
        await loadKeys(keys, "key added");
      } else {
        renderKeys(keys);
        note(keyStatus, "saved the SSH key " + name + kept() + "; the SSH agent is off");
      }
    });
  }

  function removeKey(id) {
    return serial(async () => {
      const keys = (await readKeys()).filter((k) => k.id !== id);
      await invoke("secure_set", { key: KEYS_KEY, value: JSON.stringify(keys) });
      if (agentEnabled()) await loadKeys(keys, "key removed");
      else renderKeys(keys);
    }).catch((err) => note(keyStatus, "SSH keys: " + errorCode(err), true));
  }

  function hex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  }

  function newKeyId() {
    return hex(crypto.getRandomValues(new Uint8Array(8)));
  }

  function base64(bytes) {
    let binary = "";
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  }

  document.getElementById("ssh-key-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const textField = document.getElementById("ssh-key-text");
    const privateKey = textField.value;
    const name = document.getElementById("ssh-key-name").value.trim();
    textField.value = "";
    if (privateKey.trim() === "") {
      note(keyStatus, "paste an OpenSSH private key first", true);
      return;
    }
    invoke("ssh_key_inspect", { privateKey })
      .then((info) => storeKey(name || (cv.isObject(info) && info.comment) || "SSH key", privateKey))
      .catch((err) => note(keyStatus, "SSH key refused: " + errorCode(err), true));
  });

  document.getElementById("ssh-key-generate").addEventListener("click", () => {
    const name = document.getElementById("ssh-key-name").value.trim() || "Console key";
    const seed = crypto.getRandomValues(new Uint8Array(32));
    const seedText = base64(seed);
    seed.fill(0);
    invoke("ssh_key_generate", { seed: seedText, comment: name })
      .then((key) => storeKey(name, key.privateKey))
      .catch((err) => note(keyStatus, "SSH key generation: " + errorCode(err), true));
  });

  // ---- Approval requests -------------------------------------------------------------------------
  // How long the native side waits for an answer; after that a request is dropped from the page.
  const CLI_WAIT_MS = 120000;
  const SSH_WAIT_MS = 90000;
  const approvalStatus = document.getElementById("approval-status");
  const cliList = document.getElementById("cli-requests");
  const sshList = document.getElementById("ssh-requests");
  // Element id of the shown request -> {node, timer, busy}.
  const requests = new Map();

  function field(label, ...value) {
    return [el("dt", {}, label), el("dd", {}, ...value)];
  }

  function clearHint(list) {
    for (const child of [...list.children]) if (child.tagName === "P") child.remove();
  }

  // Shows a request at the top of its list and gives its Deny button the focus: a key press that
  // was meant for something else then refuses instead of approving.
  function showRequest(list, key, node, deny, waitMs, cliId) {
    dropRequest(key);
    clearHint(list);
    list.prepend(node);
    const timer = setTimeout(() => {
      if (dropRequest(key)) note(approvalStatus, key + ": no answer in time; the request has ended");
    }, waitMs);
    requests.set(key, { node, timer, busy: false, cliId });
    deny.focus();
  }

  function dropRequest(key) {
    const r = requests.get(key);
    if (!r) return false;
    clearTimeout(r.timer);
    r.node.remove();
    requests.delete(key);
    return true;
  }

  // Runs the answer of a shown request once; its buttons are disabled meanwhile.
  function answerOnce(key, answer) {
    const r = requests.get(key);
    if (!r || r.busy) return;
    r.busy = true;
    for (const control of r.node.querySelectorAll("button, input")) control.disabled = true;
    answer().then((message) => note(approvalStatus, key + ": " + message),
      (err) => note(approvalStatus, key + ": " + errorCode(err), true))
      .finally(() => dropRequest(key));
  }

  const LOCKED_ANSWER = { error: "locked" };

  // A cvn request while the console is locked is answered at once, and gets nothing.
  function refuseLocked(id) {
    return invoke("cli_reply", { id, answer: LOCKED_ANSWER }).then(() => "refused, the console is locked");
  }

  // The lock ends the cvn requests it finds waiting: none can be allowed any more.
  function refuseShownCliRequests() {
    for (const [key, r] of [...requests]) if (r.cliId !== undefined) answerOnce(key, () => refuseLocked(r.cliId));
  }

  // A request whose program hung up is withdrawn: its prompt goes, and nothing can be allowed.
  function withdraw(key) {
    const r = requests.get(key);
    if (!r || r.busy) return;
    dropRequest(key);
    note(approvalStatus, key + ": withdrawn, the program that asked has gone");
  }

  function showCliRequest(event) {
    const gone = cv.withdrawnRequest(event.detail);
    if (gone !== null) return withdraw("cli-request-" + gone);
    const d = cv.cliRequest(event.detail);
    if (d === null) return;
    const key = "cli-request-" + d.id;
    if (isLocked) {
      refuseLocked(d.id).then((message) => note(approvalStatus, key + ": " + message),
        (err) => note(approvalStatus, key + ": " + errorCode(err), true));
      return;
    }
    const allow = el("button", { type: "button", id: "cli-allow-" + d.id, class: "allow",
      "aria-label": "Allow cvn request " + d.id }, "Allow");
    const deny = el("button", { type: "button", id: "cli-deny-" + d.id, class: "deny",
      "aria-label": "Deny cvn request " + d.id }, "Deny");
    const node = el("article", { id: key, class: "request" },
      el("dl", {},
        ...field("Program", d.client, " ", el("span", { class: d.verified ? "pill" : "pill warn" },
          d.verified ? "verified" : "not verified")),
        ...field("Path", d.clientPath === null ? "unknown" : d.clientPath),
        ...field("Command", d.command),
        ...field("Working folder", d.cwd),
        ...field("References", el("ul", { class: "plain" }, ...d.refs.map((r) => el("li", {}, el("code", {}, r)))))),
      el("div", { class: "actions start" }, allow, deny));
    allow.addEventListener("click", () => answerOnce(key, async () => {
      let answer;
      try {
        answer = cv.cliAnswer(await readVault(), d.refs);
      } catch (err) {
        answer = { error: errorCode(err) };
      }
      await invoke("cli_reply", { id: d.id, answer });
      return answer.error === undefined ? "allowed" : "answered " + answer.error;
    }));
    deny.addEventListener("click", () => answerOnce(key, async () => {
      await invoke("cli_reply", { id: d.id, answer: { error: "denied" } });
      return "denied";
    }));
    showRequest(cliList, key, node, deny, CLI_WAIT_MS, d.id);
    note(approvalStatus, key + ": waiting for an answer (" + d.refs.length + " reference(s) for " + d.client +
      (d.verified ? ", verified" : ", not verified") + ")");
  }

  function showSshRequest(event) {
    const gone = cv.withdrawnRequest(event.detail);
    if (gone !== null) return withdraw("ssh-request-" + gone);
    const d = cv.sshRequest(event.detail);
    if (d === null) return;
    const key = "ssh-request-" + d.id;
    // After a lock the agent holds no secret; the keys go to it again before the answer.
    const reload = d.locked ? loadStoredKeys("a request for a locked key") : null;
    const remember = el("input", { type: "number", id: "ssh-remember-" + d.id, min: "0",
      max: String(cv.MAX_REMEMBER_MINUTES), step: "1", "aria-label": "Remember the approval of SSH request " +
      d.id + " for this many minutes" });
    remember.value = "0";
    const allow = el("button", { type: "button", id: "ssh-allow-" + d.id, class: "allow",
      "aria-label": "Allow SSH request " + d.id }, "Allow");
    const deny = el("button", { type: "button", id: "ssh-deny-" + d.id, class: "deny",
      "aria-label": "Deny SSH request " + d.id }, "Deny");
    const node = el("article", { id: key, class: "request" },
      el("dl", {},
        ...field("Program", d.client),
        ...field("Path", d.clientPath === null ? "unknown" : d.clientPath),
        ...field("Key", d.keyName, " ", el("code", {}, d.keyId)),
        ...field("Fingerprint", el("code", {}, d.fingerprint)),
        d.locked ? el("p", { class: "hint" }, "The key was locked; the console loads it again.") : null),
      el("div", { class: "actions start" },
        el("label", {}, "Remember for ", remember, " minutes"), allow, deny));
    allow.addEventListener("click", () => answerOnce(key, async () => {
      if (reload !== null) {
        await reload;
        // A key this console could not load cannot sign: saying "allowed" would be untrue.
        const info = loaded.get(d.keyId);
        if (!info || !info.fingerprint) {
          await invoke("ssh_agent_reply", { id: d.id, allow: false, rememberMinutes: 0 });
          throw new Error("not allowed: this console's key store has no usable key " + d.keyId + kept());
        }
      }
      const minutes = cv.rememberMinutes(remember.value);
      await invoke("ssh_agent_reply", { id: d.id, allow: true, rememberMinutes: minutes });
      return minutes > 0 ? "allowed, remembered for " + minutes + " minute(s)" : "allowed";
    }));
    deny.addEventListener("click", () => answerOnce(key, async () => {
      await invoke("ssh_agent_reply", { id: d.id, allow: false, rememberMinutes: 0 });
      return "denied";
    }));
    showRequest(sshList, key, node, deny, SSH_WAIT_MS);
    note(approvalStatus, key + ": waiting for an answer" + (d.locked ? " (the key is locked)" : ""));
  }

  window.addEventListener("corvane:cli-request", showCliRequest);
  window.addEventListener("corvane:ssh-request", showSshRequest);

  // ---- Settings ----------------------------------------------------------------------------------
  const settingsForm = document.getElementById("settings-form");
  const settingsStatus = document.getElementById("settings-status");
  let settingsNow = null;

  // The switches that cvn's hints and the README name, shown first under the names they use.
  const NAMED = new Map([["commandLine", "Command-line tool"], ["sshAgent", "SSH agent"]]);

  function settingSwitch(key, value, label) {
    const box = el("input", { type: "checkbox", id: "setting-" + key });
    box.checked = value;
    box.addEventListener("change", () => patchSetting(key, box.checked));
    return el("label", { class: "switch", title: key }, box, " ", label);
  }

  function renderSettings(s) {
    if (!cv.isObject(s)) return;
    settingsNow = s;
    const named = [];
    for (const [key, label] of NAMED) {
      if (typeof s[key] === "boolean") named.push(settingSwitch(key, s[key], label));
    }
    const rows = [];
    if (named.length > 0) {
      rows.push(el("fieldset", { id: "this-computer", class: "named" }, el("legend", {}, "This computer"), ...named));
    }
    for (const [key, value] of Object.entries(s)) {
      if (!/^[A-Za-z]{1,40}$/.test(key) || NAMED.has(key)) continue;
      if (typeof value === "boolean") {
        rows.push(settingSwitch(key, value, key));
      } else if (typeof value === "number") {
        const number = el("input", { type: "number", id: "setting-" + key, min: "0", step: "1" });
        number.value = String(value);
        number.addEventListener("change", () => {
          const n = Number(number.value);
          if (Number.isInteger(n) && n >= 0) patchSetting(key, n);
          else renderSettings(settingsNow);
        });
        rows.push(el("label", { class: "number" }, key, " ", number));
      }
    }
    settingsForm.replaceChildren(...rows);
  }

  // The form is drawn anew after each change; the switch just used keeps the keyboard focus.
  function refocus(key) {
    const control = document.getElementById("setting-" + key);
    if (control) control.focus();
  }

  function patchSetting(key, value) {
    for (const control of settingsForm.querySelectorAll("input")) control.disabled = true;
    return invoke("desktop_settings_patch", { patch: { [key]: value } }).then((s) => {
      renderSettings(s);
      refocus(key);
      const now = cv.isObject(s) ? s[key] : undefined;
      note(settingsStatus, key + ": " + JSON.stringify(now));
      if (key === "sshAgent" && now === true) return loadStoredKeys("the SSH agent was switched on");
      return undefined;
    }, (err) => {
      note(settingsStatus, key + " refused: " + errorCode(err), true);
      return refreshSettings().then(() => refocus(key));
    });
  }

  function refreshSettings() {
    return invoke("desktop_settings_get").then(renderSettings,
      (err) => note(settingsStatus, "settings: " + errorCode(err), true));
  }

  // ---- Start -------------------------------------------------------------------------------------
  if (cv.native()) {
    // desktop_info comes first: its answer may wait for the keyring's unlock prompt, and the secure
    // store is read only once that is settled.
    const infoShown = invoke("desktop_info").then(showDesktopInfo, () => showDesktopInfo(null));
    const vaultShown = infoShown.then(readVault).then(renderVault,
      (err) => note(vaultStatus, "test vault: " + errorCode(err), true));
    const keysShown = Promise.all([infoShown, refreshSettings()]).then(() => {
      if (agentEnabled()) return loadStoredKeys("start");
      return readKeys().then(renderKeys, (err) => note(keyStatus, "SSH keys: " + errorCode(err), true));
    });
    Promise.all([vaultShown, keysShown]).then(() => console.info("cv-console: ready"));
  }
})();
