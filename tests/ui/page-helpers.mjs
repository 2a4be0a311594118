// @ts-check
// Small page-test helpers shared by the page stories, on top of the harness.
import { snap } from './harness.mjs';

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

/** Polls a condition from the test side (the page's own timers may be paused) for up to a minute.
 * @param {() => Promise<any>} fn @param {string} what */
export async function until(fn, what) {
  for (let i = 0; i < 1200; i++) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('never happened: ' + what);
}
