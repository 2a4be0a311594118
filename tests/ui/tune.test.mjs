// @ts-check
// The Tune screen as a person uses it: the real host with a throw-away HOME, the real llama-server and
// llama-bench on a small fixture model, Debian's Chromium. One host and one page go through the story in
// order: the stored settings on show, changing and keeping them, Defaults, a pour with automatic threads,
// the engine log, two benchmarks, and the hardware list's five-second repaint. The page's clock is a
// Playwright clock, so the repaint is stepped through instead of waited for.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, readStore, snapShowing, spyCalls, callsOf, until, watchToasts, toastCount, nextToast, serverPids } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
/** @type {any} */ let status;
let bottle = '';

before(async () => {
  ({ host, page, close } = await openStory({
    host: {
      setup: (home) => {
        bottle = tinyModel(join(home, 'Cuvara/Cellar/syrah.Q8_0.gguf'), ['--type', 'q8_0', '--layers', '2']);
      },
    },
    store: () => ({ cfg: { sample: { top_k: 40, temperature: 0.7 }, engine: { autoload: true } } }),
    prepare: async (h) => { status = (await h.call('cuvara.status')).value; },
    at: '#tune', errors: pageErrors, clock: true,
  }));
});
after(() => close());

const storedCfg = () => readStore(host, 'cfg');

/** @param {string} name */
const slider = (name) => page.getByRole('slider', { name, exact: true });
/** The text shown beside a slider. @param {string} name */
const shown = (name) => slider(name).evaluate((el) => /** @type {HTMLElement} */ (document.querySelector(`output[for="${el.id}"]`)).innerText);
/** @param {string} name */
const group = (name) => page.getByRole('group', { name, exact: true });
/** The pressed button of a group. @param {string} name */
const pressed = (name) => group(name).locator('[aria-pressed="true"]').innerText();
/** @param {string} name */
const toggle = (name) => page.getByRole('checkbox', { name, exact: true });
/** @param {string} label */
const hwRow = (label) => page.locator('#hw dt', { hasText: label }).locator('xpath=following-sibling::dd[1]').innerText();
/** Waits for the page's first reads of the host after a load: Tune is drawn before they answer, and the machine's
 * facts and the bottles come with them. */
const firstReads = () => page.getByRole('combobox', { name: 'Bottle to test' }).locator('option').first().waitFor({ state: 'attached' });

const SLIDERS = [
  { name: 'Temperature', min: '0', max: '2', step: '0.05', shown: '0.70' },
  { name: 'Top-p', min: '0.05', max: '1', step: '0.01', shown: '0.95' },
  { name: 'Top-k', min: '0', max: '200', step: '1', shown: '40' },
  { name: 'Min-p', min: '0', max: '0.5', step: '0.01', shown: '0.05' },
  { name: 'Repeat penalty', min: '1', max: '1.5', step: '0.01', shown: '1.05' },
  { name: 'Max reply', min: '64', max: '8192', step: '64', shown: '2048 tok' },
];

