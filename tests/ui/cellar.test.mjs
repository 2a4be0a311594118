// @ts-check
// The Cellar screen as a person uses it: the real host with a throw-away HOME, the real fuse tool and
// llama-server, downloads over real HTTPS from a local nginx that stands in for the model hub, Debian's
// Chromium. One host and one page go through the story in order: an empty cellar, bottles arriving,
// pouring, the Label dialog, rename and delete, move in and import, refused actions, downloads by link and
// by catalog card, and what fits on this PC. What this machine cannot show on demand (8 GB of RAM, an
// almost full disk) is answered in the page by wrapping the kit's call.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, tinyModel, snap, axeProblems, buildDir } from './harness.mjs';
import { startHttps } from './https-server.mjs';
import { openStory, settled, snapShowing, spyCalls, callsOf, watchToasts, toastCount, nextToast, until, barMoves } from './page-helpers.mjs';

const require = createRequire(import.meta.url);
/** @type {any} */ (globalThis).kessa = require('../../ui/sdk/kessa.js');
const { fmtB } = require('../../ui/apps/cuvara/app.js');

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {Awaited<ReturnType<typeof startHttps>>} */ let hub;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let home = '', cellar = '', downloads = '', staging = '';

const HUB_FILE = 'bartowski/Llama-3.2-1B-Instruct-GGUF/resolve/main/Llama-3.2-1B-Instruct-Q4_0.gguf';
const HUB_TITLE = 'Llama 3.2 1B Instruct · Q4_0';
let served = Buffer.alloc(0); // a small real model, served slowly on a first request: the bar has time to move

