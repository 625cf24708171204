// Until the front end arrives: the enrolled devices and every event the
// program sends, newest first.
"use strict";

const $ = (id) => document.getElementById(id);

function text(tag, content, cls) {
  const el = document.createElement(tag);
  el.textContent = content;
  if (cls) el.className = cls;
  return el;
}

async function showDevices() {
  try {
    const status = await brm.call("ConfigStatus");
    $("config").textContent = status.error
      ? "devices.json: " + status.error
      : (status.path || "") + (status.devices !== undefined ? " (" + status.devices + ")" : "");
  } catch (e) {
    $("config").textContent = e.message;
  }
  const list = $("devices");
  try {
    const devices = await brm.call("ListDevices");
    list.replaceChildren();
    if (devices.length === 0) list.append(text("li", "Brak zarejestrowanych urządzeń.", "muted"));
    for (const d of devices) {
      const li = text("li", d.device_id, "device");
      li.dataset.deviceId = d.device_id;
      const info = [d.tenant_display_name, d.expires_at && "do " + d.expires_at, d.status].filter(Boolean);
      if (info.length) li.append(text("span", " " + info.join(" · "), "muted"));
      list.append(li);
    }
  } catch (e) {
    list.replaceChildren(text("li", e.message, "error"));
  }
}

brm.on("*", (name, args) => {
  const li = text("li", name, "event");
  li.dataset.event = name;
  if (args.length) li.append(text("code", " " + JSON.stringify(args)));
  $("events").prepend(li);
  while ($("events").children.length > 200) $("events").lastChild.remove();
});
brm.on("devices:changed", showDevices);

brm
  .call("AppInfo")
  .then((info) => ($("version").textContent = info.version + " (" + info.buildCommit + ")"))
  .catch(() => {});
showDevices();
