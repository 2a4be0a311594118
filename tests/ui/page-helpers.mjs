// @ts-check
// Small page-test helpers shared by the page stories, on top of the harness: the start most stories share,
// screenshots with a part in view, recording the page's calls and toasts, waiting, the store.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { snap, startHost, openBrowser } from './harness.mjs';

/** @typedef {Awaited<ReturnType<typeof startHost>>} Host */
/** @typedef {Awaited<ReturnType<typeof openBrowser>>} Browser */

/**
 * A new tab of the browser on `url`, its script errors collected in `errors`. With `clock`, the page runs on a
 * Playwright clock, installed before it loads.
 * @param {Browser} browser @param {string} url @param {{ errors?: string[], clock?: boolean }} [opts]
 */
export async function openPage(browser, url, opts = {}) {
  const page = await browser.context.newPage();
  const errors = opts.errors;
  if (errors) page.on('pageerror', (e) => errors.push(String(e)));
  if (opts.clock) await page.clock.install();
  await page.goto(url);
  return page;
}

/**
 * @typedef {object} StoryOptions
 * @property {Parameters<typeof startHost>[0]} [host] how to start the host (environment, bottles on its HOME)
 * @property {() => Record<string, any>} [store] values stored under "cuvara" before any page opens, by key
 *   (asked for once the host's `setup` has run, so they may name its bottles)
 * @property {(host: Host) => Promise<void>} [prepare] runs on the host after the store, before the browser opens
 * @property {string | null} [at] where the page opens, after the host's address ('#tune'); null opens no page
 * @property {string[]} [errors] collects the page's script errors
 * @property {boolean} [clock] the page runs on a Playwright clock
 * @property {boolean} [toasts] records the page's toasts (`watchToasts`)
 * @property {boolean} [calls] records the page's kit calls (`spyCalls`)
 */

/**
 * The start a page story shares with the others: the real host, its store, Debian's Chromium and one page on
 * the host. Resolves with them and `close`, which ends the browser and then the host; what a story needs
 * besides (a hub, a worker, scripts in every page) stays in the story.
 * @param {StoryOptions} [opts]
 */
export async function openStory(opts = {}) {
  const host = await startHost(opts.host);
  /** @type {Browser | undefined} */ let browser;
  const close = async () => {
    await browser?.close();
    await host.stop();
  };
  try {
    for (const [key, value] of Object.entries(opts.store ? opts.store() : {}))
      await host.call('store.set', { ns: 'cuvara', key, value });
    if (opts.prepare) await opts.prepare(host);
    browser = await openBrowser();
    /** @type {import('playwright-core').Page} */ let page = /** @type {any} */ (undefined);
    if (opts.at !== null) {
      page = await openPage(browser, host.url + (opts.at || ''), { errors: opts.errors, clock: opts.clock });
      if (opts.toasts) await watchToasts(page);
      if (opts.calls) await spyCalls(page);
    }
    return { host, browser, page, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/**
 * Screenshots (both themes, both window sizes) with one part of the screen in view: the page scrolls it
 * back into view after every change of window size, since the layout reflows between the two sizes.
 * @param {import('playwright-core').Page} page @param {string} name @param {string} selector
 */
export async function snapShowing(page, name, selector) {
  await page.evaluate((sel) => {
    const w = /** @type {any} */ (window);
    const show = () => { const el = document.querySelector(sel); if (el) el.scrollIntoView({ block: 'center', behavior: 'instant' }); };
    w.__showing = show;
    window.addEventListener('resize', show);
    show();
  }, selector);
  await snap(page, name);
  await page.evaluate(() => window.removeEventListener('resize', /** @type {any} */ (window).__showing));
}

/**
 * Waits for a dialog's opening animation to end: axe measures colours as they are drawn, and a dialog
 * still fading in is measured against what shows through it.
 * @param {import('playwright-core').Locator} dialog
 */
export const settled = (dialog) => dialog.evaluate((el) =>
  Promise.all((el.closest('.modal-backdrop') || el).getAnimations({ subtree: true }).map((a) => a.finished)).then(() => {}));

/**
 * Records every call the page makes through the kit (once per page load): method, arguments, the host's
 * answer and whether the page has it. When a test sets them, `window.__fail[method]` refuses the call with
 * that text before the host sees it, and `window.__hold[method]` may hold back or change an answer.
 * @param {import('playwright-core').Page} page
 */
export async function spyCalls(page) {
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    if (w.__calls) return;
    w.__calls = []; w.__fail = {}; w.__hold = {};
    const call = w.kessa.call.bind(w.kessa);
    w.kessa.call = async (/** @type {string} */ m, /** @type {any} */ a) => {
      const rec = { m, a, answered: false, value: undefined };
      w.__calls.push(rec);
      try {
        if (w.__fail[m]) throw new Error(w.__fail[m]);
        const v = rec.value = await call(m, a);
        return w.__hold[m] ? await w.__hold[m](v) : v;
      } finally {
        rec.answered = true;
      }
    };
  });
}

/** The recorded calls of one method, oldest first. @param {import('playwright-core').Page} page @param {string} method */
export const callsOf = (page, method) =>
  page.evaluate((m) => /** @type {any} */ (window).__calls.filter((/** @type {any} */ c) => c.m === m), method);

/**
 * Records the toasts the page shows (once per page load), so a test can wait for the next one.
 * @param {import('playwright-core').Page} page
 */
export async function watchToasts(page) {
  await page.waitForFunction(() => 'kessa' in window);
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    if (w.__toasts) return;
    w.__toasts = [];
    const toast = w.kessa.toast.bind(w.kessa);
    w.kessa.toast = (/** @type {any} */ msg, /** @type {any} */ ms) => { w.__toasts.push(String(msg)); return toast(msg, ms); };
  });
}

