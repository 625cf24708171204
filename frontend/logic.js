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
  };
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.brmLogic = api;
})(this);
