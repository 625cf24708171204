// A new user's credentials through the page: the real program in its browser
// shell, Debian's chromium, the development deployment with a temporary
// password and no TOTP yet. The forced password change, the TOTP set-up with
// its QR code and recovery codes, the first step-up, and native SSH with a
// real ssh login through the shown endpoint (when OpenSSH's server is
// installed). Screenshots go to BRM_SCREENSHOT_DIR; exits 77 (skipped) when
// chromium or playwright-core is missing.
"use strict";
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { execFile, execFileSync } = require("node:child_process");
const { promisify } = require("node:util");
const assert = require("node:assert/strict");
const H = require("./harness.js");

const run = promisify(execFile);

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A throw-away sshd on loopback: its own host key, one authorized key made
// here, its own configuration; nothing of the system's is used.
async function startSSHD() {
  const missing = ["/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"].filter((p) => !fs.existsSync(p));
  if (missing.length) return { skip: "OpenSSH is not installed (" + missing.join(", ") + ")" };
  const dir = H.tempDir("brm-sshd-");
  for (const k of ["host_key", "user_key"]) execFileSync("/usr/bin/ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", path.join(dir, k)]);
  fs.copyFileSync(path.join(dir, "user_key.pub"), path.join(dir, "authorized_keys"));
  const user = require("node:os").userInfo().username;
  const port = await freePort();
  const config = path.join(dir, "sshd_config");
  fs.writeFileSync(config, [
    "Port " + port, "ListenAddress 127.0.0.1", "HostKey " + path.join(dir, "host_key"),
    "AuthorizedKeysFile " + path.join(dir, "authorized_keys"), "PidFile " + path.join(dir, "sshd.pid"),
    "StrictModes no", "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
    "PubkeyAuthentication yes", "PermitRootLogin prohibit-password", "AllowUsers " + user, "",
  ].join("\n"));
  const sshd = H.start("/usr/sbin/sshd", ["-D", "-e", "-f", config]);
  await sshd.waitLine((l) => l.includes("Server listening on 127.0.0.1 port " + port));
  return { port, user, key: path.join(dir, "user_key") };
}

const refused = (port) =>
  new Promise((resolve) => {
    const c = net.connect(port, "127.0.0.1");
    c.on("connect", () => (c.destroy(), resolve(false)));
    c.on("error", () => resolve(true));
  });

