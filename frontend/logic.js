// The page's decisions, kept free of the DOM so that node can check them:
// texts and language, which back-end events still apply, the connection
// state the user sees, and the small formatting rules.
(function (root) {
  "use strict";

  const TEXTS = {
    "connection.installation_connecting": ["Connecting to installation...", "Łączę z instalacją..."],
    "connection.broker": ["Broker", "Broker"],
    "connection.installation": ["Installation", "Instalacja"],
    "connection.device_revoked": ["Device revoked", "Urządzenie unieważnione"],
    "connection.device_revoked_help": [
      "This device has been revoked. Obtain a new device from your administrator.",
      "To urządzenie zostało unieważnione. Uzyskaj nowe urządzenie od administratora.",
    ],
    "connection.installation_lost": [
      "Connection to the installation was lost. Retrying.",
      "Połączenie z instalacją zostało utracone. Próbujemy ponownie.",
    ],
    "connection.http_accept_error": [
      "HTTP: local listener error; retrying accept.",
      "HTTP: błąd lokalnego listenera; nasłuch jest ponawiany.",
    ],
    "enrollment.saved_reload_failed": [
      "Registration succeeded and the device is saved. The token has been consumed. Restart Connect to reload the profile; if it is still missing, contact your administrator. Do not reuse the link.",
      "Rejestracja powiodła się i urządzenie jest zapisane. Token został zużyty. Uruchom Connect ponownie, aby wczytać profil; jeśli urządzenia nadal brakuje, skontaktuj się z administratorem. Nie używaj ponownie linku.",
    ],
    "enrollment.response_incomplete": [
      "Registration succeeded at the broker, but the response is incomplete and the device ID is unavailable. The token has been consumed. Ask your administrator to identify and revoke the device and issue a new link. Do not reuse the link.",
      "Rejestracja w brokerze powiodła się, ale odpowiedź jest niekompletna i identyfikator urządzenia jest niedostępny. Token został zużyty. Poproś administratora o odnalezienie i unieważnienie urządzenia oraz nowy link. Nie używaj ponownie linku.",
    ],
    "enrollment.local_save_failed": [
      "Registration succeeded at the broker, but local saving failed. The token has been consumed. Ask your administrator to revoke this device and issue a new link after fixing storage or key protection.",
      "Rejestracja w brokerze powiodła się, ale lokalny zapis nie powiódł się. Token został zużyty. Poproś administratora o unieważnienie tego urządzenia i nowy link po naprawieniu zapisu lub ochrony kluczy.",
    ],
    "device.expired": ["expired", "wygasło"],
    "device.expires_days": ["expires in {n} days", "wygasa za {n} dni"],
    "device.expires_hours": ["expires in {n} hours", "wygasa za {n} godz."],
    "device.key_unprotected": ["Unprotected key", "Klucz niechroniony"],
    "ssh.title": ["Native SSH — broker", "Natywne SSH — broker"],
    "ssh.enable": ["Enable local SSH", "Włącz lokalne SSH"],
    "ssh.disable": ["Disable local SSH", "Wyłącz lokalne SSH"],
    "ssh.endpoint": ["Local endpoint", "Lokalny endpoint"],
    "ssh.disabled": ["Local SSH disabled", "Lokalne SSH wyłączone"],
    "ssh.disabling": ["Disabling local SSH…", "Wyłączam lokalne SSH…"],
    "ssh.enabling": ["Setting up SSH transport…", "Zestawiam transport SSH…"],
    "ssh.ready": [
      "SSH transport ready; this does not mean the SSH user is logged in",
      "Transport SSH gotowy; nie oznacza zalogowania użytkownika SSH",
    ],
    "ssh.unsupported": [
      "SSH transport is not supported by the required versions",
      "Transport SSH nie jest obsługiwany przez wymagane wersje",
    ],
    "ssh.denied": ["SSH transport access denied", "Odmowa dostępu do transportu SSH"],
    "ssh.unavailable": ["SSH transport temporarily unavailable", "Transport SSH chwilowo niedostępny"],
    "ssh.busy": ["SSH transport limit reached", "Osiągnięto limit transportu SSH"],
    "ssh.protocol_error": ["SSH transport protocol error", "Błąd protokołu transportu SSH"],
    "ssh.component.connect": ["Connect", "Connect"],
    "ssh.component.broker": ["Broker", "Broker"],
    "ssh.component.installation": ["Installation", "Instalacja"],
    "ssh.reason.broker_unsupported": ["Broker does not support native SSH", "Broker nie obsługuje natywnego SSH"],
    "ssh.reason.installation_unsupported": [
      "Installation does not support native SSH",
      "Instalacja nie obsługuje natywnego SSH",
    ],
    "ssh.reason.unsupported_version": ["Unsupported contract version", "Nieobsługiwana wersja kontraktu"],
    "ssh.reason.device_revoked": ["Device revoked", "Urządzenie unieważnione"],
    "ssh.reason.device_owner_unavailable": ["Device owner unavailable", "Właściciel urządzenia niedostępny"],
    "ssh.reason.missing_broker_capability": [
      "Required broker capability missing",
      "Brak wymaganych uprawnień do brokera",
    ],
    "ssh.reason.force_password_change_required": [
      "Password change required in the installation",
      "Wymagana zmiana hasła w instalacji",
    ],
    "ssh.reason.installation_offline": ["Installation offline", "Instalacja offline"],
    "ssh.reason.bastion_not_running": ["SSH bastion is not running", "Bastion SSH nie działa"],
    "ssh.reason.dependency_unavailable": ["Transport dependency unavailable", "Zależność transportu niedostępna"],
    "ssh.reason.stream_limit": ["Stream limit reached", "Osiągnięto limit strumieni"],
    "ssh.reason.invalid_preface": ["Invalid transport preface", "Niepoprawny preface transportu"],
    "ssh.reason.invalid_status": ["Invalid transport response", "Niepoprawna odpowiedź transportu"],
    "ssh.reason.session_changed": [
      "Device connection ended or changed; enable SSH again after connecting",
      "Połączenie urządzenia zakończone lub zmienione; po połączeniu włącz SSH ponownie",
    ],
    "password.title": ["Change password", "Zmień hasło"],
    "password.current": ["Current password", "Aktualne hasło"],
    "password.new": ["New password", "Nowe hasło"],
    "password.confirm": ["Confirm new password", "Powtórz nowe hasło"],
    "password.change_button": ["Change password", "Zmień hasło"],
    "password.success": ["Password changed", "Hasło zostało zmienione"],
    "password.invalid_current": ["Current password is incorrect.", "Aktualne hasło jest nieprawidłowe."],
    "password.too_short": ["New password must be at least 8 characters.", "Nowe hasło musi mieć co najmniej 8 znaków."],
    "password.mismatch": ["New passwords do not match.", "Nowe hasła nie są takie same."],
    "download.saved": ["Saved to {path}", "Zapisano w {path}"],
    "download.failed": ["Could not save {name}: {reason}", "Nie udało się zapisać {name}: {reason}"],
    "password.force_message": [
      "Your temporary password must be changed before continuing.",
      "Hasło tymczasowe musi zostać zmienione przed kontynuacją.",
    ],
  };
  const COLUMNS = { en: 0, pl: 1 };

  function chooseLanguage(navLanguage) {
    const v = typeof navLanguage === "string" && navLanguage !== "" ? navLanguage : "en";
    if (v.toLowerCase().startsWith("pl")) return "pl";
    return v.split("-")[0].toLowerCase();
  }

  function makeTranslator(lang, table) {
    const texts = table || TEXTS;
    return function t(key, vars) {
      const row = texts[key];
      let s = key;
      if (row) {
        const col = COLUMNS[lang];
        s = col !== undefined && row[col] !== undefined ? row[col] : row[COLUMNS.en] !== undefined ? row[COLUMNS.en] : key;
      }
      if (vars) for (const k of Object.keys(vars)) s = s.split("{" + k + "}").join(String(vars[k]));
      return s;
    };
  }

  const TERMINAL_EVENTS = new Set(["tunnel:device_denied", "tunnel:stopped", "tunnel:fatal"]);
  const isPositiveGeneration = (g) => Number.isSafeInteger(g) && g > 0;

  // Which back-end events still belong to the connection the page follows.
  class IdentityTracker {
    constructor() {
      this.deviceId = "";
      this.generation = 0;
      this.version = 0;
      this.terminal = false;
    }
    begin() {
      this.version++;
    }
    commit(deviceId, generation) {
      if (!isPositiveGeneration(generation) || generation <= this.generation) return false;
      this.version++;
      this.deviceId = String(deviceId || "");
      this.generation = generation;
      this.terminal = false;
      return true;
    }
    // Returns {ok, adopted}: adopted when the event opened a newer generation.
    accept(meta, name) {
      const refuse = { ok: false, adopted: false };
      if (!meta || typeof meta !== "object" || Array.isArray(meta)) return refuse;
      const g = meta.generation;
      const dev = meta.device_id;
      if (!isPositiveGeneration(g)) return refuse;
      if (typeof dev !== "string" || dev === "") return refuse;
      if (g < this.generation) return refuse;
      if (this.deviceId !== "" && dev !== this.deviceId && g === this.generation) return refuse;
      let adopted = false;
      if (g > this.generation) {
        this.version++;
        this.generation = g;
        this.deviceId = dev;
        this.terminal = false;
        adopted = true;
      }
      if (this.terminal) return { ok: false, adopted };
      if (TERMINAL_EVENTS.has(name)) {
        this.version++;
        this.terminal = true;
      }
      return { ok: true, adopted };
    }
  }

  // The (device, generation) the page acts on; captures notice when it moved.
  const CONNECTION_ACTIONS = [
    "Disconnect",
    "OpenActiveInBrowser",
    "EnableNativeSSH",
    "DisableNativeSSH",
    "NativeSSHStatus",
    "RequestTOTPStatus",
    "RequestTOTPSetup",
    "VerifyTOTPCode",
    "RequestBrokerStepUp",
    "RequestSessionTicket",
    "RequestPasswordChange",
  ];

  class ConnectionContext {
    constructor(call) {
      this.call = call;
      this.deviceId = "";
      this.generation = 0;
      this.version = 0;
      this.resets = [];
    }
    onReset(fn) {
      this.resets.push(fn);
    }
    set(deviceId, generation) {
      const d = deviceId || "";
      const g = generation || 0;
      if (d === this.deviceId && g === this.generation) return;
      this.deviceId = d;
      this.generation = g;
      this.version++;
      for (const fn of this.resets) {
        try {
          fn();
        } catch (e) {
          // A reset callback never stops the others.
        }
      }
    }
    capture() {
      const ctx = this;
      const deviceId = this.deviceId;
      const generation = this.generation;
      const version = this.version;
      const cap = {
        deviceId,
        generation,
        version,
        isCurrent: () => deviceId !== "" && generation > 0 && ctx.version === version,
      };
      for (const action of CONNECTION_ACTIONS) {
        cap[action] = (...args) => {
          if (deviceId === "" || !(generation > 0)) return Promise.reject(new Error("session_changed"));
          if (ctx.version !== version && action !== "DisableNativeSSH") {
            return Promise.reject(new Error("session_changed"));
          }
          return ctx.call("ConnectionAction", deviceId, generation, action, args.map(String));
        };
      }
      return cap;
    }
  }

  // The connection state machine together with the installation's reachability.
  function initialConnection() {
    return { state: "idle", reason: "", reach: "unknown" };
  }

  function applyEvent(cur, name, payload) {
    let { state, reason, reach } = cur;
    if (state === "denied" && name !== "ui:connect") {
      // Revocation is final until the user tries again.
    } else {
      switch (name) {
        case "tunnel:device_denied":
          if (payload && typeof payload === "object" && payload.status === "denied" && payload.reason === "device_revoked") {
            state = "denied";
            reason = "device_revoked";
          }
          break;
        case "ui:connect":
          state = "connecting";
          reason = "";
          break;
        case "tunnel:session_ready":
          state = "active";
          reason = "";
          break;
        case "tunnel:session_dial_error":
          state = "reconnecting";
          reason = "";
          break;
        case "tunnel:fatal":
          if (!(state === "error" && reason !== "")) reason = typeof payload === "string" ? payload.slice(0, 120) : "";
          state = "error";
          break;
        case "tunnel:stopped":
          state = "idle";
          reason = "";
          break;
        default:
          break;
      }
    }
    switch (name) {
      case "ui:connect":
      case "tunnel:session_ready":
      case "tunnel:device_denied":
      case "tunnel:stopped":
      case "tunnel:fatal":
        reach = "unknown";
        break;
      case "tunnel:installation_ready":
        reach = "reachable";
        break;
      case "tunnel:installation_unreachable":
        reach = "unreachable";
        break;
      default:
        if (state === "idle" || state === "error") reach = "unknown";
    }
    return { state, reason, reach };
  }

  const installationReady = (c) => c.state === "active" && c.reach === "reachable";

  function initialTraffic() {
    return { bytesIn: 0, bytesOut: 0, sessions: 0 };
  }

  function applyTraffic(cur, name, payload) {
    const valid = typeof payload === "number" && Number.isFinite(payload) && payload >= 0;
    switch (name) {
      case "tunnel:bytes_in":
        return valid ? { ...cur, bytesIn: cur.bytesIn + payload } : cur;
      case "tunnel:bytes_out":
        return valid ? { ...cur, bytesOut: cur.bytesOut + payload } : cur;
      case "tunnel:session_done":
        return { ...cur, sessions: cur.sessions + 1 };
      case "tunnel:stopped":
        return initialTraffic();
      default:
        return cur;
    }
  }

  function formatBytes(n) {
    if (!(n > 0)) return "0 B";
    if (n < 1024) return Math.round(n) + " B";
    const units = ["KB", "MB", "GB", "TB"];
    let v = n / 1024;
    let i = 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return v.toFixed(1) + " " + units[i];
  }

  // The payload value of an event: a list's first element, else the payload.
  const payloadValue = (p) => (Array.isArray(p) ? p[0] : p);

  const ACTIVE_LIKE = new Set(["active", "connecting", "reconnecting"]);

  // The state shown for the selected device.
  function effectiveState(s) {
    const id = s.selectedId;
    if (!id) return "idle";
    if (s.inFlightId === id) return "connecting";
    const failed = s.failed && s.failed[id];
    const activeHere = s.activeId === id && ACTIVE_LIKE.has(s.state);
    if (failed && !activeHere) return failed.state;
    const dev = (s.devices || []).find((d) => d.device_id === id);
    if (dev && dev.status === "denied") return "denied";
    if (s.activeId === id) return s.state;
    return "idle";
  }

  // The hero for a state: tile style, glyph, text (a key when textKey) and
  // whether the installation may be opened.
  function heroView(state, reach, t) {
    switch (state) {
      case "denied":
        return { cls: "s-error", glyph: "✕", text: t("connection.device_revoked"), message: t("connection.device_revoked_help"), open: false };
      case "active":
        return reach === "reachable"
          ? { cls: "s-active", glyph: "◉", text: "Aktywny", open: true }
          : { cls: "s-installation-checking", glyph: "◌", text: t("connection.installation_connecting"), open: false };
      case "connecting":
        return { cls: "s-connecting", glyph: "◌", text: "Łączę…", open: false };
      case "reconnecting":
        return { cls: "s-reconnecting", glyph: "◌", text: "Wznawianie…", open: false };
      case "error":
        return { cls: "s-error", glyph: "✕", text: "Błąd", open: false };
      default:
        return { cls: "s-idle", glyph: "○", text: "Rozłączony", open: false };
    }
  }

  // The hero's sub-line, in order of preference; "" hides it.
  function heroSubline(o) {
    if (o.viewMessage) return o.viewMessage;
    if (o.failedMessage) return o.failedMessage;
    if (o.isActiveSelected && o.heroMessage) return o.heroMessage;
    if (o.isActiveSelected && o.acceptError) return o.acceptErrorText;
    if (o.state === "error" && o.reason) return o.reason;
    return "";
  }

  function phaseDots(state, reach) {
    const broker = state === "active" ? "ready" : state === "connecting" || state === "reconnecting" ? "pending" : "neutral";
    const installation = state !== "active" ? "neutral" : reach === "reachable" ? "ready" : "pending";
    return { broker, installation };
  }

  function formatUptime(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const h = Math.floor(total / 3600);
    const m = Math.floor((total % 3600) / 60);
    const sec = total % 60;
    const two = (x) => String(x).padStart(2, "0");
    return two(h) + ":" + two(m) + ":" + two(sec);
  }

  function deviceLabel(d) {
    return d.tenant_display_name || d.tenant_id || d.device_id || "";
  }

  // The expiry line of a device; "" when nothing is to be said.
  function expiryText(d, nowMs, t) {
    if (d.status === "denied") return t("connection.device_revoked");
    if (!d.expires_at) return "";
    const at = Date.parse(d.expires_at);
    if (!Number.isFinite(at)) return "";
    const left = at - nowMs;
    if (left <= 0) return t("device.expired");
    const hour = 3600 * 1000;
    if (left < 24 * hour) return t("device.expires_hours", { n: Math.floor(left / hour) });
    return t("device.expires_days", { n: Math.floor(left / (24 * hour)) });
  }

  // Two spellings of one enrollment link are the same link.
  function linkIdentity(text) {
    const s = String(text || "").trim();
    try {
      const u = new URL(s);
      return JSON.stringify([u.searchParams.get("broker"), u.searchParams.get("token")]);
    } catch (e) {
      return s;
    }
  }

  const PARTIAL = "enrollment_partial_success:";

  // What the user reads for a failed enrollment, and whether the link is spent.
  function enrollmentFailure(text, t) {
    const msg = String(text || "");
    if (!msg.startsWith(PARTIAL)) return { message: msg, spent: false, reload: msg.includes("saved in profile;") };
    const reload = msg.includes("saved in profile;");
    if (msg.includes("response incomplete;")) return { message: t("enrollment.response_incomplete"), spent: true, reload };
    const key = reload ? "enrollment.saved_reload_failed" : "enrollment.local_save_failed";
    const m = /device ([^ ;]+)/.exec(msg);
    return { message: t(key) + (m ? " (" + m[1] + ")" : ""), spent: true, reload };
  }

  // One entry of the event log.
  function logEntry(date, name, payload) {
    const two = (x) => String(x).padStart(2, "0");
    const time =
      two(date.getUTCHours()) + ":" + two(date.getUTCMinutes()) + ":" + two(date.getUTCSeconds()) + "." +
      String(date.getUTCMilliseconds()).padStart(3, "0");
    let value = "";
    if (payload !== undefined) value = JSON.stringify(Array.isArray(payload) ? payload : [payload]);
    return { time, name, value };
  }

  function logKind(name) {
    if (name === "tunnel:bytes_in") return "k-in";
    if (name === "tunnel:bytes_out") return "k-out";
    if (name.endsWith(":error") || name.endsWith(":fatal")) return "k-err";
    return "k-mut";
  }

  function exportText(entries) {
    return entries.map((e) => e.time + "  " + e.name + (e.value ? " " + e.value : "")).join("\n") + "\n";
  }

  function buildLine(info) {
    const commit = info && info.buildCommit ? info.buildCommit : "dev";
    const date = info && info.buildDate ? info.buildDate : "dev";
    if (commit === "dev" && date === "dev") return "dev";
    return commit + " · " + date;
  }

  // ---- Credentials: step-up, tickets, TOTP, password, native SSH ----

  const errorText = (e) => {
    if (e === undefined || e === null) return "";
    if (typeof e === "string") return e;
    if (typeof e === "object" && e.message !== undefined) return String(e.message);
    return String(e);
  };
  const memberText = (e, names) => {
    if (!e || typeof e !== "object") return "";
    for (const n of names) if (typeof e[n] === "string" && e[n] !== "") return e[n];
    return "";
  };

  const KNOWN_REASONS = [
    "step_up_required",
    "no_step_up_token",
    "invalid_code",
    "rate_limited",
    "totp_enrollment_required",
    "bad_request",
    "unauthorized",
    "forbidden",
  ];

  // The machine-readable reason of a failed request, from an error object or
  // from the error texts of the program ("... (reason: X)", "brokerauth: HTTP N X").
  function failureReason(e) {
    const own = memberText(e, ["reason", "Reason"]);
    if (own) return own;
    const text = errorText(e);
    let m = /\(reason:\s*([^\s)]+)\s*\)/.exec(text);
    if (m) return m[1];
    m = /brokerauth:\s+HTTP\s+\d+\s+(\S+)/.exec(text);
    if (m) return m[1];
    for (const r of KNOWN_REASONS) if (text.includes(r)) return r;
    return text;
  }

  const STEP_UP_MESSAGES = {
    invalid_code: "Niepoprawny kod, spróbuj ponownie.",
    rate_limited: "Zbyt wiele prób, spróbuj za chwilę.",
    step_up_required: "Sesja wymaga ponownej weryfikacji 2FA.",
    no_step_up_token: "Brak aktywnego tokenu 2FA — wpisz kod, aby kontynuować.",
    totp_enrollment_required: "TOTP nie skonfigurowane — najpierw uruchom Enable 2FA.",
  };

  function stepUpMessage(reason, t) {
    if (reason === "initial") return "";
    if (Object.prototype.hasOwnProperty.call(STEP_UP_MESSAGES, reason)) return STEP_UP_MESSAGES[reason];
    return t("connection.installation_lost");
  }

  const FORCE = "force_password_change_required";
  function isPasswordChangeDemand(e) {
    if (memberText(e, ["reason", "Reason"]) === FORCE) return true;
    const text = errorText(e);
    if (text.includes("(reason: " + FORCE + ")")) return true;
    return new RegExp("brokerauth:\\s+HTTP\\s+\\d+\\s+" + FORCE + "(?![A-Za-z0-9_])").test(text);
  }

  function isWrongCurrentPassword(e) {
    if (e && typeof e === "object" && (e.status === 401 || e.Status === 401)) return true;
    const text = errorText(e);
    return /\bHTTP\s+401\b/.test(text) || /\bstatus\s+401\b/i.test(text);
  }

  function isTOTPAlreadyEnabled(e) {
    if (e && typeof e === "object" && e.error === "totp_already_enabled") return true;
    return errorText(e).includes("totp_already_enabled");
  }

  function wizardMessage(e, t) {
    if (e === undefined || e === null || errorText(e) === "") return "2FA setup failed.";
    const reason = failureReason(e);
    if (reason.includes("no_grant") || errorText(e).includes("no_grant")) {
      return "Skontaktuj się z administratorem aby uzyskać grant TOTP enrollment.";
    }
    return stepUpMessage(reason, t);
  }

  const isSixDigits = (s) => /^[0-9]{6}$/.test(String(s));

  // The text of the recovery codes as they are saved and copied.
  const recoveryCodesText = (codes) => (codes || []).join("\n") + "\n";

  // A promise that answers once, shared by every opener until it is settled.
  function pendingAnswer() {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    return { promise, resolve };
  }

  // The step-up dialog's rules; the view draws, this decides.
  // view: show(), hide(), setError(text), clearInput(), focusInput(), setBusy(bool).
  class StepUpDialog {
    constructor(opts) {
      this.view = opts.view;
      this.capture = opts.capture;
      this.t = opts.t;
      this.key = "";
      this.version = 0;
      this.isOpen = false;
      this.pending = null;
    }
    setKey(key) {
      const k = key || "";
      if (k === this.key) return;
      this.reset();
      this.key = k;
    }
    reset() {
      this.version++;
      this.key = "";
      this.isOpen = false;
      this.view.hide();
      this.view.setError("");
      this.view.clearInput();
      this.view.setBusy(false);
      this.answer(false);
    }
    // The user leaves without a code: the opener hears "not done", the key stays.
    dismiss() {
      this.version++;
      this.isOpen = false;
      this.view.hide();
      this.view.setError("");
      this.view.clearInput();
      this.view.setBusy(false);
      this.answer(false);
    }
    answer(done) {
      const p = this.pending;
      this.pending = null;
      if (p) p.resolve(done);
    }
    // Resolves true once a code was accepted, false when the dialog could not
    // open or was reset.
    open(reason, isCurrent) {
      if (!this.key || (isCurrent && !isCurrent())) return Promise.resolve(false);
      const first = !this.isOpen;
      this.isOpen = true;
      this.view.show();
      if (reason && reason !== "initial") this.view.setError(stepUpMessage(reason, this.t));
      else if (first) this.view.setError("");
      if (first) {
        this.view.clearInput();
        this.view.focusInput();
      }
      if (!this.pending) this.pending = pendingAnswer();
      return this.pending.promise;
    }
    async submit(raw) {
      const code = String(raw || "").trim();
      if (!isSixDigits(code)) {
        this.view.setError(STEP_UP_MESSAGES.invalid_code);
        return;
      }
      const version = this.version;
      this.view.setBusy(true);
      try {
        await this.capture().RequestBrokerStepUp(code);
        if (version !== this.version) return;
        this.isOpen = false;
        this.view.hide();
        this.view.setError("");
        this.view.clearInput();
        this.answer(true);
      } catch (e) {
        if (version !== this.version) return;
        this.view.setError(stepUpMessage(failureReason(e) || "invalid_code", this.t));
        this.view.clearInput();
        this.view.focusInput();
      } finally {
        if (version === this.version) this.view.setBusy(false);
      }
    }
  }

  // The address of a download that the proxy refused for want of a ticket, as
  // the system browser fetches it through the proxy's listener: only a
  // request on that listener, so that an event naming another host cannot
  // make the program open it. "" when there is none.
  function downloadURL(requestURL, listenerAddr) {
    if (typeof requestURL !== "string" || requestURL === "") return "";
    if (typeof listenerAddr !== "string" || listenerAddr === "") return "";
    let base, target;
    try {
      base = new URL("http://" + listenerAddr + "/");
      target = new URL(requestURL, base);
    } catch (e) {
      return "";
    }
    if (target.origin !== base.origin || target.username !== "" || target.password !== "") return "";
    return target.href;
  }

  // A download that failed for want of a ticket: mint one (stepping up first
  // when the program has no step-up token), then have the system browser
  // fetch the file once more; the proxy puts the ticket in on the way. The
  // page's own fetch cannot do it: the window allows the page no other
  // origin, and the file belongs to the user, not to the page.
  async function ticketFlow(payload, deps) {
    const p = payload && typeof payload === "object" ? payload : {};
    if (p.kind !== "ws" && p.kind !== "file") return "ignored";
    if (typeof p.session_id !== "string" || p.session_id === "") return "ignored";
    if (typeof p.request_url !== "string" || p.request_url === "") return "ignored";
    const cap = deps.capture();
    if (!cap.isCurrent()) return "ignored";
    try {
      await cap.RequestSessionTicket(p.session_id);
    } catch (e) {
      const reason = failureReason(e);
      if (!cap.isCurrent() || (reason !== "no_step_up_token" && reason !== "step_up_required")) return "failed";
      const done = await deps.stepUp.open(reason, cap.isCurrent);
      if (!done || !cap.isCurrent()) return "failed";
      try {
        await cap.RequestSessionTicket(p.session_id);
      } catch (e2) {
        return "failed";
      }
    }
    if (!cap.isCurrent()) return "stale";
    if (p.kind === "file") await deps.openDownload(p.request_url);
    return "minted";
  }

  // After the installation became ready: ask for the code at once when the
  // user has TOTP.
  async function proactiveStepUp(capture, stepUp) {
    const cap = capture();
    try {
      const st = await cap.RequestTOTPStatus();
      if (cap.isCurrent() && st && st.totp_enabled === true) await stepUp.open("initial", cap.isCurrent);
    } catch (e) {
      // Nothing to ask for when the status is unknown.
    }
  }

  // The password-change dialog's rules.
  // view: show(), hide(), clear(), setError(text), focusCurrent(), setBusy(bool),
  //       toast(text), changed() (the page-wide signal).
  class PasswordDialog {
    constructor(opts) {
      this.view = opts.view;
      this.capture = opts.capture;
      this.t = opts.t;
      this.version = 0;
      this.isOpen = false;
      this.cap = null;
      this.callbacks = [];
      this.pending = null;
    }
    open(onSuccess) {
      if (onSuccess) this.callbacks.push(onSuccess);
      if (this.isOpen) {
        this.view.show();
        return this.pending.promise;
      }
      this.isOpen = true;
      this.cap = this.capture();
      this.pending = pendingAnswer();
      this.view.clear();
      this.view.setError("");
      this.view.setBusy(false);
      this.view.show();
      this.view.focusCurrent();
      return this.pending.promise;
    }
    reset() {
      this.version++;
      const wasOpen = this.isOpen;
      this.isOpen = false;
      this.cap = null;
      this.callbacks = [];
      if (wasOpen || this.pending) {
        this.view.hide();
        this.view.clear();
        this.view.setError("");
        this.view.setBusy(false);
      }
      const p = this.pending;
      this.pending = null;
      if (p) p.resolve(false);
    }
    async submit(fields) {
      const cap = this.cap;
      if (!this.isOpen || !cap || !cap.isCurrent()) return;
      const current = String(fields.current || "");
      const next = String(fields.next || "");
      const confirm = String(fields.confirm || "");
      if (current === "") return this.view.setError(this.t("password.current"));
      if (next.length < 8) return this.view.setError(this.t("password.too_short"));
      if (confirm !== next) return this.view.setError(this.t("password.mismatch"));
      const version = this.version;
      this.view.setError("");
      this.view.setBusy(true);
      try {
        await cap.RequestPasswordChange(current, next);
      } catch (e) {
        if (version !== this.version || !cap.isCurrent()) return;
        this.view.setBusy(false);
        this.view.setError(this.t(isWrongCurrentPassword(e) ? "password.invalid_current" : "connection.installation_lost"));
        return;
      }
      if (version !== this.version || !cap.isCurrent()) return;
      this.isOpen = false;
      this.cap = null;
      this.view.hide();
      this.view.clear();
      this.view.setBusy(false);
      this.view.toast(this.t("password.success"));
      this.view.changed();
      const callbacks = this.callbacks;
      this.callbacks = [];
      for (const fn of callbacks) {
        try {
          fn();
        } catch (e) {
          // One callback never stops the others.
        }
      }
      const p = this.pending;
      this.pending = null;
      if (p) p.resolve(true);
    }
  }

  // The TOTP panel and its "Enable 2FA" wizard.
  // view: panel(visible), status(kind: "loading" | "enabled" | "off" | "unknown"),
  //       wizard(page, data) with page "closed", "preparing", "setup", "error", "success";
  //       codeField() (the set-up page's code field).
  class TOTPWizard {
    constructor(opts) {
      this.view = opts.view;
      this.capture = opts.capture;
      this.stepUp = opts.stepUp;
      this.password = opts.password;
      this.t = opts.t;
      this.visible = false;
      this.enabled = undefined; // unknown
      this.loading = false;
      this.loadSeq = 0;
      this.version = 0;
      this.page = "closed";
      this.codes = [];
      this.drawStatus();
    }
    drawStatus() {
      this.view.panel(this.visible);
      this.view.status(this.loading ? "loading" : this.enabled === true ? "enabled" : this.enabled === false ? "off" : "unknown");
    }
    setVisible(show) {
      if (!show) {
        const was = this.visible;
        this.visible = false;
        this.enabled = undefined;
        this.loadSeq++;
        this.loading = false;
        if (was && this.page !== "success") this.resetWizard();
        this.drawStatus();
        return;
      }
      const becameShown = !this.visible;
      this.visible = true;
      if ((becameShown || this.enabled === undefined) && !this.loading) this.loadStatus();
      else this.drawStatus();
    }
    async loadStatus(quiet) {
      if (!this.visible) return;
      const seq = ++this.loadSeq;
      const cap = this.capture();
      if (!quiet) this.loading = true;
      this.drawStatus();
      let st;
      try {
        st = await cap.RequestTOTPStatus();
      } catch (e) {
        if (seq !== this.loadSeq || !this.visible) return;
        this.loading = false;
        if (isPasswordChangeDemand(e)) {
          this.password.open(() => {
            if (!cap.isCurrent()) return;
            this.loadStatus();
            proactiveStepUp(this.capture, this.stepUp);
          });
        }
        this.enabled = false;
        this.drawStatus();
        return;
      }
      if (seq !== this.loadSeq || !this.visible) return;
      this.loading = false;
      this.enabled = !!(st && st.totp_enabled === true);
      this.drawStatus();
    }
    resetWizard() {
      this.version++;
      this.codes = [];
      this.page = "closed";
      this.view.wizard("closed");
    }
    show(page, data) {
      this.page = page;
      this.view.wizard(page, data);
    }
    async enable() {
      const cap = this.capture();
      if (this.enabled === true) {
        this.resetWizard();
        this.stepUp.open("initial", cap.isCurrent);
        return;
      }
      this.resetWizard();
      const version = this.version;
      this.show("preparing");
      let r;
      try {
        r = await cap.RequestTOTPSetup();
      } catch (e) {
        if (version !== this.version) return;
        if (isPasswordChangeDemand(e)) {
          this.resetWizard();
          this.password.open(() => {
            if (cap.isCurrent()) this.enable();
          });
        } else if (isTOTPAlreadyEnabled(e)) {
          this.resetWizard();
          this.loadStatus(true);
        } else {
          this.show("error", { message: wizardMessage(e, this.t) });
        }
        return;
      }
      if (version !== this.version) return;
      this.show("setup", { qr: (r && r.qr_png_base64) || "", uri: (r && r.uri) || "" });
    }
    async verify(raw) {
      if (this.page !== "setup") return;
      const code = String(raw || "").trim();
      if (!isSixDigits(code)) {
        this.show("error", { message: "Enter a 6-digit code." });
        return;
      }
      const cap = this.capture();
      const version = this.version;
      let r;
      try {
        r = await cap.VerifyTOTPCode(code);
      } catch (e) {
        if (version !== this.version) return;
        if (isPasswordChangeDemand(e)) {
          this.password.open(() => {
            const again = String(this.view.codeField() || "").trim();
            if (version === this.version && isSixDigits(again)) this.verify(again);
          });
        } else {
          this.show("error", { message: wizardMessage(e, this.t) });
        }
        return;
      }
      if (version !== this.version) return;
      this.codes = Array.isArray(r && r.recovery_codes) ? r.recovery_codes.map(String) : [];
      if (cap.isCurrent()) this.enabled = true;
      this.show("success", { codes: this.codes });
      this.loadStatus(true);
    }
    codesText() {
      return recoveryCodesText(this.codes);
    }
    // "Gotowe": close, then ask for the first code of the new factor.
    finish() {
      const cap = this.capture();
      this.resetWizard();
      if (cap.isCurrent()) this.stepUp.open("initial", cap.isCurrent);
    }
    close() {
      this.resetWizard();
    }
  }

  // ---- Native SSH panel ----

  const SSH_SIDE_PAIRS = new Set([
    "busy/stream_limit",
    "denied/device_revoked",
    "denied/device_owner_unavailable",
    "denied/missing_broker_capability",
    "denied/force_password_change_required",
    "protocol_error/invalid_status",
    "protocol_error/invalid_preface",
    "unsupported/broker_unsupported",
    "unsupported/unsupported_version",
    "unsupported/installation_unsupported",
    "unavailable/bastion_not_running",
    "unavailable/installation_offline",
    "unavailable/dependency_unavailable",
  ]);
  const SSH_PHASES = new Set(["negotiation", "open", "status", "tls", "request"]);

  function validSSHEndpoint(s) {
    const m = /^127\.0\.0\.1:([1-9][0-9]{0,4})$/.exec(typeof s === "string" ? s : "");
    return !!m && Number(m[1]) <= 65535;
  }

  const sshState = (status, reason = "", endpoint = "") => ({ status, component: "connect", phase: "listener", reason, endpoint });
  const SSH_UNAVAILABLE = () => sshState("unavailable", "dependency_unavailable");

  // A back-end result as the panel may show it; anything unexpected is
  // "dependency unavailable".
  function acceptSSHResult(r) {
    if (!r || typeof r !== "object") return SSH_UNAVAILABLE();
    const str = (v) => (typeof v === "string" ? v : "");
    const status = str(r.status);
    const component = str(r.component);
    const phase = str(r.phase);
    const reason = str(r.reason);
    const endpoint = validSSHEndpoint(r.endpoint) ? r.endpoint : "";
    const rawEndpoint = str(r.endpoint);
    if (component === "connect" && phase === "listener") {
      if (status === "ready" && endpoint && reason === "") return sshState("ready", "", endpoint);
      if (status === "disabled" && reason === "" && rawEndpoint === "") return sshState("disabled");
      if (status === "unavailable" && (reason === "session_changed" || reason === "dependency_unavailable")) {
        return sshState("unavailable", reason, endpoint);
      }
      return SSH_UNAVAILABLE();
    }
    if ((component === "broker" || component === "installation") && SSH_PHASES.has(phase) && SSH_SIDE_PAIRS.has(status + "/" + reason)) {
      return { status, component, phase, reason, endpoint };
    }
    return SSH_UNAVAILABLE();
  }

  // A call that failed because the connection it named is gone says so;
  // every other failure is "dependency unavailable".
  function sshCallFailure(e) {
    const text = errorText(e);
    if (text === "session_changed" || text === "session_changed_during_request") return sshState("unavailable", "session_changed");
    return SSH_UNAVAILABLE();
  }

  function sshStatusLine(st, t) {
    let s = t("ssh." + st.status) + " · " + t("ssh.component." + st.component);
    if (st.reason) s += " · " + t("ssh.reason." + st.reason);
    return s;
  }

  // The command a user pastes into a terminal to reach the endpoint.
  function sshCommand(endpoint) {
    if (!validSSHEndpoint(endpoint)) return "";
    const i = endpoint.lastIndexOf(":");
    return "ssh -p " + endpoint.slice(i + 1) + " " + endpoint.slice(0, i);
  }

  const SSH_CLEARS = new Set(["ui:connect", "ui:disconnect", "tunnel:session_dial_error", "tunnel:stopped", "tunnel:fatal", "tunnel:device_denied"]);
  const SSH_EVENTS = new Set([...SSH_CLEARS, "tunnel:session_ready"]);

  // The native SSH panel's rules. opts: capture() (connection context),
  // render(view) with view = state + line texts + button states, log(name, payload).
  class NativeSSHPanel {
    constructor(opts) {
      this.capture = opts.capture;
      this.render = opts.render || (() => {});
      this.log = opts.log || (() => {});
      this.t = opts.t;
      this.st = { ...sshState("disabled"), requested: false, pending: false, available: false };
      this.op = 0;
      this.queue = Promise.resolve();
      this.refreshing = false;
      this.eventAllows = false;
      this.ctx = { selectedId: "", activeId: "", connected: false, generation: 0 };
      this.logged = sshState("disabled");
      this.draw();
    }
    // Calls to the program run one after another.
    enqueue(fn) {
      const run = this.queue.then(fn, fn);
      this.queue = run.catch(() => {});
      return run;
    }
    visible() {
      const { status, component, phase, reason, endpoint } = this.st;
      return { status, component, phase, reason, endpoint };
    }
    view() {
      const st = this.st;
      return {
        ...this.visible(),
        requested: st.requested,
        pending: st.pending,
        available: st.available,
        line: sshStatusLine(st, this.t),
        endpointLine: st.endpoint ? this.t("ssh.endpoint") + ": " + st.endpoint : "",
        command: sshCommand(st.endpoint),
        enableDisabled: !(st.available && !st.requested),
        disableDisabled: !st.requested && (st.status === "disabled" || st.status === "disabling"),
      };
    }
    draw(quiet) {
      const v = this.visible();
      const l = this.logged;
      const changed = Object.keys(v).some((k) => v[k] !== l[k]);
      if (changed) {
        this.logged = v;
        if (!quiet) this.log("connect:native_ssh", v);
      }
      this.render(this.view());
    }
    set(result, extra) {
      Object.assign(this.st, result, extra || {});
    }
    recomputeAvailable() {
      const c = this.ctx;
      this.st.available = this.eventAllows && c.connected && c.selectedId !== "" && c.selectedId === c.activeId;
    }
    needsDisable() {
      const st = this.st;
      return st.requested || st.pending || st.endpoint !== "" || st.status === "disabling";
    }
    setContext(c) {
      const next = {
        selectedId: c.selectedId || "",
        activeId: c.activeId || "",
        connected: !!c.connected,
        generation: c.generation || 0,
      };
      const old = this.ctx;
      const changed = Object.keys(next).some((k) => next[k] !== old[k]);
      this.ctx = next;
      if (changed) {
        if (this.needsDisable()) this.disable();
        else {
          this.op++;
          this.set(sshState("disabled"), { requested: false, pending: false });
          this.recomputeAvailable();
          this.draw(true);
          return;
        }
      }
      this.recomputeAvailable();
      this.draw();
    }
    tunnelEvent(name) {
      if (!SSH_EVENTS.has(name)) return;
      if (name === "tunnel:session_ready") this.eventAllows = true;
      if (SSH_CLEARS.has(name)) this.eventAllows = false;
      if (this.needsDisable()) this.disable();
      else this.op++;
      this.recomputeAvailable();
      this.draw();
    }
    enable() {
      const st = this.st;
      if (!st.available || st.requested || st.pending) return Promise.resolve();
      const op = ++this.op;
      const cap = this.capture();
      const id = this.ctx.selectedId;
      this.set(sshState("enabling"), { requested: true, pending: true });
      this.draw();
      return this.enqueue(async () => {
        let r;
        try {
          r = acceptSSHResult(await cap.EnableNativeSSH(id));
        } catch (e) {
          r = sshCallFailure(e);
        }
        if (op !== this.op) return;
        this.set(r, { pending: false });
        this.draw();
      });
    }
    disable() {
      const op = ++this.op;
      const cap = this.capture();
      this.set(sshState("disabling"), { requested: false, pending: false });
      this.draw();
      return this.enqueue(async () => {
        let r;
        try {
          r = acceptSSHResult(await cap.DisableNativeSSH());
        } catch (e) {
          r = sshCallFailure(e);
        }
        if (op !== this.op) return;
        this.set(r, { requested: false });
        this.draw();
      });
    }
    refresh() {
      const st = this.st;
      if (!st.requested || st.pending || this.refreshing) return Promise.resolve();
      this.refreshing = true;
      const op = this.op;
      const cap = this.capture();
      const id = this.ctx.selectedId;
      return this.enqueue(async () => {
        let r;
        try {
          r = acceptSSHResult(await cap.NativeSSHStatus(id));
        } catch (e) {
          r = sshCallFailure(e);
        } finally {
          this.refreshing = false;
        }
        if (op !== this.op) return;
        this.set(r, { requested: r.status !== "disabled" });
        this.draw();
      });
    }
  }

  const api = {
    TEXTS,
    chooseLanguage,
    makeTranslator,
    IdentityTracker,
    ConnectionContext,
    CONNECTION_ACTIONS,
    initialConnection,
    applyEvent,
    installationReady,
    initialTraffic,
    applyTraffic,
    formatBytes,
    payloadValue,
    effectiveState,
    heroView,
    heroSubline,
    phaseDots,
    formatUptime,
    deviceLabel,
    expiryText,
    linkIdentity,
    enrollmentFailure,
    logEntry,
    logKind,
    exportText,
    buildLine,
    LOG_LIMIT: 500,
    errorText,
    failureReason,
    stepUpMessage,
    isPasswordChangeDemand,
    isWrongCurrentPassword,
    isTOTPAlreadyEnabled,
    wizardMessage,
    isSixDigits,
    recoveryCodesText,
    StepUpDialog,
    downloadURL,
    ticketFlow,
    proactiveStepUp,
    PasswordDialog,
    TOTPWizard,
    validSSHEndpoint,
    acceptSSHResult,
    sshCallFailure,
    sshStatusLine,
    sshCommand,
    NativeSSHPanel,
  };
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.brmLogic = api;
})(this);
