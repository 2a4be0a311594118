// @ts-check
// Small page-test helpers shared by the Cellar and Tune stories, on top of the harness.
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
