// What the browser tests share: children read line by line, the development
// deployment on a loopback address of its own, screenshots, TOTP codes, and
// the clean-up. Exits 77 (skipped) when chromium or playwright-core is missing.
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const crypto = require("node:crypto");
const { spawn } = require("node:child_process");
const readline = require("node:readline");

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
async function startDevstack(extra = []) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const r = () => 1 + Math.floor(Math.random() * 250);
    const address = "127." + (100 + Math.floor(Math.random() * 150)) + "." + r() + "." + r();
    const ds = start(devstackBin, ["--address", address, "--enroll-port", "18444", "--session-port", "18443", ...extra]);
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
      ds.address = address;
      return ds;
    }
    ds.kill();
  }
  throw new Error("brm-devstack did not start");
}

// The program in its browser shell; resolves with its page address.
async function startProgram(env) {
  const app = start(program, ["--shell=browser", "--no-open"], env);
  const re = /http:\/\/127\.0\.0\.1:\d+\/[A-Za-z0-9_-]{43}\//;
  app.url = (await app.waitLine((l) => re.test(l))).match(re)[0];
  return app;
}

async function shot(page, name) {
  await page.waitForTimeout(250); // let transitions settle before the picture
  await page.screenshot({ path: path.join(shots, name + ".png") });
}

// RFC 6238 with SHA-1, 30 s steps and 6 digits, as authenticator apps compute it.
function totp(base32, offsetSteps = 0) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of base32.replace(/=+$/, "").toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000 / 30) + offsetSteps));
  const mac = crypto.createHmac("sha1", key).update(counter).digest();
  const o = mac[mac.length - 1] & 0x0f;
  const n = (mac.readUInt32BE(o) & 0x7fffffff) % 1000000;
  return String(n).padStart(6, "0");
}

// A six-digit code that is certainly not valid for the secret now.
function wrongTotp(base32) {
  const valid = new Set([-1, 0, 1].map((s) => totp(base32, s)));
  for (let n = 0; ; n++) {
    const c = String(n).padStart(6, "0");
    if (!valid.has(c)) return c;
  }
}

function cleanup() {
  for (const c of children) if (c.exitCode === null) c.kill("SIGTERM");
  for (const d of temps) fs.rmSync(d, { recursive: true, force: true });
}

// Runs main with a chromium, a screenshot of the failing page, and the clean-up.
function run(main) {
  fs.mkdirSync(shots, { recursive: true });
  const state = { current: null };
  (async () => {
    const browser = await playwright.chromium.launch({ executablePath: chromium, args: ["--disable-dev-shm-usage"] });
    try {
      await main(browser, state);
    } catch (e) {
      if (state.current) await state.current.screenshot({ path: path.join(shots, state.failure || "failure.png") }).catch(() => {});
      throw e;
    } finally {
      await browser.close();
    }
  })().then(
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
}

module.exports = { buildDir, shots, program, tempDir, start, startDevstack, startProgram, shot, totp, wrongTotp, run };
