// The main window as a new user meets it: the real program in its browser
// shell, Debian's chromium driven by playwright-core, the development
// deployment as broker and installation. Screenshots of every state go to
// BRM_SCREENSHOT_DIR. Exits 77 (skipped) when chromium or playwright-core is
// missing.
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn, spawnSync } = require("node:child_process");
const readline = require("node:readline");
const assert = require("node:assert/strict");

const buildDir = process.env.BRM_BUILD_DIR;
const shots = process.env.BRM_SCREENSHOT_DIR || path.join(buildDir || os.tmpdir(), "screenshots");
const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => fs.existsSync(p));

function skip(why) {
  console.log("SKIP: " + why);
  process.exit(77);
}
if (!buildDir) skip("BRM_BUILD_DIR is not set");
if (!chromium) skip("chromium is not installed (scripts/install-deps)");
let playwright;
try {
  playwright = require("playwright-core");
} catch (e) {
  skip("playwright-core is not installed (scripts/install-deps)");
}

const program = path.join(buildDir, "bin", "brindlemark-connect");
const devstackBin = path.join(buildDir, "bin", "brm-devstack");
const children = [];
const temps = [];

function tempDir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.push(d);
  return d;
}

// A child whose standard output is read line by line.
function start(cmd, args, env) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
  children.push(child);
  const lines = [];
  const waiters = [];
  let stderr = "";
  const feed = (line) => {
    lines.push(line);
    for (const w of waiters.slice()) if (w.match(line)) w.done(line);
  };
  readline.createInterface({ input: child.stdout }).on("line", feed);
  readline.createInterface({ input: child.stderr }).on("line", (l) => {
    stderr += l + "\n";
    feed(l);
  });
  child.waitLine = (match, ms = 20000) =>
    new Promise((resolve, reject) => {
      const hit = lines.find(match);
      if (hit) return resolve(hit);
      const w = {
        match,
        done: (l) => {
          clearTimeout(w.timer);
          waiters.splice(waiters.indexOf(w), 1);
          resolve(l);
        },
      };
      w.timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(cmd + ": no matching line in " + ms + " ms; stderr:\n" + stderr.slice(-2000)));
      }, ms);
      waiters.push(w);
    });
  child.lines = lines;
  return child;
}

// The development deployment on its own loopback address at the ports the
// program dials.
async function startDevstack() {
  for (let attempt = 0; attempt < 5; attempt++) {
    const r = () => 1 + Math.floor(Math.random() * 250);
    const address = "127." + (100 + Math.floor(Math.random() * 150)) + "." + r() + "." + r();
    const ds = start(devstackBin, ["--address", address, "--enroll-port", "18444", "--session-port", "18443"]);
    const line = await ds.waitLine((l) => /"event":"(ready|error)"/.test(l), 20000);
    const ev = JSON.parse(line);
    if (ev.event === "ready") {
      let next = 1;
      ds.command = async (cmd) => {
        const id = "c" + next++;
        ds.stdin.write(JSON.stringify({ ...cmd, id }) + "\n");
        return JSON.parse(await ds.waitLine((l) => l.includes('"id":"' + id + '"')));
      };
      ds.ready = ev;
      return ds;
    }
    ds.kill();
  }
  throw new Error("brm-devstack did not start");
}

async function shot(page, name) {
  await page.waitForTimeout(250); // let transitions settle before the picture
  await page.screenshot({ path: path.join(shots, name + ".png") });
}

const heroText = (page) => page.locator("#hero-text").textContent();
const heroState = (page, state) =>
  page.waitForFunction((s) => document.getElementById("hero").dataset.state === s, state, { timeout: 30000 });

