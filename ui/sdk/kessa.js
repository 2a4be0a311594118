// @ts-check
// The kit: the global `kessa` every application is written against. Calls travel as JSON messages over the
// web view's native handler ("kessa") and come back through `__kessaReply`; host events arrive through
// `__kessaEvent` as "kessa:NAME" window events. Without a handler (a page opened as a file or a preview)
// calls are answered locally. Also here: the theme engine, touch support, icon addresses and the toast,
// prompt and confirm dialogs. Talks to nothing on the network itself.
//
// Loaded by Node's tests as well: there only the pure helpers are exported, nothing touches a document.
(function () {
  "use strict";

  // ---- pure helpers ----

  /** @type {Record<string, string>} */
  const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

  /** The value as text safe inside HTML markup and quoted attributes; null and undefined give "".
   * @param {unknown} value */
  function esc(value) {
    return value == null ? "" : String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  }

  const B36 = "0123456789abcdefghijklmnopqrstuvwxyz";

  /** A 12-character id: 8 random base-36 characters, then the last 4 base-36 digits of the time in ms. */
  function uid() {
    const bytes = new Uint8Array(8);
    const c = /** @type {any} */ (globalThis).crypto;
    if (c && c.getRandomValues) c.getRandomValues(bytes);
    else for (let i = 0; i < 8; i++) bytes[i] = Math.floor(Math.random() * 256);
    let id = "";
    for (const b of bytes) id += B36[b % 36];
    return id + Date.now().toString(36).slice(-4).padStart(4, "0");
  }

  /** The ink colour drawn on an accent: dark on light accents, white on dark ones, "#fff" when the accent
   * is not a six-digit hex colour (we cannot tell).
   * @param {unknown} accent */
  function inkFor(accent) {
    const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(String(accent));
    if (!m) return "#fff";
    const [r, g, b] = [m[1], m[2], m[3]].map((h) => parseInt(h, 16));
    return 0.299 * r + 0.587 * g + 0.114 * b > 170 ? "#10121a" : "#ffffff";
  }

  /** Font stacks by name; each falls back to related faces, then to a generic family. */
  const FONTS = {
    "Inter": '"Inter", "Segoe UI", system-ui, -apple-system, Roboto, "Helvetica Neue", Arial, sans-serif',
    "Quicksand": '"Quicksand", "Nunito", "Varela Round", "Inter", system-ui, sans-serif',
    "Montserrat": '"Montserrat", "Poppins", "Raleway", "Inter", system-ui, sans-serif',
    "Ubuntu": '"Ubuntu", "Cantarell", "Noto Sans", "Inter", system-ui, sans-serif',
    "Atkinson Hyperlegible": '"Atkinson Hyperlegible", "Verdana", "Tahoma", "Inter", system-ui, sans-serif',
    "IBM Plex Sans": '"IBM Plex Sans", "Source Sans 3", "Inter", "Segoe UI", system-ui, sans-serif',
    "Comic Neue": '"Comic Neue", "Comic Sans MS", "Chalkboard SE", "Comic Relief", cursive, sans-serif',
    "JetBrains Mono": '"JetBrains Mono", "Fira Code", "Cascadia Code", "DejaVu Sans Mono", Consolas, monospace',
    "Fira Code": '"Fira Code", "Fira Mono", "JetBrains Mono", "DejaVu Sans Mono", Consolas, monospace',
    "Cascadia Code": '"Cascadia Code", "Cascadia Mono", "JetBrains Mono", "DejaVu Sans Mono", Consolas, monospace',
    "Noto Serif": '"Noto Serif", "Source Serif 4", Georgia, "DejaVu Serif", "Times New Roman", serif',
    "Noto Sans": '"Noto Sans", "Inter", "Segoe UI", "DejaVu Sans", system-ui, sans-serif',
  };

  /** The CSS font stack for a font name: a named stack, or the name first with Inter and sans-serif after.
   * @param {string} name */
  function fontStack(name) {
    if (Object.prototype.hasOwnProperty.call(FONTS, name)) return FONTS[/** @type {keyof FONTS} */ (name)];
    return '"' + String(name).replace(/[\\"]/g, "\\$&").replace(/[\n\r\f]/g, " ") + '", "Inter", sans-serif';
  }

  /** The application id: the root's data-app, else the folder holding the page, else "app".
   * @param {string | null | undefined} dataApp @param {string} pathname */
  function appIdOf(dataApp, pathname) {
    if (dataApp) return dataApp;
    const parts = String(pathname).split("/");
    return (parts.length >= 2 && parts[parts.length - 2]) || "app";
  }

  /** CSS escapes resolved: a backslash and up to six hex digits (plus one blank) is that code point, a
   * backslash and any other character is the character.
   * @param {string} text */
  function unescapeCss(text) {
    return text.replace(/\\(?:([0-9a-fA-F]{1,6})[ \t\n\r\f]?|([\s\S]))/g, (_, hex, ch) => {
      if (ch !== undefined) return ch;
      const cp = parseInt(hex, 16);
      return cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? "\ufffd" : String.fromCodePoint(cp);
    });
  }

  /** An icon address made absolute against `base`; addresses with the schemes file, http, https or data,
   * and values that are no single url(...), come back unchanged.
   * @param {string} value a CSS value such as url(../../sdk/icons/wine.svg) @param {string} base */
  function absoluteIcon(value, base) {
    const m = /^\s*url\(\s*(?:"((?:[^"\\]|\\[\s\S])*)"|'((?:[^'\\]|\\[\s\S])*)'|((?:[^)"'\s\\]|\\[\s\S])*))\s*\)\s*$/i.exec(value);
    if (!m) return value;
    // WebKit hands custom properties back with escapes: url(\.\.\/\.\.\/sdk\/icons\/wine\.svg)
    const href = unescapeCss(m[1] ?? m[2] ?? m[3] ?? "");
    if (!href || /^(file|https?|data):/i.test(href)) return value;
    let abs;
    try { abs = new URL(href, base).href; } catch (e) { return value; }
    return 'url("' + abs.replace(/["\\]/g, "\\$&") + '")';
  }

  const pure = { esc, uid, inkFor, fontStack, appIdOf, absoluteIcon };
  if (typeof document === "undefined") {
    // @ts-ignore: `module` exists only when Node loads this file
    if (typeof module === "object" && module) module.exports = pure;
    return;
  }

  // ---- calls ----

  const w = /** @type {any} */ (window);
  const root = document.documentElement;

  /** The native message handler: the web view's own, or the one the desktop bridge left beside it (for web
   * views whose `window.webkit` takes no new members). */
  function handler() {
    const own = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.kessa;
    if (own && typeof own.postMessage === "function") return own;
    const bridge = w.__kessaHandler;
    return bridge && typeof bridge.postMessage === "function" ? bridge : null;
  }

  const native = !!handler();
  const appId = appIdOf(root.getAttribute("data-app"), location.pathname);

  /** @type {Map<number, {resolve: (v: any) => void, reject: (e: Error) => void}>} */
  const pending = new Map();
  let lastId = 0;

  /** @param {string} method @param {Record<string, any>} [args] @returns {Promise<any>} */
  function call(method, args) {
    const a = args == null ? {} : args;
    const h = handler();
    if (!h) {
      return new Promise((resolve, reject) => {
        try { resolve(answerLocally(method, a)); } catch (e) { reject(asError(e)); }
      });
    }
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      try {
        h.postMessage(JSON.stringify({ id, method, args: a, app: appId }));
      } catch (e) {
        pending.delete(id);
        reject(asError(e));
      }
    });
  }

  /** @param {unknown} e */
  function asError(e) {
    const text = e && typeof e === "object" && "message" in e ? String(e.message) : e == null ? "" : String(e);
    return new Error(text || "kessa call failed");
  }

  /** Settles and forgets a pending call; ids that are not pending are dropped.
   * @param {number | string} id @param {boolean} ok @param {any} value */
  w.__kessaReply = function (id, ok, value) {
    const key = typeof id === "string" ? Number(id) : id;
    const p = pending.get(key);
    if (!p) return;
    pending.delete(key);
    if (ok) p.resolve(value);
    else p.reject(asError(value));
  };

  /** A host event becomes the window event "kessa:" + name with the detail.
   * @param {string} name @param {any} detail */
  w.__kessaEvent = function (name, detail) {
    window.dispatchEvent(new CustomEvent("kessa:" + name, { detail }));
  };

  // Answers without a host: local storage for the store, the browser for links and full screen, and
  // harmless fixed answers for the rest.
  /** @param {string} method @param {Record<string, any>} a */
  function answerLocally(method, a) {
    const key = () => "kessa:" + a.ns + ":" + a.key;
    switch (method) {
      case "store.get": {
        const text = localStorage.getItem(key());
        return text == null ? null : JSON.parse(text);
      }
      case "store.set":
        localStorage.setItem(key(), JSON.stringify(a.value === undefined ? null : a.value));
        return true;
      case "sys.open":
        window.open(String(a.target), "_blank", "noopener");
        return true;
      case "sys.fullscreen":
        if (a.on) root.requestFullscreen?.().catch(() => {});
        else if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
        return true;
      case "settings.get":
        return {};
      case "fs.list":
        return [];
      case "fs.read":
      case "sys.python":
        return "";
      case "sys.info":
        return { os: "web", app: appId, native: false, version: "0.0.0" };
      case "fs.write": case "fs.writeBase64": case "fs.mkdir": case "fs.remove": case "fs.rename":
      case "sys.notify": case "sys.launch":
        return true;
      default:
        return null;
    }
  }

  /** @param {string} ns */
  function namespace(ns) {
    return {
      /** @param {string} key @param {any} [fallback] */
      get(key, fallback = null) {
        return call("store.get", { ns, key }).then((v) => (v == null ? fallback : v));
      },
      /** @param {string} key @param {any} value */
      set(key, value) { return call("store.set", { ns, key, value }); },
    };
  }

  // ---- toasts ----

  /** @type {HTMLElement | null} */
  let toastBox = null;

  /** Shows `message` as plain text at the bottom centre for `ms` milliseconds.
   * @param {unknown} message @param {number} [ms] */
  function toast(message, ms = 2200) {
    const el = document.createElement("div");
    el.className = "toast";
    el.textContent = message == null ? "" : String(message);
    let box = toastBox;
    const fresh = !box || !box.isConnected;
    if (!box || fresh) {
      box = document.createElement("div");
      box.className = "toasts";
      box.setAttribute("role", "status");
      box.setAttribute("aria-live", "polite");
      document.body.appendChild(box);
      toastBox = box;
    }
    const shown = /** @type {HTMLElement} */ (box);
    // a live region announces changes, not its first content: give a new one a moment to be noticed
    if (fresh) setTimeout(() => shown.appendChild(el), 30);
    else shown.appendChild(el);
    setTimeout(() => {
      el.classList.add("out");
      setTimeout(() => el.remove(), 220);
    }, ms);
    return el;
  }

  // ---- dialogs ----

  let dialogCount = 0;
  const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
    'textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

  /**
   * A modal dialog over a dimmed backdrop. `build` fills the dialog and returns the element to focus;
   * `settle(value)` closes it. Tab and Shift+Tab stay inside; Escape answers `cancelValue`; focus goes back
   * where it was.
   * @template T
   * @param {string} title
   * @param {(dialog: HTMLElement, settle: (value: T) => void) => HTMLElement} build
   * @param {T} cancelValue
   * @param {boolean} backdropCancels
   * @returns {Promise<T>}
   */
  function modal(title, build, cancelValue, backdropCancels) {
    return new Promise((resolve) => {
      const before = /** @type {HTMLElement | null} */ (document.activeElement);
      const n = ++dialogCount;
      const backdrop = document.createElement("div");
      backdrop.className = "modal-backdrop";
      const dialog = document.createElement("div");
      dialog.className = "modal";
      dialog.setAttribute("role", "dialog");
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-labelledby", "kessa-dialog-" + n);
      const h = document.createElement("h2");
      h.id = "kessa-dialog-" + n;
      h.textContent = title == null ? "" : String(title);
      dialog.appendChild(h);
      backdrop.appendChild(dialog);

      let done = false;
      /** @param {T} value */
      const settle = (value) => {
        if (done) return;
        done = true;
        document.removeEventListener("focusin", keepFocus, true);
        backdrop.remove();
        if (before && before.isConnected && typeof before.focus === "function") before.focus();
        resolve(value);
      };
      const first = build(dialog, settle);

      // a click cancels only when it both starts and ends on the backdrop (not a text selection dragged out)
      let downOnBackdrop = false;
      backdrop.addEventListener("mousedown", (e) => {
        downOnBackdrop = e.target === backdrop;
        if (downOnBackdrop) e.preventDefault();  // keep focus in the dialog
      });
      backdrop.addEventListener("click", (e) => {
        if (e.target === backdrop && downOnBackdrop && backdropCancels) settle(cancelValue);
      });
      dialog.addEventListener("keydown", (e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          settle(cancelValue);
        } else if (e.key === "Tab") {
          const items = /** @type {HTMLElement[]} */ ([...dialog.querySelectorAll(FOCUSABLE)]);
          if (!items.length) return;
          const at = items.indexOf(/** @type {HTMLElement} */ (document.activeElement));
          const next = e.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : (at === items.length - 1 ? 0 : at + 1);
          e.preventDefault();
          items[next].focus();
        }
      });
      /** Focus that wanders out (a click elsewhere, a script) comes back into the topmost dialog. */
      function keepFocus(/** @type {FocusEvent} */ e) {
        const target = /** @type {Node | null} */ (e.target);
        const top = [...document.querySelectorAll(".modal-backdrop")].pop();
        if (top === backdrop && target && !backdrop.contains(target)) first.focus();
      }
      document.addEventListener("focusin", keepFocus, true);
      document.body.appendChild(backdrop);
      first.focus();
      // a text field opens with its text selected, before anything can be typed into it
      if (first instanceof HTMLInputElement) first.select();
    });
  }

  /** @param {string} label @param {string} cls */
  function button(label, cls) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "btn " + cls;
    b.textContent = label;
    return b;
  }

  /** Asks for one line of text: the text on OK or Enter, null on Cancel, Escape or a backdrop click.
   * @param {string} title @param {string} [value] @param {string} [placeholder] @returns {Promise<string | null>} */
  function prompt(title, value = "", placeholder = "") {
    return modal(title, (dialog, settle) => {
      const input = document.createElement("input");
      input.type = "text";
      input.className = "input";
      input.value = value == null ? "" : String(value);
      input.placeholder = placeholder == null ? "" : String(placeholder);
      input.setAttribute("aria-labelledby", /** @type {string} */ (dialog.getAttribute("aria-labelledby")));
      input.autocomplete = "off";
      input.spellcheck = false;
      const actions = document.createElement("div");
      actions.className = "actions";
      const cancel = button("Cancel", "ghost");
      const ok = button("OK", "primary");
      actions.append(cancel, ok);
      dialog.append(input, actions);
      cancel.addEventListener("click", () => settle(null));
      ok.addEventListener("click", () => settle(input.value));
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !e.isComposing) {
          e.preventDefault();
          settle(input.value);
        }
      });
      return input;
    }, /** @type {string | null} */ (null), true);
  }

  /** Asks a yes-or-no question: true for `okLabel`, false for Cancel or Escape. The backdrop does nothing.
   * A `destructive` question (a deletion) opens with Cancel focused and `okLabel` in red, so Enter keeps things.
   * @param {string} title @param {string} [body] @param {string} [okLabel] @param {boolean} [destructive]
   * @returns {Promise<boolean>} */
  function confirm(title, body = "", okLabel = "OK", destructive = false) {
    return modal(title, (dialog, settle) => {
      const p = document.createElement("p");
      p.id = dialog.getAttribute("aria-labelledby") + "-body";
      p.textContent = body == null ? "" : String(body);
      dialog.setAttribute("aria-describedby", p.id);
      const actions = document.createElement("div");
      actions.className = "actions";
      const cancel = button("Cancel", "ghost");
      const ok = button(okLabel == null ? "OK" : String(okLabel), destructive ? "danger" : "primary");
      actions.append(cancel, ok);
      dialog.append(p, actions);
      cancel.addEventListener("click", () => settle(false));
      ok.addEventListener("click", () => settle(true));
      return destructive ? cancel : ok;
    }, false, false);
  }

  // ---- sound and files ----

  /** @type {AudioContext | null} */
  let audio = null;

  /** A short sine tone fading out exponentially.
   * @param {number} [freq] Hz @param {number} [ms] @param {number} [vol] gain 0..1 */
  function beep(freq = 880, ms = 180, vol = 0.2) {
    try {
      audio = audio || new (w.AudioContext || w.webkitAudioContext)();
      const ctx = /** @type {AudioContext} */ (audio);
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = "sine";
      osc.frequency.value = freq;
      const t = ctx.currentTime;
      gain.gain.setValueAtTime(vol, t);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + ms / 1000);
      osc.connect(gain).connect(ctx.destination);
      osc.start(t);
      osc.stop(t + ms / 1000 + 0.02);
    } catch (e) { /* no audio output: stay silent */ }
  }

  /** Saves text through the browser's download mechanism.
   * @param {string} filename @param {string} text @param {string} [type] */
  function download(filename, text, type = "text/plain") {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = document.createElement("a");
    a.href = url;
    a.download = filename;
    a.style.display = "none";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  /** Saves a document: into the Documents folder on the desktop, as a download elsewhere. A save never
   * replaces an earlier file: the host takes the next free name ("name (2).md") when the name is taken.
   * @param {string} name @param {string} text @returns {Promise<string>} the path or file name */
  async function saveDocument(name, text) {
    if (!native) {
      download(name, text);
      return name;
    }
    const asked = "Documents/" + name;
    const written = await call("fs.write", { path: asked, text, unique: true });
    const path = typeof written === "string" && written ? written : asked;
    toast("Saved to " + path);
    return path;
  }

  // ---- theme ----

  const PALETTE = ["bg", "bg-2", "surface", "surface-2", "surface-3", "text", "text-2", "text-3", "line", "line-2"];

  /** Applies theme settings to the document; a missing settings object changes nothing.
   * @param {any} s */
  function applyTheme(s) {
    if (!s || typeof s !== "object") return;
    root.setAttribute("data-restyling", "");
    try { restyle(s); } finally {
      void root.offsetHeight;  // styles are worked out now, with transitions off
      root.removeAttribute("data-restyling");
    }
  }

  /** @param {any} s */
  function restyle(s) {
    const st = root.style;
    /** @param {string} name @param {unknown} value */
    const setVar = (name, value) => {
      if (value == null || value === "") st.removeProperty("--" + name);
      else st.setProperty("--" + name, String(value));
    };
    if (s.theme) root.setAttribute("data-theme", String(s.theme));
    if (s.accent) {
      setVar("accent", s.accent);
      setVar("ink", inkFor(s.accent));
    }
    setVar("accent-2", s.accent2 || s.accent);
    if (typeof s.radius === "number") setVar("radius", s.radius + "px");
    if (typeof s.glass === "number") setVar("glass", s.glass);
    if (typeof s.blur === "number") setVar("blur", s.blur + "px");
    if (s.font) setVar("font", fontStack(String(s.font)));
    root.setAttribute("data-motion", s.motion === "reduced" ? "reduced" : "full");
    root.setAttribute("data-glass-apps", s.windows && s.windows.glassApps === true ? "1" : "0");
    const palette = s.palette && typeof s.palette === "object" ? s.palette : {};
    for (const name of PALETTE) setVar(name, palette[name]);
    if (!root.hasAttribute("data-no-zoom") && document.body) {
      const scale = Number(s.uiScale);
      /** @type {any} */ (document.body.style).zoom = s.uiScale != null && scale > 0 && scale !== 1 ? String(scale) : "";
    }
  }

  // ---- touch ----

  const LONG_PRESS_MS = 520;
  const LONG_PRESS_SLOP = 10;  // pixels a finger may drift before it counts as a drag
  let longPressAllowed = true;
  /** @type {{timer: number, x: number, y: number, id: number, target: Element} | null} */
  let press = null;
  let swallowClick = false;

  window.addEventListener("kessa:touch", (e) => {
    const d = /** @type {CustomEvent} */ (e).detail || {};
    root.setAttribute("data-tablet", d.tablet ? "1" : "0");
    root.setAttribute("data-touchscreen", d.touch || d.pen ? "1" : "0");
    longPressAllowed = d.longPress !== false;
    kessa.touch = d;
    window.dispatchEvent(new CustomEvent("kessa:tablet", { detail: d }));
  });

  const NO_LONG_PRESS = "input, textarea, [contenteditable]:not([contenteditable='false']), canvas, [data-no-longpress]";

  document.addEventListener("pointerdown", (e) => {
    root.setAttribute("data-input", e.pointerType || "mouse");
    cancelPress();
    swallowClick = false;
    const target = /** @type {Element | null} */ (e.target instanceof Element ? e.target : null);
    if (!longPressAllowed || !e.isPrimary || (e.pointerType !== "touch" && e.pointerType !== "pen")) return;
    if (!target || target.closest(NO_LONG_PRESS)) return;
    const { clientX: x, clientY: y, pointerId: id } = e;
    press = {
      x, y, id, target,
      timer: window.setTimeout(() => {
        press = null;
        swallowClick = true;
        try { navigator.vibrate?.(12); } catch (err) { /* not offered */ }
        target.dispatchEvent(new MouseEvent("contextmenu", {
          bubbles: true, cancelable: true, composed: true, button: 2, buttons: 2, clientX: x, clientY: y,
        }));
      }, LONG_PRESS_MS),
    };
  }, true);
  document.addEventListener("pointermove", (e) => {
    if (press && e.pointerId === press.id && Math.hypot(e.clientX - press.x, e.clientY - press.y) > LONG_PRESS_SLOP)
      cancelPress();
  }, true);
  for (const type of ["pointerup", "pointercancel"]) document.addEventListener(type, cancelPress, true);
  document.addEventListener("click", (e) => {
    if (!swallowClick) return;
    swallowClick = false;
    e.preventDefault();
    e.stopPropagation();
  }, true);
  function cancelPress() {
    if (press) clearTimeout(press.timer);
    press = null;
  }

  // ---- icon addresses ----

  // A url() inside a custom property resolves against the stylesheet that uses it, not the page that set
  // it; page-relative icon addresses are therefore made absolute on every element that carries one.
  /** @param {Element} el */
  function fixIcon(el) {
    const style = /** @type {HTMLElement} */ (el).style;
    if (!style) return;
    const value = style.getPropertyValue("--i");
    if (!value) return;
    const abs = absoluteIcon(value, document.baseURI);
    if (abs !== value) style.setProperty("--i", abs);
  }
  /** @param {Element} el */
  function fixIcons(el) {
    fixIcon(el);
    el.querySelectorAll('[style*="--i"]').forEach(fixIcon);
  }
  fixIcons(root);
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") fixIcon(/** @type {Element} */ (r.target));
      else r.addedNodes.forEach((n) => { if (n.nodeType === 1) fixIcons(/** @type {Element} */ (n)); });
    }
  }).observe(root, { subtree: true, childList: true, attributes: true, attributeFilter: ["style"] });

  // ---- the global ----

  /** @param {string} method @param {string[]} names */
  const caller = (method, names) => (/** @type {any[]} */ ...values) => {
    /** @type {Record<string, any>} */
    const args = {};
    names.forEach((n, i) => { args[n] = values[i]; });
    return call(method, args);
  };

  const kessa = {
    native,
    appId,
    call,
    store: namespace(appId),
    shared: namespace("shared"),
    fs: {
      /** @param {string} path @param {string} text */
      write: (path, text) => call("fs.write", { path, text }),
      list: caller("fs.list", ["path"]),
      read: caller("fs.read", ["path"]),
      writeBase64: caller("fs.writeBase64", ["path", "data"]),
      mkdir: caller("fs.mkdir", ["path"]),
      remove: caller("fs.remove", ["path"]),
      rename: caller("fs.rename", ["from", "to"]),
    },
    sys: {
      /** @param {string} target */
      open: (target) => call("sys.open", { target }),
      notify: (title = "", body = "") => call("sys.notify", { title, body }),
      info: () => call("sys.info", {}),
      /** @param {string} app */
      launch: (app) => call("sys.launch", { app }),
      /** @param {boolean} on */
      fullscreen: (on) => call("sys.fullscreen", { on }),
      python: (code = "", stdin = "") => call("sys.python", { code, stdin }),
    },
    settings: () => call("settings.get", {}),
    toast,
    dialog: modal,
    prompt,
    confirm,
    beep,
    download,
    saveDocument,
    esc,
    uid,
    classes: {
      /** @returns {Promise<any[]>} */
      get: () => namespace("shared").get("classes", []),
      /** @param {any[]} list */
      set: (list) => namespace("shared").set("classes", list),
    },
    applyTheme,
    /** @type {Record<string, any>} */
    touch: {},
  };
  w.kessa = kessa;

  window.addEventListener("kessa:settings", (e) => applyTheme(/** @type {CustomEvent} */ (e).detail));
  call("settings.get").then(applyTheme, () => {});
})();