test('the Engine, Sampling, Speed test and This PC cards show the stored settings and the machine', async () => {
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  await firstReads();
  assert.equal(await page.getByText('Changes to the engine apply the next time you pour a bottle.').count(), 1);
  assert.equal(await page.getByRole('button', { name: 'Re-pour now' }).count(), 0);
  assert.deepEqual(await page.locator('.tune-card h2').allInnerTexts(), ['Engine', 'Sampling', 'Speed test', 'This PC', 'Workers']);

  const threads = slider('Threads');
  assert.deepEqual(await threads.evaluate((el) => [el.getAttribute('min'), el.getAttribute('max'), el.getAttribute('step'), /** @type {HTMLInputElement} */ (el).value]),
    ['0', String(status.cpus), '1', '0']);
  assert.equal(await shown('Threads'), `auto (${status.cores})`);
  assert.equal(await threads.getAttribute('aria-valuetext'), `auto (${status.cores})`);
  const ctx = page.getByRole('combobox', { name: 'Context' });
  assert.deepEqual(await ctx.locator('option').allInnerTexts(),
    ['2,048 tokens', '4,096 tokens', '8,192 tokens', '16,384 tokens', '32,768 tokens', '65,536 tokens', '131,072 tokens']);
  assert.equal(await ctx.inputValue(), '8192');
  const gpuHelp = status.devices.length ? status.devices.map((/** @type {any} */ d) => d.name).join('|') : 'No Vulkan GPU found — CPU it is';
  const groups = [
    { name: 'GPU (Vulkan)', buttons: ['Auto', 'All layers', 'CPU only'], help: gpuHelp },
    { name: 'Flash attention', buttons: ['Auto', 'On', 'Off'], help: 'Faster long chats, less memory' },
    { name: 'KV cache', buttons: ['F16', 'Q8', 'Q4'], help: 'Lower = longer context in less RAM' },
  ];
  for (const g of groups) {
    assert.deepEqual(await group(g.name).getByRole('button').allInnerTexts(), g.buttons, g.name);
    assert.equal(await pressed(g.name), g.buttons[0], g.name);
    assert.match(await group(g.name).locator('xpath=following-sibling::p[1]').innerText(), new RegExp(g.help), g.name);
  }
  const switches = [
    { name: '⚡ Turbo (speculative n-gram)', on: true, help: 'Guesses repeated text ahead — big TPS boost on code, lists and quotes, never changes the answer' },
    { name: 'Lock in RAM', on: false, help: 'Stops the model being swapped out' },
    { name: 'Reopen last bottle', on: true, help: 'Pours your last model when Cuvara starts' },
    { name: 'Let thinking models think', on: true, help: 'Qwen3 and other reasoning models show their working (slower, smarter)' },
  ];
  for (const s of switches) {
    assert.equal(await toggle(s.name).isChecked(), s.on, s.name);
    assert.equal(await toggle(s.name).evaluate((el) => /** @type {HTMLElement} */ (document.getElementById(el.getAttribute('aria-describedby') || '')).innerText), s.help);
  }
  // the engine's controls come in their order
  assert.deepEqual(await page.locator('.tune-card').first().locator('input, select, [role="group"]').evaluateAll((els) =>
    els.map((e) => e.id || e.getAttribute('aria-labelledby'))), ['tn-threads', 'tn-ctx', 'tl-gpu', 'tn-turbo', 'tl-flash', 'tl-kv', 'tn-mlock', 'tn-autoload']);

  for (const s of SLIDERS) {
    const el = slider(s.name);
    assert.deepEqual(await el.evaluate((e) => [e.getAttribute('min'), e.getAttribute('max'), e.getAttribute('step')]), [s.min, s.max, s.step], s.name);
    assert.equal(await shown(s.name), s.shown, s.name);
  }
  const seed = page.getByRole('textbox', { name: 'Seed' });
  assert.equal(await seed.getAttribute('placeholder'), 'random');
  assert.equal(await seed.evaluate((el) => el.getBoundingClientRect().width), 120);

  assert.equal(await page.getByText('Runs llama-bench on a bottle: reading speed (prompt) and writing speed (generation).').count(), 1);
  assert.deepEqual(await page.getByRole('combobox', { name: 'Bottle to test' }).locator('option').allInnerTexts(), ['syrah.Q8_0']);
  assert.equal(await page.getByRole('button', { name: 'Run' }).isEnabled(), true);

  assert.equal(await hwRow('CPU'), `${status.cores} cores · ${status.cpus} threads`);
  assert.match(await hwRow('Memory'), /^[0-9.]+ (GB|MB) free of [0-9.]+ GB$/);
  if (!status.devices.length) assert.equal(await hwRow('GPU'), 'none (CPU only)');
  assert.equal(await hwRow('Open bottle'), '—');
  assert.equal(await hwRow('Engine'), status.bin + ' ✓');
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'tune');
});

