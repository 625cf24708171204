"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const L = require(path.join(__dirname, "..", "..", "frontend", "logic.js"));

const en = L.makeTranslator("en");
const pl = L.makeTranslator("pl");
const meta = (generation, device_id = "dev-a") => ({ generation, device_id });

test("language choice and text lookup", () => {
  for (const [nav, lang] of [
    [undefined, "en"], ["", "en"], ["pl", "pl"], ["pl-PL", "pl"], ["PL-pl", "pl"], ["plx", "pl"],
    ["en-US", "en"], ["de-AT", "de"], ["FR", "fr"],
  ]) assert.equal(L.chooseLanguage(nav), lang, String(nav));

  assert.equal(pl("connection.device_revoked"), "Urządzenie unieważnione");
  assert.equal(en("connection.device_revoked"), "Device revoked");
  // An unknown language falls back to English, an unknown key to itself.
  assert.equal(L.makeTranslator("de")("connection.installation"), "Installation");
  assert.equal(pl("no.such.key"), "no.such.key");
  assert.equal(pl("device.expires_hours", { n: 5 }), "wygasa za 5 godz.");
  assert.equal(en("device.expires_days", { n: 12 }), "expires in 12 days");
  // A key missing from one column is read from English.
  const t = L.makeTranslator("pl", { k: ["english only"] });
  assert.equal(t("k"), "english only");
});

test("identity tracker decides which events apply", () => {
  const cases = [
    // [name, steps, expected ok per accept step]
    ["no metadata", [["accept", undefined, "tunnel:bytes_in", false]]],
    ["metadata is a list", [["accept", [1], "tunnel:bytes_in", false]]],
    ["generation not an integer", [["accept", { generation: 1.5, device_id: "a" }, "x", false]]],
    ["generation as text", [["accept", { generation: "3", device_id: "a" }, "x", false]]],
    ["generation zero", [["accept", meta(0), "x", false]]],
    ["unsafe generation", [["accept", meta(2 ** 60), "x", false]]],
    ["empty device", [["accept", { generation: 1, device_id: "" }, "x", false]]],
    ["newer generation adopted", [["accept", meta(1), "tunnel:session_ready", true, true], ["accept", meta(1), "tunnel:bytes_in", true, false]]],
    ["stale generation after commit", [["commit", "dev-a", 6, true], ["accept", meta(5), "tunnel:fatal", false]]],
    ["late event after stopped", [["commit", "dev-a", 6, true], ["accept", meta(6), "tunnel:stopped", true], ["accept", meta(6), "tunnel:bytes_in", false]]],
    ["other device same generation", [["commit", "dev-a", 3, true], ["accept", meta(3, "dev-b"), "tunnel:session_ready", false]]],
    ["other device newer generation", [["commit", "dev-a", 3, true], ["accept", meta(4, "dev-b"), "tunnel:session_ready", true, true]]],
    ["terminal then newer generation", [["accept", meta(2), "tunnel:fatal", true, true], ["accept", meta(2), "tunnel:stopped", false], ["accept", meta(3), "tunnel:session_ready", true, true]]],
    ["denied is terminal", [["accept", meta(2), "tunnel:device_denied", true, true], ["accept", meta(2), "tunnel:installation_ready", false]]],
    ["commit refuses older or equal", [["commit", "dev-a", 4, true], ["commit", "dev-a", 4, false], ["commit", "dev-a", 3, false], ["commit", "dev-a", 0, false], ["commit", "dev-a", 5.5, false]]],
  ];
  for (const [label, steps] of cases) {
    const tr = new L.IdentityTracker();
    for (const [op, a, b, want, adopted] of steps) {
      if (op === "commit") assert.equal(tr.commit(a, b), want, label);
      else {
        const v = tr.accept(a, b);
        assert.equal(v.ok, want, label + " " + b);
        if (adopted !== undefined) assert.equal(v.adopted, adopted, label + " adopted");
      }
    }
  }
});

test("identity tracker versions move on begin, commit, adoption and terminal events", () => {
  const tr = new L.IdentityTracker();
  tr.begin();
  assert.equal(tr.version, 1);
  tr.commit("a", 1);
  assert.equal(tr.version, 2);
  tr.accept(meta(1, "a"), "tunnel:bytes_in");
  assert.equal(tr.version, 2);
  tr.accept(meta(1, "a"), "tunnel:stopped");
  assert.equal(tr.version, 3);
  assert.equal(tr.terminal, true);
  tr.commit("a", 2);
  assert.equal(tr.terminal, false);
});

