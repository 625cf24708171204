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
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.route("**/*", (route) => {
      const url = new URL(route.request().url());
      if (url.origin + "/" !== ORIGIN) return route.abort();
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
