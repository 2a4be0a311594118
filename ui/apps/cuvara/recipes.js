// @ts-check
// The recipe book of the Blend screen: shelves of recipe templates, each turning the chosen grapes (how many,
// and how deep each one is) into recipe text for cuvara-fuse. Published as `RECIPES` before the page's script
// runs; under Node the same object is the module's export, so the templates can be tested without a page.
(function () {
  "use strict";

  const SHELVES = ["Classics", "Modern", "Gradients", "Surgery", "Stacks", "Wild"];

  /**
   * What a template knows of the grapes.
   * @typedef {{ n: number, layers: number[], nl: number, last: number, mid: number, other: number,
   *   nlOf: (i: number) => number, even: string, ones: string, lean: (b: number) => string }} Ctx
   */

  /**
   * The context for `n` grapes (at least one) whose layer counts are `layers` (0 where a count is unknown).
   * A base of unknown depth is taken as 16 layers; another grape of unknown depth as deep as the base.
   * @param {number} n @param {number[]} [layers] @returns {Ctx}
   */
  function ctx(n, layers) {
    n = Math.max(1, Math.floor(Number(n)) || 1);
    const ls = (Array.isArray(layers) ? layers : []).map((v) => Math.max(0, Math.floor(Number(v)) || 0));
    const nl = ls[0] > 0 ? ls[0] : 16;
    const copies = (/** @type {string} */ text, /** @type {number} */ k) => Array(Math.max(0, k)).fill(text);
    return {
      n, layers: ls, nl,
      last: nl - 1,
      mid: Math.floor(nl / 2),
      other: n > 1 ? 1 : 0,
      nlOf: (i) => (ls[i] > 0 ? ls[i] : nl),
      even: copies((1 / n).toFixed(2), n).join(","),
      ones: copies("1.0", n).join(","),
      lean: (b) => (n < 2 ? "1.0" : [b.toFixed(2)].concat(copies(((1 - b) / (n - 1)).toFixed(2), n - 1)).join(",")),
    };
  }

  /** Numbers in ranges are plain integers, and a range keeps its hyphen even when it ends below its start. */
  const range = (/** @type {number} */ a, /** @type {number} */ b) => a + "-" + b;

  /** Every layer of the base, 0 to nl − 1, as one line each. @param {Ctx} c @param {(l: number) => string} line */
  const perLayer = (c, line) => Array.from({ length: c.nl }, (_, l) => line(l));

  /** Goliath: overlapping slices of about a quarter of the base's depth, taken in turn from each grape. @param {Ctx} c */
  function goliathSlices(c) {
    const chunk = Math.max(2, Math.floor(c.nl / 4));
    const stride = Math.max(1, Math.floor(chunk / 2));
    const out = [];
    for (let start = 0, i = 0; start + chunk <= c.nl; start += stride, i++) {
      const s = i % c.n;
      const ns = c.nlOf(s);
      const a = Math.floor((start * (ns - 1)) / Math.max(1, c.nl - 1));
      out.push(s + ":" + range(a, Math.min(ns - 1, a + chunk - 1)));
    }
    return out;
  }

  /** Kitchen sink: the outer two layers at each end slerped, every layer between with the next method in turn. @param {Ctx} c */
  function kitchenLayers(c) {
    const menu = ["slerp 0.5", "ties 0.6 " + c.ones, "dare 0.2 " + c.ones, "della 0.3 " + c.ones,
      "breadcrumbs 0.8 " + c.ones, "linear " + c.even, "task 0.6 " + c.ones, "nearswap 0.002"];
    return perLayer(c, (l) => "layers " + l + " " + (l < 2 || l > c.last - 2 ? "slerp 0.5" : menu[l % 8]));
  }

  /**
   * @typedef {{ id: string, shelf: string, min: number, emoji: string, name: string, blurb: string,
   *   body: (c: Ctx) => string }} Recipe
   */

  /** @type {Recipe[]} */
  const all = [];

  /**
   * @param {string} id @param {string} shelf @param {number} min @param {string} emoji @param {string} name
   * @param {string} blurb @param {(c: Ctx) => string[]} lines
   */
  function rec(id, shelf, min, emoji, name, blurb, lines) {
    all.push({ id, shelf, min, emoji, name, blurb, body: (c) => lines(c).map((l) => l + "\n").join("") });
  }

  const NORM = "tensor *norm* linear";

  rec("slerp", "Classics", 2, "🍷", "SLERP", "spherical half-half of grapes 0 and 1",
    () => ["default slerp 0.5", NORM]);
  rec("linear", "Classics", 1, "🥂", "Model soup", "plain average",
    (c) => ["default linear " + c.even]);
  rec("lean70", "Classics", 2, "🍇", "Base-forward 70/30", "mostly the base",
    (c) => ["default linear " + c.lean(0.7)]);
  rec("lean30", "Classics", 2, "🫐", "Guest-forward 30/70", "the others lead",
    (c) => ["default slerp 0.7", NORM + " " + c.lean(0.3)]);
  rec("ties", "Classics", 2, "🎗️", "TIES", "strongest 60 % of changes, sign-elected",
    (c) => ["default ties 0.6 " + c.ones, NORM]);
  rec("dare", "Classics", 2, "🎯", "DARE", "random drop 30 %, rescale",
    (c) => ["default dare 0.3 " + c.ones]);
  rec("task", "Modern", 2, "➕", "Task arithmetic", "base plus every delta",
    (c) => ["default task 0.8 " + c.ones, NORM]);
  rec("amplify", "Modern", 2, "📢", "Amplify (extrapolate)", "push past grape 1 along its delta",
    (c) => ["default task 1.4 " + c.ones, "tensor token_embd* pick 0", "tensor output* pick 0"]);
  rec("breadcrumbs", "Modern", 2, "🍞", "Model Breadcrumbs", "drop tiny and outlier deltas",
    (c) => ["default breadcrumbs 0.8 " + c.ones, NORM]);
  rec("della", "Modern", 2, "🌊", "DELLA", "magnitude-aware random drop",
    (c) => ["default della 0.4 " + c.ones, NORM]);
  rec("median", "Modern", 2, "⚖️", "Median vote", "element-wise median",
    () => ["default median"]);
  rec("nearswap", "Modern", 2, "🤝", "NearSwap", "take grape 1 where it nearly agrees",
    () => ["default nearswap 0.001"]);
  rec("dareties", "Modern", 2, "🧬", "DARE × TIES split", "TIES on attention, DARE on MLPs",
    (c) => ["default slerp 0.5", "tensor *attn* ties 0.6 " + c.ones, "tensor *ffn* dare 0.25 " + c.ones, NORM]);
  rec("ombre", "Gradients", 2, "🌅", "Ombré", "base fading into grape 1 with depth",
    () => ["default slerp 0.0>1.0", NORM]);
  rec("reverse", "Gradients", 2, "🌄", "Reverse ombré", "grape 1 fading into the base",
    () => ["default slerp 1.0>0.0", NORM]);
  rec("crossfade", "Gradients", 2, "🎚️", "Linear crossfade", "first grape to last grape by layer",
    (c) => {
      const zeros = Array(c.n - 1).fill("0");
      return ["default linear " + ["1"].concat(zeros).join(",") + ">" + zeros.concat(["1"]).join(","), NORM];
    });
  rec("vshape", "Gradients", 2, "✌️", "V-curve", "grape 1 peaks mid-depth",
    (c) => ["default slerp 0.5", "layers " + range(0, c.mid - 1) + " slerp 0.1>0.8", "layers " + range(c.mid, c.last) + " slerp 0.8>0.1", NORM]);
  rec("attnmlp", "Gradients", 2, "🔀", "Attention ⇄ MLP fade", "attention and MLP ramp opposite ways",
    () => ["default slerp 0.5", "tensor *attn* slerp 0.0>1.0", "tensor *ffn* slerp 1.0>0.0", NORM]);
  rec("tiesramp", "Gradients", 2, "📈", "TIES ramp", "density 0.3 to 0.9 with depth",
    (c) => ["default ties 0.3>0.9 " + c.ones, NORM]);
  rec("brainswap", "Surgery", 2, "🧠", "Brain swap", "attention from grape 1",
    () => ["default pick 0", "tensor *attn* pick 1"]);
  rec("mlpswap", "Surgery", 2, "📚", "Knowledge swap", "MLPs from grape 1",
    () => ["default pick 0", "tensor *ffn* pick 1"]);
  rec("sandwich", "Surgery", 2, "🥪", "Sandwich", "base's outer layers kept, TIES inside",
    (c) => {
      const e = Math.min(3, Math.floor(c.nl / 4));
      return ["default ties 0.6 " + c.ones, "layers " + range(0, e - 1) + " pick 0", "layers " + range(c.nl - e, c.last) + " pick 0", NORM];
    });
  rec("hollow", "Surgery", 2, "🕳️", "Hollow heart", "middle half from grape 1",
    (c) => ["default pick 0", "layers " + range(Math.floor(c.nl / 4), Math.floor((3 * c.nl) / 4) - 1) + " pick 1"]);
  rec("zipper", "Surgery", 2, "🤐", "Zipper", "layers alternate between grapes",
    (c) => ["default pick 0"].concat(perLayer(c, (l) => "layers " + l + " pick " + (l % c.n))));
  rec("checker", "Surgery", 2, "🏁", "Checkerboard", "alternating 25/75 and 75/25",
    (c) => ["default slerp 0.5"].concat(perLayer(c, (l) => "layers " + l + " slerp " + (l % 2 ? "0.75" : "0.25")), [NORM]));
  rec("voice", "Surgery", 2, "🗣️", "Voice swap", "grape 1's embeddings and head",
    () => ["default pick 0", "tensor token_embd* pick 1", "tensor output* pick 1"]);
  rec("norms", "Surgery", 2, "🪶", "Norm polish", "only norms blended",
    (c) => ["default pick 0", NORM + " " + c.even]);
  rec("requant", "Surgery", 1, "🧊", "Re-bottle", "copy grape 0 into the chosen precision",
    () => ["default pick 0"]);
  rec("stack", "Stacks", 1, "🧟", "Frankenstack", "overlapping slices, about 1.5 times taller",
    (c) => {
      const o = c.other, no = c.nlOf(o);
      return ["stack 0:" + range(0, Math.floor((3 * c.nl) / 4) - 1) + " " + o + ":" + range(Math.floor(no / 4), no - 1)];
    });
  rec("upscale", "Stacks", 1, "🗼", "Self-upscale 1.5×", "grape 0 stacked onto itself",
    (c) => ["stack 0:" + range(0, Math.floor((3 * c.nl) / 4) - 1) + " 0:" + range(Math.floor(c.nl / 4), c.last)]);
  rec("goliath", "Stacks", 1, "🦣", "Goliath interleave", "overlapping slices alternating between grapes",
    (c) => [["stack"].concat(goliathSlices(c)).join(" ")]);
  rec("splice", "Stacks", 1, "✂️", "Splice", "front half of 0, back half of 1",
    (c) => {
      const o = c.other, no = c.nlOf(o);
      return ["stack 0:" + range(0, c.mid - 1) + " " + o + ":" + range(Math.floor(no / 2), no - 1)];
    });
  rec("lite", "Stacks", 1, "⚡", "Lite pour (−25% layers)", "a quarter of the middle layers removed",
    (c) => {
      const cut = Math.max(1, Math.floor(c.nl / 4));
      const a = Math.floor((c.nl - cut) / 2);
      return ["stack 0:" + range(0, a - 1) + " 0:" + range(a + cut, c.last)];
    });
  rec("tower", "Stacks", 1, "🏰", "Double tower 2×", "grape 0 then grape 1 end to end",
    (c) => {
      const o = c.other, no = c.nlOf(o);
      return ["stack 0:" + range(0, c.last - 2) + " " + o + ":" + range(2, no - 1)];
    });
  rec("chaos", "Wild", 2, "🎲", "Chaos (mild)", "seeded random mix per row block",
    () => ["default chaos 0.2", "tensor token_embd* pick 0", "tensor output* pick 0", NORM]);
  rec("chaosmax", "Wild", 2, "🌪️", "Chaos (unhinged)", "maximum randomness",
    () => ["default chaos 0.9", NORM]);
  rec("brew", "Wild", 2, "🧪", "Witch's brew", "a different method per third",
    (c) => {
      const t = Math.floor(c.nl / 3);
      return ["default slerp 0.5", "layers " + range(0, t - 1) + " della 0.3 " + c.ones, "layers " + range(t, 2 * t - 1) + " ties 0.5 " + c.ones,
        "layers " + range(2 * t, c.last) + " breadcrumbs 0.8 " + c.ones, "tensor *attn_q* slerp 0.3>0.7", "tensor *norm* median"];
    });
  rec("kitchen", "Wild", 2, "🍲", "Kitchen sink", "every method, one per layer",
    (c) => ["default linear " + c.even].concat(kitchenLayers(c), [NORM]));
  rec("corvello", "Modern", 2, "🏆", "Corvello's reserve", "the house recipe: TIES over every grape, norms averaged",
    (c) => ["default ties 0.6 " + c.ones, NORM]);

  /** @type {Record<string, Recipe>} */
  const byId = {};
  for (const r of all) byId[r.id] = r;

  const RECIPES = { shelves: SHELVES, all, ctx, byId };
  if (typeof module === "object" && module && module.exports) module.exports = RECIPES;
  else /** @type {any} */ (window).RECIPES = RECIPES;
})();