test("state machine and reachability", () => {
  const denied = { status: "denied", reason: "device_revoked" };
  const long = "x".repeat(130);
  const cases = [
    // [events, state, reason, reach]
    [[], "idle", "", "unknown"],
    [[["ui:connect"]], "connecting", "", "unknown"],
    [[["ui:connect"], ["tunnel:session_ready"]], "active", "", "unknown"],
    [[["ui:connect"], ["tunnel:session_ready"], ["tunnel:installation_ready"]], "active", "", "reachable"],
    [[["tunnel:session_ready"], ["tunnel:installation_ready"], ["tunnel:bytes_in", 5]], "active", "", "reachable"],
    [[["tunnel:session_ready"], ["tunnel:installation_unreachable"]], "active", "", "unreachable"],
    [[["tunnel:session_ready"], ["tunnel:session_dial_error"]], "reconnecting", "", "unknown"],
    [[["tunnel:session_ready"], ["tunnel:installation_ready"], ["tunnel:stopped"]], "idle", "", "unknown"],
    [[["tunnel:fatal", long]], "error", "x".repeat(120), "unknown"],
    [[["tunnel:fatal", { a: 1 }]], "error", "", "unknown"],
    [[["tunnel:fatal", "first"], ["tunnel:fatal", "second"]], "error", "first", "unknown"],
    [[["tunnel:fatal", 7], ["tunnel:fatal", "second"]], "error", "second", "unknown"],
    [[["tunnel:device_denied", denied]], "denied", "device_revoked", "unknown"],
    [[["tunnel:session_ready"], ["tunnel:device_denied", { status: "other" }]], "active", "", "unknown"],
    [[["tunnel:device_denied", denied], ["tunnel:session_ready"], ["tunnel:stopped"]], "denied", "device_revoked", "unknown"],
    [[["tunnel:device_denied", denied], ["ui:connect"]], "connecting", "", "unknown"],
    [[["tunnel:fatal", "x"], ["tunnel:installation_ready"], ["tunnel:pool_stats"]], "error", "x", "unknown"],
  ];
  for (const [events, state, reason, reach] of cases) {
    let c = L.initialConnection();
    for (const [name, p] of events) c = L.applyEvent(c, name, p);
    assert.deepEqual(c, { state, reason, reach }, JSON.stringify(events));
  }
  assert.equal(L.installationReady({ state: "active", reach: "reachable" }), true);
  assert.equal(L.installationReady({ state: "reconnecting", reach: "reachable" }), false);
  assert.equal(L.installationReady({ state: "active", reach: "unknown" }), false);
});

test("traffic counters and byte formatting", () => {
  let c = L.initialTraffic();
  for (const [n, p] of [
    ["tunnel:bytes_in", 1000], ["tunnel:bytes_in", 536], ["tunnel:bytes_out", 10], ["tunnel:bytes_out", -5],
    ["tunnel:bytes_in", "12"], ["tunnel:bytes_in", Infinity], ["tunnel:bytes_in", NaN], ["tunnel:session_done"], ["tunnel:session_done"],
  ]) c = L.applyTraffic(c, n, p);
  assert.deepEqual(c, { bytesIn: 1536, bytesOut: 10, sessions: 2 });
  assert.deepEqual(L.applyTraffic(c, "tunnel:stopped"), { bytesIn: 0, bytesOut: 0, sessions: 0 });

  for (const [n, s] of [
    [0, "0 B"], [-3, "0 B"], [0.4, "0 B"], [1023, "1023 B"], [512.6, "513 B"], [1024, "1.0 KB"], [1536, "1.5 KB"],
    [1048576, "1.0 MB"], [5.25 * 1024 ** 3, "5.3 GB"], [2 * 1024 ** 4, "2.0 TB"], [3 * 1024 ** 5, "3072.0 TB"],
  ]) assert.equal(L.formatBytes(n), s, String(n));
});

test("payload value of an event", () => {
  assert.equal(L.payloadValue([5, 6]), 5);
  assert.equal(L.payloadValue("x"), "x");
  assert.equal(L.payloadValue(undefined), undefined);
});

