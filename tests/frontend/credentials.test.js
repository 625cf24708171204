// The rules of the step-up dialog, the ticket flow, the password dialog, the
// TOTP wizard and the native SSH panel, with recording views and scripted
// connection actions in place of the page and the program.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const L = require(path.join(__dirname, "..", "..", "frontend", "logic.js"));

const en = L.makeTranslator("en");
const pl = L.makeTranslator("pl");
const LOST_PL = "Połączenie z instalacją zostało utracone. Próbujemy ponownie.";
const flush = () => new Promise((r) => setImmediate(r));

// A connection context whose actions answer from a script: answers[action]
// is a list of values or Error objects, taken in order.
function fakeContext(answers = {}) {
  const calls = [];
  const state = { current: true };
  const capture = () => {
    const cap = { isCurrent: () => state.current };
    for (const a of L.CONNECTION_ACTIONS) {
      cap[a] = (...args) => {
        calls.push([a, ...args]);
        const list = answers[a] || [];
        const v = list.length ? list.shift() : undefined;
        if (v && typeof v.then === "function") return v;
        return v instanceof Error ? Promise.reject(v) : Promise.resolve(v);
      };
    }
    return cap;
  };
  return { calls, state, capture, answers };
}

// A view that records what is visible.
function recordingView() {
  const v = { shown: false, error: "", input: "x", busy: false, focus: 0 };
  v.show = () => (v.shown = true);
  v.hide = () => (v.shown = false);
  v.setError = (t) => (v.error = t);
  v.clearInput = () => (v.input = "");
  v.focusInput = () => v.focus++;
  v.setBusy = (b) => (v.busy = b);
  return v;
}

test("failure reasons and the messages they give", () => {
  for (const [err, reason] of [
    [{ reason: "rate_limited", message: "x" }, "rate_limited"],
    [{ Reason: "no_grant" }, "no_grant"],
    [{ reason: "", message: "brokerauth: HTTP 401 invalid_code" }, "invalid_code"],
    [new Error("POST /api/me/totp/verify: HTTP 400 (reason: invalid_code)"), "invalid_code"],
    ["PUT /api/me/password: HTTP 403 (reason:   force_password_change_required)", "force_password_change_required"],
    ["brokerauth: HTTP 429 rate_limited (retry after 1m30s)", "rate_limited"],
    ["brokerauth:  HTTP 401\tno_step_up_token", "no_step_up_token"],
    ["session expired: step_up_required here", "step_up_required"],
    ["upstream said forbidden", "forbidden"],
    ["session_changed", "session_changed"],
  ]) assert.equal(L.failureReason(err), reason, JSON.stringify(err) || String(err));

  for (const [reason, msg] of [
    ["invalid_code", "Niepoprawny kod, spróbuj ponownie."],
    ["rate_limited", "Zbyt wiele prób, spróbuj za chwilę."],
    ["step_up_required", "Sesja wymaga ponownej weryfikacji 2FA."],
    ["no_step_up_token", "Brak aktywnego tokenu 2FA — wpisz kod, aby kontynuować."],
    ["totp_enrollment_required", "TOTP nie skonfigurowane — najpierw uruchom Enable 2FA."],
    ["initial", ""],
    ["session_changed", LOST_PL],
    ["toString", LOST_PL],
  ]) assert.equal(L.stepUpMessage(reason, pl), msg, reason);
  assert.equal(L.stepUpMessage("bad", en), "Connection to the installation was lost. Retrying.");

  for (const [err, msg] of [
    [undefined, "2FA setup failed."],
    [new Error("POST /api/me/totp/setup: HTTP 403 (reason: no_grant_for_totp)"), "Skontaktuj się z administratorem aby uzyskać grant TOTP enrollment."],
    [new Error("POST /api/me/totp/verify: HTTP 400 (reason: invalid_code)"), "Niepoprawny kod, spróbuj ponownie."],
    [new Error("no_active_tunnel"), LOST_PL],
  ]) assert.equal(L.wizardMessage(err, pl), msg, String(err));

  for (const [err, demand] of [
    [{ reason: "force_password_change_required" }, true],
    [{ Reason: "force_password_change_required" }, true],
    [new Error("POST /api/me/totp/setup: HTTP 403 (reason: force_password_change_required)"), true],
    ["brokerauth: HTTP 403 force_password_change_required", true],
    ["brokerauth: HTTP 403 force_password_change_required_soon", false],
    ["(reason: force_password_change_required_x)", false],
    ["force_password_change_required", false],
    [undefined, false],
  ]) assert.equal(L.isPasswordChangeDemand(err), demand, String(err && err.message ? err.message : JSON.stringify(err)));

  for (const [err, wrong] of [
    [{ status: 401 }, true],
    [{ Status: 401 }, true],
    [new Error("PUT /api/me/password: HTTP 401 (reason: invalid_current_password)"), true],
    ["upstream Status 401", true],
    ["PUT /api/me/password: HTTP 4010", false],
    ["PUT /api/me/password: HTTP 403 (reason: invalid_current_password)", false],
    ["session_changed", false],
  ]) assert.equal(L.isWrongCurrentPassword(err), wrong, String(err && err.message ? err.message : JSON.stringify(err)));
});

