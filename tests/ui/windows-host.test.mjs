// @ts-check
// The page against Cuvara.exe under Wine, as a person uses it: the harness starts the Windows host (it runs
// only when CUVARA_TEST_WINDOWS_HOST names it) with a throw-away home whose folder name is not ASCII, seen
// on drive Z:. One host and one page go through the story in order: the kit's calls and events, the Cellar's
// listing, Label dialog, rename, delete, an import by a typed Windows path and a catalog card downloading
// over real HTTPS from a local nginx standing in for the model hub, Tune's This PC with the Windows facts,
// and a blend compiled by cuvara-fuse.exe. This host is pointed at the folder of Cuvara.exe, which holds the tool
// but not the engine: every screen says the engine is missing, and so does a host pointed at a folder with only
// the tool on the Cellar.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { availableParallelism, tmpdir, totalmem } from 'node:os';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { startHost, tinyModel, snap, axeProblems, windowsHost, hostPath } from './harness.mjs';
import { startHttps } from './https-server.mjs';
import { openStory, openPage, settled, snapShowing, watchToasts, toastCount, nextToast, until, barMoves } from './page-helpers.mjs';

const require = createRequire(import.meta.url);
/** @type {any} */ (globalThis).kessa = require('../../ui/sdk/kessa.js');
const { fmtB } = require('../../ui/apps/cuvara/app.js');

const skip = windowsHost() ? false : 'drives Cuvara.exe under Wine: CUVARA_TEST_WINDOWS_HOST is not set';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {Awaited<ReturnType<typeof startHttps>>} */ let hub;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let home = '', cellar = '', downloads = '';
/** The folder of Cuvara.exe, which holds cuvara-fuse.exe too. */
const windowsBin = dirname(process.env.CUVARA_TEST_WINDOWS_HOST || '/');

const HUB_FILE = 'bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_0.gguf';
const HUB_TITLE = 'Llama 3.2 1B Instruct · Q4_0';
let served = Buffer.alloc(0);

