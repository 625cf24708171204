// The credential dialogs and the native SSH panel: builds their elements and
// hands them to the rules in logic.js. app.js calls setup() once the
// connection context exists and uses the returned hooks.
(function () {
  "use strict";
  const L = window.brmLogic;
  const $ = (id) => document.getElementById(id);

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") e.className = v;
      else if (k === "text") e.textContent = v;
      else e.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of children) if (c !== undefined && c !== null) e.append(c);
    return e;
  }

  function showModal(d) {
    if (!d.open) d.showModal();
  }
  function closeModal(d) {
    if (d.open) d.close();
  }
  function setError(node, text) {
    node.textContent = text;
    node.hidden = text === "";
  }

  // Puts text on the clipboard, with the browser's copy command where the
  // clipboard interface is not offered (plain http pages, some web views).
  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      const area = el("textarea", { class: "copy-buffer", "aria-hidden": "true" });
      area.value = text;
      document.body.append(area);
      area.select();
      let ok = false;
      try {
        ok = document.execCommand("copy");
      } catch (e2) {
        ok = false;
      }
      area.remove();
      return ok;
    }
  }

  function flash(button, text, restore) {
    button.textContent = text;
    clearTimeout(button.flashTimer);
    button.flashTimer = setTimeout(() => (button.textContent = restore), 1200);
  }

  // ---- Step-up dialog ----

  function buildStepUp(t, capture) {
    const input = el("input", {
      id: "stepup-code", class: "code-input mono", type: "text", inputmode: "numeric", autocomplete: "one-time-code",
      maxlength: 6, placeholder: "123456", "aria-label": "123456",
    });
    const error = el("p", { id: "stepup-error", class: "error-line", role: "alert", hidden: true });
    const submit = el("button", { id: "stepup-submit", class: "btn primary", type: "submit", text: "Wyślij" });
    const close = el("button", { id: "stepup-close", class: "icon-close", type: "button", "aria-label": "×", text: "×" });
    const form = el("form", { id: "stepup-form", method: "dialog" },
      el("div", { class: "dialog-head" }, el("span", { class: "shield", "aria-hidden": "true" }),
        el("h2", { id: "stepup-title", text: "2FA wymagane" }), el("span", { class: "spacer" }), close),
      el("p", { class: "muted", text: "Wpisz 6-cyfrowy kod z aplikacji uwierzytelniającej." }),
      el("div", { class: "code-row" }, input, submit),
      error);
    const dlg = el("dialog", { id: "dlg-stepup", class: "dialog narrow", "aria-labelledby": "stepup-title" }, form);
    $("stepup-host").append(dlg);

    const view = {
      show: () => showModal(dlg),
      hide: () => closeModal(dlg),
      setError: (text) => setError(error, text),
      clearInput: () => (input.value = ""),
      focusInput: () => input.focus(),
      setBusy: (busy) => (submit.disabled = busy),
    };
    const dialog = new L.StepUpDialog({ view, capture, t });
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (!submit.disabled) dialog.submit(input.value);
    });
    // Leaving without a code answers the opener "not done"; the page that
    // needed the step-up asks again when it is used again.
    const dismiss = () => dialog.dismiss();
    close.addEventListener("click", dismiss);
    dlg.addEventListener("cancel", (ev) => {
      ev.preventDefault();
      dismiss();
    });
    return dialog;
  }

  // ---- Password dialog ----

  function buildPassword(t, capture) {
    const field = (id, key, attrs) =>
      el("label", { class: "field" }, el("span", { text: t(key) }),
        el("input", { id, type: "password", autocomplete: attrs.autocomplete, minlength: attrs.minlength }));
    const error = el("p", { id: "password-error", class: "error-line", role: "alert", hidden: true });
    const submit = el("button", { id: "password-submit", class: "btn primary", type: "submit", text: t("password.change_button") });
    const form = el("form", { id: "password-form", method: "dialog", novalidate: true },
      el("h2", { id: "password-title", text: t("password.title") }),
      el("p", { class: "notice-line", text: t("password.force_message") }),
      field("password-current", "password.current", { autocomplete: "current-password" }),
      field("password-new", "password.new", { autocomplete: "new-password", minlength: 8 }),
      field("password-confirm", "password.confirm", { autocomplete: "new-password", minlength: 8 }),
      error,
      el("div", { class: "dialog-actions" }, submit));
    const dlg = el("dialog", { id: "dlg-password", class: "dialog narrow", "aria-labelledby": "password-title" }, form);
    const toast = el("div", { id: "password-toast", class: "toast", role: "status", hidden: true });
    $("password-host").append(dlg, toast);
    const inputs = ["password-current", "password-new", "password-confirm"].map((id) => form.querySelector("#" + id));

    const view = {
      show: () => showModal(dlg),
      hide: () => closeModal(dlg),
      clear: () => inputs.forEach((i) => (i.value = "")),
      setError: (text) => setError(error, text),
      focusCurrent: () => inputs[0].focus(),
      setBusy: (busy) => (submit.disabled = busy),
      toast: (text) => {
        toast.textContent = text;
        toast.hidden = false;
        clearTimeout(toast.timer);
        toast.timer = setTimeout(() => (toast.hidden = true), 4000);
      },
      changed: () => window.dispatchEvent(new CustomEvent("password:changed")),
    };
    const dialog = new L.PasswordDialog({ view, capture, t });
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      if (submit.disabled) return;
      dialog.submit({ current: inputs[0].value, next: inputs[1].value, confirm: inputs[2].value });
    });
    // The installation lets the user go on only after the change.
    dlg.addEventListener("cancel", (ev) => ev.preventDefault());
    return dialog;
  }

  // ---- TOTP panel and wizard ----

  function buildTOTP(t, capture, stepUp, password) {
    const button = $("btn-totp");
    const status = el("span", { id: "totp-status", class: "totp-status", hidden: true });
    button.after(status);

    const body = el("div", { id: "totp-body", class: "wizard-body" });
    const close = el("button", { id: "totp-close", class: "icon-close", type: "button", "aria-label": "×", text: "×" });
    const inner = el("div", { class: "dialog-inner" },
      el("div", { class: "dialog-head" }, el("h2", { id: "totp-title", text: "Enable 2FA" }), el("span", { class: "spacer" }), close),
      body);
    const dlg = el("dialog", { id: "dlg-totp", class: "dialog framed", "aria-labelledby": "totp-title" }, inner);
    $("totp-host").append(dlg);

    let codeInput = null;
    let wizard;
    const pages = {
      closed: () => closeModal(dlg),
      preparing: () => [el("div", { class: "preparing" }, el("span", { class: "spinner", "aria-hidden": "true" }),
        el("span", { text: "Preparing 2FA setup..." }))],
      setup: (data) => {
        codeInput = el("input", {
          id: "totp-code", class: "code-input mono", type: "text", inputmode: "numeric", autocomplete: "one-time-code",
          maxlength: 6, placeholder: "123456", "aria-label": "123456",
        });
        const verify = el("button", { id: "totp-verify", class: "btn primary", type: "submit", text: "Verify" });
        const form = el("form", { id: "totp-form", method: "dialog" }, el("div", { class: "code-row" }, codeInput, verify));
        form.addEventListener("submit", (ev) => {
          ev.preventDefault();
          wizard.verify(codeInput.value);
        });
        const img = el("img", { id: "totp-qr", class: "qr", alt: "TOTP QR Code", width: 184, height: 184 });
        img.src = "data:image/png;base64," + data.qr;
        return [
          el("div", { class: "setup-grid" }, el("div", { class: "qr-frame" }, img),
            el("div", { class: "setup-side" },
              el("div", { class: "eyebrow", text: "Manual key" }),
              el("code", { id: "totp-uri", class: "manual-key mono", text: data.uri }))),
          form,
        ];
      },
      error: (data) => {
        const back = el("button", { id: "totp-back", class: "btn", type: "button", text: "Back" });
        back.addEventListener("click", () => wizard.close());
        return [el("p", { id: "totp-error", class: "error-line", role: "alert", text: data.message }),
          el("div", { class: "dialog-actions" }, back)];
      },
      success: (data) => {
        const list = el("ol", { id: "totp-codes", class: "recovery-codes mono" });
        for (const c of data.codes) list.append(el("li", { text: c }));
        const download = el("button", { id: "totp-download", class: "btn", type: "button", text: "Download .txt" });
        const copy = el("button", { id: "totp-copy", class: "btn", type: "button", text: "Copy" });
        const done = el("button", { id: "totp-done", class: "btn primary", type: "button", text: "Gotowe" });
        // A data: address rather than a blob: the window's web view never
        // lets the page open a blob of its own scheme, not even as a download.
        download.addEventListener("click", () => {
          const a = el("a", { download: "brindlemark-2fa-recovery-codes.txt", hidden: true });
          a.href = "data:text/plain;charset=utf-8," + encodeURIComponent(wizard.codesText());
          document.body.append(a);
          a.click();
          a.remove();
        });
        copy.addEventListener("click", async () => {
          if (await copyText(wizard.codesText())) flash(copy, "Copied", "Copy");
        });
        done.addEventListener("click", () => wizard.finish());
        // Where the window saved the file (browsers show their own downloads).
        const saved = el("p", { id: "totp-saved", class: "saved-line", role: "status", hidden: true });
        return [el("div", { class: "success-head" }, el("span", { class: "check", "aria-hidden": "true", text: "✓" }),
          el("h3", { id: "totp-success-title", text: "2FA Enabled" })), list,
        el("div", { class: "dialog-actions" }, download, copy, el("span", { class: "spacer" }), done), saved];
      },
    };
    const view = {
      panel: (visible) => {
        if (!visible) {
          button.hidden = true;
          status.hidden = true;
        }
      },
      status: (kind) => {
        const visible = wizard ? wizard.visible : false;
        button.hidden = !(visible && kind === "off");
        status.hidden = !(visible && (kind === "loading" || kind === "enabled"));
        status.classList.toggle("loading", kind === "loading");
        status.classList.toggle("on", kind === "enabled");
        status.textContent = kind === "loading" ? "Sprawdzam status 2FA..." : kind === "enabled" ? "TOTP aktywny" : "";
      },
      wizard: (page, data) => {
        if (page === "closed") {
          codeInput = null;
          body.replaceChildren();
          closeModal(dlg);
          return;
        }
        if (page !== "setup") codeInput = null;
        body.dataset.page = page;
        body.replaceChildren(...pages[page](data || {}));
        showModal(dlg);
        if (codeInput) codeInput.focus();
      },
      codeField: () => (codeInput ? codeInput.value : ""),
    };
    wizard = new L.TOTPWizard({ view, capture, stepUp, password, t });
    button.addEventListener("click", () => wizard.enable());
    close.addEventListener("click", () => wizard.close());
    dlg.addEventListener("cancel", (ev) => {
      ev.preventDefault();
      wizard.close();
    });
    dlg.addEventListener("click", (ev) => {
      if (ev.target === dlg) wizard.close();
    });
    return wizard;
  }

  // ---- Native SSH panel ----

  function buildSSH(t, capture, log) {
    const status = el("div", { id: "ssh-status", class: "ssh-status" });
    const endpoint = el("div", { id: "ssh-endpoint", class: "ssh-endpoint mono", hidden: true });
    const command = el("code", { id: "ssh-command", class: "mono" });
    const copy = el("button", { id: "ssh-copy", class: "btn small ghost", type: "button", title: "ssh -p", "aria-label": "ssh -p" },
      el("span", { class: "copy-icon", "aria-hidden": "true" }));
    const commandRow = el("div", { id: "ssh-command-row", class: "ssh-command", hidden: true },
      el("span", { class: "prompt", "aria-hidden": "true", text: "$" }), command, copy);
    const enable = el("button", { id: "ssh-enable", class: "btn", type: "button", text: t("ssh.enable") });
    const disable = el("button", { id: "ssh-disable", class: "btn", type: "button", text: t("ssh.disable") });
    const card = el("div", { class: "card ssh-card", "data-status": "disabled" },
      el("div", { class: "card-head" }, el("span", { class: "eyebrow", text: t("ssh.title") })),
      el("div", { class: "ssh-main" },
        el("div", { class: "ssh-info" }, el("div", { class: "ssh-line" }, el("i", { class: "ssh-dot" }), status), endpoint, commandRow),
        el("div", { class: "ssh-buttons" }, enable, disable)));
    $("native-ssh-host").append(card);

    const render = (v) => {
      card.dataset.status = v.status;
      status.textContent = v.line;
      endpoint.textContent = v.endpointLine;
      endpoint.hidden = v.endpointLine === "";
      command.textContent = v.command;
      commandRow.hidden = v.command === "";
      enable.disabled = v.enableDisabled;
      disable.disabled = v.disableDisabled;
    };
    const panel = new L.NativeSSHPanel({ capture, render, log, t });
    enable.addEventListener("click", () => panel.enable());
    disable.addEventListener("click", () => panel.disable());
    copy.addEventListener("click", async () => {
      if (!(await copyText(command.textContent))) return;
      copy.classList.add("copied");
      clearTimeout(copy.flashTimer);
      copy.flashTimer = setTimeout(() => copy.classList.remove("copied"), 1200);
    });
    setInterval(() => panel.refresh(), 1000);
    return panel;
  }

  // deps: context (the connection context), t, log(name, payload),
  // listenerAddr() (the proxy's loopback address for the browser),
  // openURL(url) (the program's BrowserOpenURL).
  function setup(deps) {
    const { context, t, log } = deps;
    const capture = () => context.capture();
    const stepUp = buildStepUp(t, capture);
    const password = buildPassword(t, capture);
    context.onReset(() => password.reset());
    const totp = buildTOTP(t, capture, stepUp, password);
    const ssh = buildSSH(t, capture, log);

    // The system browser fetches the download through the proxy, which puts
    // the fresh ticket in; the user gets the file there.
    const openDownload = (requestURL) => {
      const target = L.downloadURL(requestURL, deps.listenerAddr());
      if (!target) return Promise.resolve();
      return deps.openURL(target).then(
        () => {},
        (e) => log("BrowserOpenURL:error", [L.errorText(e)]),
      );
    };

    // The window saves downloads itself and says where they went.
    const savedLine = (text, failed) => {
      const line = $("totp-saved");
      if (!line) return;
      line.textContent = text;
      line.classList.toggle("failed", failed);
      line.hidden = false;
    };
    if (window.brm && typeof window.brm.on === "function") {
      window.brm.on("shell:download_saved", (where) => {
        log("shell:download_saved", [where]);
        savedLine(t("download.saved", { path: where }), false);
      });
      window.brm.on("shell:download_failed", (name, reason) => {
        log("shell:download_failed", [name, reason]);
        savedLine(t("download.failed", { name, reason }), true);
      });
    }

    const hooks = {
      resetStepUp: () => stepUp.reset(),
      setStepUpContext: (key) => stepUp.setKey(key),
      nativeSSH: (name) => ssh.tunnelEvent(name),
      setNativeSSHContext: (c) => ssh.setContext(c),
      setTOTPVisible: (show) => totp.setVisible(show),
      installationReady: () => {
        if (!totp.loading) totp.loadStatus();
        L.proactiveStepUp(capture, stepUp);
      },
      installationUnreachable: () => totp.setVisible(false),
      stepUpRequired: (value) => {
        stepUp.open(typeof value === "string" && value !== "" ? value : "step_up_required");
      },
      ticketRequired: (payload) => L.ticketFlow(payload, { capture, stepUp, openDownload }),
    };
    window.brmPanels.parts = { stepUp, password, totp, ssh };
    return hooks;
  }

  window.brmPanels = { setup };
})();
