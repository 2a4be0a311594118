// @ts-check
// The desktop bridge, loaded before the kit: supplies the kit's native message handler on top of the host's
// call endpoint and feeds the host's event stream into the page. The one place that talks to the host.
(function () {
  const w = /** @type {any} */ (window);

  // The access token: from the address, else from this tab's session (a reload drops the query).
  const params = new URLSearchParams(location.search);
  let token = params.get("t") || "";
  try {
    if (token) sessionStorage.setItem("cuvara-t", token);
    else token = sessionStorage.getItem("cuvara-t") || "";
  } catch (e) { /* storage may be unavailable; the query still works */ }
  w.CUVARA_DESKTOP = true;

  // This page load's name for the host: sent with the event stream and with every chat turn, so that the
  // host stops the turns of a page that has gone (closed or reloaded) instead of answering nobody.
  const page = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
  w.CUVARA_PAGE = page;

  /** @param {any} id @param {boolean} ok @param {any} value */
  function reply(id, ok, value) {
    if (typeof w.__kessaReply === "function") w.__kessaReply(id, ok, value);
  }

  /** @param {string} text the kit's call message {"id", "method", "args", "app"}, posted unchanged but for the
   * page's name in a chat turn's arguments */
  async function postMessage(text) {
    let id = null;
    try {
      const message = JSON.parse(text);
      id = message.id;
      if (message.method === "cuvara.chat" && message.args && typeof message.args === "object") {
        message.args.page = page;
        text = JSON.stringify(message);
      }
      const res = await fetch("/api/call", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Cuvara": token },
        body: text,
      });
      const body = await res.text();
      let answer;
      try {
        answer = JSON.parse(body);
      } catch (e) {
        // a refusal ("forbidden") or a broken reply: its own words are the best failure text
        throw res.ok ? e : new Error(body.trim() || "HTTP " + res.status);
      }
      reply(id, !!answer.ok, answer.ok ? answer.value : answer.error);
    } catch (e) {
      reply(id, false, String(e && /** @type {any} */ (e).message ? /** @type {any} */ (e).message : e));
    }
  }

  // window.webkit belongs to the web view: WebKit defines it as soon as the view registers a handler of
  // its own, and a web view is free to refuse new members there (the assignment then fails silently, or
  // throws). The handler is therefore also left where the kit looks next.
  const handler = { postMessage };
  try {
    w.webkit = w.webkit || {};
    w.webkit.messageHandlers = w.webkit.messageHandlers || {};
    w.webkit.messageHandlers.kessa = handler;
  } catch (e) { /* read-only in strict code */ }
  w.__kessaHandler = handler;

  // Host events; a broken stream is replaced a second later, for as long as the page lives.
  function listen() {
    const source = new EventSource("/api/events?t=" + encodeURIComponent(token) + "&page=" + page);
    source.onmessage = (m) => {
      let ev;
      try { ev = JSON.parse(m.data); } catch (e) { return; }
      if (ev && typeof w.__kessaEvent === "function") w.__kessaEvent(ev.name, ev.detail);
    };
    source.onerror = () => {
      source.close();
      setTimeout(listen, 1000);
    };
  }
  listen();

  // No browser context menu, except where text is read or typed.
  const textual = "input, textarea, .msg, .bubble, pre, code";
  document.addEventListener("contextmenu", (e) => {
    const t = e.target instanceof Element ? e.target : null;
    if (!t || !t.closest(textual)) e.preventDefault();
  });
})();