/** How many toasts the page has shown. @param {import('playwright-core').Page} page */
export const toastCount = (page) => page.evaluate(() => /** @type {any} */ (window).__toasts.length);

/** Waits for a toast after the first `from` and returns it. @param {import('playwright-core').Page} page @param {number} from */
export async function nextToast(page, from) {
  await page.waitForFunction((n) => /** @type {any} */ (window).__toasts.length > n, from, { timeout: 60000 });
  return page.evaluate((n) => /** @type {any} */ (window).__toasts[n], from);
}

/** Polls a condition from the test side (the page's own timers may be paused) every 50 ms, by default up to
 * 1200 times (a minute); resolves with its first true value.
 * @param {() => Promise<any>} fn @param {string} what @param {number} [ms] */
export async function until(fn, what, ms = 60000) {
  for (let i = 0; i < ms / 50; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never happened: ' + what);
}

/**
 * Waits until a bar has shown two different widths beyond its starting 0 or 2%.
 * @param {import('playwright-core').Page} page @param {string} selector
 */
export async function barMoves(page, selector) {
  await page.waitForFunction((sel) => {
    const w = /** @type {any} */ (window);
    const el = /** @type {HTMLElement | null} */ (document.querySelector(sel));
    if (!el) return false;
    w.__widths = w.__widths || {};
    const seen = (w.__widths[sel] = w.__widths[sel] || new Set());
    if (!['', '0.0%', '2.0%', '100.0%'].includes(el.style.width)) seen.add(el.style.width);
    return seen.size >= 2;
  }, selector, { polling: 50, timeout: 60000 });
}

/** A value the page keeps in the host's store under "cuvara" (its settings are "cfg", its chats "chats").
 * @param {Host} host @param {string} key */
export const readStore = async (host, key) => (await host.call('store.get', { ns: 'cuvara', key })).value;

/** The process ids of the running llama-servers whose command line names `model` (a bottle's path). @param {string} model */
export function serverPids(model) {
  /** @type {number[]} */ const found = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    let argv;
    try { argv = readFileSync(join('/proc', d, 'cmdline'), 'utf8').split('\0'); } catch { continue; }
    if (argv[0].endsWith('llama-server') && argv.includes(model)) found.push(Number(d));
  }
  return found;
}