test('every change is stored at once, survives a reload, and Defaults restores only the sampling group', async () => {
  await slider('Temperature').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await shown('Temperature'), '0.75');
  await slider('Top-k').focus();
  await page.keyboard.press('End');
  assert.equal(await shown('Top-k'), '200');
  await slider('Max reply').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await shown('Max reply'), '2112 tok');
  await slider('Threads').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await shown('Threads'), '1');
  await page.keyboard.press('Home');
  assert.equal(await shown('Threads'), `auto (${status.cores})`);
  await group('GPU (Vulkan)').getByRole('button', { name: 'CPU only' }).click();
  await group('KV cache').getByRole('button', { name: 'Q8' }).click();
  // a redraw keeps the keyboard where it was
  assert.equal(await group('KV cache').getByRole('button', { name: 'Q8' }).evaluate((b) => b === document.activeElement), true);
  await toggle('⚡ Turbo (speculative n-gram)').press('Space');
  await toggle('Let thinking models think').press('Space');
  await page.getByRole('combobox', { name: 'Context' }).selectOption({ label: '4,096 tokens' });
  await page.getByRole('textbox', { name: 'Seed' }).fill(' 42 ');

  const expected = {
    engine: { threads: 0, gpu: 'off', kv: 'q8_0', turbo: false, ctx: 4096 },
    sample: { temperature: 0.75, top_k: 200, max_tokens: 2112, think: false, seed: '42' },
  };
  const matches = (/** @type {any} */ cfg) => cfg && Object.entries(expected).every(([g, keys]) =>
    Object.entries(keys).every(([k, v]) => cfg[g] && cfg[g][k] === v));
  await until(async () => matches(await storedCfg()), 'the changes in the store');

  // a seed that is not a whole number is refused in the field and never stored
  const seed = page.getByRole('textbox', { name: 'Seed' });
  await seed.fill('abc');
  assert.equal(await seed.getAttribute('aria-invalid'), 'true');
  await page.getByText('Whole numbers only: leave it empty for a random seed.').waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-seed-refused', '#tn-seed');

  await page.reload();
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  await firstReads(); // "auto (N)" on Threads needs the status
  const kept = [
    ['Temperature', '0.75'], ['Top-k', '200'], ['Max reply', '2112 tok'], ['Threads', `auto (${status.cores})`],
  ];
  for (const [name, text] of kept) assert.equal(await shown(name), text, name);
  assert.equal(await pressed('GPU (Vulkan)'), 'CPU only');
  assert.equal(await pressed('KV cache'), 'Q8');
  assert.equal(await toggle('⚡ Turbo (speculative n-gram)').isChecked(), false);
  assert.equal(await toggle('Let thinking models think').isChecked(), false);
  assert.equal(await page.getByRole('combobox', { name: 'Context' }).inputValue(), '4096');
  assert.equal(await page.getByRole('textbox', { name: 'Seed' }).inputValue(), '42');

  await page.getByRole('button', { name: 'Defaults' }).click();
  for (const s of SLIDERS) assert.equal(await shown(s.name), s.shown, s.name);
  assert.equal(await toggle('Let thinking models think').isChecked(), true);
  assert.equal(await page.getByRole('textbox', { name: 'Seed' }).inputValue(), '');
  assert.equal(await pressed('GPU (Vulkan)'), 'CPU only');
  assert.equal(await pressed('KV cache'), 'Q8');
  assert.equal(await toggle('⚡ Turbo (speculative n-gram)').isChecked(), false);
  const cfg = await until(async () => { const c = await storedCfg(); return c.sample.temperature === 0.7 && c; }, 'the defaults in the store');
  assert.deepEqual(cfg.sample, { temperature: 0.7, top_p: 0.95, top_k: 40, min_p: 0.05, repeat_penalty: 1.05, max_tokens: 2048, seed: '', think: true });
  assert.equal(cfg.engine.gpu, 'off');
  assert.equal(cfg.engine.ctx, 4096);
  await group('KV cache').getByRole('button', { name: 'F16' }).click();
});