before(async () => {
  if (skip) return;
  const files = mkdtempSync(join(tmpdir(), 'cuvara-ui-site-'));
  served = readFileSync(tinyModel(join(files, 'served.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '5']));
  rmSync(files, { recursive: true, force: true });
  hub = await startHttps({ files: { [HUB_FILE]: served }, rate: '200k' });
  ({ host, browser, page, close } = await openStory({
    at: '#cellar', errors: pageErrors,
    host: {
      // the engine folder is the one cuvara-fuse.exe is built into: it has no llama-server.exe yet
      env: { CUVARA_CA_BUNDLE: hostPath(hub.caPath), CUVARA_HUB_HOST: hub.hubName, CUVARA_BIN: hostPath(windowsBin) },
      setup: (h) => {
        home = h;
        cellar = join(h, 'Cuvara/Cellar');
        downloads = join(h, 'Downloads');
        tinyModel(join(cellar, 'merlot.Q8_0.gguf'), ['--type', 'q8_0', '--layers', '2', '--name', 'Merlot', '--meta', 'general.size_label=1.2B']);
        tinyModel(join(cellar, 'cabernet.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '3']);
        tinyModel(join(cellar, 'rosé.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '4']);
        tinyModel(join(downloads, 'visitor.Q8_0.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '6']);
        tinyModel(join(h, 'Elsewhere/Imported (usb).gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '9']);
      },
    },
  }));
  await watchToasts(page);
});
after(async () => {
  await close();
  await hub?.stop();
});

/** @param {string} name */
const card = (name) => page.locator('#main').getByRole('article', { name, exact: true });
/** Tags of a card, in order. @param {import('playwright-core').Locator} c */
const tagsOf = (c) => c.locator('.tags .badge').allInnerTexts();
/** A path of this machine as a person on Windows types it. @param {string} local */
const typedPath = (local) => hostPath(local).replace(/\//g, '\\');
const missingLine = 'The Cuvara engine is missing. Reinstall Cuvara so the engine folder sits next to Cuvara.exe.';

/** The promise's outcome inside the page as plain data. */
const settle = `(p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: e instanceof Error ? e.message : String(e) }))`;

test('the kit\'s calls are answered by the Windows host and its events reach the page', { skip }, async () => {
  await page.waitForFunction(() => 'kessa' in window);
  const got = await page.evaluate(async (settleSrc) => {
    const s = eval(settleSrc);
    const k = /** @type {any} */ (window).kessa;
    return {
      native: k.native, settings: await s(k.settings()), status: await s(k.call('cuvara.status')),
      stored: await s(k.store.set('w', 'Résumé 模型').then(() => k.store.get('w', ''))),
      unknown: await s(k.fs.list('x')),
    };
  }, settle);
  assert.equal(got.native, true);
  assert.deepEqual(got.settings, { ok: true, value: { theme: 'dark' } });
  assert.equal(got.status.ok, true);
  assert.equal(got.status.value.os, 'windows');
  assert.deepEqual(got.stored, { ok: true, value: 'Résumé 模型' });
  assert.deepEqual(got.unknown, { ok: false, error: 'unknown method fs.list' });

  // the event stream: ping until this page's stream is surely open, then an event with its detail
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.seen = [];
    window.addEventListener('kessa:kit-ping', () => { w.pinged = true; });
    window.addEventListener('kessa:kit-host', (e) => w.seen.push(/** @type {CustomEvent} */ (e).detail));
  });
  await until(async () => {
    if (await page.evaluate(() => /** @type {any} */ (window).pinged)) return true;
    await host.call('test.emit', { name: 'kit-ping' });
    return false;
  }, 'the page hears the Windows host', 60000);
  await host.call('test.emit', { name: 'kit-host', count: 2, tag: 'é' });
  await page.waitForFunction(() => /** @type {any} */ (window).seen.length === 2);
  assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).seen), [{ i: 0, tag: 'é' }, { i: 1, tag: 'é' }]);
});

test('the Cellar lists the bottles under the Windows home, with the engine-missing card', { skip }, async () => {
  await page.getByRole('heading', { name: 'The Cellar', level: 1 }).waitFor();
  await page.getByRole('heading', { name: 'Your bottles 4' }).waitFor();
  const line = await page.locator('.screen-head p').innerText();
  assert.ok(line.startsWith(`Your GGUF models live in ${hostPath(cellar)}. `), line);
  assert.match(line, / [0-9.]+ (GB|MB|KB) free\.$/);
  assert.equal(await page.locator('.engine-missing p').innerText(), missingLine);

  const merlot = card('merlot.Q8_0');
  assert.deepEqual(await tagsOf(merlot), ['1.2B', 'Q8_0', 'llama', '2 layers', fmtB(statSync(join(cellar, 'merlot.Q8_0.gguf')).size)]);
  await card('rosé').waitFor();
  const visitor = card('visitor.Q8_0');
  assert.equal(await visitor.locator('.badge', { hasText: 'outside cellar' }).getAttribute('title'), hostPath(join(downloads, 'visitor.Q8_0.gguf')));
  assert.equal(await visitor.getByRole('button', { name: 'Move in' }).count(), 1);
  assert.equal(await page.locator('.vines > article').count(), 12);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'windows-cellar');
});

test('the Label dialog shows the facts cuvara-fuse.exe reads', { skip }, async () => {
  const opener = card('merlot.Q8_0').getByRole('button', { name: 'Label' });
  await opener.click();
  const dialog = page.getByRole('dialog', { name: '🏷️ Merlot' });
  await dialog.waitFor({ timeout: 60000 });
  await settled(dialog);
  assert.deepEqual(await dialog.locator('dt').allInnerTexts(), ['Architecture', 'Parameters', 'Layers × width', 'Trained context', 'Tokenizer', 'Tensor types']);
  assert.equal((await dialog.locator('dd').allInnerTexts())[0], 'llama');
  assert.match(await dialog.getByLabel('Metadata').innerText(), /^general\.name = Merlot$/m);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'windows-cellar-label');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });
});

test('rename and delete change the files under the non-ASCII home', { skip }, async () => {
  await card('cabernet').getByRole('button', { name: 'Rename' }).click();
  const ask = page.getByRole('dialog', { name: 'Rename bottle' });
  await ask.getByRole('textbox').fill('Cabernet réserve');
  await settled(ask);
  await snap(page, 'windows-cellar-rename');
  const toasts = await toastCount(page);
  await ask.getByRole('button', { name: 'OK' }).click();
  assert.equal(await nextToast(page, toasts), 'Renamed to Cabernet réserve');
  await card('Cabernet réserve').waitFor();
  assert.equal(existsSync(join(cellar, 'Cabernet réserve.gguf')), true);
  assert.equal(existsSync(join(cellar, 'cabernet.gguf')), false);

  await card('rosé').getByRole('button', { name: 'Delete' }).click();
  const sure = page.getByRole('dialog', { name: 'Delete this bottle?' });
  assert.equal(await sure.locator('p').innerText(), 'rosé.gguf will be removed from the cellar.');
  await settled(sure);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'windows-cellar-delete');
  await sure.getByRole('button', { name: 'Delete' }).click();
  await card('rosé').waitFor({ state: 'detached' });
  assert.equal(existsSync(join(cellar, 'rosé.gguf')), false);
});

test('Import file copies in a path typed the Windows way', { skip }, async () => {
  const ask = page.getByRole('dialog', { name: 'Import a .gguf' });
  const missing = typedPath(join(home, 'Elsewhere/missing.gguf'));
  const cases = [
    { typed: missing, toast: 'there is no file at ' + missing },
    { typed: `"${typedPath(join(home, 'Elsewhere/Imported (usb).gguf'))}"`, toast: '🍾 Imported (usb).gguf is in the cellar' },
  ];
  for (const c of cases) {
    const toasts = await toastCount(page);
    await page.getByRole('button', { name: 'Import file' }).click();
    await ask.waitFor({ timeout: 60000 });
    assert.equal(await ask.getByRole('textbox').getAttribute('placeholder'), 'Full path to the file, e.g. C:\\Users\\you\\Downloads\\model.gguf');
    await ask.getByRole('textbox').fill(c.typed);
    if (c.typed.startsWith('"')) {
      await settled(ask);
      assert.deepEqual(await axeProblems(page), []);
      await snap(page, 'windows-cellar-import');
    }
    await ask.getByRole('textbox').press('Enter');
    await ask.waitFor({ state: 'detached' });
    assert.equal(await nextToast(page, toasts), c.toast, c.typed);
  }
  await card('Imported _usb_').waitFor();
  assert.equal(statSync(join(cellar, 'Imported _usb_.gguf')).size, statSync(join(home, 'Elsewhere/Imported (usb).gguf')).size);
});

test('a catalog card downloads from the hub over HTTPS, its bar moving to the end, and the bottle is listed', { skip }, async () => {
  const vine = card(HUB_TITLE);
  // the job's card lingers a few seconds once done: the page notes how full its bar was then
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__doneAt = '';
    w.__watchDone = setInterval(() => {
      const done = document.querySelector('#jobs [data-job][data-state="done"] .progress > i');
      if (done) w.__doneAt = /** @type {HTMLElement} */ (done).style.width;
    }, 50);
  });
  await vine.getByRole('button', { name: 'Fetch' }).click();
  await vine.locator('[id^="vb-"]').waitFor();
  await barMoves(page, '.vines [id^="vb-"]');
  assert.equal(await vine.getByRole('progressbar').getAttribute('aria-label'), 'Downloading ' + HUB_TITLE);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'windows-cellar-downloading', '.vines [id^="vb-"]');
  await vine.getByText('✓ in your cellar').waitFor({ timeout: 180000 });
  await until(() => page.evaluate(() => /** @type {any} */ (window).__doneAt), 'the job card is seen done');
  assert.equal(await page.evaluate(() => { const w = /** @type {any} */ (window); clearInterval(w.__watchDone); return w.__doneAt; }), '100%');
  await card('Llama-3.2-1B-Instruct-Q4_0').waitFor();
  assert.equal(statSync(join(cellar, 'Llama-3.2-1B-Instruct-Q4_0.gguf')).size, served.length);
  await snapShowing(page, 'windows-cellar-downloaded', '[aria-label="Llama-3.2-1B-Instruct-Q4_0"]');
});