test("effective state of the selected device", () => {
  const base = { selectedId: "a", inFlightId: "", failed: {}, activeId: "", state: "idle", devices: [{ device_id: "a" }, { device_id: "b" }] };
  const revokedList = [{ device_id: "a", status: "denied" }, { device_id: "b" }];
  const cases = [
    [{}, "idle"],
    [{ selectedId: "" }, "idle"],
    [{ inFlightId: "a", failed: { a: { state: "error" } } }, "connecting"],
    [{ failed: { a: { state: "error" } } }, "error"],
    [{ failed: { a: { state: "denied" } }, activeId: "a", state: "idle" }, "denied"],
    [{ failed: { a: { state: "error" } }, activeId: "a", state: "active" }, "active"],
    [{ failed: { a: { state: "error" } }, activeId: "a", state: "reconnecting" }, "reconnecting"],
    [{ devices: revokedList }, "denied"],
    [{ devices: revokedList, activeId: "a", state: "active" }, "denied"],
    [{ activeId: "a", state: "active" }, "active"],
    [{ activeId: "b", state: "active" }, "idle"],
    [{ selectedId: "b", failed: { a: { state: "denied" } }, devices: revokedList }, "idle"],
  ];
  for (const [over, want] of cases) assert.equal(L.effectiveState({ ...base, ...over }), want, JSON.stringify(over));
});

test("hero view, sub-line and phase dots", () => {
  const cases = [
    ["denied", "unknown", "s-error", "✕", "Urządzenie unieważnione", false],
    ["active", "unknown", "s-installation-checking", "◌", "Łączę z instalacją...", false],
    ["active", "unreachable", "s-installation-checking", "◌", "Łączę z instalacją...", false],
    ["active", "reachable", "s-active", "◉", "Aktywny", true],
    ["connecting", "unknown", "s-connecting", "◌", "Łączę…", false],
    ["reconnecting", "unknown", "s-reconnecting", "◌", "Wznawianie…", false],
    ["error", "unknown", "s-error", "✕", "Błąd", false],
    ["idle", "reachable", "s-idle", "○", "Rozłączony", false],
  ];
  for (const [state, reach, cls, glyph, text, open] of cases) {
    const v = L.heroView(state, reach, pl);
    assert.deepEqual([v.cls, v.glyph, v.text, v.open], [cls, glyph, text, open], state + "/" + reach);
  }
  assert.equal(L.heroView("denied", "unknown", en).message, "This device has been revoked. Obtain a new device from your administrator.");

  const sub = (o) => L.heroSubline({ acceptErrorText: "ACCEPT", ...o });
  assert.equal(sub({ viewMessage: "V", failedMessage: "F", isActiveSelected: true, heroMessage: "H" }), "V");
  assert.equal(sub({ failedMessage: "F", isActiveSelected: true, heroMessage: "H" }), "F");
  assert.equal(sub({ isActiveSelected: true, heroMessage: "H", acceptError: true }), "H");
  assert.equal(sub({ isActiveSelected: false, heroMessage: "H", state: "active" }), "");
  assert.equal(sub({ isActiveSelected: true, acceptError: true, state: "error", reason: "R" }), "ACCEPT");
  assert.equal(sub({ isActiveSelected: false, acceptError: true, state: "error", reason: "R" }), "R");
  assert.equal(sub({ state: "idle", reason: "R" }), "");

  for (const [state, reach, broker, inst] of [
    ["active", "reachable", "ready", "ready"], ["active", "unknown", "ready", "pending"], ["connecting", "reachable", "pending", "neutral"],
    ["reconnecting", "unknown", "pending", "neutral"], ["idle", "unknown", "neutral", "neutral"], ["denied", "unknown", "neutral", "neutral"],
  ]) assert.deepEqual(L.phaseDots(state, reach), { broker, installation: inst }, state);
});

test("uptime, device labels and expiry texts", () => {
  for (const [ms, s] of [[0, "00:00:00"], [999, "00:00:00"], [61000, "00:01:01"], [3723000, "01:02:03"], [100 * 3600000, "100:00:00"], [-5, "00:00:00"]]) {
    assert.equal(L.formatUptime(ms), s);
  }
  for (const [d, s] of [
    [{ tenant_display_name: "Acme", tenant_id: "t", device_id: "d" }, "Acme"],
    [{ tenant_id: "t", device_id: "d" }, "t"],
    [{ device_id: "d" }, "d"],
  ]) assert.equal(L.deviceLabel(d), s);

  const now = Date.parse("2026-12-18T12:00:00Z");
  const hours = (h) => new Date(now + h * 3600000).toISOString();
  for (const [d, t, s] of [
    [{ status: "denied", expires_at: hours(100) }, pl, "Urządzenie unieważnione"],
    [{ expires_at: hours(-1) }, pl, "wygasło"],
    [{ expires_at: hours(0) }, en, "expired"],
    [{ expires_at: hours(5.9) }, pl, "wygasa za 5 godz."],
    [{ expires_at: hours(23.99) }, en, "expires in 23 hours"],
    [{ expires_at: hours(24) }, en, "expires in 1 days"],
    [{ expires_at: hours(24 * 30 + 7) }, pl, "wygasa za 30 dni"],
    [{ expires_at: "not a date" }, pl, ""],
    [{}, pl, ""],
  ]) assert.equal(L.expiryText(d, now, t), s, JSON.stringify(d));
});

