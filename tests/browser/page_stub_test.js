// The page against a scripted program: events and answers in orders a real
// deployment rarely produces (late events of an old connection, answers of
// two connect presses crossing, a spent enrollment link). The page's files
// are served to chromium from frontend/ by request interception; the binding
// is a stand-in whose calls the test answers. Exits 77 (skipped) when
// chromium or playwright-core is missing.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const assert = require("node:assert/strict");

const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => fs.existsSync(p));
const skip = (why) => {
  console.log("SKIP: " + why);
  process.exit(77);
};
if (!chromium) skip("chromium is not installed (scripts/install-deps)");
let playwright;
try {
  playwright = require("playwright-core");
} catch (e) {
  skip("playwright-core is not installed (scripts/install-deps)");
}

const frontend = path.join(__dirname, "..", "..", "frontend");
const shots = process.env.BRM_SCREENSHOT_DIR || path.join(require("node:os").tmpdir(), "brm-screenshots");
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForTimeout(250); // let transitions settle before the picture
  await page.screenshot({ path: path.join(shots, name + ".png") });
}
const ORIGIN = "http://page.test/";

// window.brm as the page sees it; calls wait in window.stub.pending until
// the test answers them.
const STUB = `
window.stub = { pending: [], listeners: {} };
window.brm = {
  call(name, ...args) {
    return new Promise((resolve, reject) => stub.pending.push({ name, args, resolve, reject }));
  },
  on(name, fn) { (stub.listeners[name] = stub.listeners[name] || []).push(fn); return () => {}; },
};
stub.emit = (name, ...args) => (stub.listeners[name] || []).forEach((fn) => fn(...args));
// Calls of older connections may still wait, unanswered: only those of the
// given generation count.
stub.actionCall = (action, gen) => stub.pending.findIndex((p) => p.name === "ConnectionAction" && p.args[2] === action && p.args[1] === gen);
stub.answerAction = (action, gen, value, fail) => {
  const i = stub.actionCall(action, gen);
  if (i < 0) return false;
  const [p] = stub.pending.splice(i, 1);
  if (fail) p.reject(new Error(value)); else p.resolve(value);
  return true;
};
stub.answer = (name, value, fail) => {
  const i = stub.pending.findIndex((p) => p.name === name);
  if (i < 0) return false;
  const [p] = stub.pending.splice(i, 1);
  if (fail) p.reject(new Error(value)); else p.resolve(value);
  return true;
};
`;

const devices = [
  { device_id: "dev-a", tenant_id: "t-a", tenant_display_name: "Alpha", broker_url: "wss://b:18443/client", listen_addr: "127.0.0.1:0", key_protection: "dpapi" },
  { device_id: "dev-b", tenant_id: "t-b", tenant_display_name: "Beta", broker_url: "wss://b:18443/client", listen_addr: "127.0.0.1:0", key_protection: "dpapi" },
];

