// @ts-check
// Placeholder application: proves the page loaded and can call the host, by asking for the settings
// through the bridge and showing the outcome.
(function () {
  const w = /** @type {any} */ (window);
  const box = /** @type {HTMLElement} */ (document.getElementById("host"));
  w.__kessaReply = (/** @type {any} */ id, /** @type {boolean} */ ok, /** @type {any} */ value) => {
    document.body.dataset.host = ok ? "connected" : "failed";
    box.textContent = ok ? "Connected to Cuvara (theme " + (value && value.theme) + ")" : "Cuvara did not answer: " + value;
  };
  w.webkit.messageHandlers.kessa.postMessage(JSON.stringify({ id: 1, method: "settings.get", args: {}, app: "cuvara" }));
})();