test("step-up dialog: codes, reasons, resets", async () => {
  const ctx = fakeContext({ RequestBrokerStepUp: [new Error("brokerauth: HTTP 401 invalid_code"), { expires_at: "x" }] });
  const view = recordingView();
  const d = new L.StepUpDialog({ view, capture: ctx.capture, t: pl });

  assert.equal(await d.open("initial"), false, "without a key it does not open");
  assert.equal(view.shown, false);
  d.setKey("dev-a:3");
  assert.equal(await d.open("initial", () => false), false, "nor for a stale opener");

  // An empty step_up_required event opens it with its message; openers share one answer.
  const first = d.open("step_up_required");
  const second = d.open("initial");
  assert.equal(view.shown, true);
  assert.equal(view.error, "Sesja wymaga ponownej weryfikacji 2FA.", "a later initial opening keeps the message");

  for (const bad of ["12345", "12a456", "1234567", ""]) {
    view.error = "";
    await d.submit(bad);
    assert.equal(view.error, "Niepoprawny kod, spróbuj ponownie.", bad);
  }
  assert.equal(ctx.calls.length, 0, "no call for a malformed code");

  await d.submit(" 111111 ");
  assert.deepEqual(ctx.calls.pop(), ["RequestBrokerStepUp", "111111"]);
  assert.equal(view.error, "Niepoprawny kod, spróbuj ponownie.");
  assert.equal(view.input, "");
  assert.equal(view.busy, false);
  assert.equal(view.shown, true);

  await d.submit("222222");
  assert.equal(view.shown, false);
  assert.equal(await first, true);
  assert.equal(await second, true);

  // A disconnect while open: hidden, the opener hears "not done", the late answer changes nothing.
  let release;
  ctx.answers.RequestBrokerStepUp = [new Promise((r) => (release = r))];
  const waiting = d.open("no_step_up_token");
  assert.equal(view.error, "Brak aktywnego tokenu 2FA — wpisz kod, aby kontynuować.");
  const submitting = d.submit("333333");
  assert.equal(view.busy, true);
  d.setKey("");
  assert.equal(await waiting, false);
  assert.equal(view.shown, false);
  assert.equal(view.busy, false);
  release({ expires_at: "x" });
  await submitting;
  assert.equal(view.shown, false);
  assert.equal(await d.open("initial"), false, "the key was cleared");
});