test('a pour sends threads 0 for automatic; Re-pour now pours again; Engine log shows the server\'s output', async () => {
  await spyCalls(page);
  await page.keyboard.press('Control+2');
  await page.getByRole('article', { name: 'syrah.Q8_0' }).getByRole('button', { name: 'Pour' }).click();
  await page.getByRole('article', { name: 'syrah.Q8_0' }).getByRole('button', { name: 'Taste' }).waitFor({ timeout: 120000 });
  await page.keyboard.press('Control+4');
  const repour = page.getByRole('button', { name: 'Re-pour now' });
  await repour.click();
  await until(async () => (await callsOf(page, 'cuvara.load')).filter((/** @type {any} */ c) => c.answered).length === 2, 'two pours');
  for (const c of await callsOf(page, 'cuvara.load')) {
    assert.equal(c.a.path, bottle);
    assert.equal(c.a.threads, 0);
    assert.equal(c.a.gpu, 'off');
  }
  await repour.waitFor();
  await page.getByText('Runs llama-bench on the open bottle: reading speed (prompt) and writing speed (generation).').waitFor();
  await until(async () => (await hwRow('Open bottle')) === 'syrah.Q8_0.gguf', 'the open bottle in the list');
  // the bottle's own trained context caps whatever is asked for here, and Tune says so
  const cap = page.getByText(/^syrah\.Q8_0 was trained for 2[,.]?048 tokens: it gets no more than that, whatever is chosen here\.$/);
  await cap.waitFor();
  assert.equal(await page.getByRole('combobox', { name: 'Context' }).getAttribute('aria-describedby'), 'th-ctx');
  await snapShowing(page, 'tune-ctx-cap', '#tn-ctx');

  await page.getByRole('button', { name: 'Engine log' }).click();
  const log = page.getByLabel('Engine log', { exact: true });
  await log.waitFor();
  assert.match(await log.innerText(), /llama|server/i);
  assert.equal(await log.evaluate((el) => el.scrollHeight <= el.clientHeight || el.scrollTop > 0), true);
  // "Detect GPUs" asks the host to probe the devices again and redraws; the log stays open
  await page.getByRole('button', { name: 'Detect GPUs' }).click();
  await until(async () => (await callsOf(page, 'cuvara.status')).some((/** @type {any} */ c) => c.a.devices === true && c.answered), 'a device probe');
  await page.getByRole('button', { name: 'Detect GPUs' }).waitFor();
  await log.waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-log', '#engineLog');
});

test('Run benchmarks the picked bottle with llama-bench: a placeholder while it runs, the figures, then the history', async () => {
  // the answer of the first run is held until the placeholder has been looked at
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__hold = { 'cuvara.bench': (/** @type {any} */ v) => new Promise((r) => { w.__release = () => { delete w.__hold['cuvara.bench']; r(v); }; }) };
  });
  const run = page.getByRole('button', { name: 'Run' });
  await run.click();
  await page.getByText('Benchmarking… this takes 20–60 seconds.').waitFor();
  assert.equal(await page.locator('#benchArea .shimmer').evaluate((el) => el.getBoundingClientRect().height), 80);
  assert.equal(await run.isDisabled(), true);
  await snapShowing(page, 'tune-benchmarking', '#benchArea');
  await until(() => page.evaluate(() => typeof /** @type {any} */ (window).__release === 'function'), 'the benchmark to finish');
  await page.evaluate(() => /** @type {any} */ (window).__release());

  const figures = page.locator('#benchArea .bench-num');
  await figures.first().waitFor({ timeout: 120000 });
  assert.deepEqual((await figures.allTextContents()).map((t) => t.replace(/[0-9]+\.[0-9]/, 'N')), ['N tok/swriting', 'N tok/sreading']);
  assert.match(await page.locator('#benchArea .bench-meta').innerText(), new RegExp(`^syrah\\.Q8_0 · \\S.* · ${status.cores} threads$`));
  const [sent] = await callsOf(page, 'cuvara.bench');
  assert.deepEqual(sent.a, { path: bottle, threads: 0, gpu: 'off' });
  assert.equal(await run.isEnabled(), true);
  assert.equal(await page.getByRole('table').count(), 0);

  await run.click();
  const table = page.getByRole('table');
  await table.waitFor({ timeout: 120000 });
  assert.deepEqual(await table.getByRole('columnheader').allTextContents(), ['Model', 'Write', 'Read', 'Backend']);
  const rows = await table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => /** @type {HTMLElement} */ (td).innerText)));
  assert.equal(rows.length, 1);
  assert.equal(rows[0][0], 'syrah.Q8_0');
  assert.match(rows[0][1], /^[0-9]+\.[0-9]$/);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-bench-history', '#benchArea');

  await page.reload();
  await page.getByRole('table').waitFor();
  assert.equal(await page.getByRole('table').locator('tbody tr').count(), 1);
});