before(async () => {
  const files = mkdtempSync(join(tmpdir(), 'cuvara-ui-site-'));
  served = readFileSync(tinyModel(join(files, 'served.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '5']));
  hub = await startHttps({
    files: {
      [HUB_FILE]: served,
      'files/Pinot-Noir.Q8_0.gguf': served,
      'files/page.gguf': '<!doctype html><html><body>Sign in to continue</body></html>\n',
    },
    rate: '200k',
  });
  rmSync(files, { recursive: true, force: true });
  ({ host, browser, page, close } = await openStory({ errors: pageErrors, host: {
    env: { CUVARA_CA_BUNDLE: hub.caPath, CUVARA_HUB_HOST: hub.hubHost },
    setup: (h) => {
      home = h;
      cellar = join(h, 'Cuvara/Cellar');
      downloads = join(h, 'Downloads');
      // bottles wait outside the scanned folders until the story brings them in
      staging = join(h, 'staging');
      tinyModel(join(staging, 'merlot.Q8_0.gguf'), ['--type', 'q8_0', '--layers', '2', '--name', 'Merlot', '--meta', 'general.size_label=1.2B']);
      tinyModel(join(staging, 'cabernet.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '3']);
      tinyModel(join(staging, 'ghost.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '4']);
      tinyModel(join(staging, 'visitor.Q8_0.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '6']);
      tinyModel(join(staging, 'stray.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '8']);
      tinyModel(join(h, 'Elsewhere/Imported (usb).gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '9']);
      const a = tinyModel(join(staging, 'grape-a.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '1']);
      const b = tinyModel(join(staging, 'grape-b.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '2']);
      execFileSync(join(buildDir, 'engine/cuvara-fuse'),
        ['-e', 'name house-blend\nout q8_0\ndefault linear 0.6,0.4', '-o', join(staging, 'house-blend.gguf'), a, b],
        { stdio: ['ignore', 'ignore', 'pipe'] });
    },
  } }));
});
after(async () => {
  await close();
  await hub?.stop();
});

/** @param {string} name */
const card = (name) => page.locator('#main').getByRole('article', { name, exact: true });
const jobCards = () => page.locator('#jobs [data-job]');

/** Tags of a card, in order. @param {import('playwright-core').Locator} c */
const tagsOf = (c) => c.locator('.tags .badge').allInnerTexts();
/** Waits until all but `held` of the page's calls have answered. */
const callsSettled = (held = 0) =>
  page.waitForFunction((n) => /** @type {any} */ (window).__calls.filter((/** @type {any} */ c) => !c.answered).length === n, held);
/** Marks the Cellar section, once the page's calls have settled, so a test can tell whether the screen was drawn again. */
const markScreen = () => callsSettled().then(() =>
  page.evaluate(() => { /** @type {any} */ (document.querySelector('#main > .cellar')).__mark = 1; }));
const sameScreen = () => page.evaluate(() => /** @type {any} */ (document.querySelector('#main > .cellar'))?.__mark === 1);
test('an empty cellar opens on the Cellar with its folder, the empty card and the twelve vineyard cards', async () => {
  await page.getByRole('heading', { name: 'The Cellar', level: 1 }).waitFor();
  await spyCalls(page);
  await watchToasts(page);
  assert.equal(new URL(page.url()).hash, '#cellar');
  const line = await page.locator('.screen-head p').innerText();
  assert.ok(line.startsWith(`Your GGUF models live in ${cellar}. Cuvara also finds .gguf files in your Downloads, Documents and Models folders. `), line);
  assert.match(line, / [0-9.]+ (GB|MB|KB) free\.$/);
  assert.equal(await page.locator('.engine-missing').count(), 0);
  await page.getByRole('heading', { name: 'The cellar is empty' }).waitFor();
  assert.equal(await page.getByText('Fetch a bottle from the vineyard below — Cuvara Corvello or Llama 3.2 1B are a great start.').count(), 1);
  assert.equal(await page.getByRole('heading', { name: 'Your bottles 0' }).count(), 1);
  assert.equal(await page.getByRole('textbox', { name: 'Download link' }).getAttribute('placeholder'), 'Paste a Hugging Face link to a .gguf file…');
  assert.equal(await page.getByRole('button', { name: 'Open the cellar folder' }).getAttribute('title'), 'Open the cellar folder');
  assert.equal(await page.getByRole('button', { name: 'Import file' }).getAttribute('title'), 'Copy a .gguf from anywhere on this PC or a USB drive');

  const vines = page.locator('.vines > article');
  assert.equal(await vines.count(), 12);
  const house = card('Cuvara Corvello 1.2B · Q8_0');
  assert.deepEqual((await tagsOf(house)).slice(0, 4), ['🍷 house blend', '1.2B', 'smart', '1.2 GB']);
  assert.equal(await house.locator('.badge', { hasText: 'house blend' }).getAttribute('class'), 'badge gold');
  assert.equal(await house.locator('.badge', { hasText: 'smart' }).getAttribute('class'), 'badge');
  // this machine has the memory and the disk for every catalog bottle; the edge is checked further on
  assert.deepEqual((await tagsOf(card(HUB_TITLE))), ['⚡ max tps', '1B', 'chat', '771 MB', 'fits this PC']);
  assert.equal(await vines.getByRole('button', { name: 'Fetch' }).count(), 12);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'cellar-empty');
});

test('Rescan lists new bottles with their tags in order; pouring outlines the open bottle and offers Taste', async () => {
  mkdirSync(cellar, { recursive: true });
  mkdirSync(downloads, { recursive: true });
  for (const f of ['cabernet.gguf', 'ghost.gguf', 'house-blend.gguf', 'merlot.Q8_0.gguf']) renameSync(join(staging, f), join(cellar, f));
  for (const f of ['visitor.Q8_0.gguf', 'stray.gguf']) renameSync(join(staging, f), join(downloads, f));
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.getByRole('heading', { name: 'Your bottles 6' }).waitFor();

  const merlot = card('merlot.Q8_0');
  const size = statSync(join(cellar, 'merlot.Q8_0.gguf')).size;
  // the card names the type the tensors have (q8_0), for a name that says so and for one that does not
  assert.deepEqual(await tagsOf(merlot), ['1.2B', 'Q8_0', 'llama', '2 layers', fmtB(size)]);
  assert.equal((await tagsOf(card('cabernet')))[1], 'Q8_0');
  assert.deepEqual(await merlot.locator('.badge').evaluateAll((els) => els.slice(0, 2).map((e) => e.className)), ['badge gold', 'badge rose']);
  assert.ok((await tagsOf(card('house-blend'))).includes('🍇 blended'));
  const visitor = card('visitor.Q8_0');
  assert.equal((await tagsOf(visitor)).at(-1), 'outside cellar');
  assert.equal(await visitor.locator('.badge', { hasText: 'outside cellar' }).getAttribute('title'), join(downloads, 'visitor.Q8_0.gguf'));
  assert.equal(await visitor.getByRole('button', { name: 'Move in' }).getAttribute('title'), 'Move it into the cellar');
  assert.equal(await visitor.getByRole('button', { name: 'Rename' }).count(), 0);
  for (const name of ['Rename', 'Delete']) assert.equal(await merlot.getByRole('button', { name }).getAttribute('title'), name);
  // cellar bottles first, then the others
  const order = await page.locator('.bottles > article').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
  assert.deepEqual(order.slice(4).sort(), ['stray', 'visitor.Q8_0']);

  await merlot.getByRole('button', { name: 'Pour' }).click();
  await merlot.getByRole('button', { name: 'Taste' }).waitFor({ timeout: 120000 });
  assert.match(await merlot.getAttribute('class') || '', /\bopen\b/);
  assert.equal(await card('cabernet').getByRole('button', { name: 'Pour' }).isEnabled(), true);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'cellar-bottles');
  await merlot.getByRole('button', { name: 'Taste' }).click();
  assert.equal(new URL(page.url()).hash, '#chat');
  await page.keyboard.press('Control+2');
  await page.getByRole('heading', { name: 'The Cellar', level: 1 }).waitFor();
});

test('the Label dialog shows the six facts, a blend\'s recipe and the metadata without the vocabulary', async () => {
  const path = join(cellar, 'house-blend.gguf');
  const report = (await host.call('cuvara.inspect', { path })).value;
  const opener = card('house-blend').getByRole('button', { name: 'Label' });
  await opener.click();
  const dialog = page.getByRole('dialog', { name: '🏷️ ' + (report.name || 'house-blend.gguf') });
  await dialog.waitFor();
  await settled(dialog);
  assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true);
  const facts = await dialog.locator('dt').allInnerTexts();
  assert.deepEqual(facts, ['Architecture', 'Parameters', 'Layers × width', 'Trained context', 'Tokenizer', 'Tensor types']);
  const values = await dialog.locator('dd').allInnerTexts();
  assert.equal(values[0], report.arch);
  assert.match(values[1], new RegExp(`^[0-9.]+[MB] \\(${report.n_tensors} tensors, [0-9]+\\.[0-9]{2} bits/weight\\)$`));
  assert.equal(values[2], `${report.n_layer} × ${report.n_embd} · ${report.n_head} heads (${report.n_head_kv} KV)`);
  assert.equal(values[3], Number(report.n_ctx_train).toLocaleString('en-US') + ' tokens');
  assert.equal(values[4], report.tokenizer + ' · chat template ✓');
  assert.equal(values[5], report.types.map((/** @type {any[]} */ t) => t[0] + '×' + t[1]).join(', '));
  assert.equal(await dialog.getByLabel('Blend recipe').innerText(), report.cuvara_recipe);
  const meta = await dialog.getByLabel('Metadata').innerText();
  assert.match(meta, /^general\.architecture = llama$/m);
  assert.match(meta, /^tokenizer\.ggml\.model = \S+$/m);
  assert.match(meta, /^tokenizer\.ggml\.bos_token_id = [0-9]+$/m);
  assert.doesNotMatch(meta, /tokenizer\.ggml\.tokens/);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'cellar-label-blend');

  // Tab goes round inside the dialog; Escape closes it and focus returns to the Label button
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await opener.evaluate((b) => b === document.activeElement), true);

  // a bottle without a recipe; the backdrop and Close both close
  const merlot = card('merlot.Q8_0');
  await merlot.getByRole('button', { name: 'Label' }).click();
  const plain = page.getByRole('dialog', { name: '🏷️ Merlot' });
  await plain.waitFor();
  await settled(plain);
  assert.equal(await plain.getByText('Blend recipe').count(), 0);
  await snap(page, 'cellar-label');
  await page.mouse.click(6, 6);
  await plain.waitFor({ state: 'detached' });
  await merlot.getByRole('button', { name: 'Label' }).click();
  await plain.getByRole('button', { name: 'Close' }).click();
  await plain.waitFor({ state: 'detached' });
});

test('rename and delete ask first; Cancel and an unchanged name leave the file', async () => {
  const rename = async (/** @type {string} */ from, /** @type {string | null} */ answer) => {
    await card(from).getByRole('button', { name: 'Rename' }).click();
    const dialog = page.getByRole('dialog', { name: 'Rename bottle' });
    const field = dialog.getByRole('textbox');
    assert.equal(await field.inputValue(), from);
    if (answer === null) await dialog.getByRole('button', { name: 'Cancel' }).click();
    else {
      await field.fill(answer);
      if (answer === 'Cabernet reserve') await settled(dialog).then(() => snap(page, 'cellar-rename'));
      await dialog.getByRole('button', { name: 'OK' }).click();
    }
    await dialog.waitFor({ state: 'detached' });
  };
  await rename('cabernet', null);
  await rename('cabernet', 'cabernet');
  assert.equal((await callsOf(page, 'cuvara.rename')).length, 0);
  await rename('cabernet', 'Cabernet reserve');
  await card('Cabernet reserve').waitFor();
  assert.equal(existsSync(join(cellar, 'Cabernet reserve.gguf')), true);
  assert.equal(existsSync(join(cellar, 'cabernet.gguf')), false);
  assert.equal(existsSync(join(cellar, 'cabernet-2.gguf')), false);

  const remove = async (/** @type {boolean} */ sure) => {
    await card('Cabernet reserve').getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete this bottle?' });
    assert.equal(await dialog.locator('p').innerText(), 'Cabernet reserve.gguf will be removed from the cellar.');
    // the dialog opens on Cancel, so a quick Enter keeps the bottle
    await settled(dialog);
    assert.equal(await dialog.getByRole('button', { name: 'Cancel' }).evaluate((b) => b === document.activeElement), true);
    if (sure) await snap(page, 'cellar-delete');
    if (sure) await dialog.getByRole('button', { name: 'Delete' }).click();
    else await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
  };
  await remove(false);
  assert.equal(existsSync(join(cellar, 'Cabernet reserve.gguf')), true);
  await remove(true);
  await card('Cabernet reserve').waitFor({ state: 'detached' });
  assert.equal(existsSync(join(cellar, 'Cabernet reserve.gguf')), false);
});

test('the open bottle renamed is followed in the pill, the picker and its card; a taken name is told; deleting it corks', async () => {
  const pill = page.locator('#pourName');
  const picked = () => page.getByRole('combobox', { name: 'Model' }).evaluate((s) => /** @type {HTMLSelectElement} */ (s).selectedOptions[0]?.textContent);
  /** Renames through the dialog and returns the toast. @param {string} from @param {string} to */
  const rename = async (from, to) => {
    const toasts = await toastCount(page);
    await card(from).getByRole('button', { name: 'Rename' }).click();
    const dialog = page.getByRole('dialog', { name: 'Rename bottle' });
    await dialog.getByRole('textbox').fill(to);
    await dialog.getByRole('textbox').press('Enter');
    return nextToast(page, toasts);
  };
  assert.equal(await pill.innerText(), 'merlot.Q8_0');
  assert.equal(await rename('merlot.Q8_0', 'Merlot reserve'), 'Renamed to Merlot reserve');
  const reserve = card('Merlot reserve');
  await reserve.getByRole('button', { name: 'Taste' }).waitFor();
  assert.match(await reserve.getAttribute('class') || '', /\bopen\b/);
  assert.equal(await pill.innerText(), 'Merlot reserve');
  assert.equal((await host.call('cuvara.status')).value.model, join(cellar, 'Merlot reserve.gguf'));
  await page.keyboard.press('Control+1');
  await page.getByRole('combobox', { name: 'Model' }).waitFor();
  assert.equal(await picked(), 'Merlot reserve');
  await page.keyboard.press('Control+2');
  await page.getByRole('heading', { name: 'The Cellar', level: 1 }).waitFor();

  // a name that is taken gets the next free one, and the toast says which
  assert.equal(await rename('Merlot reserve', 'house-blend'), '“house-blend” is taken: renamed to house-blend-2');
  const taken = card('house-blend-2');
  await taken.getByRole('button', { name: 'Taste' }).waitFor();
  assert.equal(await pill.innerText(), 'house-blend-2');
  assert.equal(existsSync(join(cellar, 'house-blend.gguf')), true);
  await snap(page, 'cellar-renamed-open');

  // the host holds the new path: deleting the bottle under its new name corks the engine first
  await taken.getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog', { name: 'Delete this bottle?' });
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await taken.waitFor({ state: 'detached' });
  await until(async () => (await pill.innerText()) === 'No bottle open', 'the pill shows no bottle');
  const st = (await host.call('cuvara.status')).value;
  assert.equal(st.model, '');
  assert.equal(st.state, 'idle');
});

test('Move in takes a Downloads bottle into the cellar; Import file copies a typed path in', async () => {
  let toasts = await toastCount(page);
  await card('visitor.Q8_0').getByRole('button', { name: 'Move in' }).click();
  assert.equal(await nextToast(page, toasts), '🍾 visitor.Q8_0.gguf is in the cellar');
  await card('visitor.Q8_0').getByRole('button', { name: 'Rename' }).waitFor();
  assert.equal(existsSync(join(cellar, 'visitor.Q8_0.gguf')), true);
  assert.equal(existsSync(join(downloads, 'visitor.Q8_0.gguf')), false);

  // this host serves without a display, where no file chooser can open: the host says so and the path is
  // typed instead; quotes around it are undone
  const ask = page.getByRole('dialog', { name: 'Import a .gguf' });
  const cases = [
    { typed: null, toast: null },
    { typed: '   ', toast: null },
    { typed: join(home, 'Elsewhere/missing.gguf'), toast: 'there is no file at ' + join(home, 'Elsewhere/missing.gguf') },
    { typed: join(home, 'Elsewhere'), toast: 'not a .gguf file' },
    { typed: `"${join(home, 'Elsewhere/Imported (usb).gguf')}"`, toast: '🍾 Imported (usb).gguf is in the cellar' },
    // what a file manager puts on the clipboard
    { typed: 'file://' + encodeURI(join(home, 'Elsewhere/Imported (usb).gguf')), toast: '🍾 Imported (usb).gguf is in the cellar' },
  ];
  for (const c of cases) {
    toasts = await toastCount(page);
    await page.getByRole('button', { name: 'Import file' }).click();
    await ask.waitFor();
    assert.equal(await ask.getByRole('textbox').getAttribute('placeholder'), 'Full path to the file, e.g. /home/you/Downloads/model.gguf');
    if (c.typed === null) await ask.getByRole('button', { name: 'Cancel' }).click();
    else {
      await ask.getByRole('textbox').fill(c.typed);
      if (c.typed.startsWith('"')) await settled(ask).then(() => snap(page, 'cellar-import-path'));
      await ask.getByRole('textbox').press('Enter');
    }
    await ask.waitFor({ state: 'detached' });
    if (c.toast) assert.equal(await nextToast(page, toasts), c.toast, String(c.typed));
  }
  assert.equal((await callsOf(page, 'cuvara.import')).length, 5);
  assert.deepEqual([...new Set((await callsOf(page, 'cuvara.pick')).map((/** @type {any} */ c) => c.value))], [undefined], 'every pick was refused');
  await card('Imported _usb_').waitFor();
  await card('Imported _usb_-2').waitFor();
  assert.equal(existsSync(join(home, 'Elsewhere/Imported (usb).gguf')), true);
});

test('actions on a bottle that vanished behind the page\'s back show the host\'s sentence and change nothing', async () => {
  // the files go only once the page has settled, so no read still on its way can see them gone
  await markScreen();
  rmSync(join(cellar, 'ghost.gguf'));
  rmSync(join(downloads, 'stray.gguf'));
  const cases = [
    { bottle: 'ghost', button: 'Delete', answer: async () => page.getByRole('dialog', { name: 'Delete this bottle?' }).getByRole('button', { name: 'Delete' }).click() },
    { bottle: 'ghost', button: 'Rename', answer: async () => page.getByRole('dialog', { name: 'Rename bottle' }).getByRole('textbox').fill('phantom').then(() => page.keyboard.press('Enter')) },
    { bottle: 'ghost', button: 'Label', answer: async () => {} },
    { bottle: 'stray', button: 'Move in', answer: async () => {}, toast: 'there is no file at ' + join(downloads, 'stray.gguf') },
  ];
  for (const c of cases) {
    const toasts = await toastCount(page);
    await card(c.bottle).getByRole('button', { name: c.button }).click();
    await c.answer();
    assert.equal(await nextToast(page, toasts), c.toast || 'not a .gguf file', c.button);
    assert.equal(await page.getByRole('dialog').count(), 0, c.button);
    assert.equal(await sameScreen(), true, c.button);
    await card(c.bottle).waitFor();
  }
  await page.getByRole('button', { name: 'Rescan' }).click();
  await card('ghost').waitFor({ state: 'detached' });
});

test('a Rescan that answers after a later one does not bring back the cellar it read', async () => {
  writeFileSync(join(cellar, 'fleeting.gguf'), served);
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    // only the first answer is held
    w.__hold['cuvara.cellar'] = (/** @type {any} */ v) => { delete w.__hold['cuvara.cellar']; return new Promise((r) => { w.__release = () => r(v); }); };
  });
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.waitForFunction(() => /** @type {any} */ (window).__calls.some((/** @type {any} */ c) =>
    c.m === 'cuvara.cellar' && !c.answered && c.value && c.value.bottles.some((/** @type {any} */ b) => b.path.endsWith('fleeting.gguf'))));
  rmSync(join(cellar, 'fleeting.gguf'));
  const asked = (await callsOf(page, 'cuvara.cellar')).length;
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.waitForFunction((n) => /** @type {any} */ (window).__calls.filter((/** @type {any} */ c) => c.m === 'cuvara.cellar').length > n, asked);
  await callsSettled(1);
  await page.evaluate(() => /** @type {any} */ (window).__release());
  await callsSettled();
  assert.equal(await card('fleeting').count(), 0);

  // a read of the jobs taken before an import ended still lists it as running: its card must not come back
  const [imported] = (await callsOf(page, 'cuvara.import')).map((/** @type {any} */ c) => c.value);
  await page.evaluate((id) => {
    /** @type {any} */ (window).__hold['cuvara.jobs'] = (/** @type {any[]} */ v) =>
      [...v, { id, kind: 'import', state: 'running', done: 1, total: 2, title: 'Imported (usb).gguf' }];
  }, imported);
  await page.getByRole('button', { name: 'Rescan' }).click();
  await callsSettled();
  await page.evaluate(() => { delete /** @type {any} */ (window).__hold['cuvara.jobs']; });
  assert.equal(await page.locator(`#jobs [data-job="${imported}"][data-state="running"]`).count(), 0);
});

test('a pasted link downloads with a moving bar, keeps one job when pasted again, cancels, resumes and lands', async () => {
  const link = hub.link('files/Pinot-Noir.Q8_0.gguf');
  const field = page.getByRole('textbox', { name: 'Download link' });
  await field.fill(link);
  await field.press('Enter');
  const job = jobCards().filter({ hasText: 'Pinot-Noir.Q8_0.gguf' });
  await job.waitFor();
  assert.equal(await field.inputValue(), '');
  await barMoves(page, '#jobs [data-job] .progress > i');
  await snap(page, 'cellar-downloading-link');

  await field.fill(link);
  await page.locator('.fetch-bar').getByRole('button', { name: 'Fetch' }).click();
  await page.waitForFunction(() => /** @type {any} */ (window).__calls.filter((/** @type {any} */ c) => c.m === 'cuvara.download' && c.answered).length === 2);
  const [first, again] = await callsOf(page, 'cuvara.download');
  assert.equal(again.value, first.value);
  assert.equal(await jobCards().count(), 1);

  await job.getByRole('button', { name: 'Cancel' }).click();
  await job.getByText('Cancelled').waitFor();
  assert.equal(existsSync(join(cellar, 'Pinot-Noir.Q8_0.gguf')), false);
  const toasts = await toastCount(page);
  await field.fill(link);
  await field.press('Enter');
  assert.equal(await nextToast(page, toasts), '🍾 Pinot-Noir.Q8_0.gguf is in the cellar');
  await card('Pinot-Noir.Q8_0').waitFor();
  assert.equal(statSync(join(cellar, 'Pinot-Noir.Q8_0.gguf')).size, served.length);
});

test('a link that is not https or not a GGUF file says so', async () => {
  const field = page.getByRole('textbox', { name: 'Download link' });
  const cases = [
    { link: hub.link('files/Pinot-Noir.Q8_0.gguf').replace('https:', 'http:'), toast: 'paste an https:// link to a .gguf file', kept: true },
    { link: 'https://example.org/two words.gguf', toast: 'paste an https:// link to a .gguf file', kept: true },
    { link: hub.link('files/page.gguf'), toast: 'page.gguf: that link is not a GGUF file', kept: false },
  ];
  for (const c of cases) {
    const toasts = await toastCount(page);
    await field.fill(c.link);
    await field.press('Enter');
    assert.equal(await nextToast(page, toasts), c.toast, c.link);
    assert.equal(await field.inputValue(), c.kept ? c.link : '', c.link);
  }
  await field.fill('');
});

test('a catalog card downloads with its bar moving in place, cancels, and ends in your cellar', async () => {
  const vine = card(HUB_TITLE);
  await vine.getByRole('button', { name: 'Fetch' }).click();
  const bar = vine.locator('[id^="vb-"]');
  await bar.waitFor();
  const job = jobCards().filter({ hasText: HUB_TITLE });
  await job.waitFor();
  assert.equal(await bar.getAttribute('id'), 'vb-' + await job.getAttribute('data-job'));
  await markScreen();
  await barMoves(page, '.vines [id^="vb-"]');
  assert.equal(await sameScreen(), true, 'progress events must not redraw the screen');
  assert.equal(await vine.getByRole('progressbar').getAttribute('aria-label'), 'Downloading ' + HUB_TITLE);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-downloading-card', '.vines [id^="vb-"]');

  await vine.getByRole('button', { name: 'Cancel download' }).click();
  await vine.getByRole('button', { name: 'Fetch' }).waitFor();
  await vine.getByRole('button', { name: 'Fetch' }).click();
  await vine.getByText('✓ in your cellar').waitFor();
  assert.equal(statSync(join(cellar, 'Llama-3.2-1B-Instruct-Q4_0.gguf')).size, served.length);
  await card('Llama-3.2-1B-Instruct-Q4_0').waitFor();
});

test('the RAM warning starts above 85% of the memory; catalog cards say what fits in RAM and on disk', async () => {
  // sparse files: the listing reads their size, nothing is written
  for (const [name, size] of [['vintage-5g', 5_000_000_000], ['vintage-6g', 6_000_000_000]]) {
    const path = tinyModel(join(cellar, name + '.gguf'), ['--type', 'q8_0', '--layers', '2']);
    truncateSync(path, /** @type {number} */ (size));
  }
  const answer = (/** @type {number} */ ram, /** @type {number | null} */ disk) => page.evaluate(([r, d]) => {
    const w = /** @type {any} */ (window);
    w.__hold['cuvara.status'] = (/** @type {any} */ v) => Object.assign({}, v, { ram: { total: r, free: r / 2 } });
    if (d === null) delete w.__hold['cuvara.cellar'];
    else w.__hold['cuvara.cellar'] = (/** @type {any} */ v) => Object.assign({}, v, { disk_free: d });
  }, [ram, disk]);
  const warned = async (/** @type {string} */ name) => (await tagsOf(card(name))).includes('may not fit in RAM');

  await answer(8_000_000_000, null);
  await page.getByRole('button', { name: 'Rescan' }).click();
  await card('vintage-6g').waitFor();
  assert.equal(await warned('vintage-5g'), false); // needs 6,050,000,000 of a 6,800,000,000 limit
  assert.equal(await warned('vintage-6g'), true); //  needs 7,200,000,000
  assert.equal(await card('vintage-6g').locator('.badge', { hasText: 'may not fit in RAM' }).getAttribute('class'), 'badge bad');
  await snap(page, 'cellar-ram');

  await answer(4_000_000_000, 1_500_000_000);
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.getByText(/ 1\.40 GB free\.$/).waitFor();
  const cases = [
    { title: 'Qwen2.5 1.5B Instruct · Q4_0', fit: ['fits this PC'] },
    { title: 'Qwen3 4B · Q4_K_M', fit: ['fits in RAM', 'not enough disk space'] },
    { title: 'Qwen2.5 Coder 7B Instruct · Q4_K_M', fit: ['may not fit in RAM', 'not enough disk space'] },
    { title: HUB_TITLE, fit: ['fits in RAM'] }, // already in the cellar: the disk no longer matters
  ];
  for (const c of cases) {
    const tags = await tagsOf(card(c.title));
    assert.deepEqual(tags.slice(tags.length - c.fit.length), c.fit, c.title);
  }
  assert.equal(await card('Qwen2.5 Coder 7B Instruct · Q4_K_M').getByRole('button', { name: 'Fetch' }).isEnabled(), true);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-fit', '[aria-label="Qwen3 4B · Q4_K_M"]');
  await page.evaluate(() => { /** @type {any} */ (window).__hold = {}; });
  assert.deepEqual(pageErrors, []);
});

test('without its engine the Cellar says so', async () => {
  const empty = mkdtempSync(join(tmpdir(), 'cuvara-ui-noengine-'));
  const bare = await startHost({ env: { CUVARA_BIN: empty } });
  const other = await browser.context.newPage();
  try {
    await other.goto(bare.url.replace(/#.*$/, '') + '#cellar');
    const warn = other.locator('.engine-missing p');
    await warn.waitFor();
    assert.equal(await warn.innerText(), 'The Cuvara engine is missing. Reinstall Cuvara so the engine folder sits next to cuvara.');
    assert.deepEqual(await axeProblems(other), []);
    await snap(other, 'cellar-no-engine');
  } finally {
    await other.close();
    await bare.stop();
    rmSync(empty, { recursive: true, force: true });
  }
});
