// The page's one way to the program, the same in every shell:
//   brm.call(name, ...args)  a promise of the method's result, rejected with
//                            an Error whose message is the error's text
//                            (and .hint, what the user can do, when given)
//   brm.on(event, fn)        fn(...args) for every such event; "*" gets
//                            fn(name, args) for every event. Returns a
//                            function that removes the listener.
// Messages are those of the stdio shell: {"id","call","args"} out,
// {"id","result"} / {"id","error"} / {"event","args"} in. In the window they
// travel as script messages and dispatch calls; in the browser over one
// WebSocket beside the page.
(function () {
  "use strict";
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let send;

  function dispatch(msg) {
    if (typeof msg === "string") msg = JSON.parse(msg);
    if (msg.download) {
      saveDownload(msg.download.filename, msg.download.content);
    } else if (msg.event !== undefined) {
      const args = Array.isArray(msg.args) ? msg.args : [];
      for (const fn of listeners.get(msg.event) || []) safely(fn, args);
      for (const fn of listeners.get("*") || []) safely(fn, [msg.event, args]);
    } else if (pending.has(msg.id)) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error !== undefined) {
        const err = new Error(msg.error);
        if (msg.hint) err.hint = msg.hint;
        p.reject(err);
      } else {
        p.resolve(msg.result === undefined ? null : msg.result);
      }
    }
  }

  function safely(fn, args) {
    try {
      fn(...args);
    } catch (e) {
      console.error("brm listener failed", e);
    }
  }

  function saveDownload(filename, content) {
    const url = URL.createObjectURL(new Blob([content], { type: "text/plain" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = filename;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  function failAll(text) {
    for (const p of pending.values()) p.reject(new Error(text));
    pending.clear();
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brm;
  if (handler) {
    send = (msg) => handler.postMessage(JSON.stringify(msg));
    window.__brmDispatch = dispatch;
  } else {
    // The page's own folder carries the per-run token; the socket lives in it.
    const base = location.pathname.replace(/[^/]*$/, "");
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + base + "ws");
    const queue = [];
    let open = false;
    ws.onopen = () => {
      open = true;
      for (const m of queue.splice(0)) ws.send(m);
    };
    ws.onmessage = (e) => dispatch(e.data);
    ws.onclose = () => {
      open = false;
      failAll("browser shell: the connection to the program was closed");
    };
    send = (msg) => {
      const text = JSON.stringify(msg);
      if (open) ws.send(text);
      else if (ws.readyState === WebSocket.CONNECTING) queue.push(text);
      else throw new Error("browser shell: the connection to the program was closed");
    };
  }

  window.brm = Object.freeze({
    call(name, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          send({ id, call: String(name), args });
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    on(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
      return () => listeners.get(event).delete(fn);
    },
  });

  // Events the program sent before the page could listen are held back
  // until the page's scripts have run.
  const ready = () => send({ ready: true });
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", ready);
  else ready();
})();
