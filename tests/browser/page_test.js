// The main window as a new user meets it: the real program in its browser
// shell, Debian's chromium driven by playwright-core, the development
// deployment as broker and installation. Screenshots of every state go to
// BRM_SCREENSHOT_DIR. Exits 77 (skipped) when chromium or playwright-core is
// missing.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const assert = require("node:assert/strict");
const { program, tempDir, startDevstack, startProgram, shot, totp, wrongTotp, run } = require("./harness.js");

const heroText = (page) => page.locator("#hero-text").textContent();
const heroState = (page, state) =>
  page.waitForFunction((s) => document.getElementById("hero").dataset.state === s, state, { timeout: 30000 });

async function main(browser, failure) {
  const ds = await startDevstack();
  const secret = ds.ready.totp_secret;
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
  const { url } = await startProgram(env);
  {
    // ---- Polish ----
    const ctx = await browser.newContext({ bypassCSP: true, locale: "pl-PL", viewport: { width: 720, height: 680 }, acceptDownloads: true });
    const page = await ctx.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("dialog", (d) => d.accept());
    await page.goto(url);
    failure.current = page;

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

    // The demo user has TOTP: the page asks for a code as soon as the installation is ready.
    const stepUp = page.locator("#dlg-stepup");
    await stepUp.waitFor({ state: "visible" });
    assert.equal(await page.locator("#stepup-error").isHidden(), true);
    assert.equal(await page.locator("#totp-status").textContent(), "TOTP aktywny");
    assert.equal(await page.locator("#btn-totp").isHidden(), true);
    await shot(page, "04-step-up");
    await page.locator("#stepup-code").fill(wrongTotp(secret));
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("stepup-error").textContent === "Niepoprawny kod, spróbuj ponownie.");
    assert.equal(await page.locator("#stepup-code").inputValue(), "");
    await shot(page, "05-step-up-wrong-code");
    // The user leaves the dialog without a code.
    await page.locator("#stepup-close").click();
    await stepUp.waitFor({ state: "hidden" });
    await shot(page, "06-connected");

    // Open the installation: the system browser gets the loopback address.
    await page.locator("#btn-open").click();
    for (let i = 0; i < 100 && !fs.existsSync(opened); i++) await page.waitForTimeout(50);
    const openedUrl = fs.readFileSync(opened, "utf8").trim();
    assert.match(openedUrl, /^http:\/\/127\.\d+\.\d+\.\d+:\d+/);
    const res = await fetch(openedUrl + "/api/health");
    assert.equal(res.status, 200);

    // A page of the installation that needs a step-up opens the dialog; a computed code
    // passes, and the page then loads in the browser.
    const tab = await ctx.newPage();
    const refused = await tab.goto(openedUrl + "/reports/weekly");
    assert.equal(refused.status(), 503);
    await stepUp.waitFor({ state: "visible" });
    assert.equal(await page.locator("#stepup-error").textContent(), "Sesja wymaga ponownej weryfikacji 2FA.");
    await page.locator("#stepup-code").fill(totp(secret));
    await page.locator("#stepup-submit").click();
    await stepUp.waitFor({ state: "hidden" });
    const loaded = await tab.reload();
    assert.equal(loaded.status(), 200);
    assert.equal(await tab.locator("h1").textContent(), "Report weekly");
    await tab.close();

    // A download that needs a session ticket, once the installation has dropped every token:
    // the tab gets the refusal, the page asks for a code, mints the ticket and hands the
    // address once to the system browser, whose fetch through the proxy gets the file.
    const expired = await ds.command({ cmd: "expire_tokens" });
    assert.ok(expired.tokens >= 1, JSON.stringify(expired));
    const fileTab = await ctx.newPage();
    const fileURL = openedUrl + "/api/sessions/s1/files/report.bin?size=4096";
    assert.equal((await fileTab.goto(fileURL)).status(), 401);
    await stepUp.waitFor({ state: "visible" });
    assert.equal(await page.locator("#stepup-error").textContent(), "Brak aktywnego tokenu 2FA — wpisz kod, aby kontynuować.");
    await shot(page, "06b-step-up-for-a-download");
    // The next step's code: the one of this step may have been used above.
    await page.locator("#stepup-code").fill(totp(secret, 1));
    await page.locator("#stepup-submit").click();
    await stepUp.waitFor({ state: "hidden" });
    const openedLines = () => fs.readFileSync(opened, "utf8").trim().split("\n");
    for (let i = 0; i < 100 && openedLines().length < 2; i++) await page.waitForTimeout(50);
    await page.waitForTimeout(300);
    assert.deepEqual(openedLines().slice(1), [fileURL]);
    const file = await fetch(fileURL);
    assert.equal(file.status, 200);
    const same = await fetch(openedUrl + "/static/blob.bin?size=4096");
    assert.deepEqual(Buffer.from(await file.arrayBuffer()), Buffer.from(await same.arrayBuffer()));
    await fileTab.close();

    // Disconnect: the state follows the program's stopped event.
    await page.locator("#btn-disconnect").click();
    await heroState(page, "idle");
    assert.equal(await heroText(page), "Rozłączony");
    assert.equal(await page.locator("#uptime").textContent(), "—");
    await shot(page, "07-disconnected");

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
    await shot(page, "08-revoked");

    // The event log and its export.
    await page.locator("#events-toggle").click();
    await page.locator("#drawer").waitFor({ state: "visible" });
    await shot(page, "09-event-log");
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
    await shot(page, "10-about");
    await page.locator("#about-site").click();
    for (let i = 0; i < 100 && openedLines().length < 3; i++) await page.waitForTimeout(50);
    assert.equal(openedLines()[2], "https://brindlemark.example/");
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
    failure.current = en;
    await en.waitForFunction(() => document.querySelectorAll("#dd-list li").length === 1);
    await heroState(en, "denied");
    assert.equal(await heroText(en), "Device revoked");
    assert.equal(await en.locator("#hero-sub").textContent(), "This device has been revoked. Obtain a new device from your administrator.");
    assert.match(await en.locator("#dd-display").textContent(), /Device revoked.*Unprotected key/s);
    await shot(en, "11-revoked-english");

    // Remove the device locally.
    await en.locator("#btn-manage").click();
    await en.locator("#dlg-manage").waitFor({ state: "visible" });
    await en.locator('#manage-rows tr[data-device-id] td').first().waitFor();
    await shot(en, "12-manage-devices");
    await en.locator("#manage-rows button", { hasText: "Usuń lokalnie" }).click();
    await en.waitForFunction(() => !document.querySelector("#manage-rows tr[data-device-id]"));
    await en.locator("#manage-close").click();
    await en.waitForFunction(() => document.getElementById("dd-display").textContent === "Brak urządzeń — dodaj pierwsze");
    assert.equal(await heroText(en), "Rozłączony");
    await shot(en, "13-removed");
    assert.deepEqual(pageErrors, []);
  }
}

run(main);