async function main() {
  const browser = await playwright.chromium.launch({ executablePath: chromium, args: ["--disable-dev-shm-usage"] });
  try {
    const ctx = await browser.newContext({ locale: "en-US", viewport: { width: 720, height: 680 } });
    const page = await ctx.newPage();
    const outside = [];
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.route("**/*", (route) => {
      const url = new URL(route.request().url());
      if (url.origin + "/" !== ORIGIN) {
        outside.push(url.href);
        return route.abort();
      }
      const name = url.pathname.slice(1) || "index.html";
      if (name === "brm.js") return route.fulfill({ body: STUB, contentType: "text/javascript" });
      const file = path.join(frontend, path.basename(name));
      if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: "" });
      return route.fulfill({ path: file });
    });
    await page.goto(ORIGIN + "index.html");

    const answer = async (name, value, fail = false) => {
      await page.waitForFunction((n) => window.stub.pending.some((p) => p.name === n), name);
      await page.evaluate(([n, v, f]) => window.stub.answer(n, v, f), [name, value, fail]);
    };
    const emit = (name, ...args) => page.evaluate(([n, a]) => window.stub.emit(n, ...a), [name, args]);
    const hero = () =>
      page.evaluate(() => [
        document.getElementById("hero").dataset.state,
        document.getElementById("hero-text").textContent,
        document.getElementById("hero-sub").hidden ? "" : document.getElementById("hero-sub").textContent,
      ]);
    const logged = (name) => page.evaluate((n) => document.querySelectorAll(`#log-list li[data-event="${n}"]`).length, name);
    const select = async (id) => {
      await page.locator("#dd-display").click();
      await page.locator(`#dd-list li[data-device-id="${id}"]`).click();
    };
    const meta = (generation, device_id = "dev-a") => ({ generation, device_id });

    await answer("ConfigStatus", { path: "/home/u/devices.json", version: "2", devices: "2" });
    await answer("ListDevices", devices);
    await page.waitForFunction(() => document.querySelectorAll("#dd-list li").length === 2);

    // Late events of an older connection, and after the end of the current one, change nothing.
    await page.locator("#btn-connect").click();
    assert.deepEqual(await hero(), ["connecting", "Łączę…", ""]);
    await answer("ConnectDevice", { result: "started", device_id: "dev-a", generation: 6 });
    await emit("tunnel:session_ready", ["wss://b:18443/client"], meta(6));
    assert.deepEqual(await hero(), ["active", "Connecting to installation...", ""]);
    await emit("tunnel:installation_ready", [{ reachable: true }], meta(6));
    assert.deepEqual(await hero(), ["active", "Aktywny", ""]);
    await emit("tunnel:fatal", ["old connection failed"], meta(5));
    assert.equal(await logged("tunnel:fatal"), 0);
    assert.equal((await hero())[0], "active");
    await emit("tunnel:bytes_in", [1536], meta(6));
    assert.equal(await page.locator("#bytes-in").textContent(), "↓ 1.5 KB");
    await emit("tunnel:stopped", [""], meta(6));
    assert.deepEqual(await hero(), ["idle", "Rozłączony", ""]);
    await emit("tunnel:bytes_in", [100], meta(6));
    assert.equal(await logged("tunnel:bytes_in"), 1);
    assert.equal(await page.locator("#bytes-in").textContent(), "↓ 0 B");

    // A long fatal text is cut to 120 characters in the sub-line.
    await page.locator("#btn-connect").click();
    await answer("ConnectDevice", { result: "started", device_id: "dev-a", generation: 7 });
    await emit("tunnel:fatal", ["y".repeat(200)], meta(7));
    assert.deepEqual(await hero(), ["error", "Błąd", "y".repeat(120)]);

    // Two quick presses on two devices: the older answer does not touch the newer device.
    await page.locator("#btn-connect").click(); // dev-a, answer held back
    await select("dev-b");
    await page.locator("#btn-connect").click(); // dev-b
    await page.evaluate(() => {
      const [a, b] = window.stub.pending.filter((p) => p.name === "ConnectDevice");
      b.resolve({ result: "started", device_id: "dev-b", generation: 9 });
      window.stub.pending = window.stub.pending.filter((p) => p !== b);
    });
    await emit("tunnel:session_ready", ["x"], meta(9, "dev-b"));
    await page.evaluate(() => window.stub.answer("ConnectDevice", "device_revoked", true));
    await page.waitForFunction(() => document.getElementById("hero").dataset.state === "active");
    assert.deepEqual(await hero(), ["active", "Connecting to installation...", ""]);
    // The revoked answer belongs to dev-a only.
    await select("dev-a");
    assert.deepEqual(await hero(), ["denied", "Device revoked", "This device has been revoked. Obtain a new device from your administrator."]);
    assert.equal(await page.locator("#btn-connect").isDisabled(), true);
    await select("dev-b");
    assert.equal((await hero())[0], "active");

    // A link spent by a partial success cannot be sent again in this page's life.
    const link = "brindlemark-connect://enroll?broker=https%3A%2F%2Fb%3A18444&token=t1&tenant=t";
    await emit("uri:received", link);
    await answer("ParseEnrollmentURI", { type: "enroll", tenant: "t", user_id: "1", expires_at: "2026-12-19T10:00:00Z" });
    await page.waitForFunction(() => !document.getElementById("enroll-submit").disabled);
    await page.locator("#enroll-submit").click();
    await answer("EnrollDevice", "enrollment_partial_success: device d-77 saved in profile; reload failed", true);
    const spent =
      "Registration succeeded and the device is saved. The token has been consumed. Restart Connect to reload the profile; if it is still missing, contact your administrator. Do not reuse the link. (d-77)";
    await page.waitForFunction((t) => document.getElementById("enroll-error").textContent === t, spent);
    assert.equal(await page.locator("#enroll-submit").isDisabled(), true);
    // The same link, written differently, is recognised.
    await page.locator("#enroll-link").fill("  " + link.replace("&tenant=t", "") + "&tenant=t ");
    await answer("ParseEnrollmentURI", { type: "enroll", tenant: "t", user_id: "1", expires_at: "2026-12-19T10:00:00Z" });
    await page.waitForFunction((t) => document.getElementById("enroll-error").textContent === t, spent);
    assert.equal(await page.locator("#enroll-submit").isDisabled(), true);
    assert.equal(await page.locator("#enroll-parsed").isHidden(), true);
    await page.locator("#enroll-cancel").click();

    // ---- Credentials, in English ----
    const act = async (action, value, fail = false) => {
      await page.waitForFunction((a) => window.stub.actionCall(a, 9) >= 0, action);
      const args = await page.evaluate((a) => window.stub.pending[window.stub.actionCall(a, 9)].args, action);
      await page.evaluate(([a, v, f]) => window.stub.answerAction(a, 9, v, f), [action, value, fail]);
      return args;
    };
    const text = (sel) => page.locator(sel).textContent();
    const b9 = meta(9, "dev-b");
    await emit("tunnel:listener_ready", ["127.0.0.1:45000"], b9);
    await emit("tunnel:installation_ready", [{ reachable: true }], b9);
    // The TOTP status load (and the proactive check) learn of a temporary password.
    const force = "brokerauth: HTTP 403 force_password_change_required";
    assert.deepEqual(await act("RequestTOTPStatus", force, true), ["dev-b", 9, "RequestTOTPStatus", []]);
    await act("RequestTOTPStatus", force, true);
    await page.locator("#dlg-password").waitFor({ state: "visible" });
    assert.equal(await text("#password-title"), "Change password");
    await page.locator("#password-current").fill("temporary-1");
    await page.locator("#password-new").fill("1234567");
    await page.locator("#password-confirm").fill("1234567");
    await page.locator("#password-submit").click();
    assert.equal(await text("#password-error"), "New password must be at least 8 characters.");
    await page.locator("#password-new").fill("new-password-2");
    await page.locator("#password-confirm").fill("new-password-2");
    await page.locator("#password-submit").click();
    assert.deepEqual(await act("RequestPasswordChange", "PUT /api/me/password: HTTP 401 (reason: invalid_current_password)", true),
      ["dev-b", 9, "RequestPasswordChange", ["temporary-1", "new-password-2"]]);
    await page.waitForFunction(() => document.getElementById("password-error").textContent === "Current password is incorrect.");
    await shot(page, "30-password-english");
    await page.locator("#password-submit").click();
    await act("RequestPasswordChange", { ok: true });
    await page.locator("#dlg-password").waitFor({ state: "hidden" });
    assert.equal(await text("#password-toast"), "Password changed");
    // After the change: the status again, and the proactive step-up for a user with TOTP.
    await act("RequestTOTPStatus", { totp_enabled: true, totp_required: true });
    await act("RequestTOTPStatus", { totp_enabled: true, totp_required: true });
    await page.locator("#dlg-stepup").waitFor({ state: "visible" });
    assert.equal(await page.locator("#stepup-error").isHidden(), true);
    await page.locator("#stepup-close").click();

    // A download without a step-up token: the code first, then the ticket, then the
    // download once more in the system browser, never from the page itself.
    await emit("tunnel:ticket_required", [{ kind: "file", session_id: "s1", request_url: "/api/sessions/s1/files/r.bin?x=1" }], b9);
    assert.deepEqual(await act("RequestSessionTicket", "brokerauth: HTTP 401 no_step_up_token", true), ["dev-b", 9, "RequestSessionTicket", ["s1"]]);
    await page.locator("#dlg-stepup").waitFor({ state: "visible" });
    assert.equal(await text("#stepup-error"), "Brak aktywnego tokenu 2FA — wpisz kod, aby kontynuować.");
    await page.locator("#stepup-code").fill("12a456");
    await page.locator("#stepup-code").press("Enter");
    assert.equal(await text("#stepup-error"), "Niepoprawny kod, spróbuj ponownie.");
    await page.locator("#stepup-code").fill("123456");
    await page.locator("#stepup-code").press("Enter");
    assert.deepEqual(await act("RequestBrokerStepUp", { expires_at: "2026-12-19T00:00:00Z" }), ["dev-b", 9, "RequestBrokerStepUp", ["123456"]]);
    await page.locator("#dlg-stepup").waitFor({ state: "hidden" });
    await act("RequestSessionTicket", { expires_at: "2026-12-19T00:00:00Z" });
    await page.waitForFunction(() => window.stub.pending.some((p) => p.name === "BrowserOpenURL"));
    const opens = await page.evaluate(() => window.stub.pending.filter((p) => p.name === "BrowserOpenURL").map((p) => p.args));
    assert.deepEqual(opens, [["http://127.0.0.1:45000/api/sessions/s1/files/r.bin?x=1"]]);
    await answer("BrowserOpenURL", null);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.stub.pending.some((p) => p.name === "BrowserOpenURL")), false);
    assert.deepEqual(outside, []);

    // Native SSH: a usable endpoint, then polled until the program says disabled.
    await page.locator("#ssh-enable").click();
    assert.equal(await text("#ssh-status"), "Setting up SSH transport… · Connect");
    const ready = { status: "ready", component: "connect", phase: "listener", reason: "", endpoint: "127.0.0.1:40222" };
    assert.deepEqual(await act("EnableNativeSSH", ready), ["dev-b", 9, "EnableNativeSSH", ["dev-b"]]);
    await page.waitForFunction(() => document.getElementById("ssh-command").textContent === "ssh -p 40222 127.0.0.1");
    assert.equal(await text("#ssh-endpoint"), "Local endpoint: 127.0.0.1:40222");
    await shot(page, "31-native-ssh-english");
    await act("NativeSSHStatus", ready);
    await act("NativeSSHStatus", { ...ready, status: "disabled", endpoint: "" });
    await page.waitForFunction(() => document.getElementById("ssh-status").textContent === "Local SSH disabled · Connect");
    assert.equal(await page.locator("#ssh-command-row").isHidden(), true);
    // An endpoint on port 0 is no endpoint; a side failure names its side and reason.
    await page.locator("#ssh-enable").click();
    await act("EnableNativeSSH", { ...ready, endpoint: "127.0.0.1:0" });
    await page.waitForFunction(() => document.getElementById("ssh-status").textContent === "SSH transport temporarily unavailable · Connect · Transport dependency unavailable");
    await act("NativeSSHStatus", { status: "denied", component: "broker", phase: "negotiation", reason: "missing_broker_capability", endpoint: "" });
    await page.waitForFunction(() => document.getElementById("ssh-status").textContent === "SSH transport access denied · Broker · Required broker capability missing");
    await shot(page, "32-native-ssh-denied-english");

    // A step-up asked for by the program, then the connection ends: the dialog closes.
    await emit("tunnel:step_up_required", [""], b9);
    await page.locator("#dlg-stepup").waitFor({ state: "visible" });
    assert.equal(await text("#stepup-error"), "Sesja wymaga ponownej weryfikacji 2FA.");
    await emit("tunnel:stopped", ["dev-b"], b9);
    await page.locator("#dlg-stepup").waitFor({ state: "hidden" });
    await act("DisableNativeSSH", "session_changed", true);
    await page.waitForFunction(() => document.getElementById("ssh-status").textContent.startsWith("SSH transport temporarily unavailable · Connect · Device connection ended"));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
}

main().then(
  () => {
    console.log("ok");
    process.exit(0);
  },
  (e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  },
);