test("ticket flow: a file without a step-up token asks for the code, then opens the download once", async () => {
  const ctx = fakeContext({ RequestSessionTicket: [new Error("brokerauth: HTTP 401 no_step_up_token"), { expires_at: "x" }] });
  const opened = [];
  const stepUp = { open: (reason, isCurrent) => (opened.push(reason), Promise.resolve(isCurrent())) };
  const fetched = [];
  const deps = { capture: ctx.capture, stepUp, openDownload: (u) => (fetched.push(u), Promise.resolve()) };
  const file = { kind: "file", session_id: "s1", request_url: "/api/sessions/s1/files/a.bin?size=3" };
  assert.equal(await L.ticketFlow(file, deps), "minted");
  assert.deepEqual(opened, ["no_step_up_token"]);
  assert.deepEqual(ctx.calls, [["RequestSessionTicket", "s1"], ["RequestSessionTicket", "s1"]]);
  assert.deepEqual(fetched, [file.request_url]);

  // A WebSocket only gets its ticket; the browser page repeats its own connection.
  ctx.calls.length = 0;
  ctx.answers.RequestSessionTicket = [{ expires_at: "x" }];
  assert.equal(await L.ticketFlow({ ...file, kind: "ws" }, deps), "minted");
  assert.equal(fetched.length, 1);

  // Other failures, other kinds, missing members and a stale context end it at once.
  ctx.answers.RequestSessionTicket = [new Error("brokerauth: HTTP 403 forbidden")];
  assert.equal(await L.ticketFlow(file, deps), "failed");
  for (const p of [{ ...file, kind: "regular" }, { ...file, session_id: "" }, { ...file, request_url: 7 }, null]) {
    assert.equal(await L.ticketFlow(p, deps), "ignored");
  }
  ctx.state.current = false;
  assert.equal(await L.ticketFlow(file, deps), "ignored");
  assert.deepEqual(opened, ["no_step_up_token"]);
});

test("the download is opened only on the proxy's listener", () => {
  const addr = "127.0.0.1:45000";
  const cases = [
    ["/api/sessions/s1/files/r.bin?x=1", addr, "http://127.0.0.1:45000/api/sessions/s1/files/r.bin?x=1"],
    ["http://127.0.0.1:45000/api/sessions/s1/files/r.bin", addr, "http://127.0.0.1:45000/api/sessions/s1/files/r.bin"],
    ["/api/sessions/s1/files/r.bin", "[::1]:45000", "http://[::1]:45000/api/sessions/s1/files/r.bin"],
    ["http://127.0.0.1:45001/api/sessions/s1/files/r.bin", addr, ""],
    ["//evil.example/api/sessions/s1/files/r.bin", addr, ""],
    ["https://127.0.0.1:45000/r.bin", addr, ""],
    ["http://u:p@127.0.0.1:45000/r.bin", addr, ""],
    ["javascript:alert(1)", addr, ""],
    ["/api/sessions/s1/files/r.bin", "", ""],
    ["", addr, ""],
  ];
  for (const [url, listener, want] of cases) assert.equal(L.downloadURL(url, listener), want, url + " on " + listener);
});

function passwordView() {
  const v = { shown: false, error: "", busy: false, toasts: [], signals: 0, cleared: 0 };
  v.show = () => (v.shown = true);
  v.hide = () => (v.shown = false);
  v.clear = () => v.cleared++;
  v.setError = (t) => (v.error = t);
  v.focusCurrent = () => {};
  v.setBusy = (b) => (v.busy = b);
  v.toast = (t) => v.toasts.push(t);
  v.changed = () => v.signals++;
  return v;
}