test('Tune\'s This PC shows the facts of the Windows host', { skip }, async () => {
  await page.getByRole('button', { name: 'Tune', exact: true }).click();
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  const status = (await host.call('cuvara.status')).value;
  assert.equal(status.os, 'windows');
  // Wine hands the Windows host this machine's processors and memory
  assert.equal(status.cpus, availableParallelism());
  assert.ok(status.cores >= 1 && status.cores <= status.cpus, JSON.stringify(status));
  assert.ok(status.ram.total > 0 && status.ram.free > 0 && status.ram.free <= status.ram.total, JSON.stringify(status.ram));
  /** @param {string} label */
  const row = (label) => page.locator('#hw dt', { hasText: label }).locator('xpath=following-sibling::dd[1]').innerText();
  await until(async () => (await row('CPU')) !== '? cores · ? threads', 'the hardware list is drawn');
  assert.equal(await row('CPU'), `${status.cores} cores · ${status.cpus} threads`);
  assert.equal(fmtB(status.ram.total), fmtB(totalmem()));
  assert.match(await row('Memory'), new RegExp(`^[0-9.]+ (GB|MB) free of ${fmtB(totalmem()).replace('.', '\\.')}$`));
  assert.equal(await row('GPU'), 'none (CPU only)');
  assert.equal(await row('Engine'), hostPath(windowsBin) + ' — missing');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'windows-tune', '#hw');
});

