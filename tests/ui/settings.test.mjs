// @ts-check
// The settings in two tabs at once, as a person meets them: the real host with a throw-away HOME, the real
// llama-server on a small fixture model, Debian's Chromium. A change in one tab shows in the other at once and
// is not undone by the other tab's later saves (a setting, a pour); and a seed typed while the host is slow to
// take the saves is kept as typed, with one settings save on its way at a time.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tinyModel } from './harness.mjs';
import { openStory, openPage, readStore, until } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let first;
/** @type {import('playwright-core').Page} */ let second;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let bottle = '';

before(async () => {
  ({ host, browser, page: first, close } = await openStory({
    host: { setup: (home) => { bottle = tinyModel(join(home, 'Cuvara/Cellar/merlot.gguf'), ['--type', 'q8_0', '--layers', '2']); } },
    // the settings as earlier versions stored them: one object, written whole
    store: () => ({ cfg: { engine: { ctx: 2048, autoload: false }, sample: { temperature: 0.7, top_k: 40, seed: '' } } }),
    at: '#tune', errors: pageErrors,
  }));
  second = await openPage(browser, host.url + '#tune', { errors: pageErrors });
});
after(() => close());

const storedCfg = () => readStore(host, 'cfg');
/** @param {import('playwright-core').Page} page @param {string} name */
const slider = (page, name) => page.getByRole('slider', { name, exact: true });
/** The text shown beside a slider. @param {import('playwright-core').Page} page @param {string} name */
const shown = (page, name) => slider(page, name).evaluate((el) => /** @type {HTMLElement} */ (document.querySelector(`output[for="${el.id}"]`)).innerText);
/** @param {import('playwright-core').Page} page @param {string} name */
const toggle = (page, name) => page.getByRole('checkbox', { name, exact: true });
/** Waits for a page's first reads of the host: Tune is drawn before they answer. @param {import('playwright-core').Page} page */
const firstReads = (page) => page.getByRole('combobox', { name: 'Bottle to test' }).locator('option').first().waitFor({ state: 'attached' });

test('a change in one tab shows in the other at once, and the other tab\'s saves and pours keep it', async () => {
  await firstReads(first);
  await firstReads(second);
  assert.equal(await shown(first, 'Temperature'), '0.70');
  // the second tab raises the temperature to 0.90
  await slider(second, 'Temperature').focus();
  for (let i = 0; i < 4; i++) await second.keyboard.press('ArrowRight');
  assert.equal(await shown(second, 'Temperature'), '0.90');
  await until(async () => (await shown(first, 'Temperature')) === '0.90', 'the first tab showing 0.90');
  await until(async () => (await storedCfg()).sample.temperature === 0.9, 'the store holding 0.90');

  // the first tab changes something else, then pours: the temperature stays as the second tab left it
  await toggle(first, 'Let thinking models think').press('Space');
  await until(async () => (await toggle(second, 'Let thinking models think').isChecked()) === false, 'the second tab taking the change');
  await first.keyboard.press('Control+1');
  await first.getByRole('combobox', { name: 'Model' }).selectOption({ label: 'merlot' });
  await first.locator('#pour.ready').waitFor({ timeout: 120000 });
  const cfg = await until(async () => { const c = await storedCfg(); return c.last === bottle && c; }, 'the pour remembered');
  assert.equal(cfg.sample.temperature, 0.9);
  assert.equal(cfg.sample.think, false);
  assert.equal(cfg.engine.ctx, 2048, 'what neither tab touched stays');
  assert.equal(await shown(second, 'Temperature'), '0.90');
  await first.keyboard.press('Control+4');
  assert.equal(await shown(first, 'Temperature'), '0.90');
  assert.deepEqual(pageErrors, []);
});

test('a seed typed while the host is slow is kept as typed, one settings save on its way at a time', async () => {
  // the first settings save of this tab is held back before it reaches the host, as on a busy machine; every
  // settings save on its way to the host and back is counted (at the bridge, where every kit call passes)
  await first.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__inFlight = 0; w.__mostInFlight = 0; w.__release = null;
    const bridge = (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.kessa) || w.__kessaHandler;
    const post = bridge.postMessage;
    /** @type {Set<number>} */ const saves = new Set();
    bridge.postMessage = async (/** @type {string} */ text) => {
      const msg = JSON.parse(text);
      if (msg.method !== 'cuvara.saveCfg' && !(msg.method === 'store.set' && msg.args && msg.args.key === 'cfg')) return post(text);
      saves.add(msg.id);
      w.__mostInFlight = Math.max(w.__mostInFlight, ++w.__inFlight);
      if (!w.__held) { w.__held = true; await new Promise((r) => { w.__release = r; }); }
      return post(text);
    };
    const reply = w.__kessaReply;
    w.__kessaReply = (/** @type {any} */ id, /** @type {boolean} */ ok, /** @type {any} */ value) => {
      if (saves.delete(Number(id))) w.__inFlight--;
      return reply(id, ok, value);
    };
  });
  const seed = first.getByRole('textbox', { name: 'Seed' });
  await seed.click();
  await seed.pressSequentially('1666');
  await first.waitForFunction(() => /** @type {any} */ (window).__release);
  await first.evaluate(() => /** @type {any} */ (window).__release());
  await until(async () => (await storedCfg()).sample.seed === '1666', 'the typed seed stored');
  await until(() => first.evaluate(() => /** @type {any} */ (window).__inFlight === 0), 'the saves answered');
  assert.equal(await first.evaluate(() => /** @type {any} */ (window).__mostInFlight), 1);
  assert.equal((await storedCfg()).sample.seed, '1666');
  await until(async () => (await second.getByRole('textbox', { name: 'Seed' }).inputValue()) === '1666', 'the other tab showing the seed');
  assert.equal(await seed.inputValue(), '1666');
  assert.deepEqual(pageErrors, []);
});