test("enrollment links and failure texts", () => {
  const a = "brindlemark-connect://enroll?broker=https%3A%2F%2Fb%3A18444&token=abc&tenant=x";
  const b = "brindlemark-connect://enroll?tenant=y&token=abc&broker=https%3A%2F%2Fb%3A18444";
  assert.equal(L.linkIdentity(a), L.linkIdentity("  " + b + " "));
  assert.notEqual(L.linkIdentity(a), L.linkIdentity(a.replace("abc", "abd")));
  assert.equal(L.linkIdentity("  not a link "), "not a link");

  const cases = [
    ["enroll: token expired", en, "enroll: token expired", false, false],
    ["enrollment_partial_success: response incomplete; device unknown", en, en("enrollment.response_incomplete"), true, false],
    ["enrollment_partial_success: device 4f2a-9c saved in profile; reload failed", pl, pl("enrollment.saved_reload_failed") + " (4f2a-9c)", true, true],
    ["enrollment_partial_success: device abc;def local save failed", en, en("enrollment.local_save_failed") + " (abc)", true, false],
    ["enrollment_partial_success: local save failed", en, en("enrollment.local_save_failed"), true, false],
    ["", en, "", false, false],
  ];
  for (const [text, t, message, spent, reload] of cases) {
    assert.deepEqual(L.enrollmentFailure(text, t), { message, spent, reload }, text);
  }
});

test("event log entries and export", () => {
  const d = new Date(Date.UTC(2026, 11, 18, 7, 5, 9, 42));
  assert.deepEqual(L.logEntry(d, "Connect", "dev-a"), { time: "07:05:09.042", name: "Connect", value: '["dev-a"]' });
  assert.deepEqual(L.logEntry(d, "tunnel:bytes_in", [12]), { time: "07:05:09.042", name: "tunnel:bytes_in", value: "[12]" });
  assert.deepEqual(L.logEntry(d, "Disconnect"), { time: "07:05:09.042", name: "Disconnect", value: "" });
  for (const [n, k] of [["tunnel:bytes_in", "k-in"], ["tunnel:bytes_out", "k-out"], ["tunnel:error", "k-err"], ["tunnel:fatal", "k-err"], ["EksportLog:error", "k-err"], ["tunnel:stopped", "k-mut"]]) {
    assert.equal(L.logKind(n), k);
  }
  const newest = { time: "10:00:00.001", name: "tunnel:stopped", value: "[]" };
  const older = { time: "09:59:59.999", name: "Disconnect", value: "" };
  assert.equal(L.exportText([newest, older]), "10:00:00.001  tunnel:stopped []\n09:59:59.999  Disconnect\n");
  assert.equal(L.exportText([]).endsWith("\n"), true);

  for (const [info, s] of [
    [null, "dev"], [{}, "dev"], [{ buildCommit: "dev", buildDate: "dev" }, "dev"],
    [{ buildCommit: "abc123", buildDate: "2026-12-18" }, "abc123 · 2026-12-18"], [{ buildCommit: "abc123" }, "abc123 · dev"],
  ]) assert.equal(L.buildLine(info), s);
});

test("connection context captures refuse stale pairs", async () => {
  const calls = [];
  const ctx = new L.ConnectionContext((...a) => {
    calls.push(a);
    return Promise.resolve("ok");
  });
  let resets = 0;
  ctx.onReset(() => resets++);
  const empty = ctx.capture();
  assert.equal(empty.isCurrent(), false);
  await assert.rejects(empty.Disconnect(), { message: "session_changed" });

  ctx.set("dev-a", 4);
  assert.equal(resets, 1);
  ctx.set("dev-a", 4);
  assert.equal(resets, 1, "an unchanged pair is no change");
  const cap = ctx.capture();
  assert.equal(cap.isCurrent(), true);
  assert.equal(await cap.VerifyTOTPCode(123456), "ok");
  assert.deepEqual(calls.pop(), ["ConnectionAction", "dev-a", 4, "VerifyTOTPCode", ["123456"]]);

  ctx.set("dev-a", 5);
  assert.equal(cap.isCurrent(), false);
  await assert.rejects(cap.OpenActiveInBrowser(), { message: "session_changed" });
  assert.equal(await cap.DisableNativeSSH(), "ok");
  assert.deepEqual(calls.pop(), ["ConnectionAction", "dev-a", 4, "DisableNativeSSH", []]);
  assert.equal(calls.length, 0);
  for (const a of L.CONNECTION_ACTIONS) assert.equal(typeof cap[a], "function", a);
});
