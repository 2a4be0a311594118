// @ts-check
// Cuvara's page: one shell and four screens (Taste, Cellar, Blend, Tune) over the kit's calls and events.
// Reads top to bottom: state and defaults, helpers, the shell, one section per screen, then start-up.
// Screens never fetch: every host call goes through `api` (the kit), every host event arrives as a window event.
(function () {
  "use strict";

  /* ---------------------------------------------------------------- state and defaults */

  /** @type {any} */
  const K = typeof kessa !== "undefined" ? /** @type {any} */ (kessa) : null;

  /** Configuration defaults; the stored "cfg" is merged over a deep copy of these. */
  const DEF = {
    engine: { ctx: 8192, threads: 0, gpu: "auto", turbo: true, flash: "auto", kv: "f16", mlock: false, autoload: true, workers: [], stall: 60 },
    sample: { temperature: 0.7, top_p: 0.95, top_k: 40, min_p: 0.05, repeat_penalty: 1.05, max_tokens: 2048, seed: "", think: true },
  };

  /** GGUF file-type numbers and their display names. */
  const FTYPES = {
    0: "F32", 1: "F16", 2: "Q4_0", 3: "Q4_1", 7: "Q8_0", 8: "Q5_0", 9: "Q5_1", 10: "Q2_K", 11: "Q3_K_S",
    12: "Q3_K_M", 13: "Q3_K_L", 14: "Q4_K_S", 15: "Q4_K_M", 16: "Q5_K_S", 17: "Q5_K_M", 18: "Q6_K",
    19: "IQ2_XXS", 20: "IQ2_XS", 24: "IQ1_S", 25: "IQ4_NL", 26: "IQ3_S", 28: "IQ4_XS", 30: "IQ1_M",
    32: "BF16", 36: "TQ1_0", 37: "TQ2_0", 38: "MXFP4",
  };

  const PERSONAS = [
    { id: "default", name: "Corvello", prompt: "You are Cuvara, a helpful, friendly and precise assistant running fully offline on the user's PC. Answer clearly; use Markdown when it helps." },
    { id: "tutor", name: "Study tutor", prompt: "You are a patient study tutor for a secondary-school student. Explain step by step, check understanding with a short question at the end, and never just hand over homework answers without the reasoning." },
    { id: "coder", name: "Code buddy", prompt: "You are an expert programmer. Give working, minimal code with brief explanations. Use fenced code blocks with the language name." },
    { id: "writer", name: "Writer", prompt: "You are a creative writing partner with a vivid, playful style. Keep the user's voice and offer options." },
    { id: "concise", name: "Straight pour", prompt: "Answer in as few words as possible. No preamble." },
    { id: "none", name: "No system prompt", prompt: "" },
  ];

  const STARTERS = [
    { title: "Explain like I'm 12", msg: "Explain how photosynthesis works like I'm 12, with an analogy." },
    { title: "Quiz me", msg: "Give me a 5-question multiple-choice quiz on World War 1, one question at a time." },
    { title: "Fix my code", msg: "Write a Python function that checks if a word is a palindrome, then show 3 test cases." },
    { title: "Plan my week", msg: "Help me make a revision timetable for 4 exams over the next 2 weeks, 2 hours a day." },
  ];

  const CHATS_KEPT = 200; // newest chats kept in the store
  const CHAT_SAVE_MS = 300; // quiet time before the history is written
  const JOB_LINGER_MS = 6000; // a finished job's card stays this long
  const TITLE_CHARS = 48;
  const FOLLOW_PX = 140; // streaming keeps the list at the bottom when the view was this close to it
  const RECENT_MSGS = 12; // a chat opens on its newest messages (a few screens); earlier ones are drawn when asked for

  /** The page's one state object; nothing of it survives a reload except what is stored. */
  const S = {
    tab: "chat",
    /** @type {any} */ status: null,
    /** @type {any[]} */ bottles: [],
    /** @type {string | undefined} */ cellarDir: undefined,
    /** @type {number | undefined} */ diskFree: undefined,
    /** @type {any[]} */ catalog: [],
    /** @type {Map<string, any>} job records by id, in the order the page learned of them */ jobs: new Map(),
    /** @type {Set<string>} ids of jobs the page saw end: a late read of one still running must not bring it back */ ended: new Set(),
    /** @type {any[]} newest first */ chats: [],
    /** @type {string | null} */ cur: null,
    /** @type {any} */ cfg: clone(DEF),
    /**
     * The reply streaming now: its turn id, chat and message index; a compared turn also has `pair`, the turn
     * ids of its two replies (glass 1, glass 2), and `done`, which of them have ended.
     * @type {{id: string, chat: string, idx: number, waiting?: boolean, pair?: string[], done?: boolean[]} | null}
     */ gen: null,
    /** @type {number | null} */ lastTps: null,
    /** @type {any[]} */ bench: [],
    /** @type {any[]} the proof history, newest first */ proofs: [],
    /** @type {string | false} */ loading: false,
    /** the error of this page's last pour, which told it in its own toast ("" when none) */ pourError: "",
    /** @type {string | false} the bottle being poured into the second glass */ loading2: false,
    /** @type {string | undefined} */ draft: undefined,
    /** the history's save in progress: its timer, whether one is being written, whether another is due after it */
    saves: { timer: 0, busy: false, again: false },
    /** `refresh` calls: the number of the last one asked and of the last one shown */
    reads: { asked: 0, shown: 0 },
    /** how many engine events each glass has had; a status asked for before the last one is older than it */
    engineSeen: [0, 0],
    taste: {
      /** how many of the open chat's newest messages are drawn */
      shown: { chat: /** @type {string | null} */ (null), count: RECENT_MSGS },
      /** @type {number | null} distance from the bottom to restore after the next draw (null: scroll to the end) */ keepFromBottom: null,
      framePending: false,
      /** the settled text already drawn in each streaming reply's view ("s" a single reply, "0" and "1" a pair's) */
      streamViews: /** @type {Record<string, {body: Element | null, settled: string}>} */ ({}),
      /** what the Tastings list is narrowed to (empty: every chat) */ query: "",
    },
    cellar: {
      /** the link field's text, kept across redraws */ link: "",
      /** @type {{close: () => void} | null} the open Label dialog */ label: null,
      /** @type {any[] | null} the blind votes as last read from the store (null until read) */ votes: null,
    },
    blend: {
      /** @type {string[]} picked bottle paths in order; the first is the base */ srcs: [],
      recipe: "corvello", shelf: "Classics", script: "", custom: false, name: "", autoName: false, type: "q8_0", seed: "",
      /** @type {string | null} */ job: null, /** @type {any} */ result: null, compiling: false,
      /** @type {Record<string, string[]>} the grapes of each blend this page started, by job id */ grapesOf: {},
      /** @type {{path: string, runs: {name: string, role: string, ppl?: number, error?: string, result?: any}[], running: boolean} | null} the result card's proof against its grapes */ proof: null,
      /** @type {Set<string>} the proof jobs of that card, which its bars show (no job card covers them) */ proofIds: new Set(),
    },
    tune: {
      benchRunning: false,
      /** bumped when a benchmark starts or ends, so an older history answer cannot replace a newer result */ benchSeq: 0,
      /** the bottle picked for the speed test; the open one (else the first) while none was picked */ benchPick: "",
      /** @type {string | null} the engine log as last fetched, null until "Engine log" is pressed */ log: null,
      /** the second glass's log as last fetched with the first's ("" when that glass has none) */ log2: "",
      detecting: false, hwPending: false,
      /** the Proof card's choices: bottle and reference (paths), text file, tokens per chunk, chunk limit */
      proofPick: "", proofRef: "", proofText: "", proofCtx: 512, proofChunks: "",
      /** what is typed in "Add a worker", kept across redraws */ worker: "",
      /** @type {string | null} the proof the card follows */ proofJob: null,
      /** @type {any} the record of the card's last proof when it ended without a figure (cancelled or failed) */ proofOff: null,
    },
  };

  /* ---------------------------------------------------------------- helpers */

  /** @param {any} v */
  function clone(v) { return JSON.parse(JSON.stringify(v)); }

  /** @param {any} v @returns {boolean} */
  function isObj(v) { return v !== null && typeof v === "object" && !Array.isArray(v); }

  /**
   * Deep-merges a stored configuration over a copy of the defaults: plain objects merge key by key, anything
   * else (lists and null included) replaces; missing keys keep their defaults.
   * @param {any} defaults @param {any} stored
   */
  function mergeCfg(defaults, stored) {
    /** @param {any} base @param {any} src */
    const into = (base, src) => {
      for (const k of Object.keys(src)) {
        if (k === "__proto__" || k === "constructor" || k === "prototype") continue;
        const v = src[k];
        base[k] = isObj(v) ? into(isObj(base[k]) ? base[k] : {}, v) : v;
      }
      return base;
    };
    return into(clone(defaults), isObj(stored) ? stored : {});
  }

  /** @param {string} method @param {object} [args] */
  function api(method, args) { return K.call("cuvara." + method, args || {}); }

  /** @param {any} v @returns {string} */
  function esc(v) { return K.esc(v == null ? "" : String(v)); }

  /** Markup of an icon span. @param {string} name @param {string} [size] */
  function ic(name, size) {
    return '<span class="i ' + (size || "sm") + '" style="--i:url(../../sdk/icons/' + name + '.svg)" aria-hidden="true"></span>';
  }

  /** @param {any} bytes */
  function fmtB(bytes) {
    const b = Number(bytes) || 0;
    if (b >= 1073741824) return (b / 1073741824).toFixed(2) + " GB";
    if (b >= 1048576) return Math.round(b / 1048576) + " MB";
    return Math.round(b / 1024) + " KB";
  }

  /** @param {any} params */
  function fmtP(params) {
    const p = Number(params) || 0;
    if (!p) return "";
    if (p >= 1e9) return (p / 1e9).toFixed(2) + "B";
    return Math.round(p / 1e6) + "M";
  }

  /** @param {any} bottle */
  function quantOf(bottle) {
    if (!bottle) return "";
    const named = /** @type {any} */ (FTYPES)[bottle.ftype];
    if (bottle.ftype != null && named) return named;
    const m = /(I?Q\d_[A-Z0-9_]+|F16|BF16|F32)/i.exec(String(bottle.name || ""));
    return m ? m[1].toUpperCase() : "";
  }

  /** A path's last element, extension kept. @param {any} path */
  function fileName(path) { return String(path || "").split(/[\\/]/).pop() || ""; }

  /** A path's last element without a final ".gguf" (any case). @param {any} path */
  function bottleName(path) { return fileName(path).replace(/\.gguf$/i, ""); }

  /**
   * The name a bottle was given against the one asked for: the host keeps file names to letters, numbers,
   * ". _ + -" and blanks, and takes "name-2", "name-3"... when the name is taken.
   * @param {any} wished @param {any} path @returns {{name: string, taken: boolean}}
   */
  function nameNote(wished, path) {
    const name = bottleName(path);
    const base = (String(wished == null ? "" : wished).replace(/[^\p{L}\p{N}._ +-]/gu, "_").trim() || "model").replace(/\.gguf$/i, "");
    return { name, taken: name !== base };
  }

  /** What a download without a title is called: the link's last non-empty path element. @param {string} url */
  function linkTitle(url) {
    const path = String(url).split(/[?#]/)[0].replace(/\/+$/, "");
    return path.slice(path.lastIndexOf("/") + 1);
  }

  /** A seed as typed: empty (a random one) or a whole number that fits 64 bits. @param {any} text */
  function seedOk(text) {
    const t = String(text == null ? "" : text).trim();
    if (!t) return true;
    const m = /^([+-]?)0*(\d+)$/.exec(t);
    if (!m) return false;
    const limit = m[1] === "-" ? "9223372036854775808" : "9223372036854775807";
    return m[2].length < 19 || (m[2].length === 19 && m[2] <= limit);
  }

  const SEED_ERROR = "Whole numbers only: leave it empty for a random seed.";

  /** Marks a seed field refused or accepted and shows or hides its error line; true when accepted. @param {HTMLInputElement} el */
  function markSeed(el) {
    const ok = seedOk(el.value);
    el.setAttribute("aria-invalid", String(!ok));
    const line = document.getElementById(el.id + "-error");
    if (line) line.hidden = ok;
    return ok;
  }

  /** The error line under a seed field, shown while the field is refused. @param {string} id @param {any} value */
  function seedErrorHtml(id, value) {
    return '<p class="help seed-error" id="' + id + '-error" role="alert"' + (seedOk(value) ? " hidden" : "") + ">" + SEED_ERROR + "</p>";
  }

  /** @param {string} msg */
  function toast(msg) { if (K) K.toast(msg); }

  /** @param {any} e */
  function errText(e) { return e && e.message ? e.message : String(e); }

  /** The first `n` characters of a text, never splitting a character. @param {string} s @param {number} n */
  function firstChars(s, n) { return Array.from(s).slice(0, n).join(""); }

  /**
   * Splits a reply that opens with a reasoning tag: everything up to the closing tag (or the end, while it
   * has not arrived) is reasoning.
   * @param {string} content @param {string} think
   */
  function splitThink(content, think) {
    const open = /^\s*<think>/.exec(content);
    if (!open) return { think, text: content };
    const rest = content.slice(open[0].length);
    const end = rest.indexOf("</think>");
    if (end < 0) return { think: think + rest, text: "" };
    return { think: think + rest.slice(0, end), text: rest.slice(end + "</think>".length) };
  }

  /* ---- Markdown: everything is escaped first, then the markup is added to the escaped text ---- */

  /** @param {string} lang @param {string} code */
  function codeBlock(lang, code) {
    const tag = lang ? ' class="lang-' + esc(lang) + '" data-lang="' + esc(lang) + '"' : "";
    return '<div class="code"><div class="code-head"><span class="code-lang">' + esc(lang || "text") + "</span>" +
      iconBtn("copycode", "Copy", "copy", { cls: "cp" }) + "</div>" +
      "<pre tabindex=\"0\"><code" + tag + ">" + esc(code) + "</code></pre></div>";
  }

  /** Inline markup on escaped text: code, links, bold, italic. @param {string} s */
  function inline(s) {
    /** @type {string[]} */ const held = [];
    const hold = (/** @type {string} */ html) => "\u0001" + (held.push(html) - 1) + "\u0001";
    s = s.replace(/`([^`\n]+)`/g, (_, c) => hold("<code>" + c + "</code>"));
    s = s.replace(/\[([^\]\n]+)\]\((https?:[^)\s]+)\)/g, (_, label, link) =>
      hold('<a href="' + link + '" data-act="link" rel="noopener noreferrer">' + emphasis(label) + "</a>"));
    s = emphasis(s);
    return s.replace(/\u0001(\d+)\u0001/g, (_, n) => held[+n]);
  }

  /** @param {string} s */
  function emphasis(s) {
    s = s.replace(/\*\*(?=\S)([^\n]*?\S)\*\*/g, "<strong>$1</strong>");
    // double underscores only around words, never inside one (snake__case__name stays as written)
    s = s.replace(/(^|[^\w])__(?=[^\s_])([^\n]*?[^\s_])__(?!\w)/g, "$1<strong>$2</strong>");
    return s.replace(/(^|[^*])\*(?![\s*])([^*\n]*?[^\s*])\*(?!\*)/g, "$1<em>$2</em>");
  }

  /**
   * A small Markdown renderer for model output: fenced code (an unclosed fence runs to the end, so a block
   * that is still streaming shows), headings, lists, quotes, tables, inline code, bold, italic, http(s) links.
   * @param {any} src
   */
  function md(src) {
    /** @type {string[]} */ const blocks = [];
    let text = String(src == null ? "" : src).replace(/\r\n?/g, "\n").replace(/[\u0000\u0001]/g, "");
    text = text.replace(/```([\w+-]*)\n?([\s\S]*?)(?:```|$)/g, (_, lang, code) =>
      "\n\u0000" + (blocks.push(codeBlock(lang, code.replace(/\n$/, ""))) - 1) + "\u0000\n");
    const lines = esc(text).split("\n");
    let out = "";
    /** @type {string[]} */ let para = [];
    /** @type {"ul" | "ol" | null} */ let list = null;
    const endPara = () => { if (para.length) out += "<p>" + para.map(inline).join("<br>") + "</p>"; para = []; };
    const endList = () => { if (list) out += "</" + list + ">"; list = null; };
    /** @param {"ul" | "ol"} kind @param {string} item */
    const addItem = (kind, item) => {
      endPara();
      if (list !== kind) { endList(); out += "<" + kind + ">"; list = kind; }
      out += "<li>" + inline(item) + "</li>";
    };
    const isRow = (/** @type {string} */ l) => /^\|.*\|\s*$/.test(l);
    /** @param {string} l */
    const cells = (l) => l.trim().slice(1, -1).split("|").map((c) => inline(c.trim()));
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      let m;
      if ((m = /^\s*\u0000(\d+)\u0000\s*$/.exec(line))) { endPara(); endList(); out += blocks[+m[1]]; continue; }
      if (!line.trim()) { endPara(); endList(); continue; }
      if ((m = /^#{1,4}\s+(.*)$/.exec(line))) { endPara(); endList(); out += "<h3>" + inline(m[1]) + "</h3>"; continue; }
      if ((m = /^\s*[-*+]\s+(.*)$/.exec(line))) { addItem("ul", m[1]); continue; }
      if ((m = /^\s*\d+[.)]\s+(.*)$/.exec(line))) { addItem("ol", m[1]); continue; }
      if ((m = /^&gt;\s?(.*)$/.exec(line))) { endPara(); endList(); out += "<blockquote>" + inline(m[1]) + "</blockquote>"; continue; }
      if (isRow(line) && i + 1 < lines.length && /^[\s|:-]+$/.test(lines[i + 1]) && lines[i + 1].includes("-")) {
        endPara(); endList();
        out += '<div class="tbl"><table><thead><tr>' + cells(line).map((c) => "<th>" + c + "</th>").join("") + "</tr></thead><tbody>";
        i++;
        while (i + 1 < lines.length && isRow(lines[i + 1])) {
          i++;
          out += "<tr>" + cells(lines[i]).map((c) => "<td>" + c + "</td>").join("") + "</tr>";
        }
        out += "</tbody></table></div>";
        continue;
      }
      endList();
      para.push(line);
    }
    endPara(); endList();
    return out.replace(/\u0000(\d+)\u0000/g, (_, n) => blocks[+n]);
  }

  /* ---- markup pieces: each escapes what it is given ---- */

  /**
   * How far something is, 0 to 100: `done` of `total`, clamped; `unknown` while the total is not known.
   * Every progress bar and meter takes its figure from here.
   * @param {any} done @param {any} total @param {number} [unknown]
   */
  function percent(done, total, unknown = 0) {
    const t = Number(total) || 0;
    return t > 0 ? Math.min(100, Math.max(0, (100 * (Number(done) || 0)) / t)) : unknown;
  }

  /** A percent as bars show it: one decimal. @param {number} pct */
  function pctText(pct) { return pct.toFixed(1); }

  /**
   * A progress bar at `pct` (see `percent`); `barId`, when given, names its filling for updates in place.
   * @param {string} label @param {number} pct @param {string} [barId]
   */
  function progressHtml(label, pct, barId) {
    return '<div class="progress" role="progressbar" aria-label="' + esc(label) + '" aria-valuemin="0" aria-valuemax="100" aria-valuenow="' + pctText(pct) + '">' +
      "<i" + (barId ? ' id="' + esc(barId) + '"' : "") + ' style="width:' + pctText(pct) + '%"></i></div>';
  }

  /** Moves a bar drawn by `progressHtml` (given the bar or its filling) to `pct`. @param {Element} el @param {number} pct */
  function setProgress(el, pct) {
    const bar = /** @type {HTMLElement} */ (el.classList.contains("progress") ? el : el.parentElement);
    bar.setAttribute("aria-valuenow", pctText(pct));
    /** @type {HTMLElement} */ (bar.firstElementChild).style.width = pctText(pct) + "%";
  }

  /** `data-` attributes from an object (names as given, values escaped; null values left out). @param {Record<string, any>} [data] */
  function dataAttrs(data) {
    let out = "";
    for (const k of Object.keys(data || {})) if (data && data[k] != null) out += " data-" + k + '="' + esc(data[k]) + '"';
    return out;
  }

  /**
   * A button that shows only an icon: `label` names it for assistive technology and, unless `o.title` is
   * false, is its tooltip. `o.cls`: classes in front of "btn icon"; `o.look`: the look after it (default
   * "sm ghost"); `o.size`: the icon's size (as `ic`); `o.data`: its data attributes.
   * @param {string} act @param {string} label @param {string} icon
   * @param {{cls?: string, look?: string, size?: string, data?: Record<string, any>, title?: boolean, disabled?: boolean}} [o]
   */
  function iconBtn(act, label, icon, o = {}) {
    const cls = (o.cls ? o.cls + " " : "") + "btn icon" + (o.look == null ? " sm ghost" : o.look ? " " + o.look : "");
    return '<button class="' + esc(cls) + '" type="button" data-act="' + esc(act) + '"' + dataAttrs(o.data) +
      (o.title === false ? "" : ' title="' + esc(label) + '"') + ' aria-label="' + esc(label) + '"' + (o.disabled ? " disabled" : "") + ">" +
      ic(icon, o.size) + "</button>";
  }

  /**
   * The entries of a choice list: `[value, label]` pairs, the one equal to `current` chosen. With `keep`, a
   * `current` that is none of them is listed too (labelled by `keep`): among numbers in number order, else
   * last. Without it nothing is chosen then.
   * @param {[any, any][]} pairs @param {any} current @param {(v: any) => string} [keep]
   * @returns {{value: string, label: string, on: boolean}[]}
   */
  function optionList(pairs, current, keep) {
    const list = pairs.map(([v, l]) => ({ value: String(v), label: String(l), on: current != null && String(v) === String(current) }));
    if (keep && current != null && !list.some((o) => o.on)) {
      const at = typeof current === "number" ? pairs.findIndex(([v]) => typeof v === "number" && v > current) : -1;
      list.splice(at < 0 ? list.length : at, 0, { value: String(current), label: String(keep(current)), on: true });
    }
    return list;
  }

  /** The `<option>` markup of `optionList`. @param {[any, any][]} pairs @param {any} current @param {(v: any) => string} [keep] */
  function optionsHtml(pairs, current, keep) {
    return optionList(pairs, current, keep).map((o) => '<option value="' + esc(o.value) + '"' + (o.on ? " selected" : "") + ">" + esc(o.label) + "</option>").join("");
  }

  /** A facts list's rows (label, value); a value is text, or `{html}`: markup built from escaped parts. @param {[string, any][]} rows */
  function factsHtml(rows) {
    return rows.map(([k, v]) => "<div><dt>" + esc(k) + "</dt><dd>" + (isObj(v) && typeof v.html === "string" ? v.html : esc(v)) + "</dd></div>").join("");
  }

  /** @param {string} text @param {string} [tone] @param {string} [title] */
  function badge(text, tone, title) {
    return '<span class="badge' + (tone ? " " + tone : "") + '"' + (title ? ' title="' + esc(title) + '"' : "") + ">" + esc(text) + "</span>";
  }

  /** Today as YYYY-MM-DD in local time. */
  function localDay() {
    const d = new Date();
    return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
  }

  /** @param {number} n @param {string} word */
  function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }

  /** Runs a call from a button, keeping the button disabled until it answers (no double moves). @param {HTMLElement} el @param {() => Promise<void>} fn */
  async function busy(el, fn) {
    const b = /** @type {HTMLButtonElement} */ (el);
    b.disabled = true;
    try { await fn(); } finally { b.disabled = false; }
  }

  /** The page's fixed elements by id, found at start-up. @type {Record<string, HTMLElement>} */
  const $ = {};

  /**
   * Replaces the main area and puts keyboard focus back on the control that had it (by id, else by its
   * action and data), so a redraw from a job event does not throw a keyboard user out.
   * @param {string} html
   */
  function drawMain(html) {
    const a = /** @type {any} */ (document.activeElement);
    let sel = "";
    if (a && a !== document.body && $.main.contains(a)) {
      if (a.id) sel = "#" + CSS.escape(a.id);
      else if (a.dataset && a.dataset.act) {
        sel = '[data-act="' + CSS.escape(a.dataset.act) + '"]';
        for (const k of ["key", "val", "path", "url"]) if (a.dataset[k] != null) sel += "[data-" + k + '="' + CSS.escape(a.dataset[k]) + '"]';
      }
    }
    const caret = a && typeof a.selectionStart === "number" ? [a.selectionStart, a.selectionEnd] : null;
    const scrolled = a ? a.scrollTop : 0; // a long script being edited stays where it was
    $.main.innerHTML = html;
    const back = /** @type {any} */ (sel ? $.main.querySelector(sel) : null);
    if (back && !back.disabled) {
      back.focus({ preventScroll: true });
      if (caret && typeof back.setSelectionRange === "function") back.setSelectionRange(caret[0], caret[1]);
      if (scrolled) back.scrollTop = scrolled;
    }
  }

  function isOpen() { return !!(S.status && S.status.model); }
  function isReady() { return isOpen() && S.status.state === "ready"; }
  function openName() { return isOpen() ? bottleName(S.status.model) : ""; }
  /** The second glass as the status tells it (an idle one when the host says nothing of it). */
  function second() { return (S.status && isObj(S.status.second) && S.status.second) || { state: "idle", model: "" }; }
  function secondReady() { return !!second().model && second().state === "ready"; }

  /* ---------------------------------------------------------------- the shell */

  /** Click actions by their data-act name: (element, event). @type {Record<string, (el: HTMLElement, ev: Event) => void>} */
  const ACTS = {};
  /** Change/input actions by their data-change name. @type {Record<string, (el: any, ev: Event) => void>} */
  const CHANGES = {};

  /**
   * The settings' saving: only what changed here goes to the host, which merges it key by key (a key's newest
   * change wins) and answers with the settings as they now stand, other pages' changes included. `known` is the
   * settings as this page last sent or took them; `pending` the changes not yet sent, by key path; one save
   * is in flight at a time, and a change made meanwhile goes with the next.
   */
  const cfgSync = { known: clone(DEF), /** @type {Map<string, {key: string[], value: any, at: number}>} */ pending: new Map(), busy: false, again: false };

  /**
   * The settings that differ between `from` and `to`, as key paths and values: plain objects are compared key
   * by key, anything else (lists included) as a whole. Keys only in `from` are left alone.
   * @param {any} from @param {any} to @param {string[]} [at] @returns {{key: string[], value: any}[]}
   */
  function cfgChanges(from, to, at = []) {
    /** @type {{key: string[], value: any}[]} */ const out = [];
    for (const k of Object.keys(isObj(to) ? to : {})) {
      const a = isObj(from) ? from[k] : undefined, b = to[k];
      if (isObj(b) && isObj(a)) out.push(...cfgChanges(a, b, at.concat([k])));
      else if (JSON.stringify(a) !== JSON.stringify(b)) out.push({ key: at.concat([k]), value: b === undefined ? null : clone(b) });
    }
    return out;
  }

  /**
   * Saves the settings changed since the last save (call it after every change of `S.cfg`); `group`, when
   * given, is sent whole, changed or not (Defaults: every key of it is set now, over any other page's change).
   * @param {string} [group]
   */
  function saveCfg(group) {
    const now = Date.now();
    const changes = cfgChanges(cfgSync.known, S.cfg);
    if (group) changes.push(...cfgChanges({}, { [group]: S.cfg[group] }));
    for (const c of changes) cfgSync.pending.set(JSON.stringify(c.key), { key: c.key, value: c.value, at: now });
    cfgSync.known = clone(S.cfg);
    writeCfg();
  }

  /** Sends the pending changes (with none, only reads) and takes the merged settings. */
  async function writeCfg() {
    if (cfgSync.busy) { cfgSync.again = true; return; }
    cfgSync.busy = true;
    const sent = [...cfgSync.pending.entries()];
    cfgSync.pending.clear();
    try {
      const merged = await api("saveCfg", { changes: sent.map((e) => e[1]), page: PAGE_ID });
      // the kit answering without a host keeps the whole object in its own store
      if (!isObj(merged)) await K.store.set("cfg", S.cfg);
      else adoptCfg(merged);
    } catch (e) {
      for (const [k, c] of sent) if (!cfgSync.pending.has(k)) cfgSync.pending.set(k, c);
      toast("Couldn't save settings: " + errText(e));
    }
    cfgSync.busy = false;
    if (cfgSync.again) { cfgSync.again = false; writeCfg(); }
  }

  /** Takes the host's settings, with the changes made here and not yet sent on top. @param {any} stored */
  function adoptCfg(stored) {
    const next = mergeCfg(DEF, stored);
    for (const c of cfgSync.pending.values()) {
      let node = next;
      for (const k of c.key.slice(0, -1)) node = isObj(node[k]) ? node[k] : (node[k] = {});
      node[c.key[c.key.length - 1]] = clone(c.value);
    }
    cfgSync.known = clone(next);
    if (JSON.stringify(next) === JSON.stringify(S.cfg)) return;
    S.cfg = next;
    if (S.tab === "tune") render();
  }

  /** This page load's name for the host (the desktop shim's, which its event stream and chat turns carry): the
   * page skips the "cuvara-chats" events of its own saves. */
  const PAGE_ID = typeof window !== "undefined" && /** @type {any} */ (window).CUVARA_PAGE ? String(/** @type {any} */ (window).CUVARA_PAGE) : K ? K.uid() : "";
  /** Ids of the chats changed here and not yet saved, and of the chats deleted here and not yet saved. */
  const chatsDirty = new Set(), chatsGone = new Set();

  /** Marks a chat as changed here: its change time, and a place in the next save. @param {any} chat */
  function touchChat(chat) {
    chat.changed = Date.now();
    chatsDirty.add(String(chat.id));
  }

  /**
   * Saves the history 300 ms after the last change (`chat`, when given, is the one that changed). Nothing is
   * written while a reply streams: the user's message is written when it is sent, and the reply (with
   * anything else changed meanwhile) once it ends.
   * @param {any} [chat]
   */
  function saveChats(chat) {
    if (chat) touchChat(chat);
    clearTimeout(S.saves.timer);
    S.saves.timer = setTimeout(() => { if (!S.gen) writeChats(); }, CHAT_SAVE_MS);
  }

  /**
   * Sends the chats changed and deleted here (a chat a reply is streaming into with the reply as it stands, its
   * `turn` marking it unfinished) and takes the host's merged list, which holds what other pages saved
   * meanwhile. One save at a time; a change made meanwhile waits for the next. With nothing to send this only
   * reads the list.
   */
  async function writeChats() {
    clearTimeout(S.saves.timer);
    if (S.saves.busy) { S.saves.again = true; return; }
    S.saves.busy = true;
    const ids = [...chatsDirty];
    const gone = [...chatsGone];
    const changed = ids.map((id) => S.chats.find((c) => String(c.id) === id)).filter(Boolean);
    for (const id of ids) chatsDirty.delete(id);
    for (const id of gone) chatsGone.delete(id);
    try {
      const merged = await api("saveChats", { changed, deleted: gone, page: PAGE_ID });
      // the kit answering without a host keeps the whole list in its own store
      if (!Array.isArray(merged)) await K.store.set("chats", S.chats.slice(0, CHATS_KEPT));
      const keep = new Set(chatsDirty);
      if (S.gen) keep.add(String(S.gen.chat));
      const next = Array.isArray(merged) ? adoptChats(S.chats, merged, keep, chatsGone) : S.chats;
      if (next.length !== S.chats.length || next.some((c, i) => c !== S.chats[i])) {
        S.chats = next;
        if (!chatById(S.cur)) S.cur = S.chats.length ? S.chats[0].id : null;
        drawSide();
        if (S.tab === "chat" && !S.gen) render();
        settleTurns();
      }
    } catch (e) {
      for (const id of ids) chatsDirty.add(id);
      for (const id of gone) chatsGone.add(id);
      toast("Couldn't save chats: " + errText(e));
    }
    S.saves.busy = false;
    if (S.saves.again) { S.saves.again = false; writeChats(); }
  }

  /**
   * The chat list after a save: the host's merged list, except that a chat in `keep` (changed here since, or
   * streaming) keeps this page's record even when the host has none yet, a chat deleted here since (`gone`)
   * stays out, and a record this page already holds in the same version stays the same object. Newest first.
   * @param {any[]} local @param {any[]} merged @param {Set<string>} keep @param {Set<string>} gone
   */
  function adoptChats(local, merged, keep, gone) {
    const mine = new Map(local.map((c) => [String(c.id), c]));
    const version = (/** @type {any} */ c) => (c.changed != null ? c.changed : c.at);
    const out = [], seen = new Set();
    for (const c of merged) {
      if (!isObj(c) || c.id == null || !Array.isArray(c.msgs)) continue;
      const id = String(c.id);
      if (gone.has(id) || seen.has(id)) continue;
      seen.add(id);
      const own = mine.get(id);
      out.push(own && (keep.has(id) || version(own) === version(c)) ? own : c);
    }
    for (const c of local) {
      const id = String(c.id);
      if (keep.has(id) && !seen.has(id) && !gone.has(id)) { seen.add(id); out.push(c); }
    }
    return out.sort((a, b) => (Number(b.at) || 0) - (Number(a.at) || 0));
  }

  /**
   * The screens, one row each in tab order (Ctrl+1 to Ctrl+4), which is all the shell knows of them:
   * - `draw()` rebuilds the main area from `S`;
   * - `side()`, when given, fills the side bar under the tabs (else it stays empty);
   * - `job(rec, prev)` sees every job event whatever screen is shown (`prev`: the record it replaces);
   * - `jobKinds`: the kinds of job the screen starts, and `finished(rec)` what a finished one of them says, as
   *   [toast, notification]; with `ownsJobs` the screen draws those jobs itself, so no job card shows them there;
   * - `keys(e)` sees every key press before the shell, and answers true when it took it;
   * - `hold()`, when true, keeps background changes (a refresh, the engine) from redrawing the screen;
   * - `tick()` runs every 5 seconds while the screen is shown;
   * - `owns(rec)`, when true, means the screen shows that job itself (beyond its own kinds), so no card covers it.
   * @type {{id: string, label: string, icon: string, draw: () => void, side?: () => void, job?: (rec: any, prev: any) => void,
   *   jobKinds?: string[], finished?: (rec: any) => [string, string], ownsJobs?: boolean, keys?: (e: KeyboardEvent) => boolean,
   *   hold?: () => boolean, tick?: () => void, owns?: (rec: any) => boolean}[]}
   */
  const SCREENS = [
    { id: "chat", label: "Taste", icon: "message-circle", draw: renderChat, side: tasteSide, keys: tasteKeys, hold: () => !!S.gen },
    { id: "cellar", label: "Cellar", icon: "wine", draw: renderCellar, job: cellarJob, jobKinds: ["download", "import"], finished: cellarFinished },
    { id: "blend", label: "Blend", icon: "flask-conical", draw: renderBlend, job: blendJob, jobKinds: ["blend"], finished: blendFinished, ownsJobs: true, keys: shelfKeys,
      owns: (j) => S.blend.proofIds.has(String(j.id)) },
    { id: "tune", label: "Tune", icon: "sliders-horizontal", draw: renderTune, tick: paintHw, job: proofJob, jobKinds: ["proof"], finished: proofFinished },
  ];

  /** The row of screen `id`, Taste's for an unknown one. @param {string} id */
  function screenOf(id) { return SCREENS.find((sc) => sc.id === id) || SCREENS[0]; }

  /** Redraws the main area for the current tab. */
  function render() {
    $.main.dataset.tab = S.tab;
    screenOf(S.tab).draw();
  }

  /** Redraws the current screen after a change it did not ask for, unless it holds still meanwhile. */
  function redraw() {
    const sc = screenOf(S.tab);
    if (!(sc.hold && sc.hold())) render();
  }

  /** Takes a new engine status and shows it in the status pill. @param {any} st */
  function setStatus(st) {
    S.status = st;
    pill();
  }

  /** The status members that tell a glass's engine, as its events tell them too. */
  const ENGINE_MEMBERS = ["state", "error", "model", "opts", "info"];

  /**
   * Asks the host for its status. An engine event that arrived while the answer was on its way is newer than
   * what the answer says of that glass (another page may have poured or corked meanwhile), so that glass
   * stays as the event left it; the rest of the answer is taken.
   * @param {any} [args]
   */
  async function readStatus(args) {
    const seen = S.engineSeen.slice();
    const st = await api("status", args);
    if (!isObj(st)) return st;
    const now = S.status || {};
    if (seen[0] !== S.engineSeen[0]) for (const k of ENGINE_MEMBERS) if (k in now) st[k] = now[k];
    if (seen[1] !== S.engineSeen[1] && now.second) st.second = now.second;
    return st;
  }

  function drawTabs() {
    $.tabs.innerHTML = SCREENS.map((t, i) =>
      '<button type="button" class="list-item tab' + (t.id === S.tab ? " active" : "") + '" data-act="tab" data-tab="' + t.id + '"' +
      (t.id === S.tab ? ' aria-current="page"' : "") + ' title="' + t.label + " (Ctrl+" + (i + 1) + ')">' + ic(t.icon, "") +
      '<span class="tab-label">' + t.label + "</span></button>").join("");
  }

  function drawSide() {
    const sc = screenOf(S.tab);
    if (sc.side) sc.side();
    else $.sideExtra.innerHTML = "";
  }

  /** Taste's side bar: the Tastings list with its tools and search. */
  function tasteSide() {
    $.sideExtra.innerHTML =
      '<div class="chats-head"><h2 class="section-label">Tastings</h2><div class="chats-tools">' +
      iconBtn("exportall", "Export all chats", "save", { disabled: !S.chats.length }) +
      iconBtn("importchats", "Import chats", "import") + iconBtn("newchat", "New chat (Ctrl+N)", "plus") + "</div></div>" +
      '<input type="file" id="chatFile" accept=".json,application/json" hidden data-change="chatfile">' +
      (S.chats.length ? '<div class="chat-search">' + ic("search") + '<input type="search" class="input" id="chatSearch" placeholder="Search chats" aria-label="Search chats" ' +
        'autocomplete="off" spellcheck="false" data-input="chatsearch" value="' + esc(S.taste.query) + '"></div>' : "") +
      '<div class="chat-list" id="chatList"></div>';
    drawChatList();
  }

  /**
   * Each chat's row of the Tastings list with the markup it was drawn from, kept while a search leaves it out:
   * a keystroke takes rows out and puts kept ones back, and only a row whose markup changed is made anew.
   * @type {Map<string, {html: string, el: Element}>}
   */
  const chatRows = new Map();

  /** @param {any} c */
  function chatRowHtml(c) {
    return '<div class="chat-row list-item' + (c.id === S.cur ? " active" : "") + '">' +
      '<button type="button" class="chat-open" data-act="openchat" data-id="' + esc(c.id) + '"' + (c.id === S.cur ? ' aria-current="true"' : "") + ">" +
      esc(c.title || "New tasting") + "</button>" +
      iconBtn("delchat", "Delete", "x", { cls: "chat-del", data: { id: c.id } }) + "</div>";
  }

  /** The rows of the Tastings list that match the search. */
  function drawChatList() {
    const list = document.getElementById("chatList");
    if (!list) return;
    const found = matchChats(S.chats, S.taste.query);
    if (!found.length) {
      list.innerHTML = '<p class="faint chats-empty" role="status">' + (S.chats.length ? "No chats match “" + esc(S.taste.query.trim()) + "”." : "Your chats appear here.") + "</p>";
    } else {
      placeInOrder(list, found.map((c) => {
        const html = chatRowHtml(c);
        let row = chatRows.get(String(c.id));
        if (!row || row.html !== html) {
          row = { html, el: /** @type {Element} */ (elementOf(html)) };
          chatRows.set(String(c.id), row);
        }
        return row.el;
      }));
    }
    if (chatRows.size > S.chats.length) {  // rows of deleted chats go
      const ids = new Set(S.chats.map((c) => String(c.id)));
      for (const id of [...chatRows.keys()]) if (!ids.has(id)) chatRows.delete(id);
    }
  }

  /** @param {string} tab */
  function go(tab) {
    if (!SCREENS.some((t) => t.id === tab)) tab = "chat";
    const moved = tab !== S.tab;
    S.tab = tab;
    history.replaceState(null, "", "#" + tab);
    drawTabs();
    drawSide();
    render();
    if (moved) $.main.scrollTop = 0; // a screen opens at its top, not where the last one was scrolled to
    paintJobs();
  }

  /**
   * Re-reads status, bottles, catalog and running jobs; a failed call leaves everything as it was, and so does
   * an answer that comes back after a later one was shown (it would bring back an older cellar).
   */
  async function refresh() {
    const asked = ++S.reads.asked;
    let st, cel, cat, jobs, proofs;
    try {
      [st, cel, cat, jobs, proofs] = await Promise.all([readStatus(), api("cellar"), api("catalog"), api("jobs"),
        api("proofHistory").catch(() => S.proofs)]);
    } catch (e) {
      return;
    }
    if (asked < S.reads.shown) return;
    S.reads.shown = asked;
    setStatus(st);
    S.bottles = (cel && cel.bottles) || [];
    S.cellarDir = cel && cel.dir;
    S.diskFree = cel && cel.disk_free;
    S.catalog = Array.isArray(cat) ? cat : [];
    if (Array.isArray(proofs)) S.proofs = proofs;
    for (const j of Array.isArray(jobs) ? jobs : []) if (j && j.state === "running" && !S.ended.has(j.id)) S.jobs.set(j.id, j);
    if (Array.isArray(jobs)) blendFromJobs(jobs);
    paintJobs();
    redraw();
  }

  function pill() {
    const st = S.status || {};
    const state = S.loading ? "loading" : st.state || "idle";
    const loading = S.loading || (st.state === "loading" && isOpen() ? openName() : "");
    $.pour.className = "pill " + state;
    let text;
    if (loading) text = "Uncorking " + loading + "…";
    else if (st.state === "error") text = "Engine error — see Tune";
    else text = isOpen() ? openName() : "No bottle open";
    $.pourName.textContent = text;
    $.pourTps.textContent = isOpen() && S.lastTps != null ? Number(S.lastTps).toFixed(1) + " tok/s" : "";
    $.eject.hidden = !isOpen();
    // the second glass, when it holds a bottle, has its own part of the pill and its own Cork
    const sec = second();
    const name2 = S.loading2 ? "uncorking " + S.loading2 + "…" : sec.model ? bottleName(sec.model) : "";
    $.pourGlass2.hidden = !name2;
    $.pourGlass2.className = "glass2 " + (S.loading2 ? "loading" : sec.state || "idle");
    $.pourName2.textContent = name2 ? "Glass 2: " + name2 : "";
    $.eject2.hidden = !sec.model;
    $.eject2.title = sec.model ? "Close " + bottleName(sec.model) + " in the second glass and free its memory" : "";
    const both = isOpen() && !!sec.model;
    $.ejectText.textContent = both ? "Cork glass 1" : "Cork";
    $.eject.title = both ? "Close " + openName() + " in the first glass and free its memory" : "Close the model and free its memory";
  }

  /** Loads a bottle into the engine. @param {string} path @param {boolean} [quiet] */
  async function pour(path, quiet) {
    const name = bottleName(path);
    S.loading = name;
    S.pourError = "";
    pill();
    redraw();
    try {
      const r = await api("load", Object.assign({ path }, S.cfg.engine));
      S.cfg.last = path;
      saveCfg();
      try { setStatus(await readStatus()); } catch (e) { /* the pill keeps the last status */ }
      if (S.status) S.status.info = r && r.info;
      if (!quiet) {
        const off = r && r.info && r.info.offload;
        toast("🍷 " + name + " poured in " + (r && r.secs) + "s" + (Array.isArray(off) ? " · " + off[0] + "/" + off[1] + " layers on GPU" : ""));
      }
    } catch (e) {
      S.pourError = errText(e);
      toast("Couldn't open " + name + ": " + errText(e));
      try { setStatus(await readStatus()); } catch (e2) { /* keep the last status */ }
    }
    S.loading = false;
    S.lastTps = null;
    pill();
    redraw();
  }

  async function cork() {
    try {
      await api("unload");
    } catch (e) {
      toast(errText(e));
      return;
    }
    S.lastTps = null;
    setStatus(Object.assign({}, S.status, { model: "", state: "idle", info: null }));
    render();
  }

  /** Corks the second glass. */
  async function cork2() {
    try {
      await api("unload", { glass: 2 });
    } catch (e) {
      toast(errText(e));
      return;
    }
    setStatus(Object.assign({}, S.status, { second: Object.assign({}, second(), { model: "", state: "idle", info: null, opts: {} }) }));
    render();
  }

  /** How far a download's bar in the Cellar is: a sliver (2%) while its size is unknown. @param {any} j */
  function downloadPercent(j) { return percent(j.done, j.total, 2); }

  /** How far a job is on its card: all of it once done. @param {any} j */
  function jobPercent(j) { return j.state === "done" ? 100 : percent(j.done, j.total); }

  /** @param {any} j */
  function jobLine(j) {
    if (j.state === "running") {
      const pct = Math.round(jobPercent(j));
      if (j.kind === "download") {
        if (j.retry) return j.retry; // a dropped or stalled transfer waiting for its next try
        return fmtB(j.done) + (Number(j.total) > 0 ? " / " + fmtB(j.total) : "") + (Number(j.rate) > 0 ? " · " + fmtB(j.rate) + "/s" : "");
      }
      if (j.kind === "blend") return pct + "% · " + (j.stage || "");
      return pct + "%";
    }
    if (j.state === "done") return "Done ✓";
    if (j.state === "cancelled") return "Cancelled";
    return j.error || "Failed";
  }

  /** A failed job whose card keeps what went wrong in detail (a transfer's own words): it stays until dismissed. @param {any} j */
  function keptJob(j) { return j.state === "error" && !!j.detail; }

  /** Job cards in the bottom-right column, updated in place so a click on "cancel" is never lost. */
  function paintJobs() {
    const here = screenOf(S.tab);
    const shown = [...S.jobs.values()].filter((j) => !(here.ownsJobs && here.jobKinds && here.jobKinds.includes(j.kind)) && !(here.owns && here.owns(j)));
    const keep = new Set(shown.map((j) => String(j.id)));
    for (const card of [...$.jobs.children]) if (!keep.has(/** @type {HTMLElement} */ (card).dataset.job || "")) card.remove();
    for (const j of shown) {
      let card = /** @type {HTMLElement | null} */ ($.jobs.querySelector('[data-job="' + CSS.escape(String(j.id)) + '"]'));
      if (!card) {
        card = document.createElement("div");
        card.className = "job glass";
        card.dataset.job = String(j.id);
        card.innerHTML =
          '<div class="job-head">' + ic(j.kind === "blend" ? "flask-conical" : j.kind === "proof" ? "weight" : "download") +
          '<span class="job-title"></span>' + iconBtn("canceljob", "Cancel", "x", { data: { id: j.id } }) +
          iconBtn("dismissjob", "Dismiss", "x", { data: { id: j.id } }) + "</div>" +
          progressHtml(j.title || j.id, jobPercent(j)) + '<div class="job-line faint"></div>' +
          '<details class="job-detail" hidden><summary>Details</summary><code></code></details>';
        $.jobs.appendChild(card);
      }
      card.dataset.state = j.state;
      /** @type {HTMLElement} */ (card.querySelector(".job-title")).textContent = j.title || j.id;
      /** @type {HTMLElement} */ (card.querySelector("[data-act=canceljob]")).hidden = j.state !== "running";
      /** @type {HTMLElement} */ (card.querySelector("[data-act=dismissjob]")).hidden = !keptJob(j);
      const detail = /** @type {HTMLElement} */ (card.querySelector(".job-detail"));
      detail.hidden = !keptJob(j);
      /** @type {HTMLElement} */ (detail.querySelector("code")).textContent = j.detail || "";
      const bar = /** @type {HTMLElement} */ (card.querySelector(".progress"));
      bar.setAttribute("aria-label", j.title || j.id);
      setProgress(bar, jobPercent(j));
      /** @type {HTMLElement} */ (card.querySelector(".job-line")).textContent = jobLine(j);
    }
  }

  /** A job record from an event (or a page placeholder replaced by its first event). @param {any} rec */
  function onJob(rec) {
    if (!rec || rec.id == null) return;
    if (rec.state === "running" && S.ended.has(rec.id)) return;
    const prev = S.jobs.get(rec.id);
    if (rec.state !== "running") S.ended.add(rec.id);
    S.jobs.set(rec.id, rec);
    if (prev && prev.state === "running" && rec.state !== "running") {
      if (rec.state === "done") {
        const owner = SCREENS.find((sc) => sc.jobKinds && sc.jobKinds.includes(rec.kind) && sc.finished);
        const plain = (rec.title || rec.id) + " finished";
        const [said, told] = owner && owner.finished ? owner.finished(rec) : [plain, plain];
        toast(said);
        K.sys.notify("Cuvara", told).catch(() => {});
      } else if (rec.state === "error") {
        toast((rec.title || rec.id) + ": " + (rec.error || "Failed"));
      }
      refresh();
      setTimeout(() => {
        const now = S.jobs.get(rec.id);
        if (now && now.state !== "running" && !keptJob(now)) { S.jobs.delete(rec.id); paintJobs(); }
      }, JOB_LINGER_MS);
    }
    paintJobs();
    for (const sc of SCREENS) if (sc.job) sc.job(rec, prev);
  }

  /**
   * Puts a job the page just started on screen before its first event. A job can finish before its id comes
   * back (a move within one disk is a single rename), so its end event may already be here; it then goes
   * through `onJob` as a transition, so it still gets its toast, a refresh and its removal.
   * @param {any} rec
   */
  function placeholderJob(rec) {
    const placeholder = Object.assign({ state: "running", done: 0, total: 0 }, rec);
    const early = S.jobs.get(rec.id);
    if (early && early.state !== "running") {
      S.jobs.set(rec.id, placeholder);
      onJob(early);
      return;
    }
    if (!early) S.jobs.set(rec.id, placeholder);
    paintJobs();
  }

  /**
   * Follows the engine whoever changed it (this page, another page, or the engine ending by itself): the
   * status takes the event's state, bottle and facts, and the pill and the screen are drawn again.
   * @param {any} d
   */
  function onEngine(d) {
    if (!d || !d.state) return;
    S.engineSeen[Number(d.glass) === 2 ? 1 : 0]++;
    if (Number(d.glass) === 2) { onSecondEngine(d); return; }
    const st = Object.assign({}, S.status || {}, engineStatus(d));
    if (st.model !== (S.status || {}).model) S.lastTps = null;
    // this page's own pour has settled once its bottle is ready, even while the load's answer is on its way
    if (S.loading && d.state === "ready" && bottleName(st.model) === S.loading) S.loading = false;
    // a pour of this page that failed says so itself, once (its event may come before or after its answer)
    if (d.state === "error" && !S.loading && d.error !== S.pourError) toast("Engine: " + (d.error || ""));
    if (d.state !== "error") S.pourError = "";
    setStatus(st);
    redraw();
  }

  /** The second glass followed the same way (it has no pill: Taste shows it in Compare). @param {any} d */
  function onSecondEngine(d) {
    const was = second();
    const next = Object.assign({ glass: 2 }, was, engineStatus(d));
    if (S.loading2 && d.state === "ready" && bottleName(next.model) === S.loading2) S.loading2 = false;
    if (d.state === "error") toast("Second glass: " + (d.error || ""));
    setStatus(Object.assign({}, S.status || {}, { second: next }));
    redraw();
  }

  /**
   * The status members a "cuvara-engine" event tells: a bottle while it loads or is ready, none otherwise;
   * the error only with "error" (a new load clears it).
   * @param {any} d
   */
  function engineStatus(d) {
    const open = d.state === "loading" || d.state === "ready";
    /** @type {any} */ const st = { state: d.state, model: open ? String(d.model || "") : "", info: d.state === "ready" ? d.info || null : null, opts: open && isObj(d.opts) ? d.opts : {} };
    if (d.state === "error") st.error = String(d.error || "");
    else if (open) st.error = "";
    return st;
  }

  /** Copies text to the clipboard, with a fallback where the asynchronous clipboard is missing. @param {string} text */
  async function copyText(text) {
    try {
      if (navigator.clipboard && window.isSecureContext) { await navigator.clipboard.writeText(text); toast("Copied"); return; }
    } catch (e) { /* fall through to the selection copy */ }
    const ta = document.createElement("textarea");
    ta.value = text;
    ta.setAttribute("readonly", "");
    ta.style.position = "fixed";
    ta.style.opacity = "0";
    document.body.appendChild(ta);
    ta.select();
    let ok = false;
    try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
    ta.remove();
    toast(ok ? "Copied" : "Couldn't copy");
  }

  /** Every key press: the screens' own keys first, then Ctrl+1 to Ctrl+4 for the tabs. @param {KeyboardEvent} e */
  function onKey(e) {
    for (const sc of SCREENS) if (sc.keys && sc.keys(e)) return;
    if (e.ctrlKey && !e.altKey && !e.metaKey) {
      const n = ["1", "2", "3", "4"].indexOf(e.key);
      if (n >= 0) { e.preventDefault(); go(SCREENS[n].id); }
    }
  }

  ACTS.tab = (el) => go(el.dataset.tab || "chat");
  // every job's Cancel button (a job card, a download's card in the Cellar, the running blend) names its job
  ACTS.canceljob = (el) => { if (el.dataset.id) api("cancel", { id: el.dataset.id }).catch((e) => toast(errText(e))); };
  ACTS.dismissjob = (el) => { S.jobs.delete(el.dataset.id || ""); paintJobs(); };
  ACTS.link = (el) => { K.sys.open(el.getAttribute("href")).catch((/** @type {any} */ e) => toast(errText(e))); };
  ACTS.cellar = () => go("cellar");

  /* ---------------------------------------------------------------- Taste: the chat screen */
  // Pick a bottle and a persona, write, and watch the reply stream in; chats are kept in the store.
  // Token events repaint only the streaming message, at most once per display frame.


  /** @param {any} id */
  function chatById(id) { return S.chats.find((c) => c.id === id) || null; }
  function curChat() { return chatById(S.cur); }
  /** @param {any} id */
  function personaOf(id) { return PERSONAS.find((p) => p.id === id) || PERSONAS[0]; }
  /** @param {any} chat */
  function sysPrompt(chat) { return chat && chat.sys != null ? String(chat.sys) : personaOf(chat ? chat.persona : S.cfg.persona).prompt; }

  function makeChat() {
    const chat = { id: K.uid(), title: "", persona: S.cfg.persona || "default", sys: null, msgs: /** @type {any[]} */ ([]), at: Date.now() };
    S.chats.unshift(chat);
    S.cur = chat.id;
    return chat;
  }

  function newChat() {
    const chat = makeChat();
    S.taste.query = ""; // a new chat has no title yet: a search would hide it
    saveChats(chat);
    drawSide();
    render();
    setTimeout(() => { const ta = document.getElementById("draft"); if (ta) ta.focus(); }, 30);
  }

  /** The figures of a reply, each as markup and as plain text. @param {any} st @returns {[string, string][]} */
  function statsItems(st) {
    st = st || {};
    /** @type {[string, string][]} */ const out = [];
    if (st.tps != null) {
      const tps = Number(st.tps).toFixed(1);
      out.push(["<b>" + tps + "</b> tok/s", tps + " tok/s"]);
    }
    if (st.gen_n != null) out.push([esc(st.gen_n) + " tokens", st.gen_n + " tokens"]);
    if (st.ttft != null) {
      const t = "first token " + Math.round(Number(st.ttft) * 1000) + " ms";
      out.push([t, t]);
    }
    if (st.prompt_tps != null) {
      const t = "read " + Math.round(Number(st.prompt_tps)) + " tok/s";
      out.push([t, t]);
    }
    if (Number(st.draft_n) > 0) {
      const t = "⚡ " + (st.draft_ok || 0) + "/" + st.draft_n + " drafted";
      out.push([esc(t), t]);
    }
    if (st.finish === "length") out.push(["cut off (max tokens)", "cut off (max tokens)"]);
    if (st.finish === "stopped") out.push(["stopped", "stopped"]);
    return out;
  }

  /** @param {any} st @param {any} [error] */
  function statsHtml(st, error) {
    const out = statsItems(st).map((x) => x[0]);
    if (error) out.push('<span class="err">' + esc(error) + "</span>");
    if (st && typeof st.note === "string" && st.note) out.push('<span class="note">' + esc(st.note) + "</span>");
    return out.join('<span class="sep" aria-hidden="true"> · </span>');
  }

  /** @param {any} st @param {any} [error] */
  function statsText(st, error) {
    const out = statsItems(st).map((x) => x[1]);
    if (error) out.push(String(error));
    if (st && typeof st.note === "string" && st.note) out.push(st.note);
    return out.join(" · ");
  }

  /** @param {string} think @param {boolean} thinking */
  function thinkHtml(think, thinking) {
    return '<details class="think"' + (thinking ? " open" : "") + (think ? "" : " hidden") + "><summary>💭 " +
      (thinking ? "Thinking…" : "Thought for a moment") + '</summary><div class="think-text">' + esc(think) + "</div></details>";
  }

  /**
   * The end of the part of a streaming reply that can no longer change how it renders: just after its last
   * blank line outside a code fence. Everything before renders the same on its own, so a long reply is drawn
   * once and only the text after it is redrawn as tokens arrive.
   * @param {string} text
   */
  function settledEnd(text) {
    let end = 0, fences = 0, m;
    const re = /```|\n[ \t]*\n/g;
    while ((m = re.exec(text))) {
      if (m[0] === "```") fences++;
      else if (fences % 2 === 0) end = m.index + m[0].length;
    }
    return end;
  }

  /** The markup of each finished reply, with the text it was made from: a chat opened again is not parsed again. @type {WeakMap<object, {content: string, think: string, html: string}>} */
  const drawnBodies = new WeakMap();

  /** @param {any} m @param {boolean} streaming */
  function bodyHtml(m, streaming) {
    const content = String(m.content || ""), thought = String(m.think || "");
    if (!streaming) {
      const had = drawnBodies.get(m);
      if (had && had.content === content && had.think === thought) return had.html;
    }
    const parts = splitThink(content, thought);
    const think = parts.think.trim();
    if (!streaming) {
      const html = (think ? thinkHtml(think, false) : "") + md(parts.text);
      drawnBodies.set(m, { content, think: thought, html });
      return html;
    }
    if (S.gen && S.gen.waiting && !S.gen.pair && !m.content && !m.think) {
      return '<p class="waiting">Waiting for the other reply to finish…<span class="cursor" aria-hidden="true"></span></p>';
    }
    const cut = settledEnd(parts.text);
    return thinkHtml(think, !parts.text.trim()) + '<div class="settled">' + md(parts.text.slice(0, cut)) + "</div>" +
      '<div class="tail">' + md(parts.text.slice(cut)) + '</div><span class="cursor" aria-hidden="true"></span>';
  }

  /** @param {any} m @param {number} i @param {boolean} streaming @param {boolean} [last] the chat's last message */
  function msgHtml(m, i, streaming, last) {
    if (m.role === "assistant" && Array.isArray(m.replies)) return pairHtml(m, i, streaming);
    if (m.role === "user") {
      // a question left without a reply (the page went away before it was asked) can be asked again
      const retry = last && !S.gen ? '<button type="button" class="btn sm ghost" data-act="retry" data-i="' + i + '">' + ic("refresh-cw") + "Retry</button>" : "";
      return '<article class="msg user" id="m-' + i + '" aria-label="You"><div class="avatar" aria-hidden="true">🙂</div>' +
        '<div class="bubble"><div class="body plain">' + esc(m.content) + "</div>" +
        '<div class="tools">' + retry + '<button type="button" class="btn sm ghost" data-act="edit" data-i="' + i + '">' + ic("rotate-ccw") + "Edit</button>" +
        iconBtn("copy", "Copy", "copy", { data: { i } }) + "</div></div></article>";
    }
    if (!streaming && elsewhere(m)) return '<article class="msg bot" id="m-' + i + '" aria-label="' + esc(m.model || "Cuvara") + '">' +
      '<div class="avatar" aria-hidden="true">🍷</div><div class="bubble"><div class="who">' + esc(m.model || "Cuvara") + "</div>" +
      '<div class="body">' + STILL_WRITING + "</div></div></article>";
    return '<article class="msg bot' + (streaming ? " streaming" : "") + '" id="m-' + i + '" aria-label="' + esc(m.model || "Cuvara") + '">' +
      '<div class="avatar" aria-hidden="true">🍷</div><div class="bubble"><div class="who">' + esc(m.model || "Cuvara") + "</div>" +
      '<div class="body">' + bodyHtml(m, streaming) + "</div>" + replyFootHtml(m, i, streaming) + "</div></article>";
  }

  /** The statistics and the tools under a reply (none while it streams). @param {any} m @param {number} i @param {boolean} streaming */
  function replyFootHtml(m, i, streaming) {
    const tools = streaming ? "" :
      '<div class="tools"><button type="button" class="btn sm ghost" data-act="copy" data-i="' + i + '">' + ic("copy") + "Copy</button>" +
      '<button type="button" class="btn sm ghost" data-act="retry" data-i="' + i + '">' + ic("refresh-cw") + "Retry</button>" +
      iconBtn("save", "Save to Documents", "download", { data: { i } }) + "</div>";
    return '<div class="foot"><div class="stats">' + (streaming ? "" : statsHtml(m.stats, m.error)) + "</div>" + tools + "</div>";
  }

  function welcomeHtml() {
    const ready = isReady();
    const line = ready ? "Your model is poured and running locally."
      : S.bottles.length ? "Pick a bottle above to open it."
      : "You don't have any models yet — the Cellar has some great first bottles.";
    let h = '<div class="welcome"><div class="glass-icon">' + ic("wine", "xl") + "</div>" +
      "<h1>" + (ready ? "What shall we taste?" : "Welcome to the Cuvara") + '</h1><p class="muted">' + esc(line) + "</p>";
    if (ready) {
      h += '<div class="starters">' + STARTERS.map((s, i) =>
        '<button type="button" class="starter card" data-act="starter" data-i="' + i + '"><b>' + esc(s.title) + '</b><span class="muted">' + esc(s.msg) + "</span></button>").join("") + "</div>";
    } else if (!S.bottles.length) {
      h += '<button type="button" class="btn primary" data-act="cellar">' + ic("wine") + "Visit the Cellar</button>";
    }
    return h + "</div>";
  }

  function renderChat() {
    const chat = curChat();
    const ready = isReady();
    const st = S.status || {};
    const streaming = !!(S.gen && chat && S.gen.chat === chat.id);

    /** @type {[string, string][]} */ const lead = ready ? [] : [["", S.loading || st.state === "loading" ? "Uncorking…" : "Pick a bottle…"]];
    const picker = optionsHtml(lead.concat(S.bottles.map((b) => [b.path, b.name])), ready ? st.model : null);
    // a chat with its own system prompt shows "Custom", which is no persona to pick
    const custom = !!chat && chat.sys != null;
    const persona = personaOf(chat ? chat.persona : S.cfg.persona || "default").id;
    const personas = optionsHtml(PERSONAS.map((p) => [p.id, p.name]), custom ? "custom" : persona, custom ? () => "Custom" : undefined);

    let tags = "";
    if (isOpen() && st.opts && st.opts.turbo) tags += '<span class="badge gold" title="n-gram speculative decoding — repeats and code come out faster">⚡ Turbo</span>';
    const info = st.info || {};
    if (Array.isArray(info.offload)) tags += '<span class="badge" title="Layers running on the GPU">GPU ' + esc(info.offload[0]) + "/" + esc(info.offload[1]) + "</span>";
    else if (ready) tags += '<span class="badge">CPU' + (info.cpu ? " · " + esc(info.cpu) : "") + "</span>";

    if (!chat || S.taste.shown.chat !== chat.id) S.taste.shown = { chat: chat ? chat.id : null, count: RECENT_MSGS };
    const from = chat ? Math.max(0, chat.msgs.length - S.taste.shown.count) : 0;
    /** @type {[string, string][]} */ const items = [];
    if (chat && chat.msgs.length) {
      if (from) items.push(["earlier", '<button type="button" class="btn sm ghost earlier" data-act="earlier">' + ic("list") + "Show " + from +
        " earlier message" + (from === 1 ? "" : "s") + "</button>"]);
      for (let i = from; i < chat.msgs.length; i++) items.push(["m-" + i, msgHtml(chat.msgs[i], i, streaming && S.gen !== null && i === S.gen.idx, i === chat.msgs.length - 1)]);
    } else {
      items.push(["welcome", welcomeHtml()]);
    }

    const comparing = !!chat && !!chat.compare;
    const sendable = ready && (!comparing || secondReady());
    const placeholder = sendable ? (comparing ? "Ask both glasses… (Enter to send, Shift+Enter for a new line)" : "Ask anything… (Enter to send, Shift+Enter for a new line)")
      : S.loading || st.state === "loading" ? "Uncorking the bottle…"
      : ready ? (S.loading2 ? "Uncorking the second bottle…" : "Pick a second bottle to compare")
      : "Open a bottle to start tasting";
    const button = S.gen
      ? iconBtn("stop", "Stop (Esc)", "square", { look: "primary send" })
      : iconBtn("send", "Send", "send", { look: "primary send", disabled: !sendable });
    let compareBar = "";
    if (comparing) {
      const sec = second();
      const has = !!sec.model && sec.state !== "error";
      /** @type {[string, string][]} */ const lead2 = has && sec.state === "ready" ? [] : [["", S.loading2 || sec.state === "loading" ? "Uncorking…" : "Pick a second bottle…"]];
      compareBar = '<div class="compare-bar">' +
        '<select class="input bottle-pick" data-change="bottle2" title="Second bottle" aria-label="Second bottle"' + (S.gen ? " disabled" : "") + ">" +
        optionsHtml(lead2.concat(S.bottles.map((b) => [b.path, b.name])), has && sec.state === "ready" ? sec.model : null) + "</select>" +
        '<label class="switch blind-switch"><input type="checkbox" role="switch" data-change="blind"' + (chat.blind ? " checked" : "") + (S.gen ? " disabled" : "") + '><span class="track"></span>Blind</label>' +
        '<span class="faint compare-help">' + (chat.blind ? blindRefusal(chat) || "Glass A and Glass B swap at random every turn; the names show once you vote." : "Each message goes to both glasses.") + "</span></div>";
    }

    drawTaste(
      '<section class="taste" aria-label="Taste">' +
      '<div class="taste-top">' +
      '<select class="input bottle-pick" data-change="bottle" title="Model" aria-label="Model">' + picker + "</select>" +
      '<select class="input persona-pick" data-change="persona" title="Persona" aria-label="Persona">' + personas + "</select>" +
      '<button type="button" class="btn sm ghost" data-act="system" title="Edit the system prompt">' + ic("book-open") + "System</button>" +
      '<button type="button" class="btn sm ghost" data-act="compare" aria-pressed="' + comparing + '" title="Send each message to two bottles side by side"' + (S.gen ? " disabled" : "") + ">" + ic("columns-2") + "Compare</button>" +
      (chat && chat.msgs.length ? '<button type="button" class="btn sm ghost" data-act="exportchat" title="Save this chat to Documents as Markdown">' + ic("save") + "Export</button>" : "") +
      '<div class="spacer"></div><div class="taste-tags">' + tags + "</div></div>" + compareBar +
      '<div class="msgs" id="msgs" role="log" aria-label="Messages"' + (streaming ? ' aria-busy="true"' : "") + "></div>" +
      '<div class="composer glass"><textarea id="draft" class="input" rows="1" aria-label="Message" data-input="draft" placeholder="' + esc(placeholder) + '">' +
      esc(S.draft || "") + "</textarea>" + button + "</div>" + meterHtml(chat) +
      '<p class="hint faint">Runs 100% on this PC — nothing you type leaves it. Models can be wrong, so double-check facts.</p>' +
      "</section>", items);

    // the composer is sized before the list is measured, so the messages are laid out once, not once per change
    const ta = /** @type {HTMLTextAreaElement} */ (document.getElementById("draft"));
    if (ta.value) growDraft(ta);
    const list = /** @type {HTMLElement} */ (document.getElementById("msgs"));
    list.scrollTop = S.taste.keepFromBottom === null ? list.scrollHeight : list.scrollHeight - S.taste.keepFromBottom;
    S.taste.keepFromBottom = null;
    // the composer takes the keyboard, unless the user is typing somewhere else (the chat search)
    const a = document.activeElement;
    const typing = !!a && a !== document.body && !$.main.contains(a) && /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName);
    if (sendable && !S.gen && !typing && a !== ta && !document.querySelector(".modal-backdrop")) {
      ta.focus({ preventScroll: true });
      ta.setSelectionRange(ta.value.length, ta.value.length);
    }
  }

  /** What each element of the message list was drawn from: its item's key and markup. @type {WeakMap<Element, {key: string, html: string}>} */
  const drawnItems = new WeakMap();

  /**
   * Puts the Taste screen in the main area: `html` with its (empty) message list filled with `items`. When the
   * screen is already there, its message box and its list stay, and so does every message whose markup has
   * not changed: taking out the element that has the keyboard would cost the browser a layout of the old screen
   * before the new one is even measured, and a long reply drawn again is styled and laid out all over again.
   * @param {string} html one section.taste holding the #msgs list and one .composer around the #draft text area
   * @param {[string, string][]} items the list's items in order: a key each (a message's is its element id) and its markup, one element
   */
  function drawTaste(html, items) {
    const ta = /** @type {HTMLTextAreaElement | null} */ (document.getElementById("draft"));
    const list = document.getElementById("msgs");
    const box = ta && ta.parentElement, section = box && box.parentElement;
    if (!ta || !box || !section || section.parentElement !== $.main || !list || list.parentElement !== section) {
      $.main.innerHTML = html;
      fillList(/** @type {HTMLElement} */ (document.getElementById("msgs")), items);
      return;
    }
    const fresh = /** @type {HTMLElement} */ (elementOf(html));
    const freshTa = /** @type {HTMLTextAreaElement} */ (fresh.querySelector("#draft"));
    const freshBox = /** @type {HTMLElement} */ (freshTa.parentElement);
    const freshList = /** @type {HTMLElement} */ (fresh.querySelector("#msgs"));
    ta.placeholder = freshTa.placeholder;
    if (ta.value !== freshTa.value) ta.value = freshTa.value;
    freshTa.remove();
    for (const n of [...box.childNodes]) if (n !== ta) n.remove();
    box.append(...freshBox.childNodes);
    for (const a of [...list.attributes]) if (!freshList.hasAttribute(a.name)) list.removeAttribute(a.name);
    for (const a of [...freshList.attributes]) if (list.getAttribute(a.name) !== a.value) list.setAttribute(a.name, a.value);
    placeInOrder(section, [...fresh.childNodes].map((n) => (n === freshBox ? box : n === freshList ? list : n)));
    fillList(list, items);
  }

  /** The first element `html` makes, not yet in the page. @param {string} html */
  function elementOf(html) {
    const t = document.createElement("template");
    t.innerHTML = html;
    return t.content.firstElementChild;
  }

  /**
   * Makes `parent`'s children `nodes`, in order, where the ones it already holds are in that order among
   * themselves: those are never moved (a moved element is styled and laid out again), the others are put
   * around them. @param {Node} parent @param {Node[]} nodes
   */
  function placeInOrder(parent, nodes) {
    const keep = new Set(nodes);
    for (const n of [...parent.childNodes]) if (!keep.has(n)) n.remove();
    let at = parent.firstChild;
    for (const n of nodes) {
      if (n === at) at = at.nextSibling;
      else parent.insertBefore(n, at);
    }
  }

  /** The message list's items: an element whose markup is the same stays as it is. @param {HTMLElement} list @param {[string, string][]} items */
  function fillList(list, items) {
    /** @type {Map<string, Element>} */ const had = new Map();
    for (const el of list.children) {
      const d = drawnItems.get(el);
      if (d) had.set(d.key, el);
    }
    const same = (/** @type {[string, string]} */ [key, html]) => {
      const el = had.get(key);
      const d = el && drawnItems.get(el);
      return d && d.html === html ? el : null;
    };
    if (!items.some(same)) {  // nothing to keep (another chat): one parse for the lot
      list.innerHTML = items.map((it) => it[1]).join("");
      if (list.children.length === items.length) [...list.children].forEach((el, n) => drawnItems.set(el, { key: items[n][0], html: items[n][1] }));
      return;
    }
    /** @type {Element[]} */ const els = [];
    for (const it of items) {
      let el = same(it);
      if (!el) {
        el = elementOf(it[1]);
        if (!el) continue;
        drawnItems.set(el, { key: it[0], html: it[1] });
      }
      els.push(el);
    }
    placeInOrder(list, els);
  }

  /** Draws the earlier messages of a long chat on top, keeping what the reader sees in place. */
  function showEarlier() {
    const list = document.getElementById("msgs");
    S.taste.keepFromBottom = list ? list.scrollHeight - list.scrollTop : null;
    S.taste.shown.count += RECENT_MSGS * 2;
    render();
  }

  /** @param {HTMLTextAreaElement} ta */
  function growDraft(ta) {
    ta.style.height = "auto";
    ta.style.height = Math.min(ta.scrollHeight + 2, 220) + "px";
  }

  async function send() {
    const text = String(S.draft || "").trim();
    if (!text || S.gen) return;
    if (!isReady()) { toast("Open a bottle first"); return; }
    const open = curChat();
    if (open && open.compare && !secondReady()) { toast("Pour a second bottle to compare"); return; }
    if (open && open.compare && blindRefusal(open)) { toast(blindRefusal(open)); return; }
    const chat = open || makeChat();
    chat.msgs.push({ role: "user", content: text });
    if (!chat.title) chat.title = firstChars(text, TITLE_CHARS);
    chat.at = Date.now();
    S.chats = [chat].concat(S.chats.filter((c) => c !== chat));
    S.draft = "";
    touchChat(chat);
    writeChats();
    drawSide();
    await (chat.compare ? generatePair(chat) : generate(chat));
  }

  /** @param {any} chat */
  async function generate(chat) {
    const messages = historyFor(chat, 0);
    const gen = { id: "g" + Date.now(), chat: chat.id, idx: chat.msgs.length };
    chat.msgs.push({ role: "assistant", content: "", think: "", model: openName(), turn: gen.id });
    S.gen = gen;
    S.taste.streamViews = {};
    render();
    try {
      await api("chat", { id: gen.id, messages, params: S.cfg.sample });
      // the host knows the turn now: the reply is written with it, so that a reload finds what streamed
      if (S.gen === gen) { touchChat(chat); writeChats(); }
    } catch (e) {
      const m = chat.msgs[gen.idx];
      if (m) { m.error = plainError(errText(e)); m.stats = { finish: "error" }; delete m.think; delete m.turn; }
      if (S.gen === gen) S.gen = null;
      saveChats(chat);
      render();
    }
  }

  /** Stops the streaming reply, both replies of a compared turn. */
  function stopGen() {
    const g = S.gen;
    if (!g) return;
    const ids = g.pair ? g.pair.filter((_, k) => !(g.done && g.done[k])) : [g.id];
    for (const id of ids) api("stop", { id }).catch(() => {});
  }

  /** Whether this page streams the turn with that id. @param {any} id */
  function ownTurn(id) {
    const g = S.gen;
    return !!g && (g.pair ? g.pair.includes(id) : g.id === id);
  }

  /** A reply whose turn has not ended and that this page does not stream: another page's, or the one this
   * page was showing before a reload. @param {any} r */
  function elsewhere(r) { return isObj(r) && typeof r.turn === "string" && !r.stats && !r.error && !ownTurn(r.turn); }

  const STILL_WRITING = '<p class="waiting">Still being written…<span class="cursor" aria-hidden="true"></span></p>';

  /** Turns being asked about now, and whether to ask again (their end arrived meanwhile). @type {Map<string, boolean>} */
  const settling = new Map();

  /**
   * Settles every reply still being written elsewhere whose turn has ended: it takes what the host kept of the
   * turn (all the text that streamed, and how it ended); a turn the host no longer knows (Cuvara was
   * restarted) keeps the stored text and is marked stopped. A turn still running is settled by its done event.
   */
  function settleTurns() {
    for (const chat of S.chats)
      for (const m of chat.msgs)
        for (const r of Array.isArray(m.replies) ? m.replies : [m]) {
          if (!elsewhere(r)) continue;
          if (settling.has(r.turn)) settling.set(r.turn, true);
          else settleTurn(String(r.turn));
        }
  }

  /** @param {string} turn */
  async function settleTurn(turn) {
    settling.set(turn, false);
    let rec;
    try {
      rec = await api("turn", { id: turn });
    } catch (e) {
      settling.delete(turn);
      return;
    }
    const again = settling.get(turn);
    settling.delete(turn);
    if (isObj(rec) && rec.running) {
      if (again) settleTurn(turn);
      return;
    }
    for (const chat of S.chats)
      for (const m of chat.msgs)
        for (const r of Array.isArray(m.replies) ? m.replies : [m]) {
          if (!elsewhere(r) || r.turn !== turn) continue;
          if (isObj(rec)) {
            r.content = String(rec.content || "");
            r.think = String(rec.think || "");
            r.stats = isObj(rec.stats) ? rec.stats : {};
            if (rec.error) r.error = plainError(rec.error);
          } else {
            r.stats = { finish: "stopped" };
          }
          if (!r.think) delete r.think;
          delete r.turn;
          saveChats(chat);
          if (S.tab === "chat" && S.cur === chat.id) redraw();
        }
  }

  /**
   * The reply an event of the streaming turn is about: the message itself, or the reply of a compared turn
   * (with its index); null for another turn's event. @param {any} d
   */
  function streamTarget(d) {
    const g = S.gen;
    if (!g || !d) return null;
    const m = (chatById(g.chat) || { msgs: [] }).msgs[g.idx];
    if (!m) return null;
    if (!g.pair) return d.id === g.id ? { m, k: -1 } : null;
    const k = g.pair.indexOf(d.id);
    return k >= 0 && Array.isArray(m.replies) && m.replies[k] ? { m: m.replies[k], k } : null;
  }

  /** @param {any} d */
  function onToken(d) {
    const target = streamTarget(d);
    if (!target) return;
    const m = target.m;
    for (const p of Array.isArray(d.parts) ? d.parts : []) {
      if (p && p.t) m.content += p.t;
      if (p && p.r) m.think = (m.think || "") + p.r;
    }
    if (!S.taste.framePending) { S.taste.framePending = true; requestAnimationFrame(paintStream); }
  }

  /** The host holds the reply in flight behind another turn on the engine: the empty bubble says so. @param {any} d */
  function onWait(d) {
    const g = S.gen;
    if (!g || g.pair || !d || d.id !== g.id) return;
    g.waiting = true;
    if (!S.taste.framePending) { S.taste.framePending = true; requestAnimationFrame(paintStream); }
  }

  /**
   * Repaints the streaming reply (both replies of a compared turn) once per frame, following the end when the
   * view was near it.
   */
  function paintStream() {
    S.taste.framePending = false;
    const g = S.gen;
    if (!g || S.tab !== "chat" || S.cur !== g.chat) return;
    const chat = chatById(g.chat);
    const list = document.getElementById("msgs");
    if (!chat || !list) return;
    const m = chat.msgs[g.idx];
    if (!m) return;
    const near = list.scrollHeight - list.scrollTop - list.clientHeight <= FOLLOW_PX;
    if (g.pair && Array.isArray(m.replies)) {
      const sides = sidesOf(m);
      for (const k of [0, 1]) {
        const body = document.querySelector("#m-" + g.idx + ' .pair-col[data-side="' + sides.indexOf(k) + '"] .body');
        if (body && !(g.done && g.done[k])) paintBody(body, m.replies[k], String(k));
      }
    } else {
      const body = document.querySelector("#m-" + g.idx + " .body");
      if (body) paintBody(body, m, "s");
    }
    if (near) list.scrollTop = list.scrollHeight;
  }

  /**
   * One streaming reply's view: the reasoning text in place (an open or closed section stays as the reader
   * left it), newly settled blocks appended, and only the unsettled end redrawn.
   * @param {Element} body @param {any} m @param {string} key
   */
  function paintBody(body, m, key) {
    const g = S.gen;
    const view = S.taste.streamViews[key] || { body: null, settled: "" };
    const parts = splitThink(String(m.content || ""), String(m.think || ""));
    const cut = settledEnd(parts.text);
    const think = /** @type {HTMLDetailsElement | null} */ (body.querySelector(":scope > details.think"));
    const settled = body.querySelector(":scope > .settled");
    const tail = body.querySelector(":scope > .tail");
    if (view.body !== body || !think || !settled || !tail || !parts.text.startsWith(view.settled) || (g && g.waiting && !m.content && !m.think)) {
      body.innerHTML = bodyHtml(m, true);
    } else {
      const thought = parts.think.trim();
      think.hidden = !thought;
      if (thought) {
        const thinking = !parts.text.trim();
        const summary = "💭 " + (thinking ? "Thinking…" : "Thought for a moment");
        const sum = /** @type {HTMLElement} */ (think.firstElementChild), text = /** @type {HTMLElement} */ (think.lastElementChild);
        if (sum.textContent !== summary) { sum.textContent = summary; think.open = thinking; }
        if (text.textContent !== thought) text.textContent = thought;
      }
      if (cut > view.settled.length) settled.insertAdjacentHTML("beforeend", md(parts.text.slice(view.settled.length, cut)));
      tail.innerHTML = md(parts.text.slice(cut));
    }
    S.taste.streamViews[key] = { body, settled: parts.text.slice(0, cut) };
  }

  /**
   * Turns a streamed reply's view into its finished form where it stands: the blocks drawn as they settled stay
   * as they are (drawing a long reply again is the costliest redraw the page has), the rest is drawn once, and
   * the cursor goes. False, and nothing changed, when the view is not the one streamed for `key`.
   * @param {Element} body @param {any} m @param {string} key
   */
  function finishBody(body, m, key) {
    const view = S.taste.streamViews[key];
    const parts = splitThink(String(m.content || ""), String(m.think || ""));
    const think = /** @type {HTMLDetailsElement | null} */ (body.querySelector(":scope > details.think"));
    const settled = body.querySelector(":scope > .settled"), tail = body.querySelector(":scope > .tail");
    if (!view || view.body !== body || !think || !settled || !tail || !parts.text.startsWith(view.settled)) return false;
    const thought = parts.think.trim();
    if (thought) {
      /** @type {HTMLElement} */ (think.firstElementChild).textContent = "💭 Thought for a moment";
      /** @type {HTMLElement} */ (think.lastElementChild).textContent = thought;
      think.hidden = false;
    } else {
      think.remove();
    }
    tail.innerHTML = md(parts.text.slice(view.settled.length));
    for (const c of body.querySelectorAll(":scope > .cursor")) c.remove();
    // The two wrappers stay (they take no box of their own), so the reply's first and last blocks are given the
    // margins they have as the body's first and last children. (A style rule on the wrappers' children would
    // have the browser restyle the whole reply whenever one of them changes place.)
    const blocks = [settled, tail].filter((el) => el.firstElementChild || String(el.textContent).trim());
    for (const el of [settled, tail]) if (!blocks.includes(el)) el.remove();
    const first = blocks.length ? blocks[0].firstElementChild : null, last = blocks.length ? blocks[blocks.length - 1].lastElementChild : null;
    if (first instanceof HTMLElement && !thought) first.style.marginTop = "0";
    if (last instanceof HTMLElement) last.style.marginBottom = "0";
    return true;
  }

  /**
   * Finishes the drawn reply of a turn that just ended in place, and notes it as drawn from its finished markup,
   * so the redraw that follows keeps it. A view that is not the streamed one is left to that redraw.
   * @param {any} g the turn @param {any} m its message
   */
  function settleReply(g, m) {
    const article = S.tab === "chat" && S.cur === g.chat ? document.getElementById("m-" + g.idx) : null;
    const body = article && article.querySelector(":scope > .bubble > .body");
    const foot = article && article.querySelector(":scope > .bubble > .foot");
    if (!article || !body || !foot || !finishBody(body, m, "s")) return;
    foot.outerHTML = replyFootHtml(m, g.idx, false);
    article.classList.remove("streaming");
    drawnItems.set(article, { key: "m-" + g.idx, html: msgHtml(m, g.idx, false) });
  }

  /** @param {any} d */
  function onDone(d) {
    const g = S.gen;
    if (g && g.pair) { onPairDone(g, d); return; }
    if (!g || !d || d.id !== g.id) return;
    const chat = chatById(g.chat);
    const m = chat && chat.msgs[g.idx];
    if (m) {
      m.stats = d.stats || {};
      if (d.error) m.error = plainError(d.error);
      if (!m.think) delete m.think;
      delete m.turn;
    }
    if (d.stats && d.stats.tps != null) S.lastTps = d.stats.tps;
    S.gen = null;
    if (m) settleReply(g, m);
    if (chat) saveChats(chat);
    pill();
    if (S.tab === "chat") render();
  }


  /* ---- Compare: two glasses side by side, and blind tasting ---- */
  // A compared chat sends each message to both glasses at once. Its replies are stored together in one
  // assistant message: `replies` (glass 1's, then glass 2's, each with its bottle), `sides` (which reply is
  // shown as Glass A, then B: drawn at random for every blind turn) and, once voted, `vote`.

  const VOTES = { a: "A is better", b: "B is better", tie: "Tie", bad: "Both bad" };

  /** Which reply a compared turn shows as Glass A, then as B. @param {any} m @returns {number[]} */
  function sidesOf(m) { return Array.isArray(m.sides) && m.sides.length === 2 ? m.sides : [0, 1]; }

  /**
   * Why a finished blind turn takes no vote: a glass that failed (an error can neither win nor lose), or the
   * same bottle in both glasses; "" when it can be voted on.
   * @param {any} m
   */
  function noVoteReason(m) {
    const r = Array.isArray(m.replies) ? m.replies : [];
    const failed = sidesOf(m).map((k) => (r[k] || {}).error || ((r[k] || {}).stats || {}).finish === "error");
    if (failed[0] || failed[1]) {
      return (failed[0] && failed[1] ? "Neither glass could answer" : "Glass " + (failed[0] ? "A" : "B") + " could not answer") + ", so this tasting takes no vote.";
    }
    if (r.length === 2 && (r[0] || {}).path && (r[0] || {}).path === (r[1] || {}).path) return "Both glasses held the same bottle, so this tasting takes no vote.";
    return "";
  }

  /** Whether a blind turn still hides which glass is which: no vote yet, and one can be cast. @param {any} m */
  function blindPending(m) { return !!m && !!m.blind && Array.isArray(m.replies) && !m.vote && !noVoteReason(m); }

  /** The first chat holding a blind turn that waits for its vote (streaming ones included), else null. */
  function blindWaiting() { return S.chats.find((c) => Array.isArray(c.msgs) && c.msgs.some(blindPending)) || null; }

  /** Why the two glasses cannot taste this chat's next turn blind: "" when they can. @param {any} chat */
  function blindRefusal(chat) {
    return chat && chat.blind && isOpen() && second().model === S.status.model
      ? "A blind tasting needs two different bottles: pour another one in the second glass." : "";
  }

  /** The chat as one glass sees it: its own replies of compared turns. @param {any} chat @param {number} k */
  function historyFor(chat, k) {
    const messages = [];
    const sys = sysPrompt(chat);
    if (sys) messages.push({ role: "system", content: sys });
    for (const m of chat.msgs) {
      const r = m.role === "assistant" && Array.isArray(m.replies) ? m.replies[k] || {} : m;
      if (r.error && !r.content) continue;
      messages.push({ role: m.role, content: String(r.content || "") });
    }
    return messages;
  }

  /** The sides of a new turn: [0, 1] shows glass 1 as A; a blind turn draws them. @param {boolean} blind */
  function drawSides(blind) { return blind && Math.random() < 0.5 ? [1, 0] : [0, 1]; }

  /** A compared turn's two replies, streaming at once. @param {any} chat */
  async function generatePair(chat) {
    const histories = [historyFor(chat, 0), historyFor(chat, 1)];
    const blind = !!chat.blind;
    const paths = [S.status.model, second().model];
    // the pill's speed is glass 1's: a blind turn leaves it empty, or it would tell its column
    if (blind) { S.lastTps = null; pill(); }
    chat.msgs.push({
      role: "assistant", content: "", sides: drawSides(blind), blind,
      replies: paths.map((p) => ({ content: "", think: "", model: bottleName(p), path: p })),
    });
    const stamp = "g" + Date.now();
    const gen = { id: stamp, chat: chat.id, idx: chat.msgs.length - 1, pair: [stamp + "-1", stamp + "-2"], done: [false, false] };
    chat.msgs[gen.idx].replies.forEach((/** @type {any} */ r, /** @type {number} */ k) => { r.turn = gen.pair[k]; });
    S.gen = gen;
    S.taste.streamViews = {};
    render();
    await Promise.all([0, 1].map(async (k) => {
      try {
        await api("chat", { id: gen.pair[k], glass: k + 1, messages: histories[k], params: S.cfg.sample });
      } catch (e) {
        onPairDone(gen, { id: gen.pair[k], error: errText(e), stats: { finish: "error" } });
      }
    }));
    if (S.gen === gen) { touchChat(chat); writeChats(); }
  }

  /** One reply of a compared turn ended; the turn ends with the second. @param {any} g @param {any} d */
  function onPairDone(g, d) {
    if (!d || S.gen !== g) return;
    const k = g.pair.indexOf(d.id);
    if (k < 0 || g.done[k]) return;
    g.done[k] = true;
    const chat = chatById(g.chat);
    const m = chat && chat.msgs[g.idx];
    const r = m && Array.isArray(m.replies) ? m.replies[k] : null;
    if (r) {
      r.stats = d.stats || {};
      if (d.error) r.error = plainError(d.error, ctxCap(k === 1 ? second() : S.status));
      if (!r.think) delete r.think;
      delete r.turn;
    }
    if (k === 0 && d.stats && d.stats.tps != null && m && !m.blind) S.lastTps = d.stats.tps;
    // this column is finished where it stands (or drawn whole)
    const article = m && S.tab === "chat" && S.cur === g.chat ? document.getElementById("m-" + g.idx) : null;
    const col = article && m ? article.querySelector(':scope > .pair-cols > .pair-col[data-side="' + sidesOf(m).indexOf(k) + '"]') : null;
    if (col && r && m) {
      const body = col.querySelector(":scope > .body"), foot = col.querySelector(":scope > .foot");
      if (body && foot && finishBody(body, r, String(k))) foot.outerHTML = colFootHtml(m, g.idx, k, false);
      else col.outerHTML = pairColHtml(m, g.idx, k, false);
    }
    if (!(g.done[0] && g.done[1])) return;
    S.gen = null;
    if (article && m && article.isConnected) {
      // both ended: the names a finished turn shows, the vote or why there is none, and Retry both
      for (const c of [0, 1]) {
        const el = article.querySelector(':scope > .pair-cols > .pair-col[data-side="' + sidesOf(m).indexOf(c) + '"]');
        const who = el && el.querySelector(":scope > .who");
        if (el && who) {
          el.setAttribute("aria-label", replyLabel(m, c));
          who.textContent = replyLabel(m, c);
        }
      }
      const foot = pairFootHtml(m, g.idx);
      if (foot) article.insertAdjacentHTML("beforeend", '<div class="pair-foot">' + foot + "</div>");
      article.classList.remove("streaming");
      drawnItems.set(article, { key: "m-" + g.idx, html: pairHtml(m, g.idx, false) });
    }
    if (chat) saveChats(chat);
    pill();
    if (S.tab === "chat") render();
  }

  /** What a reply of a compared turn is called: its bottle, else its glass while the turn is blind. @param {any} m @param {number} k */
  function replyLabel(m, k) {
    const side = sidesOf(m).indexOf(k) === 1 ? "B" : "A";
    const name = String((m.replies[k] || {}).model || "Cuvara");
    if (!m.blind) return name;
    return m.vote || noVoteReason(m) ? "Glass " + side + " · " + name : "Glass " + side;
  }

  /** @param {any} m @param {number} i @param {number} k @param {boolean} streaming */
  function pairColHtml(m, i, k, streaming) {
    const r = m.replies[k] || {};
    const label = replyLabel(m, k);
    const side = sidesOf(m).indexOf(k);
    if (!streaming && elsewhere(r)) return '<section class="bubble pair-col" data-side="' + side + '" aria-label="' + esc(label) + '"><div class="who">' + esc(label) + "</div>" +
      '<div class="body">' + STILL_WRITING + "</div></section>";
    return '<section class="bubble pair-col" data-side="' + side + '" aria-label="' + esc(label) + '"><div class="who">' + esc(label) + "</div>" +
      '<div class="body">' + bodyHtml(r, streaming) + "</div>" + colFootHtml(m, i, k, streaming) + "</section>";
  }

  /** The statistics and the tools under one reply of a compared turn. @param {any} m @param {number} i @param {number} k @param {boolean} streaming */
  function colFootHtml(m, i, k, streaming) {
    const r = m.replies[k] || {};
    const side = sidesOf(m).indexOf(k);
    const tools = streaming ? "" :
      '<div class="tools"><button type="button" class="btn sm ghost" data-act="copy" data-i="' + i + '" data-side="' + side + '">' + ic("copy") + "Copy</button>" +
      iconBtn("save", "Save to Documents", "download", { data: { i, side } }) + "</div>";
    return '<div class="foot"><div class="stats">' + (streaming ? "" : statsHtml(r.stats, r.error)) + "</div>" + tools + "</div>";
  }

  /** A compared turn: the two replies side by side (Glass A first), the vote of a blind turn, Retry. @param {any} m @param {number} i @param {boolean} streaming */
  function pairHtml(m, i, streaming) {
    const g = S.gen;
    const sides = sidesOf(m);
    const cols = sides.map((k) => pairColHtml(m, i, k, streaming && !(g && g.done && g.done[k]))).join("");
    const foot = streaming ? "" : pairFootHtml(m, i);
    return '<article class="msg bot pair' + (streaming ? " streaming" : "") + '" id="m-' + i + '" aria-label="Compared replies">' +
      '<div class="pair-cols">' + cols + "</div>" + (foot ? '<div class="pair-foot">' + foot + "</div>" : "") + "</article>";
  }

  /** Under a finished compared turn: the vote of a blind one (or why it takes none, or how it went) and Retry both. @param {any} m @param {number} i */
  function pairFootHtml(m, i) {
    const sides = sidesOf(m);
    let foot = "";
    if (!m.replies.some(elsewhere)) {
      // the names stand where the vote was cast too: a long column's own name is out of view by then
      const who = sides.map((k, s) => "Glass " + "AB"[s] + " was " + String((m.replies[k] || {}).model || "Cuvara")).join(", ");
      if (m.blind && !m.vote && noVoteReason(m)) {
        foot = '<p class="voted faint">' + esc(noVoteReason(m) + " " + who + ".") + "</p>";
      } else if (m.blind && !m.vote) {
        foot = '<div class="vote" role="group" aria-label="Which glass was better?"><span class="faint">Which glass was better?</span>' +
          Object.entries(VOTES).map(([v, label]) => '<button type="button" class="btn sm" data-act="vote" data-i="' + i + '" data-vote="' + v + '">' + esc(label) + "</button>").join("") + "</div>";
      } else if (m.vote) {
        foot = '<p class="voted faint">You voted: ' + esc(/** @type {any} */ (VOTES)[m.vote] || m.vote) + (m.blind ? esc(" · " + who + ".") : "") + "</p>";
      }
      foot += '<div class="tools"><button type="button" class="btn sm ghost" data-act="retry" data-i="' + i + '">' + ic("refresh-cw") + "Retry both</button></div>";
    }
    return foot;
  }

  /** Pours a bottle into the second glass, beside the open one. @param {string} path */
  async function pourSecond(path) {
    const name = bottleName(path);
    S.loading2 = name;
    pill();
    redraw();
    try {
      await api("load", Object.assign({}, S.cfg.engine, { path, glass: 2, workers: [] }));
      toast("🍷 " + name + " poured in the second glass");
    } catch (e) {
      toast("Couldn't pour " + name + " in the second glass: " + errText(e));
    }
    S.loading2 = false;
    try { setStatus(await readStatus()); } catch (e) { /* keep the last status */ }
    redraw();
  }

  /** Turns Compare on or off for the open chat (a new one when none is open). */
  function toggleCompare() {
    if (S.gen) return;
    const chat = curChat() || makeChat();
    chat.compare = !chat.compare;
    if (!chat.compare) chat.blind = false;
    // the second glass keeps its bottle (another chat may compare with it): say where it is corked
    if (!chat.compare && second().model) toast(bottleName(second().model) + " stays in the second glass: “Cork glass 2” at the top frees its memory.");
    saveChats(chat);
    drawSide();
    render();
  }

  /**
   * The ranking of the bottles tasted blind, from the votes in the order they were cast: an Elo rating (every
   * bottle starts at 1000; a vote moves each of the two by K = 32 times the gap between the result and the
   * expected score 1 / (1 + 10^((other - own) / 400))). "A is better" scores 1 for A and 0 for B, a tie 0.5
   * each; "Both bad" scores each bottle 0 against a bottle of 1000. Ratings are rounded; ties in rating are
   * ordered by votes, then by name.
   * @param {any[]} votes @returns {{path: string, name: string, rating: number, votes: number}[]}
   */
  function rateBottles(votes) {
    const START = 1000, K_FACTOR = 32;
    /** @type {Map<string, {rating: number, votes: number}>} */ const rows = new Map();
    const row = (/** @type {string} */ p) => { if (!rows.has(p)) rows.set(p, { rating: START, votes: 0 }); return /** @type {{rating: number, votes: number}} */ (rows.get(p)); };
    const expected = (/** @type {number} */ own, /** @type {number} */ other) => 1 / (1 + Math.pow(10, (other - own) / 400));
    for (const v of Array.isArray(votes) ? votes : []) {
      if (!isObj(v) || typeof v.a !== "string" || typeof v.b !== "string" || !v.a || !v.b || v.a === v.b || !(v.vote in VOTES)) continue;
      const a = row(v.a), b = row(v.b);
      a.votes++; b.votes++;
      if (v.vote === "bad") {
        const ea = expected(a.rating, START), eb = expected(b.rating, START);
        a.rating -= K_FACTOR * ea;
        b.rating -= K_FACTOR * eb;
        continue;
      }
      const sa = v.vote === "a" ? 1 : v.vote === "b" ? 0 : 0.5;
      const ea = expected(a.rating, b.rating);
      a.rating += K_FACTOR * (sa - ea);
      b.rating += K_FACTOR * ((1 - sa) - (1 - ea));
    }
    return [...rows.entries()].map(([path, r]) => ({ path, name: bottleName(path), rating: Math.round(r.rating), votes: r.votes }))
      .sort((x, y) => y.rating - x.rating || y.votes - x.votes || x.name.localeCompare(y.name));
  }

  /** Records a blind vote in the turn and in the stored votes, then shows the names. @param {HTMLElement} el */
  async function vote(el) {
    const { chat, m } = msgOf(el);
    const v = el.dataset.vote || "";
    if (!chat || !m || !blindPending(m) || !(v in VOTES) || S.gen) return;
    const sides = sidesOf(m);
    const record = { a: String((m.replies[sides[0]] || {}).path || ""), b: String((m.replies[sides[1]] || {}).path || ""), vote: v, at: Date.now() };
    m.vote = v;
    m.votedAt = record.at;
    saveChats(chat);
    render();
    try {
      const had = await K.store.get("votes", []);
      const list = (Array.isArray(had) ? had : []).concat([record]);
      await K.store.set("votes", list);
      keepVotes(list);
    } catch (e) {
      toast("Couldn't keep the vote: " + errText(e));
    }
  }

  /**
   * Takes the votes of turns about to leave a chat (a retry or an edit asks again) out of the stored votes: the
   * replies they judged are gone, and the new turn gets a vote of its own. A turn voted before its vote's time
   * was kept in it takes out the newest matching vote. Tells the user when any went.
   * @param {any[]} msgs
   */
  async function withdrawVotes(msgs) {
    const voted = msgs.filter((m) => m && m.blind && m.vote && Array.isArray(m.replies));
    if (!voted.length) return;
    try {
      const had = await K.store.get("votes", []);
      const list = Array.isArray(had) ? had.slice() : [];
      for (const m of voted) {
        const sides = sidesOf(m);
        const a = String((m.replies[sides[0]] || {}).path || ""), b = String((m.replies[sides[1]] || {}).path || "");
        const same = (/** @type {any} */ v) => isObj(v) && v.a === a && v.b === b && v.vote === m.vote;
        let at = -1;
        for (let j = list.length - 1; j >= 0 && at < 0; j--) if (same(list[j]) && (m.votedAt == null || list[j].at === m.votedAt)) at = j;
        if (at >= 0) list.splice(at, 1);
      }
      await K.store.set("votes", list);
      keepVotes(list);
      toast(voted.length === 1 ? "Your vote on those replies was taken out of the ranking" : "Your votes on those replies were taken out of the ranking");
    } catch (e) {
      toast("Couldn't take the vote out of the ranking: " + errText(e));
    }
  }

  /** @param {HTMLElement} el */
  function msgOf(el) {
    const chat = curChat();
    const i = Number(el.dataset.i);
    return { chat, i, m: chat ? chat.msgs[i] : null };
  }

  /** Taste's keys: Enter sends, Escape clears the search or stops a reply, Ctrl+N starts a chat (from any screen). @param {KeyboardEvent} e */
  function tasteKeys(e) {
    const el = /** @type {any} */ (e.target);
    if (el && el.id === "draft" && e.key === "Enter" && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); return true; }
    if (el && el.id === "chatSearch" && e.key === "Escape") {
      e.preventDefault();
      el.value = S.taste.query = "";
      drawChatList();
      return true;
    }
    if (e.ctrlKey && !e.altKey && !e.metaKey && (e.key === "n" || e.key === "N")) { e.preventDefault(); go("chat"); newChat(); return true; }
    if (e.key === "Escape" && S.gen && !e.defaultPrevented && !document.querySelector(".modal-backdrop")) { stopGen(); return true; }
    return false;
  }

  ACTS.newchat = () => newChat();
  CHANGES.draft = (el) => { S.draft = el.value; growDraft(el); };
  ACTS.openchat = (el) => {
    S.cur = el.dataset.id || null;
    // the two rows that change are marked where they stand, and noted as drawn from their new markup
    for (const row of $.sideExtra.querySelectorAll(".chat-row")) {
      const open = row.querySelector(".chat-open");
      const id = open ? open.getAttribute("data-id") : null;
      const here = id === S.cur;
      if (!open || row.classList.contains("active") === here) continue;
      row.classList.toggle("active", here);
      if (here) open.setAttribute("aria-current", "true"); else open.removeAttribute("aria-current");
      const chat = S.chats.find((c) => String(c.id) === id), kept = chatRows.get(String(id));
      if (chat && kept && kept.el === row) kept.html = chatRowHtml(chat);
    }
    render();
  };
  ACTS.earlier = () => showEarlier();
  ACTS.delchat = (el) => {
    const id = el.dataset.id;
    if (S.gen && S.gen.chat === id) { stopGen(); S.gen = null; }
    S.chats = S.chats.filter((c) => c.id !== id);
    if (S.cur === id) S.cur = S.chats.length ? S.chats[0].id : null;
    chatsGone.add(String(id));
    chatsDirty.delete(String(id));
    saveChats();
    drawSide();
    render();
  };
  ACTS.send = () => send();
  ACTS.stop = () => stopGen();
  ACTS.starter = (el) => { S.draft = STARTERS[Number(el.dataset.i)].msg; send(); };
  ACTS.system = async () => {
    const chat = curChat() || makeChat();
    const text = await K.prompt("System prompt for this chat", sysPrompt(chat), "How should the model behave?");
    if (text === null) return;
    chat.sys = text;
    saveChats(chat);
    drawSide();
    render();
  };
  ACTS.copy = (el) => {
    const { m } = msgOf(el);
    const r = m && Array.isArray(m.replies) ? m.replies[sidesOf(m)[Number(el.dataset.side) || 0]] : m;
    if (r) copyText(String(r.content || ""));
  };
  ACTS.vote = (el) => { vote(el); };
  ACTS.compare = () => toggleCompare();
  CHANGES.blind = (el) => {
    const chat = curChat();
    if (!chat || S.gen) return;
    chat.blind = !!el.checked;
    saveChats(chat);
    render();
  };
  CHANGES.bottle2 = (el) => { if (el.value) pourSecond(el.value); };
  ACTS.copycode = (el) => {
    const code = el.closest(".code");
    const pre = code && code.querySelector("pre");
    copyText(pre ? pre.textContent || "" : "");
  };
  ACTS.save = async (el) => {
    const { m } = msgOf(el);
    const r = m && Array.isArray(m.replies) ? m.replies[sidesOf(m)[Number(el.dataset.side) || 0]] : m;
    if (!r) return;
    try {
      // the kit says where it saved (a name of its own when the day's file is already there)
      await K.saveDocument("Cuvara " + localDay() + ".md", String(r.content || ""));
    } catch (e) {
      toast(errText(e));
    }
  };
  ACTS.retry = (el) => {
    const { chat, i, m } = msgOf(el);
    if (!chat || !m || S.gen) return;
    // a question left unanswered is asked again as it stands (both glasses in a compared chat)
    const pair = m.role === "user" ? !!chat.compare : Array.isArray(m.replies);
    if (pair && !secondReady()) { toast("Pour a second bottle to compare"); return; }
    if (pair && blindRefusal(chat)) { toast(blindRefusal(chat)); return; }
    withdrawVotes(chat.msgs.slice(i));
    chat.msgs.splice(m.role === "user" ? i + 1 : i);
    saveChats(chat);
    if (pair) generatePair(chat);
    else generate(chat);
  };
  ACTS.edit = (el) => {
    const { chat, i, m } = msgOf(el);
    if (!chat || !m || S.gen) return;
    S.draft = String(m.content || "");
    withdrawVotes(chat.msgs.slice(i));
    chat.msgs.splice(i);
    saveChats(chat);
    render();
  };
  CHANGES.bottle = (el) => { if (el.value) pour(el.value); };
  CHANGES.persona = (el) => {
    if (el.value === "custom") return;
    const chat = curChat() || makeChat();
    chat.persona = el.value;
    chat.sys = null;
    S.cfg.persona = el.value;
    saveCfg();
    saveChats(chat);
    drawSide();
    render();
  };

  /* ---- chats: search, export and import ---- */

  /** Lower-cased searchable text of each chat, kept until the chat changes. @type {WeakMap<object, {key: string, text: string}>} */
  const chatText = new WeakMap();

  /** @param {any} chat */
  function searchText(chat) {
    const msgs = Array.isArray(chat.msgs) ? chat.msgs : [];
    const last = msgs.length ? msgs[msgs.length - 1] : null;
    const words = (/** @type {any} */ m) => m && Array.isArray(m.replies)
      ? m.replies.map((/** @type {any} */ r) => String(r && r.content || "")).join("\n") : String(m && m.content || "");
    const key = (chat.title || "") + "\u0000" + msgs.length + "\u0000" + (last ? words(last).length : 0);
    const had = chatText.get(chat);
    if (had && had.key === key) return had.text;
    const text = [chat.title || ""].concat(msgs.map(words)).join("\n").toLowerCase();
    chatText.set(chat, { key, text });
    return text;
  }

  /**
   * Reads every chat's searchable text in the background, twenty chats a task, so that the first keystroke of
   * a search over a long history finds it read.
   */
  function readChatsAhead() {
    let at = 0;
    const step = () => {
      const chats = S.chats, end = Math.min(chats.length, at + 20);
      for (; at < end; at++) searchText(chats[at]);
      if (at < chats.length) setTimeout(step, 0);
    };
    setTimeout(step, 0);
  }

  /** The chats whose title or messages hold the query, ignoring case. @param {any[]} chats @param {string} query */
  function matchChats(chats, query) {
    const q = String(query || "").trim().toLowerCase();
    return q ? chats.filter((c) => searchText(c).includes(q)) : chats;
  }

  const EXPORT_FORMAT = "cuvara-chats";
  const EXPORT_VERSION = 1;

  /** A chat as a Markdown document: its title, then each message under its role. @param {any} chat */
  function chatMarkdown(chat) {
    const out = ["# " + (chat.title || "New tasting"), ""];
    for (const m of chat.msgs || []) {
      if (m.role === "user") {
        out.push("## You", "", String(m.content || ""), "");
        continue;
      }
      if (Array.isArray(m.replies)) {
        // a compared turn: both replies, each under its bottle (a blind one not yet voted on keeps its glass)
        const sides = Array.isArray(m.sides) && m.sides.length === 2 ? m.sides : [0, 1];
        for (const k of sides) replyMarkdown(out, m.replies[k] || {}, replyLabel(m, k));
        if (m.vote) out.push("_You voted: " + (/** @type {any} */ (VOTES)[m.vote] || m.vote) + "_", "");
        continue;
      }
      replyMarkdown(out, m, m.model || "Cuvara");
    }
    return out.join("\n");
  }

  /** One reply in a Markdown export: its heading, reasoning as a quote, text and statistics. @param {string[]} out @param {any} m @param {string} heading */
  function replyMarkdown(out, m, heading) {
    out.push("## " + heading, "");
    const parts = splitThink(String(m.content || ""), String(m.think || ""));
    const think = parts.think.trim();
    if (think) out.push(think.split("\n").map((l) => (l ? "> " + l : ">")).join("\n"), "");
    if (parts.text.trim()) out.push(parts.text.trim(), "");
    const stats = statsText(m.stats, m.error);
    if (stats) out.push("_" + stats + "_", "");
  }

  /** A file name from a chat title: no path signs or control characters, at most 60 characters. @param {any} title */
  function exportName(title) {
    const clean = firstChars(String(title || "").replace(/[\u0000-\u001f\u007f\\/:*?"<>|]+/g, " ").replace(/\s+/g, " ").trim(), 60).trim();
    return "Cuvara - " + (clean.replace(/^[.\s]+/, "") || "chat") + ".md";
  }

  /**
   * Reads an export file: the envelope, then every chat record, refusing the whole file when one is not a chat.
   * Chats whose id is already in `have` (or earlier in the file) are left out and counted.
   * @param {string} text @param {Set<string>} have @returns {{chats: any[], skipped: number}}
   */
  function readChatExport(text, have) {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      throw new Error("That file is not a Cuvara chat export (it is not JSON).");
    }
    if (!isObj(doc) || doc.format !== EXPORT_FORMAT || !Array.isArray(doc.chats)) throw new Error("That file is not a Cuvara chat export.");
    if (!(Number(doc.version) >= 1)) throw new Error("That file is not a Cuvara chat export.");
    if (Number(doc.version) > EXPORT_VERSION) throw new Error("That file was made by a newer Cuvara; update Cuvara to import it.");
    const seen = new Set(have);
    const chats = [];
    let skipped = 0;
    doc.chats.forEach((/** @type {any} */ c, /** @type {number} */ i) => {
      const bad = (/** @type {string} */ why) => new Error("Chat " + (i + 1) + " in that file " + why + "; nothing was imported.");
      if (!isObj(c)) throw bad("is not a chat");
      if (!((typeof c.id === "string" && c.id) || typeof c.id === "number")) throw bad("has no id");
      if (!Array.isArray(c.msgs)) throw bad("has no messages");
      if (c.title != null && typeof c.title !== "string") throw bad("has a title that is not text");
      /** @param {any} m */
      const reply = (m) => {
        /** @type {any} */ const kept = { content: m.content };
        if (typeof m.think === "string" && m.think) kept.think = m.think;
        if (typeof m.model === "string") kept.model = m.model;
        if (isObj(m.stats)) kept.stats = m.stats;
        if (typeof m.error === "string" && m.error) kept.error = m.error;
        return kept;
      };
      const msgs = c.msgs.map((/** @type {any} */ m) => {
        if (!isObj(m) || (m.role !== "user" && m.role !== "assistant") || typeof m.content !== "string") throw bad("has a message without a role and text");
        /** @type {any} */ const kept = Object.assign({ role: m.role }, reply(m));
        if (m.role === "assistant" && m.replies != null) {
          // a compared turn: two replies, the sides they were shown on, and the vote
          if (!Array.isArray(m.replies) || m.replies.length !== 2 || !m.replies.every((/** @type {any} */ r) => isObj(r) && typeof r.content === "string"))
            throw bad("has a compared turn without its two replies");
          kept.replies = m.replies.map((/** @type {any} */ r) => Object.assign(reply(r), typeof r.path === "string" ? { path: r.path } : {}));
          kept.sides = Array.isArray(m.sides) && String(m.sides) === "1,0" ? [1, 0] : [0, 1];
          kept.blind = m.blind === true;
          if (typeof m.vote === "string" && m.vote in VOTES) kept.vote = m.vote;
          if (kept.vote && Number.isFinite(m.votedAt)) kept.votedAt = m.votedAt;
        }
        return kept;
      });
      const id = String(c.id);
      if (seen.has(id)) { skipped++; return; }
      seen.add(id);
      chats.push({
        id, title: c.title || "", persona: typeof c.persona === "string" ? c.persona : "default",
        sys: typeof c.sys === "string" ? c.sys : null, msgs, at: Number.isFinite(c.at) ? c.at : 0,
        ...(c.compare === true ? { compare: true, blind: c.blind === true } : {}),
      });
    });
    return { chats, skipped };
  }

  ACTS.exportchat = async () => {
    const chat = curChat();
    if (!chat || !chat.msgs.length) return;
    try {
      await K.saveDocument(exportName(chat.title), chatMarkdown(chat));
    } catch (e) {
      toast("Couldn't export the chat: " + errText(e));
    }
  };
  ACTS.exportall = async () => {
    if (!S.chats.length) return;
    const doc = { format: EXPORT_FORMAT, version: EXPORT_VERSION, exported: new Date().toISOString(), chats: S.chats };
    try {
      await K.saveDocument("Cuvara chats " + localDay() + ".json", JSON.stringify(doc, null, 1));
    } catch (e) {
      toast("Couldn't export the chats: " + errText(e));
    }
  };
  ACTS.importchats = () => { const f = document.getElementById("chatFile"); if (f) f.click(); };
  CHANGES.chatfile = async (el) => {
    const file = el.files && el.files[0];
    el.value = "";
    if (!file) return;
    let got;
    try {
      got = readChatExport(await file.text(), new Set(S.chats.map((c) => String(c.id))));
    } catch (e) {
      toast(errText(e));
      return;
    }
    let kept = got.chats;
    if (got.chats.length) {
      // an import brings chats back on purpose: one deleted before comes back too (the host forgets the
      // deletion), and the count says what the host kept (only the newest chats are)
      const ids = new Set(got.chats.map((c) => String(c.id)));
      for (const id of ids) chatsGone.delete(id);
      const now = Date.now();
      for (const c of got.chats) c.changed = now;
      try {
        const merged = await api("saveChats", { changed: [], restored: got.chats, page: PAGE_ID });
        if (Array.isArray(merged)) {
          const there = new Set(merged.map((c) => String(isObj(c) ? c.id : "")));
          kept = got.chats.filter((c) => there.has(String(c.id)));
        }
      } catch (e) {
        toast("Couldn't import the chats: " + errText(e));
        return;
      }
      if (kept.length) {
        S.chats = S.chats.filter((c) => !ids.has(String(c.id))).concat(kept).sort((a, b) => (Number(b.at) || 0) - (Number(a.at) || 0));
        if (!S.cur) S.cur = S.chats[0].id;
        for (const c of kept) touchChat(c);
        writeChats();
        drawSide();
        if (S.tab === "chat" && !S.gen) render();
      }
    }
    const dropped = got.chats.length - kept.length;
    toast("Imported " + plural(kept.length, "chat") + (got.skipped ? ", " + got.skipped + " already here" : "") +
      (dropped ? ", " + dropped + " older than the newest " + CHATS_KEPT + " not kept" : ""));
  };
  CHANGES.chatsearch = (el) => { S.taste.query = el.value; drawChatList(); };

  /* ---- how full the context is ---- */

  const CTX_WARN = 0.8;
  const CTX_FULL = 0.95;

  /** Of a compared turn's replies, the statistics of the one that used more context. @param {any[]} replies */
  function fullerStats(replies) {
    const used = (/** @type {any} */ st) => (st && st.prompt_n != null ? (Number(st.prompt_n) || 0) + (Number(st.gen_n) || 0) : -1);
    const [a, b] = [0, 1].map((k) => (replies[k] || {}).stats);
    return used(b) > used(a) ? b : a;
  }

  /**
   * How much of the poured context the chat's last reply used (its prompt and its generated tokens), or null
   * when no reply has figures or no context size is known. @param {any} chat @param {any} ctx
   */
  function contextUse(chat, ctx) {
    const size = Number(ctx) || 0;
    if (!chat || !size) return null;
    for (let i = chat.msgs.length - 1; i >= 0; i--) {
      const m = chat.msgs[i];
      // a compared turn: the fuller glass (glass 1's figures alone would tell a blind turn's columns apart)
      const st = Array.isArray(m.replies) ? fullerStats(m.replies) : m.stats;
      if (m.role !== "assistant" || !st || st.prompt_n == null) continue;
      const used = (Number(st.prompt_n) || 0) + (Number(st.gen_n) || 0);
      const share = used / size;
      return { used, ctx: size, pct: Math.round(percent(used, size)), level: share >= CTX_FULL ? "full" : share >= CTX_WARN ? "warn" : "ok" };
    }
    return null;
  }

  /**
   * The open bottle's trained context when that, not the context asked for in Tune, is what it was poured
   * with (the engine caps a larger one there); 0 otherwise. `glass`: the status of the glass asked about, the
   * first by default.
   * @param {any} [glass]
   */
  function ctxCap(glass = S.status) {
    const b = glass && glass.model ? S.bottles.find((x) => x.path === glass.model) : null;
    const trained = (b && Number(b.n_ctx_train)) || 0;
    const poured = (glass && glass.info && Number(glass.info.ctx)) || 0;
    return trained > 0 && poured >= trained ? trained : 0;
  }

  /** The context meter under the messages (empty when there is nothing to show). @param {any} chat */
  function meterHtml(chat) {
    const use = isOpen() && S.status.info ? contextUse(chat, S.status.info.ctx) : null;
    if (!use) return "";
    const n = (/** @type {number} */ v) => v.toLocaleString("en-US");
    return '<div class="ctx-meter ' + use.level + '"><div class="ctx-bar" role="meter" aria-label="Context used" aria-valuemin="0" aria-valuemax="' + use.ctx +
      '" aria-valuenow="' + Math.min(use.used, use.ctx) + '" aria-valuetext="' + use.pct + '%"><i style="width:' + use.pct + '%"></i></div>' +
      '<span class="ctx-text">Context ' + n(use.used) + " / " + n(use.ctx) + " tokens · " + use.pct + "%</span>" +
      (use.level === "ok" ? "" : '<span class="ctx-hint">' + (use.level === "full" ? "Almost full" : "Filling up") +
        ": " + (ctxCap() ? "start a new chat. This bottle was trained for " + n(ctxCap()) + " tokens, so a larger context would not help." : "start a new chat, or pour with a larger context in Tune.") + "</span>") + "</div>";
  }

  /**
   * A reply's error in plain words where the engine's own text would puzzle. `cap`: the bottle's trained
   * context when that is the limit (a larger context in Tune would not help), else 0.
   * @param {any} error @param {number} [cap]
   */
  function plainError(error, cap = ctxCap()) {
    const text = String(error || "");
    const m = /request \((\d+) tokens\) exceeds the available context size \((\d+) tokens\)/i.exec(text);
    if (m && cap) return "This chat needs " + m[1] + " tokens but the bottle holds at most " + m[2] + ", the context it was trained for. Start a new chat.";
    if (m) return "This chat needs " + m[1] + " tokens but the bottle was poured with room for " + m[2] + ". Start a new chat, or pour it again with a larger context in Tune.";
    if (/exceed\w* the available context size|context size has been exceeded|context shift is disabled/i.test(text)) {
      if (cap) return "This chat no longer fits in the " + cap + " tokens the bottle was trained for. Start a new chat.";
      return "This chat no longer fits in the context the bottle was poured with. Start a new chat, or pour it again with a larger context in Tune.";
    }
    return text;
  }

  /* ---------------------------------------------------------------- Cellar: the model files */
  // Bottles found by the host, the download catalog, links, imports and per-bottle actions.
  // Download events move a catalog card's bar in place (the shell's onJob); anything else redraws the screen.

  const RAM_SHARE = 0.85; // a bottle whose estimated need is above this share of the RAM may not fit
  const MB = 1048576; // catalog sizes are given in megabytes of this many bytes

  /** Bytes of RAM a bottle of `size` bytes is expected to take once poured. @param {any} size */
  function ramNeed(size) { return (Number(size) || 0) * 1.15 + 300000000; }

  /**
   * Where a bottle of `size` bytes fits once poured, with the engine's GPU setting: its whole estimate in the
   * graphics processors' free memory ("GPU memory"), else in RAM, with what "auto" puts on the GPUs taken off
   * ("RAM"); "max" puts every layer on the GPUs, so only they count. null while nothing is known to weigh it.
   * @param {any} size @returns {{fits: boolean, memory: string} | null}
   */
  function fitOf(size) {
    const st = S.status || {};
    const need = ramNeed(size);
    const devices = Array.isArray(st.devices) ? st.devices : [];
    const gpu = S.cfg.engine.gpu;
    const gpuFree = gpu === "off" ? 0 : devices.reduce((sum, d) => sum + (Number(d.free) || 0), 0);
    if (gpuFree > 0 && (need <= gpuFree || gpu === "max")) return { fits: need <= gpuFree, memory: "GPU memory" };
    const total = Number(st.ram && st.ram.total) || 0;
    return total > 0 ? { fits: need - gpuFree <= RAM_SHARE * total, memory: "RAM" } : null;
  }

  /** The tag that says where a bottle fits, or "" for a bottle that fits in RAM on a PC without a GPU. @param {any} size */
  function fitTag(size) {
    const fit = fitOf(size);
    if (!fit) return "";
    if (!fit.fits) return badge("may not fit in " + fit.memory, "bad");
    return fit.memory === "RAM" ? "" : badge("fits in " + fit.memory, "good");
  }

  /** A catalog download size (megabytes) as the card shows it. @param {any} mb */
  function fmtMb(mb) {
    const m = Number(mb) || 0;
    return m >= 1000 ? (m / 1024).toFixed(1) + " GB" : m + " MB";
  }

  /** What a typed path means: quotes around it and a file:// address (a file manager's copy) are undone. @param {any} text */
  function typedPath(text) {
    let p = String(text == null ? "" : text).trim();
    const q = /^(["'])(.*)\1$/.exec(p);
    if (q) p = q[2].trim();
    if (/^file:\/\//i.test(p)) {
      try { p = decodeURIComponent(new URL(p).pathname); } catch (e) { /* keep it as typed */ }
    }
    return p;
  }

  /** True where the host runs on Windows (file names and path examples differ). */
  function onWindows() { return !!(S.status && S.status.os === "windows"); }

  /** @param {any} b */
  function bottleCard(b) {
    const st = S.status || {};
    // a bottle still being poured (here or in another page) is not open yet, and no other pour starts meanwhile
    const pouring = !!S.loading || st.state === "loading";
    const open = !!st.model && st.model === b.path && st.state !== "loading";
    // the second glass's bottle is open too, and says which glass it is in (both do when both hold one)
    const sec = second();
    const open2 = !!sec.model && sec.model === b.path && sec.state !== "loading";
    const path = esc(b.path);
    const tags = [];
    if (open && sec.model) tags.push(badge("in glass 1", "good"));
    if (open2) tags.push(badge("in glass 2", "good"));
    const size = b.size_label || fmtP(b.params);
    if (size) tags.push(badge(size, "gold"));
    const quant = quantOf(b);
    if (quant) tags.push(badge(quant, "rose"));
    if (b.arch) tags.push(badge(b.arch));
    if (b.n_layer) tags.push(badge(b.n_layer + " layers"));
    if (b.size != null) tags.push(badge(fmtB(b.size)));
    if (b.cuvara_recipe) tags.push(badge("🍇 blended", "gold"));
    if (!b.inCellar) tags.push(badge("outside cellar", "", b.path));
    const fit = fitTag(b.size);
    if (fit) tags.push(fit);
    const proof = lastProofOf(b.path);
    // a figure on another text than the sample compares with nothing else on the cards: the tag names its text
    if (proof) tags.push(badge("PPL " + fmtPpl(proof.ppl) + (isSampleProof(proof) ? "" : " · " + proof.text), "", "Perplexity on " + proof.text + " at " + proof.ctx + " tokens a chunk: lower is better"));

    const first = open || open2
      ? '<button type="button" class="btn sm" data-act="tastebottle">' + ic("message-circle") + "Taste</button>"
      : '<button type="button" class="btn sm primary" data-act="pourbottle" data-path="' + path + '"' + (pouring ? " disabled" : "") + ">" + ic("play") + "Pour</button>";
    const side = b.inCellar
      ? iconBtn("renamebottle", "Rename", "pencil", { data: { path: b.path } }) +
        iconBtn("deletebottle", "Delete", "trash-2", { look: "sm ghost danger", data: { path: b.path } })
      : '<button type="button" class="btn sm" data-act="movebottle" data-path="' + path + '" title="Move it into the cellar">' + ic("upload") + "Move in</button>";
    return '<article class="card bottle' + (open || open2 ? " open" : "") + '" aria-label="' + esc(b.name) + '">' +
      '<h3 class="bottle-name" title="' + path + '">' + esc(b.name) + "</h3>" +
      '<div class="tags">' + tags.join("") + "</div>" +
      '<div class="bottle-acts">' + first +
      '<button type="button" class="btn sm" data-act="labelbottle" data-path="' + path + '">' + ic("info") + "Label</button>" +
      '<span class="spacer"></span>' + side + "</div></article>";
  }

  /** @param {any} c */
  function vineCard(c) {
    const job = [...S.jobs.values()].find((j) => j.state === "running" && j.kind === "download" && j.url === c.url);
    const bytes = (Number(c.mb) || 0) * MB;
    const tags = (Array.isArray(c.tags) ? c.tags : []).map((t) => badge(t, /\bhouse\b/i.test(String(t)) ? "gold" : ""));
    tags.push(badge(fmtMb(c.mb)));
    // what fits this PC: the bottle card's memory estimate, and the download against the free space (the disk
    // stops mattering once the file is here or on its way); a warning never blocks the download
    const fit = fitOf(bytes);
    const disk = c.have || job || typeof S.diskFree !== "number" ? null : bytes <= S.diskFree;
    if (fit && fit.fits && disk) tags.push(badge(fit.memory === "RAM" ? "fits this PC" : "fits this PC's GPU", "good"));
    else {
      if (fit) tags.push(badge((fit.fits ? "fits in " : "may not fit in ") + fit.memory, fit.fits ? "good" : "bad"));
      if (disk !== null) tags.push(disk ? badge("room on disk", "good") : badge("not enough disk space", "bad"));
    }
    let act;
    if (c.have) {
      act = '<span class="have">✓ in your cellar</span>';
    } else if (job) {
      act = '<div class="vine-progress">' + progressHtml("Downloading " + c.title, downloadPercent(job), "vb-" + job.id) +
        iconBtn("canceljob", "Cancel download", "x", { data: { id: job.id } }) + "</div>";
    } else {
      act = '<button type="button" class="btn sm primary" data-act="fetchvine" data-url="' + esc(c.url) + '" data-title="' + esc(c.title) + '">' + ic("download") + "Fetch</button>";
    }
    return '<article class="card vine" aria-label="' + esc(c.title) + '">' +
      '<h3 class="vine-title">' + esc(c.title) + "</h3>" +
      '<p class="vine-note muted">' + esc(c.note) + "</p>" +
      '<div class="tags">' + tags.join("") + "</div>" +
      '<div class="vine-act">' + act + "</div></article>";
  }

  function renderCellar() {
    const st = S.status || {};
    const dir = S.cellarDir || "~/Cuvara/Cellar";
    let h = '<section class="cellar" aria-label="Cellar">' +
      '<header class="screen-head"><h1>The Cellar</h1><p class="muted">Your GGUF models live in <code>' + esc(dir) + "</code>. " +
      "Cuvara also finds .gguf files in your Downloads, Documents and Models folders. " +
      (typeof S.diskFree === "number" ? esc(fmtB(S.diskFree)) + " free." : "") + "</p></header>";
    if (st.engine === false) {
      h += '<div class="card engine-missing"><span class="warn-sign" aria-hidden="true">⚠️</span><p>The Cuvara engine is missing. Reinstall Cuvara so the <code>engine</code> folder sits next to ' +
        (onWindows() ? "Cuvara.exe" : "<code>cuvara</code>") + ".</p></div>";
    }
    h += '<form class="fetch-bar card" aria-label="Fetch a bottle">' +
      '<input class="input" id="fetchLink" type="url" inputmode="url" spellcheck="false" autocomplete="off" aria-label="Download link" data-input="fetchlink" ' +
      'placeholder="Paste a Hugging Face link to a .gguf file…" value="' + esc(S.cellar.link) + '">' +
      '<button type="submit" class="btn primary" data-act="fetchlink">' + ic("download") + "Fetch</button>" +
      '<button type="button" class="btn" data-act="importfile" title="Copy a .gguf from anywhere on this PC or a USB drive">' + ic("upload") + "Import file</button>" +
      iconBtn("reveal", "Open the cellar folder", "folder-open", { look: "" }) + "</form>";
    h += '<div class="cellar-head"><h2>Your bottles <span class="badge">' + S.bottles.length + "</span></h2>" +
      '<button type="button" class="btn sm ghost" data-act="rescan">' + ic("refresh-cw") + "Rescan</button></div>";
    h += S.bottles.length
      ? '<div class="grid bottles" style="--min:300px">' + S.bottles.map(bottleCard).join("") + "</div>"
      : '<div class="card empty-cellar"><div class="empty-icon" aria-hidden="true">🍾</div><h3>The cellar is empty</h3>' +
        '<p class="muted">Fetch a bottle from the vineyard below — Cuvara Corvello or Llama 3.2 1B are a great start.</p></div>';
    h += '<div id="ranking">' + rankingHtml() + "</div>";
    h += '<div class="cellar-head"><h2>Vineyard</h2><span class="faint">verified downloads</span></div>' +
      '<div class="grid vines" style="--min:260px">' + S.catalog.map(vineCard).join("") + "</div></section>";
    drawMain(h);
    readVotes();
  }

  /** The blind ranking's card on the Cellar: nothing until a blind vote was cast. */
  function rankingHtml() {
    const rows = rateBottles(S.cellar.votes || []);
    if (!rows.length) return "";
    return '<section class="card ranking" aria-labelledby="rankingTitle"><div class="cellar-head"><h2 id="rankingTitle">' + ic("trophy") + "Blind ranking</h2>" +
      '<button type="button" class="btn sm ghost" data-act="clearranking">' + ic("trash-2") + "Clear ranking</button></div>" +
      '<table class="rank-table"><thead><tr><th scope="col">#</th><th scope="col">Bottle</th><th scope="col">Rating</th><th scope="col">Votes</th></tr></thead><tbody>' +
      rows.map((r, i) => "<tr><td>" + (i + 1) + '</td><td title="' + esc(r.path) + '">' + esc(r.name) + "</td><td>" + r.rating + "</td><td>" + r.votes + "</td></tr>").join("") +
      '</tbody></table><p class="faint rank-help">Ratings are Elo-style, from your blind votes in the order you cast them: every bottle starts at 1000, and a vote moves the two by up to 32 points, more when the result was a surprise. ' +
      "“A is better” is a win for A and a loss for B; a tie is half a win for each; “Both bad” is a loss for each against a bottle rated 1000.</p></section>";
  }

  /** Counts this page's writes of the votes: a read begun before one of them holds an older list. */
  let votesWritten = 0;

  /** Takes the votes this page has just stored and repaints the ranking. @param {any[]} list */
  function keepVotes(list) {
    votesWritten++;
    S.cellar.votes = list;
    const area = document.getElementById("ranking");
    if (area && S.tab === "cellar") area.innerHTML = rankingHtml();
  }

  /** Reads the stored votes and repaints the ranking when they changed. */
  async function readVotes() {
    const written = votesWritten;
    let votes;
    try { votes = await K.store.get("votes", []); } catch (e) { return; }
    votes = Array.isArray(votes) ? votes : [];
    if (written !== votesWritten || JSON.stringify(votes) === JSON.stringify(S.cellar.votes)) return;
    keepVotes(votes);
  }

  ACTS.clearranking = async () => {
    if (!(await K.confirm("Clear the blind ranking?", "Every blind vote is forgotten; the chats keep theirs.", "Clear", true))) return;
    try {
      await K.store.set("votes", []);
    } catch (e) {
      toast("Couldn't clear the ranking: " + errText(e));
      return;
    }
    keepVotes([]);
    toast("Ranking cleared");
  };

  /** A download's or import's event: its bar moves in place; a new or finished job redraws the screen. @param {any} rec @param {any} prev */
  function cellarJob(rec, prev) {
    if (S.tab !== "cellar") return;
    const bar = document.getElementById("vb-" + rec.id);
    if (rec.kind === "download" && rec.state === "running" && bar) setProgress(bar, downloadPercent(rec));
    else if (!prev || rec.state !== "running") render();
  }

  /** What a finished download or import says. @param {any} rec @returns {[string, string]} */
  function cellarFinished(rec) {
    const title = rec.title || rec.id;
    return ["🍾 " + title + " is in the cellar", title + " finished"];
  }

  /** Starts a download and shows its job at once; the caller redraws. @param {string} url @param {string} [title] @returns {Promise<boolean>} */
  async function fetchUrl(url, title) {
    let id;
    try {
      id = await api("download", title ? { url, title } : { url });
    } catch (e) {
      toast(errText(e));
      return false;
    }
    placeholderJob({ id, kind: "download", url, title: title || linkTitle(url) });
    return true;
  }

  CHANGES.fetchlink = (el) => { S.cellar.link = el.value; };
  // "Fetch" is the form's submit button, so Enter in the link field clicks it; the click is kept from
  // submitting the form
  ACTS.fetchlink = async (el, ev) => {
    ev.preventDefault();
    const url = S.cellar.link.trim();
    if (!url) { const f = document.getElementById("fetchLink"); if (f) f.focus(); return; }
    if (await fetchUrl(url)) {
      if (S.cellar.link.trim() === url) S.cellar.link = "";
      if (S.tab === "cellar") render();
    }
  };
  ACTS.fetchvine = (el) => busy(el, async () => {
    if (await fetchUrl(el.dataset.url || "", el.dataset.title || "") && S.tab === "cellar") render();
  });
  ACTS.reveal = () => { api("reveal").catch((e) => toast(errText(e))); };
  ACTS.rescan = () => refresh();
  ACTS.pourbottle = (el) => { if (!S.loading && el.dataset.path) pour(el.dataset.path); };
  ACTS.tastebottle = () => go("chat");
  ACTS.importfile = async () => {
    let path;
    try {
      path = await api("pick");
    } catch (e) {
      path = await K.prompt("Import a .gguf", "", "Full path to the file, e.g. " +
        (onWindows() ? "C:\\Users\\you\\Downloads\\model.gguf" : "/home/you/Downloads/model.gguf"));
    }
    path = typedPath(path);
    if (!path) return;
    try {
      const id = await api("import", { path });
      placeholderJob({ id, kind: "import", title: fileName(path) });
    } catch (e) {
      toast(errText(e));
    }
  };
  ACTS.movebottle = (el) => busy(el, async () => {
    const path = el.dataset.path || "";
    try {
      const id = await api("import", { path, move: true });
      placeholderJob({ id, kind: "import", title: fileName(path), move: true });
    } catch (e) {
      toast(errText(e));
    }
  });
  ACTS.deletebottle = async (el) => {
    const path = el.dataset.path || "";
    if (!(await K.confirm("Delete this bottle?", fileName(path) + " will be removed from the cellar.", "Delete", true))) return;
    // the host corks a glass that holds the bottle before it deletes it: the toast says so
    const held = [isOpen() && S.status.model === path, second().model === path];
    try {
      await api("delete", { path });
    } catch (e) {
      toast(errText(e));
      return;
    }
    const name = bottleName(path);
    toast(held[0] && held[1] ? "Corked " + name + " in both glasses and deleted it"
      : held[0] ? "Corked " + name + " and deleted it"
      : held[1] ? "Corked " + name + " in the second glass and deleted it: that glass is empty now"
      : "Deleted " + name);
    refresh();
  };
  ACTS.renamebottle = async (el) => {
    const path = el.dataset.path || "";
    const now = bottleName(path);
    const answer = await K.prompt("Rename bottle", now);
    const name = String(answer == null ? "" : answer).trim();
    // the same name again would make the host pick a free one ("name-2"), renaming what the user kept
    if (!name || name.replace(/\.gguf$/i, "") === now) return;
    let to;
    try {
      to = await api("rename", { path, name });
    } catch (e) {
      toast(errText(e));
      return;
    }
    if (S.cfg.last === path) { S.cfg.last = to; saveCfg(); }
    // the host moves the stored votes and replies over to the new name; this page's own copies follow here
    for (const chat of S.chats) {
      let moved = false;
      for (const m of chat.msgs || []) for (const r of Array.isArray(m.replies) ? m.replies : []) if (r && r.path === path) { r.path = to; moved = true; }
      if (moved) saveChats(chat);
    }
    const used = nameNote(name, to);
    toast(used.taken ? "“" + name.replace(/\.gguf$/i, "") + "” is taken: renamed to " + used.name : "Renamed to " + used.name);
    refresh();
  };

  /* ---- the Label dialog: what the file says about itself ---- */

  /** Metadata worth reading: the tokenizer's vocabulary arrays are left out, its model and special tokens kept. @param {any} kv */
  function keptMeta(kv) {
    return (Array.isArray(kv) ? kv : []).filter((p) => {
      const k = Array.isArray(p) ? String(p[0]) : "";
      return k && (!k.startsWith("tokenizer.ggml.") || /model|pre|bos|eos/.test(k));
    });
  }

  /** The Label dialog's content under its title: the facts, a blend's recipe, the metadata and Close. @param {any} r the inspection report */
  function labelHtml(r) {
    const params = fmtP(r.n_params);
    const bpw = Number(r.bpw) > 0 ? ", " + Number(r.bpw).toFixed(2) + " bits/weight" : "";
    const types = (Array.isArray(r.types) ? r.types : []).map((t) => t[0] + "×" + t[1]).join(", ");
    const rows = [
      ["Architecture", r.arch],
      ["Parameters", params + " (" + (r.n_tensors == null ? 0 : r.n_tensors) + " tensors" + bpw + ")"],
      ["Layers × width", r.n_layer + " × " + r.n_embd + " · " + r.n_head + " heads (" + r.n_head_kv + " KV)"],
      ["Trained context", (Number(r.n_ctx_train) || 0).toLocaleString() + " tokens"],
      ["Tokenizer", (r.tokenizer || "") + " " + (r.has_template ? "· chat template ✓" : "· no chat template")],
      ["Tensor types", types],
    ];
    const meta = keptMeta(r.kv).map((p) => p[0] + " = " + firstChars(String(p[1]), 300)).join("\n");
    return '<div class="label-body"><dl class="label-facts">' + factsHtml(rows) + "</dl>" +
      (r.cuvara_recipe ? '<h3 class="section-label">Blend recipe</h3><pre class="label-recipe" tabindex="0" aria-label="Blend recipe">' + esc(r.cuvara_recipe) + "</pre>" : "") +
      '<h3 class="section-label">Metadata</h3><pre class="label-meta" tabindex="0" aria-label="Metadata">' + esc(meta) + "</pre></div>" +
      '<div class="actions"><button type="button" class="btn">Close</button></div>';
  }

  ACTS.labelbottle = async (el) => {
    const path = el.dataset.path || "";
    let r;
    try {
      r = await api("inspect", { path });
    } catch (e) {
      toast(errText(e));
      return;
    }
    if (!r || r.ok === false) { toast((r && r.error) || "not a valid GGUF file"); return; }
    openLabel(r, path, el);
  };

  /**
   * Shows the Label dialog (the kit's dialog, with the rest of the page inert meanwhile); one at a time. Focus
   * returns to the button that opened it, or to the same bottle's Label button when a redraw replaced it.
   * @param {any} r @param {string} path @param {HTMLElement} opener
   */
  async function openLabel(r, path, opener) {
    if (S.cellar.label) S.cellar.label.close();
    const me = { close: () => {} };
    S.cellar.label = me;
    const page = [...document.querySelectorAll(".app, #jobs")];
    for (const el of page) el.setAttribute("inert", "");
    await K.dialog("🏷️ " + (r.name || fileName(path)), (/** @type {HTMLElement} */ dialog, /** @type {(v: any) => void} */ settle) => {
      me.close = () => settle(null);
      dialog.classList.add("label-modal");
      dialog.tabIndex = -1; // the dialog itself takes the focus, so the facts read from the top
      dialog.insertAdjacentHTML("beforeend", labelHtml(r));
      /** @type {HTMLElement} */ (dialog.querySelector(".actions .btn")).addEventListener("click", () => settle(null));
      return dialog;
    }, null, true);
    if (S.cellar.label !== me) return; // another Label dialog took its place
    S.cellar.label = null;
    for (const el of page) el.removeAttribute("inert");
    const to = opener.isConnected ? opener
      : /** @type {HTMLElement | null} */ ($.main.querySelector('[data-act="labelbottle"][data-path="' + CSS.escape(opener.dataset.path || "") + '"]'));
    if (to) to.focus();
  }

  /* ---------------------------------------------------------------- Blend: fusing bottles */
  // Grapes picked in order (the first is the base), a recipe from the book or by hand, a precision, and the
  // running blend. The script follows the chosen recipe as grapes come and go, until it is edited by hand.

  /** @type {any} */
  const BOOK = typeof RECIPES !== "undefined" ? RECIPES : { shelves: [], all: [], byId: {}, ctx: () => ({}) };

  const PRECISIONS = [
    ["q8_0", "Q8_0 · best quality/size"], ["f16", "F16 · lossless"], ["bf16", "BF16"], ["q6_k", "Q6_K"],
    ["q5_k", "Q5_K"], ["q4_k", "Q4_K · small"], ["q4_0", "Q4_0 · max TPS"], ["keep", "Keep source types"],
  ];
  const METHODS = "linear, slerp, ties, dare, task, breadcrumbs, della, median, nearswap, pick, chaos";
  /** A recipe line that the host writes itself: the blend's name and precision always come from the form. */
  const HOST_LINE = /^\s*(name|out)\s/;

  /** The layer count of each chosen grape, 0 where the cellar does not know it. */
  function grapeLayers() {
    return S.blend.srcs.map((p) => {
      const b = S.bottles.find((x) => x.path === p);
      return (b && Number(b.n_layer)) || 0;
    });
  }

  /** Writes recipe `id` for the chosen grapes into the script (and a dated name, unless one was typed). @param {string} id */
  function applyRecipe(id) {
    const r = BOOK.byId[id];
    if (!r) return;
    const B = S.blend;
    B.recipe = id;
    B.custom = false;
    const n = Math.max(1, B.srcs.length);
    B.script = "# " + r.emoji + " " + r.name + " — " + r.blurb + "\n" + r.body(BOOK.ctx(n, grapeLayers()));
    if (!B.name || B.autoName) {
      B.name = r.name + " " + new Date().toISOString().slice(5, 10);
      B.autoName = true;
    }
  }

  /** @param {any} r */
  function recipeCard(r) {
    const B = S.blend;
    const short = B.srcs.length > 0 && B.srcs.length < r.min;
    const on = r.id === B.recipe;
    return '<button type="button" class="recipe' + (on ? " on" : "") + '" data-act="recipe" data-val="' + esc(r.id) + '" aria-pressed="' + on + '"' +
      (short ? ' disabled title="Needs at least ' + r.min + ' grapes"' : "") + ">" +
      '<span class="recipe-emoji" aria-hidden="true">' + esc(r.emoji) + '</span><span class="recipe-text"><span class="recipe-name">' + esc(r.name) + "</span>" +
      '<span class="recipe-blurb">' + esc(r.blurb) + "</span></span></button>";
  }

  /** @param {any} b */
  function grapeRow(b) {
    const at = S.blend.srcs.indexOf(b.path);
    const layers = Number(b.n_layer) > 0 ? String(b.n_layer) : "?";
    return '<button type="button" class="grape' + (at >= 0 ? " on" : "") + '" data-act="grape" data-path="' + esc(b.path) + '" aria-pressed="' + (at >= 0) + '">' +
      '<span class="grape-pos" aria-hidden="true">' + (at >= 0 ? at + 1 : "") + "</span>" + (at >= 0 ? '<span class="sr-only">grape ' + (at + 1) + " </span>" : "") +
      '<span class="grape-text"><span class="grape-name" title="' + esc(b.path) + '">' + esc(b.name) + "</span>" +
      '<span class="grape-meta">' + esc(layers + "L · " + (b.size_label || fmtP(b.params))) + "</span></span></button>";
  }

  function renderBlend() {
    const B = S.blend;
    const have = new Set(S.bottles.map((b) => b.path));
    const kept = B.srcs.filter((p) => have.has(p));
    if (kept.length !== B.srcs.length) {
      B.srcs = kept;
      if (!B.custom && kept.length) applyRecipe(B.recipe);
    }
    if (!B.job) {
      // a blend started before the page was reloaded is still this screen's
      const running = [...S.jobs.values()].find((j) => j.kind === "blend" && j.state === "running");
      if (running) B.job = running.id;
    }
    if (!B.script && B.srcs.length) applyRecipe(B.recipe);
    if (!BOOK.shelves.includes(B.shelf)) B.shelf = BOOK.shelves[0] || "";

    const shelves = BOOK.shelves.map((s, i) => {
      const on = s === B.shelf;
      return '<button type="button" role="tab" class="shelf" id="shelf-' + i + '" data-act="shelf" data-val="' + esc(s) + '" aria-selected="' + on + '"' +
        ' aria-controls="shelfPanel" tabindex="' + (on ? 0 : -1) + '">' + esc(s) + "</button>";
    }).join("");
    const current = BOOK.shelves.indexOf(B.shelf);
    const book = '<section class="card book" aria-labelledby="bl-book"><div class="blend-card-head"><h2 id="bl-book">' + ic("book-open", "") + "Recipe book " +
      '<span class="badge">' + BOOK.all.length + " recipes</span></h2>" +
      '<button type="button" class="btn sm" data-act="corvellopick" title="A seeded random recipe for the chosen grapes">🎲 Corvello\'s pick</button></div>' +
      '<div class="shelves" role="tablist" aria-label="Shelves">' + shelves + "</div>" +
      '<div class="recipes" id="shelfPanel" role="tabpanel" aria-labelledby="shelf-' + current + '">' +
      BOOK.all.filter((/** @type {any} */ r) => r.shelf === B.shelf).map(recipeCard).join("") + "</div></section>";
    const script = '<section class="card fusion" aria-labelledby="bl-script"><h2 id="bl-script">' + ic("text", "") + '<label for="blendScript">Fusion script</label></h2>' +
      '<textarea class="input mono" id="blendScript" spellcheck="false" autocomplete="off" data-input="blendscript" aria-describedby="bl-hint" ' +
      'placeholder="Pick grapes and a recipe, or write your own">' + esc(B.script) + "</textarea>" +
      '<p class="help" id="bl-hint">Methods: ' + METHODS + ". Examples: <code>layers 0-7 slerp 0.3</code> · <code>tensor *attn* ties 0.6</code> · " +
      "<code>stack 0:0-23 1:8-31</code> · gradient <code>slerp 0.2&gt;0.8</code></p></section>";
    const grapes = '<section class="card grapes" aria-labelledby="bl-grapes"><h2 id="bl-grapes">🍇 Grapes' +
      (B.srcs.length ? ' <span class="badge gold">' + B.srcs.length + " picked</span>" : "") + "</h2>" +
      (S.bottles.length
        ? '<p class="help">Click in order: grape 1 is the base.</p><div class="grape-list">' + S.bottles.map(grapeRow).join("") + "</div>"
        : '<p class="muted">No bottles to blend yet. Fetch a few in the Cellar first.</p>' +
          '<button type="button" class="btn sm" data-act="cellar">' + ic("wine") + "Go to the Cellar</button>") + "</section>";
    const running = !!B.job;
    const bottling = '<section class="card bottling" aria-labelledby="bl-bottling"><h2 id="bl-bottling">' + ic("wine", "") + "Bottling</h2>" +
      '<div class="field"><label for="blendName">Name</label><input class="input" id="blendName" autocomplete="off" spellcheck="false" maxlength="80" ' +
      'placeholder="My first vintage" data-input="blendname" value="' + esc(B.name) + '"></div>' +
      '<div class="bottling-row"><div class="field"><label for="blendType">Precision</label><select class="input" id="blendType" data-change="blendtype">' +
      optionsHtml(PRECISIONS, B.type) + "</select></div>" +
      '<div class="field"><label for="blendSeed">Seed</label><input class="input" id="blendSeed" autocomplete="off" spellcheck="false" inputmode="numeric" ' +
      'placeholder="random" aria-describedby="blendSeed-error" aria-invalid="' + !seedOk(B.seed) + '" data-input="blendseed" value="' + esc(B.seed) + '">' +
      seedErrorHtml("blendSeed", B.seed) + "</div></div>" +
      '<button type="button" class="btn primary lg" id="blendGo" data-act="compile"' + (running || S.blend.compiling || !B.srcs.length || !seedOk(B.seed) ? " disabled" : "") + ">" +
      ic("flask-conical") + "Compile blend</button>" +
      '<div id="blendJob" class="blend-job" aria-live="polite"></div></section>';
    drawMain('<section class="blend" aria-label="Blend"><header class="screen-head"><h1>Blending room</h1>' +
      '<p class="muted">Pick grapes — grape 1 is the base — then a recipe. Blending takes two or more; one grape can be re-bottled or stacked. Blends work best between fine-tunes of the same base model; ' +
      "grapes of different depths are aligned automatically.</p></header>" +
      '<div class="blend-cols"><div class="blend-col">' + book + script + '</div><div class="blend-col">' + grapes + bottling + "</div></div></section>");
    paintBlendJob();
  }

  /**
   * What a finished blend's card says: the counts line (the fallback count only when some tensors fell back)
   * and the tool's notes, which are left out when they are just "ok".
   * @param {any} job
   */
  function blendSummary(job) {
    const r = (job && job.result) || {};
    const counts = [fmtP(r.params) + " params", r.layers + " layers", fmtB(r.bytes), r.secs + "s"];
    if (Number(r.fallback) > 0) counts.push(r.fallback + " tensors kept from the base");
    const message = job && job.message && job.message !== "ok" ? String(job.message) : "";
    const used = job ? nameNote(job.title, job.path || job.out) : { name: "", taken: false };
    // "alone" counts the tensors that no grape but the base had one of their name and shape for: when every
    // one is such a tensor, the bottle is a copy of the base. (A tool that does not count them: with two
    // grapes each fallback is one.)
    const grapes = Number(job && job.grapes) || 0;
    const alone = r.alone != null ? Number(r.alone) : grapes === 2 ? Number(r.fallback) : NaN;
    const nothing = !!job && grapes >= 2 && Number(r.tensors) > 0 && alone >= Number(r.tensors);
    return {
      counts: counts.join(" · "), message, nothing,
      name: used.taken ? "Bottled as " + used.name + ": " + job.title + " was taken." : used.name ? "Bottled as " + used.name + "." : "",
      why: nothing ? "No tensor of " + (grapes > 2 ? "grapes 2 to " + grapes : "grape 2") + " has the base's name and shape (a different width or family), so every tensor was kept from grape 1: the new bottle is a copy of the base." : "",
    };
  }

  /** The job area: the running blend with its progress, else the last result. */
  function paintBlendJob() {
    const area = document.getElementById("blendJob");
    if (!area) return;
    const B = S.blend;
    const j = B.job ? S.jobs.get(B.job) || { id: B.job, state: "running", done: 0 } : B.result;
    if (!j) { area.innerHTML = ""; return; }
    const hadFocus = area.contains(document.activeElement);
    const wasRunning = !!area.querySelector("[data-running]");
    if (j.state === "running") {
      const pct = Math.max(1, percent(j.done, 100)); // a started blend shows a sliver
      const line = (Number(j.done) || 0) + "% · " + (j.stage || "Pressing grapes…");
      const live = area.querySelector('[data-running="' + CSS.escape(String(j.id)) + '"]');
      if (live) {
        // updated in place, so the Cancel button under the pointer stays the same element
        setProgress(/** @type {HTMLElement} */ (live.querySelector(".progress")), pct);
        /** @type {HTMLElement} */ (live.querySelector(".blend-stage")).textContent = line;
        return;
      }
      area.innerHTML = '<div class="blend-run" data-running="' + esc(j.id) + '">' +
        progressHtml("Blending", pct) +
        '<div class="blend-run-foot"><span class="blend-stage">' + esc(line) + "</span>" +
        '<button type="button" class="btn sm" data-act="canceljob" data-id="' + esc(j.id) + '">' + ic("x") + "Cancel</button></div></div>";
    } else if (j.state === "done") {
      const sum = blendSummary(j);
      area.innerHTML = '<div class="blend-result ' + (sum.nothing ? "warn" : "good") + '" role="status"><h3>' + (sum.nothing ? "Nothing was blended" : "🍇 Bottled!") + "</h3>" +
        (sum.why ? '<p class="blend-why">' + esc(sum.why) + "</p>" : "") +
        (sum.name ? '<p class="blend-name">' + esc(sum.name) + "</p>" : "") +
        '<p class="blend-counts">' + esc(sum.counts) + "</p>" +
        (sum.message ? '<p class="blend-message">' + esc(sum.message) + "</p>" : "") +
        '<div class="blend-acts"><button type="button" class="btn primary" data-act="blendpour" data-path="' + esc(j.path) + '">' + ic("play") + "Pour &amp; taste</button>" +
        (j.base ? '<button type="button" class="btn" data-act="blendcompare" data-path="' + esc(j.path) + '" data-base="' + esc(j.base) + '">' + ic("columns-2") + "Compare with grape 1</button>" : "") +
        (S.blend.grapesOf[j.id] ? '<button type="button" class="btn" data-act="blendprove" data-id="' + esc(j.id) + '"' + (S.blend.proof && S.blend.proof.running ? " disabled" : "") + ">" +
          ic("weight") + "Prove against grapes</button>" : "") + "</div>" +
        '<div class="proof-bars-area" aria-live="polite">' + grapeBarsHtml(j.path) + "</div></div>";
    } else {
      area.innerHTML = '<div class="blend-result bad" role="status"><h3>Blend failed</h3><p class="blend-message">' + esc(j.error || j.state) + "</p></div>";
    }
    if (wasRunning) area.scrollIntoView({ block: "nearest" }); // the outcome shows where the progress was watched
    if (hadFocus) {
      const next = /** @type {HTMLElement | null} */ (area.querySelector("button"));
      if (next) next.focus({ preventScroll: true });
    }
  }

  /** The blend and its grapes measured on one text, as bars, best (lowest perplexity) first. @param {string} path */
  function grapeBarsHtml(path) {
    const P = S.blend.proof;
    if (!P || P.path !== path) return "";
    const done = P.runs.filter((r) => r.ppl != null);
    const top = Math.max(...done.map((r) => Number(r.ppl)), 1);
    const rows = [...P.runs].sort((a, b) => (a.ppl == null ? Infinity : a.ppl) - (b.ppl == null ? Infinity : b.ppl)).map((r) =>
      '<li class="proof-bar' + (r.role === "blend" ? " mine" : "") + '"><span class="proof-bar-name">' + esc(r.name) + ' <span class="faint">' + esc(r.role) + "</span></span>" +
      (r.ppl != null
        ? '<span class="proof-bar-track" aria-hidden="true"><i style="width:' + pctText(Math.max(2, (100 * r.ppl) / top)) + '%"></i></span><b class="num">' + fmtPpl(r.ppl) + "</b>"
        : '<span class="proof-bar-note faint">' + esc(r.error || "waiting…") + "</span>") + "</li>").join("");
    const blend = P.runs.find((r) => r.role === "blend");
    const kld = blend && blend.result && blend.result.kld != null
      ? '<p class="faint proof-kld">Divergence from ' + esc(blend.result.reference) + ": " + Number(blend.result.kld).toFixed(4) + " · same top token " + Number(blend.result.same_top).toFixed(1) + " %</p>" : "";
    return '<h4 class="section-label" id="grapeBars">Perplexity on the sample text, lower is better</h4><ol class="proof-bars" aria-labelledby="grapeBars">' + rows + "</ol>" + kld +
      (P.running ? '<p class="faint">Proving…</p>' : "");
  }

  /** Measures the blend (against grape 1) and each grape on the sample text, one after the other. @param {string} jobId */
  async function proveAgainstGrapes(jobId) {
    const B = S.blend;
    const job = B.result && B.result.id === jobId ? B.result : S.jobs.get(jobId);
    const grapes = B.grapesOf[jobId];
    if (!job || !grapes || (B.proof && B.proof.running)) return;
    const name = (/** @type {string} */ p) => { const b = S.bottles.find((x) => x.path === p); return b ? b.name : fileName(p).replace(/\.gguf$/i, ""); };
    /** @type {{path: string, name: string, role: string, reference?: string, ppl?: number, error?: string, result?: any}[]} */
    const runs = [{ path: job.path, name: name(job.path), role: "blend", reference: grapes[0] },
      ...grapes.map((p, i) => ({ path: p, name: name(p), role: "grape " + (i + 1) }))];
    B.proof = { path: job.path, runs, running: true };
    paintBlendJob();
    for (const run of runs) {
      /** @type {any} */ const a = { path: run.path, ctx: 512, chunks: 8 };
      if (run.reference) a.reference = run.reference;
      try {
        let id;
        try {
          id = await prove(a, B.proofIds);
        } catch (e) {
          if (!run.reference) throw e;
          delete a.reference; // grapes of another vocabulary: the blend's perplexity alone
          id = await prove(a, B.proofIds);
        }
        const end = await proofEnd(id);
        if (end.state === "done" && end.result) { run.result = end.result; run.ppl = Number(end.result.ppl); }
        else run.error = end.error || end.state;
      } catch (e) {
        run.error = errText(e);
      }
      if (S.tab === "blend") paintBlendJob();
    }
    B.proof.running = false;
    if (S.tab === "blend") paintBlendJob();
  }

  /** A blend's event: a finished blend becomes the screen's result whatever screen is shown. @param {any} rec @param {any} prev */
  function blendJob(rec, prev) {
    if (rec.kind !== "blend") return;
    if (Array.isArray(rec.sources) && !S.blend.grapesOf[rec.id]) S.blend.grapesOf[rec.id] = rec.sources.map(String);
    if (prev && prev.state === "running" && rec.state !== "running") { S.blend.job = null; S.blend.result = rec; }
    if (S.tab === "blend") paintBlend();
  }

  /** What a finished blend says: the name it was written as, which differs from its title when that was taken. @param {any} rec @returns {[string, string]} */
  function blendFinished(rec) {
    const used = nameNote(rec.title, rec.path || rec.out);
    const said = blendSummary(rec).nothing ? used.name + ": nothing was blended" : used.name + " is bottled";
    return ["🍇 " + said + (used.taken ? " (" + rec.title + " was taken)" : ""), said];
  }

  /**
   * The host's jobs as the page first reads them: with no blend of its own yet, the screen shows the newest
   * blend that ended (a reload keeps the result card, and its grapes keep both of its actions).
   * @param {any[]} jobs
   */
  function blendFromJobs(jobs) {
    const B = S.blend;
    const ended = jobs.filter((j) => j && j.kind === "blend" && j.state !== "running");
    for (const j of ended) if (Array.isArray(j.sources) && !B.grapesOf[j.id]) B.grapesOf[j.id] = j.sources.map(String);
    // the newest by its start (a cancelled one has no result to show)
    const newest = ended.filter((j) => j.state !== "cancelled")
      .reduce((a, j) => (!a || (Number(j.at) || 0) >= (Number(a.at) || 0) ? j : a), null);
    if (!B.result && !B.job && newest) B.result = newest;
  }

  /** After a blend job event or its end: the job area and whether a new blend can start. */
  function paintBlend() {
    const btn = /** @type {HTMLButtonElement | null} */ (document.getElementById("blendGo"));
    if (btn) btn.disabled = !!S.blend.job || S.blend.compiling || !S.blend.srcs.length || !seedOk(S.blend.seed);
    paintBlendJob();
  }

  async function corvelloPick() {
    const B = S.blend;
    if (B.srcs.length < 2) { toast("Pick at least two grapes first"); return; }
    const seed = Math.floor(Math.random() * 1000000);
    let text;
    try {
      text = await api("random", { sources: B.srcs, seed, type: B.type });
    } catch (e) {
      toast("Corvello's pick failed: " + errText(e));
      return;
    }
    const kept = String(text == null ? "" : text).split("\n").filter((l) => !HOST_LINE.test(l));
    B.script = "# 🎲 Corvello's pick #" + seed + "\n" + kept.join("\n");
    B.custom = true;
    B.name = "Corvello " + seed;
    B.autoName = true;
    B.seed = String(seed);
    if (S.tab === "blend") render();
  }

  async function compile() {
    const B = S.blend;
    if (!B.srcs.length || B.job || S.blend.compiling || !seedOk(B.seed)) return;
    const name = B.name.trim() || "Cuvara blend";
    S.blend.compiling = true;
    paintBlend();
    let id;
    try {
      id = await api("blend", { sources: B.srcs, recipe: B.script, name, type: B.type, seed: B.seed });
      B.grapesOf[id] = B.srcs.slice();
    } catch (e) {
      toast(errText(e));
      return;
    } finally {
      S.blend.compiling = false;
      paintBlend();
    }
    B.job = id;
    B.result = null;
    placeholderJob({ id, kind: "blend", state: "running", title: name, done: 0, total: 100 });
    if (S.tab === "blend") {
      render();
      const cancel = /** @type {HTMLElement | null} */ (document.querySelector("#blendJob button"));
      if (cancel) cancel.focus();
    }
  }

  ACTS.shelf = (el) => { S.blend.shelf = el.dataset.val || ""; render(); };
  ACTS.recipe = (el) => { applyRecipe(el.dataset.val || ""); render(); };
  ACTS.grape = (el) => {
    const B = S.blend;
    const path = el.dataset.path || "";
    const at = B.srcs.indexOf(path);
    if (at >= 0) B.srcs.splice(at, 1);
    else B.srcs.push(path);
    if (!B.custom) applyRecipe(B.recipe);
    render();
  };
  ACTS.corvellopick = () => { corvelloPick(); };
  ACTS.compile = () => { compile(); };
  // the base in the first glass (unless it is open already), the blend beside it, and a new compared chat
  ACTS.blendcompare = async (el) => {
    const path = el.dataset.path || "", base = el.dataset.base || "";
    if (!path || !base || S.loading || S.loading2 || S.gen) return;
    go("chat");
    const chat = makeChat();
    chat.compare = true;
    saveChats(chat);
    drawSide();
    render();
    if (!(S.status && S.status.model === base && S.status.state === "ready")) await pour(base);
    if (isReady()) await pourSecond(path);
  };
  ACTS.blendprove = (el) => { proveAgainstGrapes(el.dataset.id || ""); };
  ACTS.blendpour = (el) => {
    const path = el.dataset.path || "";
    go("chat");
    if (path && !S.loading) pour(path);
  };
  CHANGES.blendscript = (el) => { S.blend.script = el.value; S.blend.custom = true; };
  CHANGES.blendname = (el) => { S.blend.name = el.value; S.blend.autoName = false; };
  CHANGES.blendseed = (el) => { S.blend.seed = el.value; markSeed(el); paintBlend(); };
  CHANGES.blendtype = (el) => { S.blend.type = el.value; };

  /** Arrow keys, Home and End move between the shelf tabs. @param {KeyboardEvent} e */
  function shelfKeys(e) {
    const tab = /** @type {HTMLElement} */ (e.target);
    if (!tab.classList || !tab.classList.contains("shelf")) return false;
    const tabs = /** @type {HTMLElement[]} */ ([...document.querySelectorAll(".shelves .shelf")]);
    const at = tabs.indexOf(tab);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to == null || !tabs.length) return false;
    e.preventDefault();
    S.blend.shelf = tabs[(to + tabs.length) % tabs.length].dataset.val || "";
    render();
    const now = /** @type {HTMLElement | null} */ (document.querySelector('.shelves .shelf[aria-selected="true"]'));
    if (now) now.focus();
    return true;
  }

  /* ---------------------------------------------------------------- Tune: engine, sampling, speed test */
  // Engine options sent with every pour, sampling sent with every chat, the benchmark and this PC.
  // Every change is saved at once; engine changes apply at the next pour.

  const CTX_SIZES = [2048, 4096, 8192, 16384, 32768, 65536, 131072];

  /** @param {any} v */
  function two(v) { return (Number(v) || 0).toFixed(2); }

  /** The sliders: configuration group, label, range and how the value is shown. */
  const SLIDERS = /** @type {Record<string, {group: string, label: string, min: number, max: () => number, step: number, show: (v: any) => string}>} */ ({
    threads: { group: "engine", label: "Threads", min: 0, max: () => Number(S.status && S.status.cpus) || 16, step: 1,
      show: (v) => (Number(v) ? String(v) : "auto (" + ((S.status && S.status.cores) || "?") + ")") },
    temperature: { group: "sample", label: "Temperature", min: 0, max: () => 2, step: 0.05, show: two },
    top_p: { group: "sample", label: "Top-p", min: 0.05, max: () => 1, step: 0.01, show: two },
    top_k: { group: "sample", label: "Top-k", min: 0, max: () => 200, step: 1, show: (v) => String(Math.round(Number(v) || 0)) },
    min_p: { group: "sample", label: "Min-p", min: 0, max: () => 0.5, step: 0.01, show: two },
    repeat_penalty: { group: "sample", label: "Repeat penalty", min: 1, max: () => 1.5, step: 0.01, show: two },
    max_tokens: { group: "sample", label: "Max reply", min: 64, max: () => 8192, step: 64, show: (v) => Math.round(Number(v) || 0) + " tok" },
  });

  /** The button groups of the Engine card: value and label of each button. */
  const CHOICES = /** @type {Record<string, [string, string][]>} */ ({
    gpu: [["auto", "Auto"], ["max", "All layers"], ["off", "CPU only"]],
    flash: [["auto", "Auto"], ["on", "On"], ["off", "Off"]],
    kv: [["f16", "F16"], ["q8_0", "Q8"], ["q4_0", "Q4"]],
  });

  /** @param {string} key */
  function sliderRow(key) {
    const d = SLIDERS[key];
    const v = S.cfg[d.group][key];
    const shown = d.show(v);
    return '<div class="field tune-slider"><div class="tune-top"><label for="tn-' + key + '">' + esc(d.label) + "</label>" +
      '<output id="tv-' + key + '" for="tn-' + key + '">' + esc(shown) + "</output></div>" +
      '<input type="range" class="range" id="tn-' + key + '" min="' + d.min + '" max="' + d.max() + '" step="' + d.step + '" value="' + esc(v) + '"' +
      ' aria-valuetext="' + esc(shown) + '" data-input="tuneslide" data-change="tunesave" data-key="' + key + '"></div>';
  }

  /**
   * Why a choice cannot be made with the other engine options as they stand, or "": llama.cpp keeps a Q8 or Q4
   * KV cache only with flash attention, and refuses to load the pair otherwise.
   * @param {string} key @param {string} value
   */
  function choiceBlocked(key, value) {
    const e = S.cfg.engine;
    if (key === "kv" && value !== "f16" && e.flash === "off") return "Q8 and Q4 need flash attention: set it to Auto or On first.";
    if (key === "flash" && value === "off" && e.kv !== "f16") return "Off cannot hold a Q8 or Q4 KV cache: set the KV cache to F16 first.";
    return "";
  }

  /** @param {string} key @param {string} label @param {string} help */
  function choiceRow(key, label, help) {
    const cur = S.cfg.engine[key];
    const why = CHOICES[key].map(([v]) => choiceBlocked(key, v)).find(Boolean) || "";
    return '<div class="field"><span class="label" id="tl-' + key + '">' + esc(label) + "</span>" +
      '<div class="btn-group" role="group" aria-labelledby="tl-' + key + '"' + (why ? ' aria-describedby="th-' + key + '"' : "") + ">" + CHOICES[key].map(([v, l]) =>
        '<button type="button" class="btn sm' + (cur === v ? " active" : "") + '" aria-pressed="' + (cur === v) + '" data-act="tunechoice" data-key="' + key + '" data-val="' + v + '"' +
        (choiceBlocked(key, v) ? " disabled" : "") + ">" + esc(l) + "</button>").join("") +
      '</div><p class="help" id="th-' + key + '">' + esc(help) + (why ? ' <span class="help-why">' + esc(why) + "</span>" : "") + "</p></div>";
  }

  /** @param {string} group @param {string} key @param {string} label @param {string} help */
  function switchRow(group, key, label, help) {
    return '<div class="field tune-switch"><div><label for="tn-' + key + '">' + esc(label) + "</label>" +
      '<p class="help" id="th-' + key + '">' + esc(help) + "</p></div>" +
      '<label class="switch"><input type="checkbox" id="tn-' + key + '" aria-describedby="th-' + key + '" data-change="tunetoggle" data-group="' + group + '" data-key="' + key + '"' +
      (S.cfg[group][key] ? " checked" : "") + '><span class="track"></span></label></div>';
  }

  function ctxRow() {
    const cur = Number(S.cfg.engine.ctx);
    const tokens = (/** @type {number} */ n) => n.toLocaleString() + " tokens";
    const open = isOpen() ? S.bottles.find((b) => b.path === S.status.model) : null;
    const trained = (open && Number(open.n_ctx_train)) || 0;
    return '<div class="field"><label for="tn-ctx">Context</label><select class="input" id="tn-ctx" data-change="tunectx"' + (trained ? ' aria-describedby="th-ctx"' : "") + ">" +
      optionsHtml(CTX_SIZES.map((n) => [n, tokens(n)]), cur, tokens) +
      "</select>" + (trained ? '<p class="help" id="th-ctx">' + esc(open.name + " was trained for " + trained.toLocaleString() + " tokens: it gets no more than that, whatever is chosen here.") + "</p>" : "") + "</div>";
  }

  /** The bottle the speed test runs on. */
  function benchPath() {
    const has = (/** @type {string} */ p) => !!p && S.bottles.some((b) => b.path === p);
    if (has(S.tune.benchPick)) return S.tune.benchPick;
    const st = S.status || {};
    if (has(st.model)) return st.model;
    return S.bottles.length ? S.bottles[0].path : "";
  }

  function renderTune() {
    const st = S.status || {};
    const devices = Array.isArray(st.devices) ? st.devices : [];
    const gpuHelp = devices.length ? devices.map((d) => d.name + " · " + fmtB(d.mem)).join(", ") : "No Vulkan GPU found — CPU it is";
    const picked = benchPath();
    const engine = '<section class="card tune-card" aria-labelledby="tc-engine"><h2 id="tc-engine">' + ic("cpu", "") + "Engine</h2>" +
      sliderRow("threads") + ctxRow() + choiceRow("gpu", "GPU (Vulkan)", gpuHelp) +
      switchRow("engine", "turbo", "⚡ Turbo (speculative n-gram)", "Guesses repeated text ahead — big TPS boost on code, lists and quotes, never changes the answer") +
      choiceRow("flash", "Flash attention", "Faster long chats, less memory") +
      choiceRow("kv", "KV cache", "Lower = longer context in less RAM") +
      switchRow("engine", "mlock", "Lock in RAM", "Stops the model being swapped out") +
      switchRow("engine", "autoload", "Reopen last bottle", "Pours your last model when Cuvara starts") + "</section>";
    const sampling = '<section class="card tune-card" aria-labelledby="tc-sample"><div class="tune-card-head"><h2 id="tc-sample">' + ic("sparkles", "") + "Sampling</h2>" +
      '<button type="button" class="btn sm ghost" data-act="tunedefaults">' + ic("rotate-ccw") + "Defaults</button></div>" +
      ["temperature", "top_p", "top_k", "min_p", "repeat_penalty", "max_tokens"].map(sliderRow).join("") +
      switchRow("sample", "think", "Let thinking models think", "Qwen3 and other reasoning models show their working (slower, smarter)") +
      '<div class="field"><label for="tn-seed">Seed</label><input class="input seed" id="tn-seed" placeholder="random" autocomplete="off" spellcheck="false" aria-describedby="th-seed tn-seed-error" data-input="tuneseed" value="' + esc(S.cfg.sample.seed) + '">' +
      seedErrorHtml("tn-seed", S.cfg.sample.seed) +
      '<p class="help" id="th-seed">Same seed + temperature 0 = repeatable answers</p></div></section>';
    const speed = '<section class="card tune-card" aria-labelledby="tc-speed"><h2 id="tc-speed">' + ic("gauge", "") + "Speed test</h2>" +
      '<p class="muted">Runs llama-bench on ' + (isOpen() ? "the open bottle" : "a bottle") + ": reading speed (prompt) and writing speed (generation).</p>" +
      '<div class="bench-row"><select class="input" id="benchPick" aria-label="Bottle to test" data-change="benchpick">' +
      optionsHtml(S.bottles.map((b) => [b.path, b.name]), picked) + "</select>" +
      '<button type="button" class="btn primary" id="benchRun" data-act="benchrun"' + (!S.bottles.length || S.tune.benchRunning ? " disabled" : "") + ">" + ic("zap") + "Run</button></div>" +
      '<div id="benchArea" class="bench-area" aria-live="polite"></div></section>';
    const proof = proofCard();
    const pc = '<section class="card tune-card" aria-labelledby="tc-pc"><h2 id="tc-pc">' + ic("info", "") + "This PC</h2>" +
      '<dl class="hw" id="hw"></dl><div class="row">' +
      '<button type="button" class="btn sm" data-act="enginelog">' + ic("book-open") + "Engine log</button>" +
      '<button type="button" class="btn sm" data-act="detectgpu"' + (S.tune.detecting ? ' aria-disabled="true"' : "") + ">" + ic("refresh-cw") + (S.tune.detecting ? "Detecting…" : "Detect GPUs") + "</button></div>" +
      '<div id="engineLog" class="engine-log"></div></section>';
    drawMain('<section class="tune" aria-label="Tune"><header class="screen-head"><h1>Tune for speed</h1>' +
      '<p class="muted tune-note">Changes to the engine apply the next time you pour a bottle.' +
      (isOpen() ? ' <button type="button" class="btn sm" data-act="repour"' + (S.loading ? " disabled" : "") + ">" + ic("refresh-cw") + "Re-pour now</button>" : "") + "</p></header>" +
      engineErrorHtml() +
      '<div class="grid tune-grid" style="--min:340px">' + engine + sampling + speed + pc + proof + workersCard() + "</div></section>");
    drawHw();
    drawWorkers();
    drawLog();
    paintBench();
    paintProof();
    paintHw();
    const seq = S.tune.benchSeq;
    api("benchHistory").then((list) => {
      if (seq !== S.tune.benchSeq || !Array.isArray(list)) return;
      S.bench = list;
      paintBench();
    }).catch(() => { /* the results on screen stay */ });
  }

  /** The engine's last error, where the pill's "Engine error — see Tune" points, with its log a click away. */
  function engineErrorHtml() {
    const st = S.status || {};
    if (st.state !== "error" || S.loading) return "";
    const said = String(st.error || "the engine stopped");
    return '<section class="card engine-error" aria-labelledby="tc-error"><h2 id="tc-error">Engine error</h2>' +
      '<p class="engine-error-text">' + esc(said.charAt(0).toUpperCase() + said.slice(1) + (/[.!?]$/.test(said) ? "" : ".")) + "</p>" +
      '<p class="muted">Pour a bottle again to start the engine afresh; its log tells what it said last.</p>' +
      '<button type="button" class="btn sm" data-act="errorlog">' + ic("book-open") + "Show the engine log</button></section>";
  }

  /** Fetches the status and repaints the hardware list (on draw and every 5 seconds while Tune is shown). */
  async function paintHw() {
    if (S.tune.hwPending) return; // a slow device probe must not pile up calls
    S.tune.hwPending = true;
    try {
      setStatus(await readStatus({ workers: workerList() }));
    } catch (e) {
      /* the list keeps the last status */
    } finally {
      S.tune.hwPending = false;
    }
    drawHw();
    drawWorkers();
  }

  function drawHw() {
    const el = document.getElementById("hw");
    if (!el) return;
    const st = S.status || {};
    const ram = st.ram || {};
    const info = st.info || {};
    const devices = Array.isArray(st.devices) ? st.devices : [];
    el.innerHTML = factsHtml([
      ["CPU", (st.cores || "?") + " cores · " + (st.cpus || "?") + " threads" + (info.cpu ? " · kernels: " + info.cpu : "")],
      ["Memory", fmtB(ram.free) + " free of " + fmtB(ram.total)],
      ["GPU", devices.length ? { html: devices.map((d) => esc(d.name + " (" + fmtB(d.free) + " free)")).join("<br>") } : "none (CPU only)"],
      ["Open bottle", st.model ? fileName(st.model) : "—"],
      ["Engine", { html: "<code>" + esc(st.bin || "") + "</code>" + (st.engine ? " ✓" : " — missing") }],
    ]);
  }

  function drawLog() {
    const el = document.getElementById("engineLog");
    if (!el || S.tune.log === null) return;
    // each request's lines (its timings, its token counts) match one column's statistics line
    const blind = blindWaiting();
    if (blind) {
      el.innerHTML = '<p class="faint">The engine logs stay hidden until you vote on the blind tasting in “' + esc(blind.title || "New tasting") +
        "”: they would tell Glass A from Glass B.</p>" +
        '<button type="button" class="btn sm" data-act="openblind" data-id="' + esc(blind.id) + '">' + ic("message-circle") + "Open that tasting</button>";
      return;
    }
    const pre = (/** @type {string} */ text, /** @type {string} */ label) => '<pre class="log" tabindex="0" aria-label="' + esc(label) + '">' + esc(text) + "</pre>";
    if (!S.tune.log2) el.innerHTML = S.tune.log ? pre(S.tune.log, "Engine log") : '<p class="faint">No log yet.</p>';
    else {
      // with a second glass, each glass's log under its own heading
      const sec = second();
      el.innerHTML = [[S.tune.log, isOpen() ? openName() : ""], [S.tune.log2, sec.model ? bottleName(sec.model) : ""]].map(([text, name], k) =>
        '<h3 class="section-label">Glass ' + (k + 1) + (name ? " · " + esc(name) : "") + "</h3>" +
        (text ? pre(text, "Engine log, glass " + (k + 1)) : '<p class="faint">No log yet.</p>')).join("");
    }
    for (const p of el.querySelectorAll("pre")) p.scrollTop = p.scrollHeight; // the newest lines are the interesting ones
  }

  /** @param {any} v tokens per second */
  function fmtTps(v) { return v == null || v === "" || isNaN(Number(v)) ? "—" : Number(v).toFixed(1); }

  function paintBench() {
    const el = document.getElementById("benchArea");
    if (!el) return;
    if (S.tune.benchRunning) {
      el.innerHTML = '<div class="shimmer bench-wait"></div><p class="muted">Benchmarking… this takes 20–60 seconds.</p>';
      return;
    }
    const [last, ...older] = S.bench;
    if (!last) { el.innerHTML = ""; return; }
    let h = '<div class="bench-big">' +
      '<div class="bench-num"><b>' + fmtTps(last.tg) + '</b> tok/s<span class="muted">writing</span></div>' +
      '<div class="bench-num"><b>' + fmtTps(last.pp) + '</b> tok/s<span class="muted">reading</span></div></div>' +
      '<p class="faint bench-meta">' + esc(last.model) + " · " + esc(last.backend == null ? "—" : last.backend) + " · " + esc(last.threads) + " threads</p>";
    if (older.length) {
      h += '<h3 class="section-label">History</h3><div class="bench-history"><table class="table"><thead><tr><th scope="col">Model</th><th scope="col" class="num">Write</th><th scope="col" class="num">Read</th><th scope="col">Backend</th></tr></thead><tbody>' +
        older.slice(0, 7).map((r) => "<tr><td>" + esc(r.model) + '</td><td class="num">' + fmtTps(r.tg) + '</td><td class="num">' + fmtTps(r.pp) + "</td><td>" + esc(r.backend == null ? "—" : r.backend) + "</td></tr>").join("") +
        "</tbody></table></div>";
    }
    el.innerHTML = h;
  }

  /* Proof: how well a bottle predicts a text (perplexity), or how far it strays from a reference bottle
     (divergence), measured by llama-perplexity as a "proof" job; its history lives in the host. */

  const PROOF_CTX = [128, 256, 512, 1024, 2048];

  /** A perplexity or divergence figure as shown: four significant places at most. @param {any} v */
  function fmtPpl(v) {
    const n = Number(v);
    if (v == null || v === "" || !isFinite(n)) return "—";
    return n >= 1000 ? n.toFixed(0) : n >= 100 ? n.toFixed(1) : n.toFixed(2);
  }

  /** Whether a proof measured the sample text that comes with Cuvara (older results say so by its name). @param {any} r */
  function isSampleProof(r) { return r.sample === true || (r.sample == null && r.text === "The Jargon File 4.4.7 (sample)"); }

  /**
   * The proof a bottle's card shows: its newest plain one on the sample text, which every bottle can be
   * measured on alike, else its newest plain one on any text (one against a reference measures something else).
   * @param {string} path
   */
  function lastProofOf(path) {
    const plain = S.proofs.filter((r) => r && r.path === path && !r.reference && r.ppl != null);
    return plain.find(isSampleProof) || plain[0] || null;
  }

  /** The bottle the Proof card measures: the one picked, else the open one, else the first. */
  function proofPath() {
    const has = (/** @type {string} */ p) => !!p && S.bottles.some((b) => b.path === p);
    if (has(S.tune.proofPick)) return S.tune.proofPick;
    const st = S.status || {};
    if (has(st.model)) return st.model;
    return S.bottles.length ? S.bottles[0].path : "";
  }

  function proofCard() {
    const T = S.tune;
    if (!T.proofJob) {
      // a proof started before the page was reloaded (or from another page) is still the card's
      const going = [...S.jobs.values()].find((j) => j.kind === "proof" && j.state === "running");
      if (going) {
        T.proofJob = going.id;
        // the pickers show what it measures (its events may come before the cellar's first read: the pick
        // holds the path until the bottle is listed)
        T.proofPick = going.path;
        if (PROOF_CTX.includes(Number(going.ctx))) T.proofCtx = Number(going.ctx);
      }
    }
    const running = !!T.proofJob;
    const ref = S.bottles.some((b) => b.path === T.proofRef) ? T.proofRef : "";
    return '<section class="card proof-card" aria-labelledby="tc-proof"><h2 id="tc-proof">' + ic("weight", "") + "Proof</h2>" +
      '<p class="muted">How well a bottle predicts a text: its perplexity, lower is better. With a reference bottle, also how far its next-token choices stray from the reference\'s.</p>' +
      '<div class="proof-grid"><div class="field"><label for="proofPick">Bottle to prove</label><select class="input" id="proofPick" data-change="proofpick">' +
      optionsHtml(S.bottles.map((b) => [b.path, b.name]), proofPath()) + "</select></div>" +
      '<div class="field"><label for="proofRef">Reference</label><select class="input" id="proofRef" data-change="proofref">' +
      optionsHtml([["", "None"], ...S.bottles.map((b) => [b.path, b.name])], ref) + "</select></div>" +
      '<div class="field proof-wide"><label for="proofText">Text file</label><input class="input" id="proofText" autocomplete="off" spellcheck="false" aria-describedby="th-proofText" ' +
      'placeholder="The Jargon File (sample)" data-input="prooftext" value="' + esc(T.proofText) + '">' +
      '<p class="help" id="th-proofText">Any UTF-8 text file; left empty, the sample that comes with Cuvara.</p></div>' +
      '<div class="field"><label for="proofCtx">Tokens per chunk</label><select class="input" id="proofCtx" data-change="proofctx">' +
      optionsHtml(PROOF_CTX.map((n) => [n, String(n)]), T.proofCtx) + "</select></div>" +
      '<div class="field"><label for="proofChunks">Chunks</label><input class="input" id="proofChunks" type="number" min="1" step="1" inputmode="numeric" placeholder="all" ' +
      'data-input="proofchunks" value="' + esc(T.proofChunks) + '"></div></div>' +
      '<button type="button" class="btn primary" id="proofGo" data-act="proofgo"' + (!S.bottles.length || running ? " disabled" : "") + ">" + ic("play") + "Prove</button>" +
      '<div id="proofArea" class="proof-area" aria-live="polite"></div></section>';
  }

  /** What a running proof's line says. @param {any} j */
  function proofLine(j) {
    const of = Number(j.total) > 0 ? " of " + j.total : "";
    if (!j.done) return j.stage === "reference" ? "Reading the reference…" : "Tokenizing the text…";
    return (j.stage === "reference" ? "Reference: chunk " : "Chunk ") + j.done + of + (j.ppl != null ? " · perplexity so far " + fmtPpl(j.ppl) : "");
  }

  /** A finished proof's figures. @param {any} r */
  function proofFigures(r) {
    let h = '<div class="bench-big"><div class="bench-num"><b>' + fmtPpl(r.ppl) + "</b>" + (r.ppl_error != null ? "± " + fmtPpl(r.ppl_error) : "") +
      '<span class="muted">perplexity · lower is better</span></div>';
    if (r.reference) {
      h += '<div class="bench-num"><b>' + (r.kld != null ? Number(r.kld).toFixed(4) : "—") + '</b><span class="muted">divergence from ' + esc(r.reference) + "</span></div>" +
        '<div class="bench-num"><b>' + (r.same_top != null ? Number(r.same_top).toFixed(1) : "—") + '</b>%<span class="muted">same top token</span></div>';
    }
    return h + "</div>" +
      '<p class="faint bench-meta">' + esc([r.model, r.text, r.ctx + " tokens × " + r.chunks + " chunks", r.secs + " s", r.engine].filter(Boolean).join(" · ")) + "</p>";
  }

  function paintProof() {
    const el = document.getElementById("proofArea");
    if (!el) return;
    const go = /** @type {HTMLButtonElement | null} */ (document.getElementById("proofGo"));
    if (go) go.disabled = !S.bottles.length || !!S.tune.proofJob;
    const j = S.tune.proofJob ? S.jobs.get(S.tune.proofJob) || { id: S.tune.proofJob, state: "running", done: 0 } : null;
    if (j && j.state === "running") {
      const pct = Math.max(1, percent(j.done, j.total));
      const live = el.querySelector('[data-running="' + CSS.escape(String(j.id)) + '"]');
      if (live) {
        setProgress(/** @type {HTMLElement} */ (live.querySelector(".progress")), pct);
        /** @type {HTMLElement} */ (live.querySelector(".proof-stage")).textContent = proofLine(j);
        return;
      }
      el.innerHTML = '<div class="proof-run" data-running="' + esc(j.id) + '">' + progressHtml("Proving", pct) +
        '<div class="blend-run-foot"><span class="proof-stage">' + esc(proofLine(j)) + "</span>" +
        '<button type="button" class="btn sm" data-act="canceljob" data-id="' + esc(j.id) + '">' + ic("x") + "Cancel</button></div></div>";
      return;
    }
    const [last, ...older] = S.proofs;
    const off = S.tune.proofOff;
    let h = off ? '<p class="proof-off" role="status">' + esc(off.state === "cancelled" ? "Proof of " + (off.title || "the bottle") + " cancelled: nothing was measured." :
      "Proof of " + (off.title || "the bottle") + " failed: " + (off.error || "no figure came out") + ".") + (last ? " The last result:" : "") + "</p>" : "";
    h += last ? proofFigures(last) : "";
    if (older.length) {
      h += '<h3 class="section-label" id="proofHistory">History</h3><ol class="proof-history" aria-labelledby="proofHistory">' +
        older.slice(0, 7).map((r) => "<li><span>" + esc(r.model + (r.reference ? " vs " + r.reference : "")) + '</span><span class="faint">' + esc(r.text + " · " + r.ctx) + "</span>" +
          '<b class="num">' + fmtPpl(r.ppl) + "</b></li>").join("") + "</ol>";
    }
    el.innerHTML = h;
  }

  const proofWaiters = /** @type {Map<string, (rec: any) => void>} */ (new Map());

  /** Resolves with a proof job's last record once it has ended. @param {string} id */
  function proofEnd(id) {
    return new Promise((resolve) => {
      const now = S.jobs.get(id);
      if (now && now.state !== "running") resolve(now);
      else proofWaiters.set(id, resolve);
    });
  }

  /** A proof's event: a finished one joins the history; the card and the blend's bars follow. @param {any} rec */
  function proofJob(rec) {
    if (rec.kind !== "proof") return;
    if (rec.state !== "running") {
      if (rec.state === "done" && rec.result && !S.proofs.some((r) => r.at === rec.result.at && r.path === rec.result.path)) S.proofs.unshift(rec.result);
      if (S.tune.proofJob === rec.id) {
        S.tune.proofJob = null;
        S.tune.proofOff = rec.state === "done" ? null : rec;
      }
      const wake = proofWaiters.get(rec.id);
      proofWaiters.delete(rec.id);
      if (wake) wake(rec);
    }
    if (S.tab === "tune") paintProof();
  }

  /** @param {any} rec @returns {[string, string]} */
  function proofFinished(rec) {
    const r = rec.result || {};
    const said = (rec.title || "The bottle") + ": perplexity " + fmtPpl(r.ppl);
    return [said, said];
  }

  /**
   * Starts one proof and waits for its end: its result, or its error as thrown.
   * @param {{path: string, reference?: string, text?: string, ctx: number, chunks?: number}} a
   * @param {Set<string>} [owner] the ids of the jobs a screen shows itself, which the new one joins
   */
  async function prove(a, owner) {
    const id = await api("proof", Object.assign({ threads: S.cfg.engine.threads, gpu: S.cfg.engine.gpu }, a));
    if (owner) owner.add(String(id));
    placeholderJob({ id, kind: "proof", title: fileName(a.path) });
    return id;
  }

  CHANGES.tuneslide = (el) => {
    const d = SLIDERS[el.dataset.key];
    if (!d) return;
    const v = d.step < 1 ? parseFloat(el.value) : parseInt(el.value, 10);
    S.cfg[d.group][el.dataset.key] = v;
    const shown = d.show(v);
    el.setAttribute("aria-valuetext", shown);
    const out = document.getElementById("tv-" + el.dataset.key);
    if (out) out.textContent = shown;
  };
  // a slider is written when it is let go (or per key press), so a drag does not race dozens of writes
  CHANGES.tunesave = (el, ev) => { CHANGES.tuneslide(el, ev); saveCfg(); };
  CHANGES.tunetoggle = (el) => {
    S.cfg[el.dataset.group === "sample" ? "sample" : "engine"][el.dataset.key] = !!el.checked;
    saveCfg();
  };
  CHANGES.tunectx = (el) => { S.cfg.engine.ctx = Number(el.value); saveCfg(); };
  // a refused seed is not saved: replies keep the last accepted one until the field holds a number again
  CHANGES.tuneseed = (el) => { if (markSeed(el)) { S.cfg.sample.seed = String(el.value).trim(); saveCfg(); } };
  CHANGES.benchpick = (el) => { S.tune.benchPick = el.value; };
  CHANGES.proofpick = (el) => { S.tune.proofPick = el.value; };
  CHANGES.proofref = (el) => { S.tune.proofRef = el.value; };
  CHANGES.proofctx = (el) => { S.tune.proofCtx = Number(el.value) || 512; };
  CHANGES.prooftext = (el) => { S.tune.proofText = el.value; };
  CHANGES.proofchunks = (el) => { S.tune.proofChunks = el.value; };
  ACTS.proofgo = async () => {
    const T = S.tune;
    const path = proofPath();
    if (!path || T.proofJob) return;
    const chunks = Math.floor(Number(T.proofChunks));
    /** @type {any} */ const a = { path, ctx: T.proofCtx };
    if (chunks > 0) a.chunks = chunks;
    const text = typedPath(T.proofText);
    if (text) a.text = text;
    if (T.proofRef && S.bottles.some((b) => b.path === T.proofRef)) a.reference = T.proofRef;
    T.proofJob = "starting";
    T.proofOff = null;
    paintProof();
    try {
      const id = await prove(a);
      const now = S.jobs.get(id);
      T.proofJob = now && now.state !== "running" ? null : id; // it may have ended before its id came back
    } catch (e) {
      T.proofJob = null;
      toast(errText(e));
    }
    paintProof();
  };
  ACTS.tunechoice = (el) => {
    if (!CHOICES[el.dataset.key || ""] || choiceBlocked(el.dataset.key || "", el.dataset.val || "")) return;
    S.cfg.engine[el.dataset.key || ""] = el.dataset.val;
    saveCfg();
    render();
  };
  ACTS.tunedefaults = () => {
    S.cfg.sample = clone(DEF.sample);
    saveCfg("sample");
    render();
  };
  ACTS.repour = () => { if (isOpen() && !S.loading) pour(S.status.model); };
  ACTS.benchrun = async () => {
    const path = benchPath();
    if (!path || S.tune.benchRunning) return;
    S.tune.benchRunning = true;
    S.tune.benchSeq++;
    const run = /** @type {HTMLButtonElement | null} */ (document.getElementById("benchRun"));
    if (run) run.disabled = true;
    paintBench();
    try {
      const r = await api("bench", { path, threads: S.cfg.engine.threads, gpu: S.cfg.engine.gpu });
      S.bench.unshift(r);
    } catch (e) {
      toast(errText(e));
    }
    S.tune.benchRunning = false;
    S.tune.benchSeq++;
    const again = /** @type {HTMLButtonElement | null} */ (document.getElementById("benchRun"));
    if (again) again.disabled = !S.bottles.length;
    paintBench();
  };
  ACTS.enginelog = async () => {
    try {
      const [log, log2] = await Promise.all([api("log"), api("log", { glass: 2 })]);
      S.tune.log = String(log || "");
      S.tune.log2 = String(log2 || "");
    } catch (e) {
      toast(errText(e));
      return;
    }
    drawLog();
  };
  ACTS.openblind = (el) => {
    S.cur = el.dataset.id || S.cur;
    go("chat");
  };
  // the engine error's own button: the log, brought into view with the keyboard on it
  ACTS.errorlog = async (el, ev) => {
    await ACTS.enginelog(el, ev);
    const log = /** @type {HTMLElement | null} */ (document.querySelector("#engineLog pre, #engineLog p"));
    if (!log) return;
    log.scrollIntoView({ block: "nearest" });
    if (log.tagName === "PRE") log.focus({ preventScroll: true });
  };
  ACTS.detectgpu = async () => {
    if (S.tune.detecting) return; // a probe runs the engine for up to 30 seconds; one at a time
    S.tune.detecting = true;
    if (S.tab === "tune") render();
    try {
      setStatus(await readStatus({ devices: true }));
    } catch (e) {
      toast(errText(e));
    }
    S.tune.detecting = false;
    pill();
    if (S.tab === "tune") render();
  };

  /* ---- Tune: the Workers card. Other machines lend their memory through `cuvara --worker`; the list is an
     engine option sent with every pour, and each row shows what the status learned of that worker. */

  const WORKER_COMMAND = "cuvara --worker --listen 0.0.0.0:50052";
  const STALL_CHOICES = [30, 60, 120, 300];
  /** What a worker's status row says, by its state. */
  const WORKER_STATES = /** @type {Record<string, string>} */ ({
    ready: "Answering", busy: "In use by the open bottle", silent: "Not answering", incompatible: "Incompatible engine",
  });

  /** The stored worker addresses. @returns {string[]} */
  function workerList() {
    const w = S.cfg.engine.workers;
    return Array.isArray(w) ? w.filter((a) => typeof a === "string") : [];
  }

  /** A typed worker address, trimmed, or "" when it is not address:port. @param {string} text */
  function workerAddress(text) {
    const t = String(text || "").trim();
    const m = /^([A-Za-z0-9._-]+):(\d{1,5})$/.exec(t);
    return m && Number(m[2]) >= 1 && Number(m[2]) <= 65535 ? t : "";
  }

  function workersCard() {
    const stall = Number(S.cfg.engine.stall) || 60;
    const after = (/** @type {number} */ n) => (n < 60 || n % 60 ? n + " seconds" : n / 60 + (n === 60 ? " minute" : " minutes"));
    return '<section class="card tune-card tune-wide" aria-labelledby="tc-workers"><h2 id="tc-workers">' + ic("radio", "") + "Workers</h2>" +
      '<p class="muted">Other machines can hold part of a model too big for this PC. Workers share memory, not speed: ' +
      "every word crosses the network, so a spread model answers slower than one that fits here.</p>" +
      '<ul class="worker-list" id="workerList" aria-label="Workers"></ul>' +
      '<div class="field"><label for="tn-worker">Add a worker</label><form class="row worker-add">' +
      '<input class="input" id="tn-worker" placeholder="192.168.1.20:50052" autocomplete="off" spellcheck="false" aria-describedby="th-worker" ' +
      'data-input="workertext" value="' + esc(S.tune.worker) + '">' +
      '<button type="submit" class="btn sm" data-act="workeradd">' + ic("plus") + "Add</button></form>" +
      '<p class="help" id="th-worker">Workers have no password: add only machines on a network you trust.</p></div>' +
      '<div class="field"><span class="label">Start a worker on the other machine</span><code class="worker-cmd">' + esc(WORKER_COMMAND) + "</code></div>" +
      '<div class="field"><label for="tn-stall">Give up on a silent reply after</label><select class="input" id="tn-stall" data-change="workerstall">' +
      optionsHtml(STALL_CHOICES.map((n) => [n, after(n)]), stall, after) +
      "</select></div></section>";
  }

  /** Redraws the list of workers with their states from the last status. */
  function drawWorkers() {
    const el = document.getElementById("workerList");
    if (!el) return;
    const list = workerList();
    const rows = /** @type {Record<string, any>} */ ({});
    for (const r of (S.status && Array.isArray(S.status.workers) ? S.status.workers : [])) rows[r.address] = r;
    if (!list.length) {
      el.innerHTML = '<li class="faint">No workers: models run on this PC alone.</li>';
      return;
    }
    el.innerHTML = list.map((a) => {
      const r = rows[a];
      let state = r ? WORKER_STATES[r.state] || r.state : "Checking…";
      if (r && r.version && r.state !== "silent") state += " · engine " + r.version;
      if (r && r.mem > 0) state += " · " + fmtB(r.free) + " free of " + fmtB(r.mem);
      const kind = !r ? "" : r.state === "ready" || r.state === "busy" ? " ok" : " bad";
      return '<li class="worker"><code>' + esc(a) + '</code><span class="worker-state' + kind + '">' + esc(state) + "</span>" +
        iconBtn("workerdel", "Remove worker " + a, "x", { data: { addr: a }, title: false }) + "</li>";
    }).join("");
  }

  // "Add" is the form's submit button, so Enter in the field clicks it; the click is kept from submitting
  ACTS.workeradd = (el, ev) => {
    ev.preventDefault();
    const input = /** @type {HTMLInputElement | null} */ (document.getElementById("tn-worker"));
    if (!input) return;
    const a = workerAddress(input.value);
    if (!a) { toast("Type the worker as address:port, like 192.168.1.20:50052"); return; }
    if (workerList().includes(a)) { toast(a + " is already a worker"); return; }
    S.cfg.engine.workers = workerList().concat([a]);
    saveCfg();
    input.value = S.tune.worker = "";
    drawWorkers();
    paintHw();
  };
  ACTS.workerdel = (el) => {
    S.cfg.engine.workers = workerList().filter((a) => a !== el.dataset.addr);
    saveCfg();
    drawWorkers();
    const input = document.getElementById("tn-worker");
    if (input) input.focus(); // the removed row held the focus
  };
  CHANGES.workertext = (el) => { S.tune.worker = el.value; };
  CHANGES.workerstall = (el) => { S.cfg.engine.stall = Number(el.value); saveCfg(); };

  /* ---------------------------------------------------------------- start-up */

  async function boot() {
    for (const id of ["main", "tabs", "side", "sideExtra", "pour", "pourDot", "pourName", "pourTps", "pourGlass2", "pourName2", "eject", "ejectText", "eject2", "jobs"]) {
      $[id] = /** @type {HTMLElement} */ (document.getElementById(id));
    }
    document.addEventListener("click", (e) => {
      const el = /** @type {HTMLElement | null} */ (e.target instanceof Element ? e.target.closest("[data-act]") : null);
      if (!el || /** @type {any} */ (el).disabled) return;
      const act = ACTS[el.dataset.act || ""];
      if (!act) return;
      if (el.tagName === "A") e.preventDefault();
      act(el, e);
    });
    document.addEventListener("change", (e) => {
      const el = /** @type {any} */ (e.target);
      const fn = el && el.dataset && CHANGES[el.dataset.change || ""];
      if (fn) fn(el, e);
    });
    document.addEventListener("input", (e) => {
      const el = /** @type {any} */ (e.target);
      const fn = el && el.dataset && CHANGES[el.dataset.input || ""];
      if (fn) fn(el, e);
    });
    document.addEventListener("keydown", onKey);
    if (typeof ResizeObserver === "function")
      new ResizeObserver(() => $.main.style.setProperty("--jobs-room", $.jobs.offsetHeight ? $.jobs.offsetHeight + 16 + "px" : "0px")).observe($.jobs);
    $.eject.addEventListener("click", () => cork());
    $.eject2.addEventListener("click", () => cork2());
    window.addEventListener("hashchange", () => {
      const tab = location.hash.replace(/^#/, "");
      if (tab !== S.tab) go(tab);
    });
    window.addEventListener("kessa:cuvara-job", (e) => onJob(/** @type {CustomEvent} */ (e).detail));
    window.addEventListener("kessa:cuvara-engine", (e) => onEngine(/** @type {CustomEvent} */ (e).detail));
    window.addEventListener("kessa:cuvara-token", (e) => onToken(/** @type {CustomEvent} */ (e).detail));
    window.addEventListener("kessa:cuvara-done", (e) => {
      const d = /** @type {CustomEvent} */ (e).detail;
      onDone(d);
      if (d && !ownTurn(d.id)) settleTurns(); // a reply written elsewhere has ended
    });
    window.addEventListener("kessa:cuvara-wait", (e) => onWait(/** @type {CustomEvent} */ (e).detail));
    // another page saved chats: take the merged list (pages of another Cuvara catch up when focused)
    window.addEventListener("kessa:cuvara-chats", (e) => { const d = /** @type {CustomEvent} */ (e).detail; if (!d || d.page !== PAGE_ID) writeChats(); });
    window.addEventListener("focus", () => writeChats());
    // another page changed the settings: take them at once
    window.addEventListener("kessa:cuvara-cfg", (e) => { const d = /** @type {CustomEvent} */ (e).detail; if (!d || d.page !== PAGE_ID) writeCfg(); });
    window.addEventListener("focus", () => writeCfg());

    let stored = {};
    try { stored = await K.store.get("cfg", {}); } catch (e) { /* defaults */ }
    S.cfg = mergeCfg(DEF, stored);
    cfgSync.known = clone(S.cfg);
    try {
      const chats = await K.store.get("chats", []);
      S.chats = Array.isArray(chats) ? chats.filter((c) => isObj(c) && c.id != null && Array.isArray(c.msgs)) : [];
    } catch (e) { S.chats = []; }
    S.cur = S.chats.length ? S.chats[0].id : null;
    settleTurns();
    const frag = location.hash.replace(/^#/, "");
    if (SCREENS.some((t) => t.id === frag)) S.tab = frag;
    drawTabs();
    drawSide();
    render();
    readChatsAhead();
    await refresh();
    const last = S.cfg.last;
    // only the first page of this start of Cuvara reopens the last bottle: a reload or a second tab does not
    let first = false;
    try { first = (await api("claimReopen")) === true; } catch (e) { /* no host: nothing to reopen */ }
    if (first && !isOpen() && S.cfg.engine.autoload && last && S.bottles.some((b) => b.path === last)) pour(last, true);
    else if (S.status && !S.bottles.length && S.tab === "chat") go("cellar"); // (an unanswered start is no empty cellar)
    setInterval(() => { const sc = screenOf(S.tab); if (sc.tick) sc.tick(); }, 5000);
  }

  const exported = { rateBottles, historyFor, adoptChats, cfgChanges, engineStatus, md, settledEnd, fmtB, fmtP, quantOf, mergeCfg, splitThink, bottleName, statsHtml, statsText, blendSummary, matchChats, chatMarkdown, exportName, readChatExport, contextUse, plainError, nameNote, linkTitle, seedOk, percent, progressHtml, iconBtn, optionList, optionsHtml, factsHtml, DEF, FTYPES };
  if (typeof module === "object" && module && module.exports) module.exports = exported;
  else boot();
})();
