// @ts-check
// The desktop bridge: supplies the kit's native message handler on top of the host's call endpoint and
// feeds the host's event stream into the page. The one place that talks to the host.
(function () {
  const params = new URLSearchParams(location.search);
  let token = params.get("t") || "";
  try {
    if (token) sessionStorage.setItem("cuvara-t", token);
    else token = sessionStorage.getItem("cuvara-t") || "";
  } catch (e) { /* storage may be unavailable; the query still works */ }
  /** @type {any} */ (window).CUVARA_DESKTOP = true;

  /** @param {string} text the kit's call message {"id", "method", "args", "app"} */
  async function postMessage(text) {
    let id = null;
    try {
      id = JSON.parse(text).id;
      const res = await fetch("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Cuvara": token },
        body: text,
      });
      const reply = JSON.parse(await res.text());
      reply_(id, !!reply.ok, reply.ok ? reply.value : reply.error);
    } catch (e) {
      reply_(id, false, String(e && e.message ? e.message : e));
    }
  }

  /** @param {any} id @param {boolean} ok @param {any} value */
  function reply_(id, ok, value) {
    const w = /** @type {any} */ (window);
    if (typeof w.__kessaReply === "function") w.__kessaReply(id, ok, value);
  }

  const w = /** @type {any} */ (window);
  w.webkit = w.webkit || {};
  w.webkit.messageHandlers = w.webkit.messageHandlers || {};
  w.webkit.messageHandlers.kessa = { postMessage };

  function listen() {
    const source = new EventSource("/api/events?t=" + encodeURIComponent(token));
    source.onmessage = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch (e) { return; }
      if (typeof w.__kessaEvent === "function") w.__kessaEvent(ev.name, ev.detail);
    };
    source.onerror = () => {
      source.close();
      setTimeout(listen, 1000);
    };
  }
  listen();

  const editable = "input, textarea, .msg, .bubble, pre, code";
  document.addEventListener("contextmenu", (e) => {
    const t = /** @type {Element | null} */ (e.target instanceof Element ? e.target : null);
    if (!t || !t.closest(editable)) e.preventDefault();
  });
})();
