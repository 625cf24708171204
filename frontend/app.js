// The main window: wires the page's elements to the program's methods and
// events. Every decision lives in logic.js; this file only draws.
(function () {
  "use strict";
  const L = window.brmLogic;
  const lang = L.chooseLanguage(navigator.language);
  const t = L.makeTranslator(lang);
  const $ = (id) => document.getElementById(id);
  const call = (name, ...args) => window.brm.call(name, ...args);
  const errText = (e) => (e && e.message !== undefined ? String(e.message) : String(e));

  const tracker = new L.IdentityTracker();
  const context = new L.ConnectionContext(call);
  const S = {
    devices: [],
    selectedId: "",
    activeId: "",
    conn: L.initialConnection(),
    traffic: L.initialTraffic(),
    revoked: new Set(),
    failed: {},
    inFlightId: "",
    attempts: 0,
    attemptOf: {},
    heroMessage: "",
    acceptError: false,
    activeSince: 0,
    log: [],
    usedLinks: new Map(),
    listOpen: false,
    highlight: -1,
    listenerAddr: "",
  };

  // The step-up dialog, tickets, the TOTP wizard, the password dialog and the
  // native SSH panel (panels.js).
  const extensions = window.brmPanels.setup({
    context,
    t,
    log: (name, payload) => addLog(name, payload),
    listenerAddr: () => S.listenerAddr,
    openURL: (url) => call("BrowserOpenURL", url),
  });

  // ---- Event log ----

  function addLog(name, payload) {
    const e = L.logEntry(new Date(), name, payload);
    S.log.unshift(e);
    $("log-list").prepend(logItem(e));
    while (S.log.length > L.LOG_LIMIT) {
      S.log.pop();
      $("log-list").lastElementChild.remove();
    }
    drawLogCount();
  }

  function logItem(e) {
    const li = document.createElement("li");
    li.dataset.event = e.name;
    const dot = document.createElement("span");
    dot.className = "dot " + L.logKind(e.name);
    const time = document.createElement("span");
    time.className = "time";
    time.textContent = e.time;
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = e.name;
    li.append(dot, time, name);
    if (e.value) {
      const code = document.createElement("code");
      code.textContent = e.value;
      li.append(code);
    }
    return li;
  }

  function drawLogCount() {
    $("events-count").textContent = String(S.log.length);
    $("drawer-sub").textContent = S.log.length + " ostatnich";
  }

  function toggleDrawer(open) {
    const show = open === undefined ? $("drawer").hidden : open;
    $("drawer").hidden = !show;
    $("events-caret").textContent = show ? "▾" : "▸";
    $("events-toggle").setAttribute("aria-expanded", String(show));
  }

  async function exportLog() {
    try {
      const path = await call("ExportEventLog", L.exportText(S.log));
      if (path) addLog("EksportLog:result", path);
    } catch (e) {
      addLog("EksportLog:error", errText(e));
    }
  }

  // ---- Drawing ----

  const isActiveSelected = () => S.selectedId !== "" && S.selectedId === S.activeId;
  const selectedDevice = () => S.devices.find((d) => d.device_id === S.selectedId);
  const effective = () =>
    L.effectiveState({
      selectedId: S.selectedId,
      inFlightId: S.inFlightId,
      failed: S.failed,
      activeId: S.activeId,
      state: S.conn.state,
      devices: S.devices,
    });
  const ACTIVE_LIKE = new Set(["active", "connecting", "reconnecting"]);

  function redraw() {
    const eff = effective();
    const activeSel = isActiveSelected();
    const reach = activeSel ? S.conn.reach : "unknown";
    const ready = activeSel && L.installationReady(S.conn);

    extensions.setStepUpContext(activeSel && S.conn.state === "active" ? S.activeId + ":" + tracker.generation : "");
    extensions.setNativeSSHContext({
      selectedId: S.selectedId,
      activeId: S.activeId,
      connected: eff === "active",
      generation: tracker.generation,
    });
    if (activeSel && ACTIVE_LIKE.has(eff)) context.set(S.selectedId, tracker.generation);
    else context.set("", 0);

    // Hero
    const view = L.heroView(eff, reach, t);
    const hero = $("hero");
    hero.className = "hero " + view.cls;
    hero.dataset.state = eff;
    $("hero-glyph").textContent = view.glyph;
    $("hero-text").textContent = view.text;
    const failed = S.failed[S.selectedId];
    const sub = L.heroSubline({
      viewMessage: view.message,
      failedMessage: failed ? failed.message : "",
      isActiveSelected: activeSel,
      heroMessage: S.heroMessage,
      acceptError: S.acceptError,
      acceptErrorText: t("connection.http_accept_error"),
      state: eff,
      reason: activeSel ? S.conn.reason : "",
    });
    $("hero-sub").textContent = sub;
    $("hero-sub").hidden = sub === "";
    drawUptime();

    // Buttons
    const connect = $("btn-connect");
    const disconnect = $("btn-disconnect");
    const open = $("btn-open");
    connect.classList.remove("connected");
    if (eff === "active") {
      connect.textContent = "● Połączony";
      connect.disabled = true;
      connect.classList.add("connected");
      disconnect.disabled = false;
      open.disabled = !ready;
    } else if (eff === "connecting" || eff === "reconnecting") {
      connect.textContent = eff === "connecting" ? "Łączę…" : "Wznawianie…";
      connect.disabled = true;
      disconnect.disabled = !activeSel;
      open.disabled = true;
    } else {
      connect.textContent = "● Połącz";
      connect.disabled = !S.selectedId || eff === "denied";
      disconnect.disabled = true;
      open.disabled = true;
    }

    // Phase dots
    const dots = L.phaseDots(activeSel ? S.conn.state : eff === "connecting" ? "connecting" : "idle", reach);
    setDot($("phase-broker"), dots.broker, t("connection.broker"));
    setDot($("phase-installation"), dots.installation, t("connection.installation") + (dots.installation === "pending" ? "..." : ""));

    extensions.setTOTPVisible(ready);
    drawPicker();
    drawBottomBar();
  }

  function setDot(el, phase, label) {
    el.dataset.phase = phase;
    el.querySelector(".label").textContent = label;
  }

  function drawBottomBar() {
    const activeSel = isActiveSelected();
    $("live").textContent = S.conn.state === "active" ? "live · " + S.traffic.sessions + " sesji" : "—";
    $("live").classList.toggle("on", S.conn.state === "active");
    $("bytes-in").textContent = "↓ " + L.formatBytes(activeSel ? S.traffic.bytesIn : 0);
    $("bytes-out").textContent = "↑ " + L.formatBytes(activeSel ? S.traffic.bytesOut : 0);
    drawLogCount();
  }

  // ---- Uptime ----

  let uptimeTimer = 0;
  function startUptime() {
    if (!S.activeSince) S.activeSince = Date.now();
    if (!uptimeTimer) uptimeTimer = setInterval(drawUptime, 1000);
    drawUptime();
  }
  function stopUptime() {
    S.activeSince = 0;
    if (uptimeTimer) clearInterval(uptimeTimer);
    uptimeTimer = 0;
    drawUptime();
  }
  function drawUptime() {
    const shown = isActiveSelected() && ACTIVE_LIKE.has(S.conn.state) && S.activeSince;
    $("uptime").textContent = shown ? L.formatUptime(Date.now() - S.activeSince) : "—";
  }

  // ---- Device picker ----

  function deviceCard(d, withAvatar) {
    const frag = document.createDocumentFragment();
    const label = L.deviceLabel(d);
    if (withAvatar) {
      const av = document.createElement("span");
      av.className = "avatar";
      av.textContent = label ? label.charAt(0).toUpperCase() : "?";
      frag.append(av);
    }
    const body = document.createElement("span");
    body.className = "dev-body";
    const top = document.createElement("span");
    top.className = "dev-top";
    const name = document.createElement("span");
    name.className = "dev-name";
    name.textContent = label;
    top.append(name);
    const revoked = d.status === "denied";
    top.append(badge(revoked ? t("connection.device_revoked") : "M1+ enrolled", revoked ? "badge bad" : "badge"));
    if (d.key_protection === "plaintext") top.append(badge(t("device.key_unprotected"), "badge warn"));
    const line = document.createElement("span");
    line.className = "dev-line mono";
    line.textContent = (d.broker_url || "") + " → " + (d.listen_addr || "");
    body.append(top, line);
    const exp = L.expiryText(d, Date.now(), t);
    if (exp) {
      const e = document.createElement("span");
      e.className = "dev-expiry" + (revoked || exp === t("device.expired") ? " bad" : "");
      e.textContent = exp;
      body.append(e);
    }
    frag.append(body);
    return frag;
  }

  function badge(text, cls) {
    const b = document.createElement("span");
    b.className = cls;
    b.textContent = text;
    return b;
  }

  function drawPicker() {
    const display = $("dd-display");
    const list = $("dd-list");
    display.replaceChildren();
    const has = S.devices.length > 0;
    display.setAttribute("aria-disabled", String(!has));
    display.classList.toggle("disabled", !has);
    if (!has) {
      const empty = document.createElement("span");
      empty.className = "dev-empty";
      empty.textContent = "Brak urządzeń — dodaj pierwsze";
      display.append(empty);
      S.listOpen = false;
    } else {
      const d = selectedDevice() || S.devices[0];
      display.append(deviceCard(d, true));
      const caret = document.createElement("span");
      caret.className = "dd-caret";
      caret.textContent = "⌄";
      display.append(caret);
    }
    display.setAttribute("aria-expanded", String(S.listOpen));
    list.hidden = !S.listOpen;
    list.replaceChildren();
    S.devices.forEach((d, i) => {
      const li = document.createElement("li");
      li.setAttribute("role", "option");
      li.dataset.deviceId = d.device_id;
      li.setAttribute("aria-selected", String(d.device_id === S.selectedId));
      if (i === S.highlight) li.classList.add("hl");
      li.append(deviceCard(d, true));
      li.addEventListener("click", (ev) => {
        ev.stopPropagation();
        chooseDevice(d.device_id);
      });
      list.append(li);
    });
  }

  function chooseDevice(id) {
    S.selectedId = id;
    extensions.resetStepUp();
    S.listOpen = false;
    redraw();
  }

  function setListOpen(open) {
    S.listOpen = open && S.devices.length > 0;
    S.highlight = S.devices.findIndex((d) => d.device_id === S.selectedId);
    drawPicker();
  }

  function onPickerKey(ev) {
    if (S.devices.length === 0) return;
    if (ev.key === "Enter" || ev.key === " ") {
      ev.preventDefault();
      setListOpen(!S.listOpen);
    } else if (ev.key === "Escape") {
      ev.preventDefault();
      setListOpen(false);
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const cur = S.devices.findIndex((d) => d.device_id === S.selectedId);
      const next = Math.max(0, Math.min(S.devices.length - 1, cur + (ev.key === "ArrowDown" ? 1 : -1)));
      S.selectedId = S.devices[next].device_id;
      extensions.resetStepUp();
      S.listOpen = true;
      redraw();
      S.highlight = next;
      drawPicker();
    }
  }

  // ---- Configuration and devices ----

  async function reload() {
    const line = $("config-line");
    let status;
    try {
      status = await call("ConfigStatus");
    } catch (e) {
      line.textContent = "config error: " + errText(e);
      line.classList.add("error");
      throw e;
    }
    if (status && status.error) {
      line.textContent = "config error: " + (status.path || "") + " — " + status.error;
      line.classList.add("error");
      throw new Error(status.error);
    }
    line.classList.remove("error");
    line.textContent = "config: " + (status.path || "") + " · " + (status.devices || "0") + " urządzeń";
    const list = (await call("ListDevices")) || [];
    for (const d of list) if (S.revoked.has(d.device_id)) markRevoked(d);
    S.devices = list;
    if (!list.some((d) => d.device_id === S.selectedId)) S.selectedId = list.length ? list[0].device_id : "";
    redraw();
  }

  function markRevoked(d) {
    d.status = "denied";
    d.reason = "device_revoked";
  }

  function revoke(id) {
    S.revoked.add(id);
    for (const d of S.devices) if (d.device_id === id) markRevoked(d);
  }

  // ---- Connecting ----

  function trackActive(id) {
    S.activeId = id;
    extensions.resetStepUp();
    extensions.nativeSSH("ui:connect");
    context.set("", 0);
    S.conn = L.applyEvent(S.conn, "ui:connect");
    S.heroMessage = "";
    S.acceptError = false;
    stopUptime();
    S.traffic = L.initialTraffic();
  }

  async function connect() {
    const id = S.selectedId;
    if (!id) return;
    const attempt = ++S.attempts;
    S.attemptOf[id] = attempt;
    tracker.begin();
    S.inFlightId = id;
    delete S.failed[id];
    addLog("Connect", id);
    redraw();

    let outcome;
    let res = null;
    try {
      res = await call("ConnectDevice", id);
      outcome = res && typeof res.result === "string" ? res.result : "";
    } catch (e) {
      outcome = errText(e);
    }
    addLog("Connect:result", outcome);
    if (outcome === "started") {
      if (S.attemptOf[id] === attempt && S.inFlightId === id) S.inFlightId = "";
      if (S.attemptOf[id] === attempt && tracker.commit(id, res.generation)) {
        delete S.failed[id];
        trackActive(id);
      }
    } else {
      if (S.attemptOf[id] !== attempt) return;
      if (S.inFlightId === id) S.inFlightId = "";
      if (outcome === "device_revoked") {
        S.failed[id] = { state: "denied", message: t("connection.device_revoked_help") };
        revoke(id);
      } else {
        const text = outcome || "connect failed";
        S.failed[id] = { state: "error", reason: text, message: text };
      }
    }
    redraw();
  }

  async function disconnect() {
    if (!(isActiveSelected() && ACTIVE_LIKE.has(S.conn.state))) return;
    const cap = context.capture();
    const version = tracker.version;
    addLog("Disconnect");
    let outcome;
    try {
      const r = await cap.Disconnect();
      outcome = typeof r === "string" ? r : "";
    } catch (e) {
      outcome = errText(e);
    }
    addLog("Disconnect:result", outcome);
    if (outcome === "" && tracker.version === version) {
      extensions.resetStepUp();
      extensions.nativeSSH("ui:disconnect");
      context.set("", 0);
      S.acceptError = false;
      redraw();
    }
  }

  async function openInBrowser() {
    if (!(isActiveSelected() && L.installationReady(S.conn))) {
      addLog("OpenInBrowser:blocked", "installation_not_ready");
      return;
    }
    const version = tracker.version;
    const cap = context.capture();
    addLog("OpenInBrowser");
    try {
      await cap.OpenActiveInBrowser();
    } catch (e) {
      if (tracker.version !== version) return;
      S.conn = { ...S.conn, reach: "unreachable" };
      S.heroMessage = t("connection.installation_lost");
      addLog("OpenInBrowser:installation_lost", S.heroMessage);
      redraw();
    }
  }

  const TUNNEL_EVENTS = [
    "tunnel:listener_ready", "tunnel:local_accept", "tunnel:e2e_ready", "tunnel:bytes_in", "tunnel:bytes_out",
    "tunnel:session_done", "tunnel:error", "tunnel:fatal", "tunnel:stopped", "tunnel:session_ready",
    "tunnel:session_dial_error", "tunnel:device_denied", "tunnel:installation_ready",
    "tunnel:installation_unreachable", "tunnel:substream_error", "tunnel:accept_error", "tunnel:pool_open",
    "tunnel:pool_evict", "tunnel:pool_acquire_timeout", "tunnel:pool_stats", "tunnel:pool_open_retry",
    "tunnel:step_up_required", "tunnel:ticket_required",
  ];
  const ENDS = new Set(["tunnel:device_denied", "tunnel:stopped", "tunnel:fatal", "tunnel:session_dial_error"]);
  const CLEARS_ACCEPT = new Set(["tunnel:local_accept", "tunnel:listener_ready", "tunnel:session_ready", "tunnel:session_dial_error", "tunnel:stopped", "tunnel:fatal"]);
  const CLEARS_HERO = new Set(["tunnel:local_accept", "tunnel:listener_ready", "tunnel:session_ready", "tunnel:installation_ready", "tunnel:installation_unreachable", "tunnel:stopped", "tunnel:fatal"]);

  function onTunnel(name, p, m) {
    const verdict = tracker.accept(m, name);
    if (verdict.adopted) {
      if (S.inFlightId === m.device_id) {
        S.inFlightId = "";
        S.attemptOf[m.device_id] = ++S.attempts;
      }
      trackActive(m.device_id);
    }
    if (!verdict.ok) {
      if (verdict.adopted) redraw();
      return;
    }
    S.activeId = m.device_id;
    const value = L.payloadValue(p);
    if (ENDS.has(name)) extensions.resetStepUp();
    if (name === "tunnel:device_denied") {
      delete S.failed[m.device_id];
      revoke(m.device_id);
    }
    extensions.nativeSSH(name);
    if (ENDS.has(name)) context.set("", 0);
    S.traffic = L.applyTraffic(S.traffic, name, value);
    addLog(name, p);
    S.conn = L.applyEvent(S.conn, name, value);
    if (name === "tunnel:accept_error") S.acceptError = true;
    if (CLEARS_ACCEPT.has(name)) S.acceptError = false;
    if (CLEARS_HERO.has(name)) S.heroMessage = "";
    if (name === "tunnel:listener_ready" && typeof value === "string") S.listenerAddr = value;
    if (name === "tunnel:stopped" || name === "tunnel:fatal" || name === "tunnel:device_denied") S.listenerAddr = "";
    redraw();
    if (S.conn.state === "active") startUptime();
    if (name === "tunnel:stopped" || ["idle", "error", "denied"].includes(S.conn.state)) stopUptime();
    if (name === "tunnel:installation_ready") extensions.installationReady();
    if (name === "tunnel:installation_unreachable") extensions.installationUnreachable();
    if (name === "tunnel:step_up_required") extensions.stepUpRequired(value);
    if (name === "tunnel:ticket_required") extensions.ticketRequired(value);
  }

  // ---- Enrollment ----

  let parseSeq = 0;
  function openEnroll(link) {
    $("enroll-link").value = link || "";
    $("enroll-name").value = "";
    $("enroll-parsed").hidden = true;
    setEnrollError("");
    $("enroll-submit").disabled = true;
    showDialog($("dlg-enroll"));
    if (link) onEnrollInput();
    else $("enroll-link").focus();
  }

  function setEnrollError(text) {
    $("enroll-error").textContent = text;
    $("enroll-error").hidden = text === "";
  }

  async function onEnrollInput() {
    const link = $("enroll-link").value;
    const seq = ++parseSeq;
    setEnrollError("");
    $("enroll-parsed").hidden = true;
    $("enroll-submit").disabled = true;
    if (link.trim() === "") return;
    let r;
    try {
      r = await call("ParseEnrollmentURI", link);
    } catch (e) {
      if (seq === parseSeq && $("enroll-link").value === link) setEnrollError(errText(e));
      return;
    }
    if (seq !== parseSeq || $("enroll-link").value !== link) return;
    const used = S.usedLinks.get(L.linkIdentity(link));
    if (used !== undefined) {
      setEnrollError(used);
      return;
    }
    if (r && r.type === "enroll") {
      $("enroll-tenant").textContent = r.tenant || "—";
      $("enroll-user").textContent = r.user_id || "—";
      $("enroll-expires").textContent = formatDate(r.expires_at);
      $("enroll-parsed").hidden = false;
      $("enroll-submit").disabled = false;
    }
  }

  function formatDate(s) {
    const ms = Date.parse(s || "");
    if (!Number.isFinite(ms)) return s || "—";
    return new Date(ms).toLocaleString(lang === "pl" ? "pl-PL" : undefined, { dateStyle: "medium", timeStyle: "short" });
  }

  async function submitEnroll() {
    const link = $("enroll-link").value;
    const key = L.linkIdentity(link);
    if (S.usedLinks.has(key)) {
      setEnrollError(S.usedLinks.get(key));
      return;
    }
    $("enroll-submit").disabled = true;
    setEnrollError("");
    let dev;
    try {
      dev = await call("EnrollDevice", link, $("enroll-name").value.trim());
    } catch (e) {
      const f = L.enrollmentFailure(errText(e), t);
      setEnrollError(f.message);
      if (f.spent) S.usedLinks.set(key, f.message);
      else $("enroll-submit").disabled = false;
      if (f.reload) reload().catch(() => {});
      return;
    }
    addLog("EnrollDevice:result", dev);
    const id = (dev && (dev.device_id || dev.DeviceID)) || "";
    const message = t("enrollment.saved_reload_failed") + " (" + id + ")";
    S.usedLinks.set(key, message);
    S.selectedId = id;
    let ok = false;
    try {
      await reload();
      ok = S.devices.some((d) => d.device_id === id);
    } catch (e) {
      ok = false;
    }
    if (ok) {
      S.selectedId = id;
      redraw();
      closeDialog($("dlg-enroll"));
    } else {
      setEnrollError(message);
    }
  }

  // ---- Device management ----

  async function openManage() {
    setManageError("");
    await drawManage();
    showDialog($("dlg-manage"));
  }

  function setManageError(text) {
    $("manage-error").textContent = text;
    $("manage-error").hidden = text === "";
  }

  async function drawManage() {
    const body = $("manage-rows");
    let list = [];
    try {
      list = (await call("ListDevices")) || [];
    } catch (e) {
      setManageError(errText(e));
    }
    body.replaceChildren();
    for (const d of list) {
      if (S.revoked.has(d.device_id)) markRevoked(d);
      const tr = document.createElement("tr");
      tr.dataset.deviceId = d.device_id;
      const cell = (text, cls) => {
        const td = document.createElement("td");
        td.textContent = text;
        if (cls) td.className = cls;
        tr.append(td);
        return td;
      };
      cell(d.tenant_display_name || d.device_id, "strong");
      cell(d.tenant_id || "", "mono");
      const revoked = d.status === "denied";
      const st = cell("");
      st.append(badge(revoked ? t("connection.device_revoked") : "enrolled", revoked ? "badge bad" : "badge ok"));
      if (d.key_protection === "plaintext") st.append(badge(t("device.key_unprotected"), "badge warn"));
      const exp = L.expiryText(d, Date.now(), t);
      if (exp && !revoked) {
        const e = document.createElement("div");
        e.className = "dev-expiry";
        e.textContent = exp;
        st.append(e);
      }
      const td = cell("", "actions");
      const btn = document.createElement("button");
      btn.className = "btn danger small";
      btn.textContent = "Usuń lokalnie";
      btn.addEventListener("click", () => removeDevice(d));
      td.append(btn);
      body.append(tr);
    }
    if (list.length === 0) {
      const tr = document.createElement("tr");
      const td = document.createElement("td");
      td.colSpan = 4;
      td.className = "muted empty";
      td.textContent = "Brak urządzeń — dodaj pierwsze";
      tr.append(td);
      body.append(tr);
    }
  }

  async function removeDevice(d) {
    const text =
      "Usuń konfigurację urządzenia '" + (d.tenant_display_name || d.device_id) + "' lokalnie?\n\n" +
      "To NIE unieważnia urządzenia po stronie serwera — jeśli urządzenie zostało utracone, zgłoś to administratorowi, który je unieważni.";
    if (!window.confirm(text)) return;
    setManageError("");
    try {
      await call("RemoveDevice", d.device_id);
    } catch (e) {
      setManageError(errText(e));
      return;
    }
    addLog("RemoveDevice:result", d.device_id);
    await drawManage();
    reload().catch(() => {});
  }

  // ---- About ----

  let info = null;
  async function openAbout() {
    try {
      info = await call("AppInfo");
    } catch (e) {
      info = null;
    }
    $("about-version").textContent = "Wersja: " + ((info && info.version) || "—");
    $("about-build").textContent = "Build: " + L.buildLine(info);
    showDialog($("dlg-about"));
  }

  function openNotice(title, text) {
    $("notice-title").textContent = title;
    $("notice-body").textContent = text || "Dokument jest niedostępny w tej wersji programu.";
    showDialog($("dlg-notice"));
  }

  // ---- Dialog helpers ----

  function showDialog(d) {
    if (!d.open) d.showModal();
  }
  function closeDialog(d) {
    if (d.open) d.close();
  }

  // ---- Start ----

  function wire() {
    $("btn-about").addEventListener("click", openAbout);
    $("btn-connect").addEventListener("click", connect);
    $("btn-disconnect").addEventListener("click", disconnect);
    $("btn-open").addEventListener("click", openInBrowser);
    $("btn-add").addEventListener("click", () => openEnroll(""));
    $("btn-manage").addEventListener("click", openManage);
    $("events-toggle").addEventListener("click", () => toggleDrawer());
    $("drawer-close").addEventListener("click", () => toggleDrawer(false));
    $("drawer-clear").addEventListener("click", () => {
      S.log = [];
      $("log-list").replaceChildren();
      drawLogCount();
    });
    $("drawer-export").addEventListener("click", exportLog);
    $("enroll-link").addEventListener("input", onEnrollInput);
    $("enroll-cancel").addEventListener("click", () => closeDialog($("dlg-enroll")));
    $("enroll-form").addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (!$("enroll-submit").disabled) submitEnroll();
    });
    $("manage-close").addEventListener("click", () => closeDialog($("dlg-manage")));
    $("about-close").addEventListener("click", () => closeDialog($("dlg-about")));
    $("notice-close").addEventListener("click", () => closeDialog($("dlg-notice")));
    $("about-license").addEventListener("click", () => openNotice("Informacja licencyjna", info && info.licenseNotice));
    $("about-third").addEventListener("click", () => openNotice("Komponenty zewnętrzne", info && info.thirdPartyNotices));
    $("about-site").addEventListener("click", (ev) => {
      ev.preventDefault();
      call("BrowserOpenURL", $("about-site").href).catch(() => {});
    });

    const display = $("dd-display");
    display.addEventListener("click", (ev) => {
      ev.stopPropagation();
      if (S.devices.length) setListOpen(!S.listOpen);
    });
    display.addEventListener("keydown", onPickerKey);
    document.addEventListener("click", (ev) => {
      if (S.listOpen && !$("picker").contains(ev.target)) setListOpen(false);
    });

    for (const name of TUNNEL_EVENTS) window.brm.on(name, (p, m) => onTunnel(name, p, m));
    window.brm.on("uri:received", (link) => {
      addLog("uri:received", link);
      openEnroll(typeof link === "string" ? link : "");
    });
    window.brm.on("menu:add-device", () => openEnroll(""));
    window.brm.on("menu:manage-devices", () => openManage());
    window.brm.on("menu:about", () => openAbout());
  }

  document.documentElement.lang = lang;
  wire();
  redraw();
  reload().catch(() => {});
  window.brmPage = { state: S, tracker, context, t, panels: window.brmPanels.parts };
})();