test('the hardware list repaints every 5 seconds while Tune is shown and stops calling the host elsewhere', async () => {
  await spyCalls(page);
  // each status answer reports one more GiB free, so every repaint shows
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__free = 0;
    w.__hold = { 'cuvara.status': (/** @type {any} */ v) => Object.assign({}, v, { ram: { total: v.ram.total, free: ++w.__free * 1073741824 } }) };
  });
  // the page was reloaded before this story: the redraw its first reads bring calls the status too, so they
  // are awaited before the calls are counted
  await firstReads();
  const statusCalls = async () => (await callsOf(page, 'cuvara.status')).length;
  const answered = async () => (await callsOf(page, 'cuvara.status')).every((/** @type {any} */ c) => c.answered);
  await until(answered, 'status answers');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await until(answered, 'status answers');
  for (let i = 0; i < 2; i++) {
    const before = await statusCalls();
    await page.clock.runFor(5000);
    await until(async () => (await statusCalls()) === before + 1 && (await answered()), 'a repaint');
    const n = await page.evaluate(() => /** @type {any} */ (window).__free);
    await until(async () => (await hwRow('Memory')).startsWith(`${n}.00 GB free of `), 'the repainted list');
  }
  await page.keyboard.press('Control+1');
  const away = await statusCalls();
  await page.clock.runFor(20000);
  assert.equal(await statusCalls(), away);
  await page.clock.resume();
  assert.deepEqual(pageErrors, []);
});

const pillText = () => page.locator('#pourName').innerText();
/** The toasts shown since the `from`th. @param {number} from */
const toastsSince = (from) => page.evaluate((n) => /** @type {any} */ (window).__toasts.slice(n), from);
/** Pours a bottle from its Cellar card. @param {string} name */
const pourFromCellar = async (name) => {
  await page.keyboard.press('Control+2');
  await page.getByRole('article', { name }).getByRole('button', { name: 'Pour' }).click();
};

test('a screen opens at its top, wherever the last one was scrolled to', async () => {
  await page.keyboard.press('Control+4');
  await firstReads();
  await page.locator('#main').evaluate((m) => { m.scrollTop = m.scrollHeight; });
  await until(() => page.locator('#main').evaluate((m) => m.scrollTop > 300), 'Tune scrolled down');
  await page.keyboard.press('Control+2');
  await page.getByRole('heading', { name: 'The Cellar', level: 1 }).waitFor();
  assert.equal(await page.locator('#main').evaluate((m) => m.scrollTop), 0);
  await page.keyboard.press('Control+4');
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  assert.equal(await page.locator('#main').evaluate((m) => m.scrollTop), 0);
});

test('Flash attention Off and a Q8 or Q4 KV cache are never offered together, and Tune says why', async () => {
  await page.keyboard.press('Control+4');
  await firstReads();
  await group('Flash attention').getByRole('button', { name: 'Off' }).click();
  for (const name of ['Q8', 'Q4']) assert.equal(await group('KV cache').getByRole('button', { name }).isDisabled(), true, name);
  assert.equal(await group('KV cache').getByRole('button', { name: 'F16' }).isEnabled(), true);
  assert.match(await group('KV cache').locator('xpath=following-sibling::p[1]').innerText(),
    /^Lower = longer context in less RAM\s+Q8 and Q4 need flash attention: set it to Auto or On first\.$/);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-kv-needs-flash', '#tl-kv');
  await group('Flash attention').getByRole('button', { name: 'Auto' }).click();
  await group('KV cache').getByRole('button', { name: 'Q4' }).click();
  assert.equal(await group('Flash attention').getByRole('button', { name: 'Off' }).isDisabled(), true);
  assert.match(await group('Flash attention').locator('xpath=following-sibling::p[1]').innerText(),
    /Off cannot hold a Q8 or Q4 KV cache: set the KV cache to F16 first\.$/);
  await until(async () => (await storedCfg()).engine.kv === 'q4_0', 'Q4 in the store');

  // a pair kept from before is refused by the host in one sentence, told once
  const cfg = await storedCfg();
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { ...cfg, engine: { ...cfg.engine, flash: 'off', kv: 'q8_0' } } });
  await page.reload();
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  await firstReads();
  await watchToasts(page);
  assert.equal(await pressed('Flash attention'), 'Off');
  assert.equal(await pressed('KV cache'), 'Q8');
  const from = await toastCount(page);
  await page.getByRole('button', { name: 'Re-pour now' }).click();
  assert.equal(await nextToast(page, from),
    "Couldn't open syrah.Q8_0: a Q8 or Q4 KV cache needs flash attention — set Flash attention to Auto or On, or the KV cache to F16");
  await group('Flash attention').getByRole('button', { name: 'Auto' }).click();
  await group('KV cache').getByRole('button', { name: 'F16' }).click();
  await until(async () => { const e = (await storedCfg()).engine; return e.flash === 'auto' && e.kv === 'f16'; }, 'the sound pair stored');
  assert.equal((await toastsSince(from)).length, 1);
});