async function main(browser, failure) {
  const initial = "temporary-password-1";
  const fresh = "a-new-password-2";
  const sshd = await startSSHD();
  const target = sshd.skip ? [] : ["--ssh-target", "127.0.0.1:" + sshd.port];
  const ds = await H.startDevstack(["--totp-not-set-up", "--temporary-password", "--user-password", initial, ...target]);
  const home = H.tempDir("brm-cred-home-");
  const { url } = await H.startProgram({ XDG_CONFIG_HOME: home, BRM_KEYSTORE_ALLOW_PLAINTEXT: "1" });

  const ctx = await browser.newContext({
    bypassCSP: true, locale: "pl-PL", viewport: { width: 720, height: 680 }, acceptDownloads: true, permissions: ["clipboard-read", "clipboard-write"],
  });
  const page = await ctx.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  failure.current = page;
  failure.failure = "failure-credentials.png";
  const text = (sel) => page.locator(sel).textContent();
  const waitText = (sel, want) =>
    page.waitForFunction(([s, w]) => document.querySelector(s) && document.querySelector(s).textContent === w, [sel, want]);

  // Enroll by pasting the link, then connect.
  await page.waitForFunction(() => document.getElementById("config-line").textContent.startsWith("config: "));
  await page.locator("#btn-add").click();
  await page.locator("#enroll-link").fill(ds.ready.enroll_link);
  await page.waitForFunction(() => !document.getElementById("enroll-submit").disabled);
  await page.locator("#enroll-submit").click();
  await page.locator("#dlg-enroll").waitFor({ state: "hidden", timeout: 30000 });
  await page.locator("#btn-connect").click();

  // The temporary password must be changed first.
  const pwd = page.locator("#dlg-password");
  await pwd.waitFor({ state: "visible", timeout: 30000 });
  assert.equal(await text("#password-title"), "Zmień hasło");
  await H.shot(page, "20-password-forced");
  const fill = async (current, next, confirm) => {
    await page.locator("#password-current").fill(current);
    await page.locator("#password-new").fill(next);
    await page.locator("#password-confirm").fill(confirm);
    await page.locator("#password-confirm").press("Enter");
  };
  await fill(initial, "seven77", "seven77");
  await waitText("#password-error", "Nowe hasło musi mieć co najmniej 8 znaków.");
  await fill(initial, fresh, fresh + "x");
  await waitText("#password-error", "Nowe hasła nie są takie same.");
  await fill("not-my-password", fresh, fresh);
  await waitText("#password-error", "Aktualne hasło jest nieprawidłowe.");
  await H.shot(page, "21-password-wrong-current");
  await fill(initial, fresh, fresh);
  await pwd.waitFor({ state: "hidden" });
  await waitText("#password-toast", "Hasło zostało zmienione");
  assert.equal(await page.locator("#password-current").inputValue(), "", "the fields are cleared");
  // The old password no longer works: the installation refuses it as the current one.
  const withOld = await page.evaluate(
    ([o, n]) => window.brmPage.context.capture().RequestPasswordChange(o, n).then(() => "changed", (e) => e.message),
    [initial, "another-password-3"],
  );
  assert.equal(withOld, "PUT /api/me/password: HTTP 401 (reason: invalid_current_password)");

  // TOTP is off: set it up from the QR code.
  await page.locator("#btn-totp").waitFor({ state: "visible" });
  await H.shot(page, "22-password-changed");
  await page.locator("#btn-totp").click();
  await page.locator("#totp-qr").waitFor({ state: "visible" });
  const uri = await text("#totp-uri");
  assert.match(uri, /^otpauth:\/\/totp\/.+\?secret=[A-Z2-7]+&/);
  const src = await page.locator("#totp-qr").getAttribute("src");
  assert.match(src, /^data:image\/png;base64,/);
  assert.equal(await page.locator("#totp-qr").getAttribute("alt"), "TOTP QR Code");
  const png = path.join(H.tempDir("brm-qr-"), "qr.png");
  fs.writeFileSync(png, Buffer.from(src.slice(src.indexOf(",") + 1), "base64"));
  assert.ok(fs.existsSync("/usr/bin/zbarimg"), "zbarimg is not installed (zbar-tools, scripts/install-deps)");
  const decoded = execFileSync("/usr/bin/zbarimg", ["--raw", "-q", png], { encoding: "utf8" }).trim();
  assert.equal(decoded, uri, "the QR code carries the provisioning URI");
  await H.shot(page, "23-totp-setup");

  const secret = new URL(uri).searchParams.get("secret");
  await page.locator("#totp-code").fill(H.totp(secret));
  await page.locator("#totp-code").press("Enter");
  await page.locator("#totp-codes").waitFor({ state: "visible" });
  const codes = await page.locator("#totp-codes li").allTextContents();
  assert.equal(codes.length, 8);
  await waitText("#totp-status", "TOTP aktywny");
  await H.shot(page, "24-totp-recovery-codes");
  const saved = codes.join("\n") + "\n";
  const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#totp-download").click()]);
  assert.equal(download.suggestedFilename(), "brindlemark-2fa-recovery-codes.txt");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), saved);
  await page.locator("#totp-copy").click();
  await waitText("#totp-copy", "Copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), saved);
  await waitText("#totp-copy", "Copy");

  // "Gotowe" asks for the first code of the new factor.
  await page.locator("#totp-done").click();
  await page.locator("#dlg-totp").waitFor({ state: "hidden" });
  await page.locator("#dlg-stepup").waitFor({ state: "visible" });
  await page.locator("#stepup-code").fill(H.totp(secret));
  await page.locator("#stepup-code").press("Enter");
  await page.locator("#dlg-stepup").waitFor({ state: "hidden" });

  // Native SSH: enabled, a real ssh through the shown command, then disabled.
  await page.waitForFunction(() => !document.getElementById("ssh-enable").disabled);
  await page.locator("#ssh-enable").click();
  await page.locator("#ssh-command-row").waitFor({ state: "visible", timeout: 20000 });
  assert.equal(await text("#ssh-status"), "Transport SSH gotowy; nie oznacza zalogowania użytkownika SSH · Connect");
  const command = await text("#ssh-command");
  const m = /^ssh -p (\d+) 127\.0\.0\.1$/.exec(command);
  assert.ok(m, command);
  assert.equal(await text("#ssh-endpoint"), "Lokalny endpoint: 127.0.0.1:" + m[1]);
  assert.equal(await page.locator("#ssh-disable").isDisabled(), false);
  assert.equal(await page.locator("#ssh-enable").isDisabled(), true);
  await page.locator("#ssh-copy").click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
  await H.shot(page, "25-native-ssh-ready");
  if (sshd.skip) {
    console.log("SKIP (part): no real ssh login through the endpoint: " + sshd.skip);
  } else {
    const [, ...args] = command.split(" ");
    const opts = ["-i", sshd.key, "-l", sshd.user, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
      "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10"];
    const out = await run("/usr/bin/ssh", [...opts, ...args, "echo", "through-the-endpoint"], { timeout: 30000 });
    assert.equal(out.stdout, "through-the-endpoint\n");
  }
  // Still ready after the panel polled the program's status for a while.
  await page.waitForFunction(() => document.querySelectorAll('#log-list li[data-event="connect:native_ssh"]').length >= 2);
  await page.waitForTimeout(1500);
  assert.equal(await text("#ssh-command"), command);
  await page.locator("#ssh-disable").click();
  await waitText("#ssh-status", "Lokalne SSH wyłączone · Connect");
  assert.equal(await page.locator("#ssh-command-row").isHidden(), true);
  assert.equal(await refused(Number(m[1])), true, "the endpoint no longer listens");
  assert.equal(await page.locator("#ssh-enable").isDisabled(), false);
  await H.shot(page, "26-native-ssh-disabled");
  assert.deepEqual(errors, []);
}

H.run(main);