test('a blend is compiled by cuvara-fuse.exe and listed', { skip }, async () => {
  await page.getByRole('button', { name: 'Blend', exact: true }).click();
  const main = page.locator('#main');
  /** A grape by its bottle name ("grape N" in front once picked). @param {string} name */
  const grape = (name) => main.getByRole('button', { name: new RegExp('^(grape \\d+ )?' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ' (\\d+|\\?)L · ') });
  await grape('merlot.Q8_0').click();
  await grape('Cabernet réserve').click();
  await main.getByRole('tab', { name: 'Classics' }).click();
  await main.getByRole('button', { name: /^Model soup / }).click();
  await main.getByLabel('Name', { exact: true }).fill('Cuvée été');
  const toasts = await toastCount(page);
  await main.getByRole('button', { name: 'Compile blend' }).click();
  const result = page.locator('#blendJob');
  await result.getByRole('heading', { name: '🍇 Bottled!' }).waitFor({ timeout: 120000 });
  assert.equal(await nextToast(page, toasts), '🍇 Cuvée été is bottled');
  assert.equal(await result.locator('.blend-name').innerText(), 'Bottled as Cuvée été.');
  assert.equal(existsSync(join(cellar, 'Cuvée été.gguf')), true);
  const listing = (await host.call('cuvara.cellar')).value.bottles;
  const made = listing.find((/** @type {any} */ b) => b.path === hostPath(join(cellar, 'Cuvée été.gguf')));
  assert.ok(made, JSON.stringify(listing.map((/** @type {any} */ b) => b.path)));
  await grape(made.name).waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'windows-blend', '.bottling');
  assert.deepEqual(pageErrors, []);
});

test('without the Windows engine the Cellar shows the engine-missing card', { skip }, async () => {
  // Cuvara.exe's own engine folder has the engine: this host is pointed at a folder holding only the tool
  const toolOnly = mkdtempSync(join(tmpdir(), 'cuvara-ui-tool-only-'));
  copyFileSync(join(windowsBin, 'cuvara-fuse.exe'), join(toolOnly, 'cuvara-fuse.exe'));
  const bare = await startHost({ env: { CUVARA_BIN: hostPath(toolOnly) } });
  const other = await openPage(browser, bare.url.replace(/#.*$/, '') + '#cellar');
  try {
    const warn = other.locator('.engine-missing p');
    await warn.waitFor({ timeout: 60000 });
    assert.equal(await warn.innerText(), missingLine);
    assert.equal((await bare.call('cuvara.status')).value.engine, false);
    assert.deepEqual(await axeProblems(other), []);
    await snap(other, 'windows-no-engine');
  } finally {
    await other.close();
    await bare.stop();
    rmSync(toolOnly, { recursive: true, force: true });
  }
});