test("password dialog: checks, answers and a connection change", async () => {
  const ctx = fakeContext({
    RequestPasswordChange: [
      new Error("PUT /api/me/password: HTTP 401 (reason: invalid_current_password)"),
      new Error("PUT /api/me/password: HTTP 400 (reason: password_too_short)"),
      { ok: true },
    ],
  });
  const view = passwordView();
  const d = new L.PasswordDialog({ view, capture: ctx.capture, t: en });
  let called = 0;
  const answer = d.open(() => called++);
  assert.equal(d.open(() => called++), answer, "a second opening shares the answer");
  assert.equal(view.shown, true);

  for (const [fields, msg] of [
    [{ current: "", next: "longenough", confirm: "longenough" }, "Current password"],
    [{ current: "old", next: "1234567", confirm: "1234567" }, "New password must be at least 8 characters."],
    [{ current: "old", next: "12345678", confirm: "12345679" }, "New passwords do not match."],
  ]) {
    await d.submit(fields);
    assert.equal(view.error, msg);
  }
  assert.equal(ctx.calls.length, 0);

  const good = { current: "old-password", next: "new-password-1", confirm: "new-password-1" };
  await d.submit(good);
  assert.equal(view.error, "Current password is incorrect.");
  await d.submit(good);
  assert.equal(view.error, "Connection to the installation was lost. Retrying.");
  await d.submit(good);
  assert.deepEqual(ctx.calls.pop(), ["RequestPasswordChange", "old-password", "new-password-1"]);
  assert.equal(view.shown, false);
  assert.deepEqual(view.toasts, ["Password changed"]);
  assert.equal(view.signals, 1);
  assert.equal(called, 2);
  assert.equal(await answer, true);

  // A connection change: hidden and cleared, callbacks dropped, the opener hears "not done".
  const again = d.open(() => called++);
  d.reset();
  assert.equal(view.shown, false);
  assert.equal(await again, false);
  await d.submit(good);
  assert.equal(called, 2);
  assert.equal(ctx.calls.length, 2);
});

function wizardView() {
  const v = { panelShown: false, statuses: [], page: "closed", data: null, code: "" };
  v.panel = (s) => (v.panelShown = s);
  v.status = (k) => v.statuses.push(k);
  v.wizard = (page, data) => {
    v.page = page;
    v.data = data;
  };
  v.codeField = () => v.code;
  return v;
}

test("TOTP wizard: password demand, set-up, verification, recovery codes", async () => {
  const force = () => new Error("POST /api/me/totp/setup: HTTP 403 (reason: force_password_change_required)");
  const ctx = fakeContext({
    RequestTOTPStatus: [new Error("brokerauth: HTTP 403 force_password_change_required"), { totp_enabled: false, totp_required: true }],
    RequestTOTPSetup: [force(), { secret: "S", uri: "otpauth://totp/x?secret=S", qr_png_base64: "iVBOR" }],
    VerifyTOTPCode: [{ ok: true, recovery_codes: ["aaaa-1111", "bbbb-2222"] }],
  });
  const opened = [];
  const stepUp = { open: (r) => (opened.push(r), Promise.resolve(true)) };
  const passwordCallbacks = [];
  const password = { open: (cb) => (passwordCallbacks.push(cb), Promise.resolve(true)) };
  const view = wizardView();
  const w = new L.TOTPWizard({ view, capture: ctx.capture, stepUp, password, t: pl });

  w.setVisible(true);
  assert.equal(view.statuses.at(-1), "loading");
  await flush();
  assert.equal(passwordCallbacks.length, 1, "the status load asked for the password change");
  assert.equal(view.statuses.at(-1), "off");
  passwordCallbacks.shift()();
  await flush();
  assert.equal(view.statuses.at(-1), "off");

  // Set-up asks for the password first, then starts again by itself.
  await w.enable();
  assert.equal(view.page, "closed");
  passwordCallbacks.shift()();
  await flush();
  assert.equal(view.page, "setup");
  assert.deepEqual(view.data, { qr: "iVBOR", uri: "otpauth://totp/x?secret=S" });

  await w.verify("12345");
  assert.equal(view.page, "error");
  assert.equal(view.data.message, "Enter a 6-digit code.");
  w.close();
  assert.equal(view.page, "closed");

  ctx.answers.RequestTOTPSetup = [{ secret: "S", uri: "u", qr_png_base64: "q" }];
  ctx.answers.RequestTOTPStatus = [{ totp_enabled: true, totp_required: true }];
  await w.enable();
  await w.verify("654321");
  assert.equal(view.page, "success");
  assert.deepEqual(view.data.codes, ["aaaa-1111", "bbbb-2222"]);
  assert.equal(w.codesText(), "aaaa-1111\nbbbb-2222\n");
  await flush();
  assert.equal(view.statuses.at(-1), "enabled");
  assert.ok(!view.statuses.slice(-2).includes("loading"), "the reload after success is quiet");

  // Hiding the panel keeps the success page; "Gotowe" closes it and asks for the first code.
  w.setVisible(false);
  assert.equal(view.page, "success");
  w.finish();
  assert.equal(view.page, "closed");
  assert.deepEqual(opened, ["initial"]);
  assert.equal(w.codesText(), "\n", "the codes are gone with the page");

  // TOTP already on: "Enable 2FA" goes straight to the step-up dialog.
  ctx.answers.RequestTOTPStatus = [{ totp_enabled: true }];
  w.setVisible(true);
  await flush();
  await w.enable();
  assert.deepEqual(opened, ["initial", "initial"]);
  assert.equal(view.page, "closed");

  // Other failures show the error page.
  w.enabled = false;
  ctx.answers.RequestTOTPSetup = [new Error("no_active_tunnel")];
  await w.enable();
  assert.equal(view.page, "error");
  assert.equal(view.data.message, LOST_PL);
  ctx.answers.RequestTOTPSetup = [new Error("POST /api/me/totp/setup: HTTP 409 (reason: totp_already_enabled)")];
  await w.enable();
  assert.equal(view.page, "closed");
});