async function main() {
  fs.mkdirSync(shots, { recursive: true });
  const ds = await startDevstack();
  const home = tempDir("brm-page-home-");
  // The system browser the program opens the installation in: a recorder.
  const bin = tempDir("brm-page-bin-");
  const opened = path.join(bin, "opened.txt");
  fs.writeFileSync(path.join(bin, "xdg-open"), '#!/bin/sh\nprintf "%s\\n" "$1" >> "' + opened + '"\n', { mode: 0o755 });
  const env = {
    XDG_CONFIG_HOME: home,
    BRM_KEYSTORE_ALLOW_PLAINTEXT: "1",
    PATH: bin + ":" + process.env.PATH,
  };
  const app = start(program, ["--shell=browser", "--no-open"], env);
  const url = (await app.waitLine((l) => /open http:\/\/127\.0\.0\.1:\d+\/[A-Za-z0-9_-]{43}\//.test(l))).match(
    /http:\/\/127\.0\.0\.1:\d+\/[A-Za-z0-9_-]{43}\//,
  )[0];

  const browser = await playwright.chromium.launch({ executablePath: chromium, args: ["--disable-dev-shm-usage"] });
  let current = null;
  try {
    // ---- Polish ----
    const ctx = await browser.newContext({ bypassCSP: true, locale: "pl-PL", viewport: { width: 720, height: 680 }, acceptDownloads: true });
    const page = await ctx.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("dialog", (d) => d.accept());
    await page.goto(url);
    current = page;

    // No device yet.
    await page.waitForFunction(() => document.getElementById("config-line").textContent.startsWith("config: "));
    assert.equal(await page.locator("#dd-display").textContent(), "Brak urządzeń — dodaj pierwsze");
    assert.equal(await heroText(page), "Rozłączony");
    assert.equal(await page.locator("#btn-connect").isDisabled(), true);
    await shot(page, "01-no-device");

    // The link arrives the way the run command hands it over: a second start.
    const link = ds.ready.enroll_link;
    const handover = spawnSync(program, [link], { env: { ...process.env, ...env }, timeout: 15000 });
    assert.equal(handover.status, 0, String(handover.stderr));
    await page.locator("#dlg-enroll").waitFor({ state: "visible" });
    assert.equal(await page.locator("#enroll-link").inputValue(), link);
    await page.locator("#enroll-parsed").waitFor({ state: "visible" });
    assert.equal(await page.locator("#enroll-tenant").textContent(), "dev-tenant");
    assert.equal(await page.locator("#enroll-submit").isDisabled(), false);
    await page.locator("#enroll-name").fill("Laptop testowy");
    await shot(page, "02-enroll-dialog");

    await page.locator("#enroll-submit").click();
    await page.locator("#dlg-enroll").waitFor({ state: "hidden", timeout: 30000 });
    const enrolled = JSON.parse(await ds.waitLine((l) => l.includes('"event":"enrolled"')));
    const deviceId = enrolled.device_id;
    await page.waitForFunction(() => document.querySelectorAll("#dd-list li").length === 1);
    assert.match(await page.locator("#dd-display").textContent(), /dev-tenant.*M1\+ enrolled.*Klucz niechroniony/s);
    assert.match(await page.locator("#dd-display .dev-expiry").textContent(), /^wygasa za \d+ (dni|godz\.)$/);

    // The picker by keyboard: open, look, close.
    await page.locator("#dd-display").focus();
    await page.keyboard.press("ArrowDown");
    await page.locator("#dd-list").waitFor({ state: "visible" });
    await shot(page, "03-device-picker");
    await page.keyboard.press("Escape");
    await page.locator("#dd-list").waitFor({ state: "hidden" });

    // Connect: active, then the installation reachable.
    await page.locator("#btn-connect").click();
    await heroState(page, "active");
    await page.waitForFunction(() => !document.getElementById("btn-open").disabled, null, { timeout: 30000 });
    assert.equal(await heroText(page), "Aktywny");
    assert.equal(await page.locator("#btn-connect").textContent(), "● Połączony");
    assert.equal(await page.locator("#phase-installation").getAttribute("data-phase"), "ready");
    await page.waitForFunction(() => /^\d\d:\d\d:\d\d$/.test(document.getElementById("uptime").textContent));
    await shot(page, "04-connected");

    // Open the installation: the system browser gets the loopback address.
    await page.locator("#btn-open").click();
    for (let i = 0; i < 100 && !fs.existsSync(opened); i++) await page.waitForTimeout(50);
    const openedUrl = fs.readFileSync(opened, "utf8").trim();
    assert.match(openedUrl, /^http:\/\/127\.\d+\.\d+\.\d+:\d+/);
    const res = await fetch(openedUrl + "/api/health");
    assert.equal(res.status, 200);

    // Disconnect: the state follows the program's stopped event.
    await page.locator("#btn-disconnect").click();
    await heroState(page, "idle");
    assert.equal(await heroText(page), "Rozłączony");
    assert.equal(await page.locator("#uptime").textContent(), "—");
    await shot(page, "05-disconnected");

    // Connected again, then revoked by the administrator.
    await page.locator("#btn-connect").click();
    await heroState(page, "active");
    const revoked = await ds.command({ cmd: "revoke", device_id: deviceId });
    assert.equal(revoked.event, "revoked", JSON.stringify(revoked));
    await heroState(page, "denied");
    assert.equal(await heroText(page), "Urządzenie unieważnione");
    assert.equal(
      await page.locator("#hero-sub").textContent(),
      "To urządzenie zostało unieważnione. Uzyskaj nowe urządzenie od administratora.",
    );
    assert.equal(await page.locator("#btn-connect").isDisabled(), true);
    await shot(page, "06-revoked");

    // The event log and its export.
    await page.locator("#events-toggle").click();
    await page.locator("#drawer").waitFor({ state: "visible" });
    await shot(page, "07-event-log");
    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#drawer-export").click()]);
    const exported = fs.readFileSync(await download.path(), "utf8");
    const lines = exported.split("\n");
    assert.equal(lines.pop(), "", "the export ends with a line feed");
    assert.match(lines[0], /^\d\d:\d\d:\d\d\.\d{3}  tunnel:device_denied /, "newest first");
    assert.ok(lines.some((l) => /  Connect:result \["started"\]$/.test(l)), exported);
    assert.ok(lines.some((l) => /  uri:received \[".*"\]$/.test(l)));
    await page.waitForFunction(() => document.querySelector('#log-list li[data-event="EksportLog:result"]'));
    await page.locator("#drawer-close").click();

    // About.
    await page.locator("#btn-about").click();
    await page.locator("#dlg-about").waitFor({ state: "visible" });
    assert.match(await page.locator("#about-version").textContent(), /^Wersja: \S+/);
    await shot(page, "08-about");
    await page.locator("#about-site").click();
    for (let i = 0; i < 100 && fs.readFileSync(opened, "utf8").trim().split("\n").length < 2; i++) await page.waitForTimeout(50);
    assert.equal(fs.readFileSync(opened, "utf8").trim().split("\n")[1], "https://brindlemark.example/");
    await page.locator("#about-third").click();
    assert.match(await page.locator("#notice-body").textContent(), /third-party/);
    await page.locator("#notice-close").click();
    await page.locator("#about-close").click();
    await page.close();

    // ---- English: the same device through an English browser ----
    const ctxEn = await browser.newContext({ bypassCSP: true, locale: "en-US", viewport: { width: 720, height: 680 } });
    const en = await ctxEn.newPage();
    en.on("pageerror", (e) => pageErrors.push(String(e)));
    en.on("dialog", (d) => d.accept());
    await en.goto(url);
    current = en;
    await en.waitForFunction(() => document.querySelectorAll("#dd-list li").length === 1);
    await heroState(en, "denied");
    assert.equal(await heroText(en), "Device revoked");
    assert.equal(await en.locator("#hero-sub").textContent(), "This device has been revoked. Obtain a new device from your administrator.");
    assert.match(await en.locator("#dd-display").textContent(), /Device revoked.*Unprotected key/s);
    await shot(en, "09-revoked-english");

    // Remove the device locally.
    await en.locator("#btn-manage").click();
    await en.locator("#dlg-manage").waitFor({ state: "visible" });
    await en.locator('#manage-rows tr[data-device-id] td').first().waitFor();
    await shot(en, "10-manage-devices");
    await en.locator("#manage-rows button", { hasText: "Usuń lokalnie" }).click();
    await en.waitForFunction(() => !document.querySelector("#manage-rows tr[data-device-id]"));
    await en.locator("#manage-close").click();
    await en.waitForFunction(() => document.getElementById("dd-display").textContent === "Brak urządzeń — dodaj pierwsze");
    assert.equal(await heroText(en), "Rozłączony");
    await shot(en, "11-removed");
    assert.deepEqual(pageErrors, []);
  } catch (e) {
    if (current) await current.screenshot({ path: path.join(shots, "failure.png") }).catch(() => {});
    throw e;
  } finally {
    await browser.close();
  }
}

function cleanup() {
  for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
  for (const d of temps) fs.rmSync(d, { recursive: true, force: true });
}

main().then(
  () => {
    cleanup();
    console.log("ok: screenshots in " + shots);
    process.exit(0);
  },
  (e) => {
    console.error(e && e.stack ? e.stack : e);
    cleanup();
    process.exit(1);
  },
);