test('a pour that cannot load names its cause once, and Tune shows it where the pill points, the log a click away', async () => {
  // the bottle cut short: the engine finds a tensor past the end of its file
  writeFileSync(join(host.home, 'Cuvara/Cellar/cut.gguf'), readFileSync(bottle).subarray(0, readFileSync(bottle).length >> 1));
  await page.keyboard.press('Control+2');
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.getByRole('article', { name: 'cut' }).waitFor();
  const from = await toastCount(page);
  await pourFromCellar('cut');
  const said = await nextToast(page, from);
  assert.match(said, /^Couldn't open cut: .*not within the file bounds/);
  assert.doesNotMatch(said, /exiting due to|failed to load model|^\S+: \d/);
  await until(async () => (await pillText()) === 'Engine error — see Tune', 'the pill');

  await page.keyboard.press('Control+4');
  const card = page.getByRole('region', { name: 'Engine error' });
  await card.waitFor();
  assert.match(await card.locator('.engine-error-text').innerText(), /not within the file bounds.*\.$/);
  await card.getByRole('button', { name: 'Show the engine log' }).click();
  const log = page.getByLabel('Engine log', { exact: true });
  await log.waitFor();
  assert.match(await log.innerText(), /not within the file bounds/);
  assert.equal(await log.evaluate((el) => el === document.activeElement), true, 'the keyboard is on the log');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-engine-error', '.engine-error');

  // a good pour afterwards: its own toast, and no second word of the failure
  await pourFromCellar('syrah.Q8_0');
  await page.locator('#pour.ready').waitFor({ timeout: 120000 });
  await until(async () => (await toastsSince(from)).length >= 2, 'the poured toast');
  const told = await toastsSince(from);
  assert.equal(told.length, 2, told.join(' | '));
  assert.match(told[1], /^🍷 syrah\.Q8_0 poured in /);
  await page.keyboard.press('Control+4');
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  assert.equal(await page.getByRole('region', { name: 'Engine error' }).count(), 0);
  rmSync(join(host.home, 'Cuvara/Cellar/cut.gguf'));
});

test('an engine that dies says so in a sentence, and its log is one click away on Tune', async () => {
  const pids = serverPids(bottle);
  assert.equal(pids.length, 1);
  const from = await toastCount(page);
  process.kill(pids[0], 'SIGKILL');
  assert.equal(await nextToast(page, from), 'Engine: the engine stopped unexpectedly');
  await until(async () => (await pillText()) === 'Engine error — see Tune', 'the pill');
  const card = page.getByRole('region', { name: 'Engine error' });
  await card.waitFor();
  assert.equal(await card.locator('.engine-error-text').innerText(), 'The engine stopped unexpectedly.');
  await card.getByRole('button', { name: 'Show the engine log' }).click();
  await until(async () => /model loaded/.test(await page.getByLabel('Engine log', { exact: true }).innerText()), 'the log');
  await snapShowing(page, 'tune-engine-died', '.engine-error');
  assert.deepEqual(pageErrors, []);
});