test("native SSH results: what the panel accepts", () => {
  const c = (status, reason = "", endpoint = "") => ({ status, component: "connect", phase: "listener", reason, endpoint });
  const unavailable = c("unavailable", "dependency_unavailable");
  for (const [r, want] of [
    [c("ready", "", "127.0.0.1:2222"), c("ready", "", "127.0.0.1:2222")],
    [c("ready", "", "127.0.0.1:65535"), c("ready", "", "127.0.0.1:65535")],
    [c("ready", "", "127.0.0.1:0"), unavailable],
    [c("ready", "", "127.0.0.1:65536"), unavailable],
    [c("ready", "", "127.0.0.1:02222"), unavailable],
    [c("ready", "", "127.0.0.2:2222"), unavailable],
    [c("ready", "", "[::1]:2222"), unavailable],
    [c("ready", "x", "127.0.0.1:2222"), unavailable],
    [c("ready"), unavailable],
    [c("disabled"), c("disabled")],
    [c("disabled", "", "127.0.0.1:2222"), unavailable],
    [c("unavailable", "session_changed"), c("unavailable", "session_changed")],
    [c("unavailable", "installation_offline"), unavailable],
    [{ status: "denied", component: "broker", phase: "negotiation", reason: "missing_broker_capability", endpoint: "" },
      { status: "denied", component: "broker", phase: "negotiation", reason: "missing_broker_capability", endpoint: "" }],
    [{ status: "unavailable", component: "installation", phase: "open", reason: "installation_offline", endpoint: "127.0.0.1:2222" },
      { status: "unavailable", component: "installation", phase: "open", reason: "installation_offline", endpoint: "127.0.0.1:2222" }],
    [{ status: "unavailable", component: "installation", phase: "open", reason: "stream_limit", endpoint: "" }, unavailable],
    [{ status: "busy", component: "relay", phase: "open", reason: "stream_limit", endpoint: "" }, unavailable],
    [{ status: "busy", component: "broker", phase: "listener", reason: "stream_limit", endpoint: "" }, unavailable],
    [null, unavailable],
    ["ready", unavailable],
  ]) assert.deepEqual(L.acceptSSHResult(r), want, JSON.stringify(r));

  assert.deepEqual(L.sshCallFailure(new Error("session_changed")), c("unavailable", "session_changed"));
  assert.deepEqual(L.sshCallFailure(new Error("unknown connection action")), unavailable);

  assert.equal(L.sshStatusLine(c("disabled"), en), "Local SSH disabled · Connect");
  assert.equal(L.sshStatusLine(c("ready", "", "127.0.0.1:1"), pl), "Transport SSH gotowy; nie oznacza zalogowania użytkownika SSH · Connect");
  assert.equal(
    L.sshStatusLine({ status: "denied", component: "installation", reason: "force_password_change_required" }, pl),
    "Odmowa dostępu do transportu SSH · Instalacja · Wymagana zmiana hasła w instalacji",
  );
  assert.equal(L.sshCommand("127.0.0.1:40222"), "ssh -p 40222 127.0.0.1");
  assert.equal(L.sshCommand("127.0.0.1:0"), "");
});

test("native SSH panel: enable, poll, disable, connection changes", async () => {
  const ready = { status: "ready", component: "connect", phase: "listener", reason: "", endpoint: "127.0.0.1:40222" };
  const disabled = { status: "disabled", component: "connect", phase: "listener", reason: "", endpoint: "" };
  const ctx = fakeContext({ EnableNativeSSH: [ready], NativeSSHStatus: [ready, disabled], DisableNativeSSH: [disabled] });
  const logs = [];
  let view;
  const p = new L.NativeSSHPanel({ capture: ctx.capture, render: (v) => (view = v), log: (n, v) => logs.push(v.status), t: en });
  const connected = { selectedId: "dev-a", activeId: "dev-a", connected: true, generation: 3 };

  assert.equal(view.line, "Local SSH disabled · Connect");
  assert.equal(view.enableDisabled, true);
  assert.equal(view.disableDisabled, true);
  await p.enable();
  assert.equal(ctx.calls.length, 0, "not available before the session is ready");

  p.setContext(connected);
  assert.equal(view.enableDisabled, true, "the context alone does not allow it");
  p.tunnelEvent("tunnel:session_ready");
  assert.equal(view.enableDisabled, false);

  const enabling = p.enable();
  assert.equal(view.status, "enabling");
  assert.equal(view.line, "Setting up SSH transport… · Connect");
  assert.equal(view.enableDisabled, true);
  await enabling;
  assert.deepEqual(ctx.calls.pop(), ["EnableNativeSSH", "dev-a"]);
  assert.equal(view.status, "ready");
  assert.equal(view.endpointLine, "Local endpoint: 127.0.0.1:40222");
  assert.equal(view.command, "ssh -p 40222 127.0.0.1");
  assert.equal(view.disableDisabled, false);

  // Polled while requested; a "disabled" status clears the request and the polling.
  await p.refresh();
  assert.deepEqual(ctx.calls.pop(), ["NativeSSHStatus", "dev-a"]);
  await p.refresh();
  assert.deepEqual(ctx.calls.pop(), ["NativeSSHStatus", "dev-a"]);
  assert.equal(view.status, "disabled");
  assert.equal(view.requested, false);
  await p.refresh();
  assert.equal(ctx.calls.length, 0);

  // An answer that arrives after the connection changed is void; the change disables.
  let release;
  ctx.answers.EnableNativeSSH = [new Promise((r) => (release = r))];
  const late = p.enable();
  await flush();
  p.setContext({ ...connected, generation: 4 });
  assert.equal(view.status, "disabling");
  release(ready);
  await late;
  await flush();
  assert.deepEqual(ctx.calls.map((c) => c[0]), ["EnableNativeSSH", "DisableNativeSSH"]);
  assert.equal(view.status, "disabled");
  assert.equal(view.endpointLine, "");

  // A disconnect without an endpoint changes nothing visible and is not logged.
  const before = logs.length;
  p.tunnelEvent("ui:disconnect");
  p.setContext({ ...connected, connected: false });
  assert.equal(logs.length, before);
  assert.equal(view.enableDisabled, true);
  assert.deepEqual(logs, ["enabling", "ready", "disabled", "enabling", "disabling", "disabled"]);
});
