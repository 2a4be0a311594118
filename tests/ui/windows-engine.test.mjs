// @ts-check
// The page against Cuvara.exe under Wine with its own engine beside it (engine/llama-server.exe,
// llama-bench.exe, cuvara-fuse.exe), as a person uses it: the harness starts the Windows host (only when
// CUVARA_TEST_WINDOWS_HOST names it) with a throw-away home whose folder name is not ASCII, seen on drive Z:.
// One host and one page go through the story in order with the page's default settings (replies kept short):
// pouring from Taste and a streamed reply with its statistics, Escape stopping a reply, "Run" on Tune with its
// figures and history, and a blend poured from its result card. The fixture models are tiny: the engine under
// Wine is slower than on Linux, so every wait is generous.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { tinyModel, snap, axeProblems, windowsHost, hostPath } from './harness.mjs';
import { openStory, snapShowing, watchToasts, toastCount, nextToast, until } from './page-helpers.mjs';

const skip = windowsHost() ? false : 'drives Cuvara.exe under Wine: CUVARA_TEST_WINDOWS_HOST is not set';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let cellar = '';
/** @type {any} */ let status;

const BOTTLE = 'grenache.Q8_0';
const SLOW = 600000;

before(async () => {
  if (skip) return;
  ({ host, page, close } = await openStory({
    // no CUVARA_BIN: Cuvara.exe finds the engine folder beside itself, as an unpacked copy does
    host: {
      setup: (h) => {
        cellar = join(h, 'Cuvara/Cellar');
        tinyModel(join(cellar, BOTTLE + '.gguf'), ['--type', 'q8_0', '--layers', '2']);
        tinyModel(join(cellar, 'tempranillo.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '3']);
      },
    },
    // the page's defaults, but for the length of a reply: a random-weight model may talk until the limit, and
    // 2048 tokens of it under Wine on a busy machine would take most of the story's time
    store: () => ({ cfg: { sample: { max_tokens: 48 } } }),
    prepare: async (h) => { status = (await h.call('cuvara.status')).value; },
    errors: pageErrors,
  }));
  await watchToasts(page);
});
after(() => close());

const pill = () => page.getByTitle('Loaded model');
const composer = () => page.getByRole('textbox', { name: 'Message' });
const messages = () => page.getByRole('log', { name: 'Messages' }).locator('article.msg');
const waitIdle = () => page.getByRole('button', { name: 'Send' }).waitFor({ timeout: SLOW });

test('the Windows host finds its engine beside it', { skip }, async () => {
  assert.equal(status.os, 'windows');
  assert.equal(status.engine, true, JSON.stringify(status));
  assert.equal(status.bin.replace(/\\/g, '/'), hostPath(join(dirname(process.env.CUVARA_TEST_WINDOWS_HOST || '/'), 'engine')));
});

test('pouring from Taste shows the bottle, and a sent message streams a reply with its statistics', { skip }, async () => {
  await page.getByRole('heading', { name: 'Welcome to the Cuvara' }).waitFor({ timeout: 60000 });
  const toasts = await toastCount(page);
  await page.getByRole('combobox', { name: 'Model' }).selectOption({ label: BOTTLE });
  await page.locator('#pour.ready').waitFor({ timeout: SLOW });
  assert.match(await nextToast(page, toasts), new RegExp('^🍷 ' + BOTTLE.replace('.', '\\.') + ' poured in [0-9.]+s'));
  assert.equal(await pill().locator('#pourName').innerText(), BOTTLE);
  assert.equal(await page.getByRole('button', { name: 'Cork' }).isVisible(), true);
  await page.getByRole('heading', { name: 'What shall we taste?' }).waitFor();
  const poured = (await host.call('cuvara.status')).value;
  assert.equal(poured.state, 'ready', JSON.stringify(poured));
  assert.equal(poured.model, hostPath(join(cellar, BOTTLE + '.gguf')));

  await composer().fill('Which wine goes with grilled fish?');
  await composer().press('Enter');
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor({ timeout: 60000 }).catch(() => { /* a short reply may already be over */ });
  await waitIdle();
  assert.equal(await messages().count(), 2);
  const stats = await messages().nth(1).locator('.stats').innerText();
  assert.match(stats, /[0-9]+\.[0-9] tok\/s/);
  assert.match(stats, /[0-9]+ tokens/);
  assert.match(stats, /first token [0-9]+ ms/);
  assert.match(await pill().innerText(), /[0-9]+\.[0-9] tok\/s/);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'windows-taste-reply');
});

test('Escape stops a reply and the reply says "stopped"', { skip }, async () => {
  // the page's own reply limit: long enough that the reply is still running when Escape goes in
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { sample: { max_tokens: 2048 }, last: join(cellar, BOTTLE + '.gguf') } });
  await page.reload();
  await watchToasts(page);
  await page.getByRole('heading', { name: 'What shall we taste?' }).or(messages().first()).waitFor({ timeout: SLOW });
  // the open chat is drawn before the page's first reads of the host answer; until they tell it the bottle is
  // open, it sends nothing
  await until(() => page.getByRole('button', { name: 'Send' }).isEnabled(), 'the open bottle known to the page', SLOW);
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  // Escape goes in the moment the first words arrive, before a random-weight model can end the reply itself
  await page.evaluate(() => window.addEventListener('kessa:cuvara-token', () => {
    (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  }, { once: true }));
  await composer().fill('Write a long story about a vineyard');
  await composer().press('Enter');
  await waitIdle();
  assert.match(await messages().nth(1).locator('.stats').innerText(), /stopped/);
  // the engine is still there for the next turn
  assert.equal((await host.call('cuvara.status')).value.state, 'ready');
  await snap(page, 'windows-taste-stopped');
});

test('Run on Tune benchmarks the open bottle with llama-bench.exe: the figures, then the history', { skip }, async () => {
  await page.keyboard.press('Control+4');
  await page.getByRole('heading', { name: 'Tune for speed', level: 1 }).waitFor();
  await page.getByText('Runs llama-bench on the open bottle: reading speed (prompt) and writing speed (generation).').waitFor();
  const run = page.getByRole('button', { name: 'Run' });
  const figures = page.locator('#benchArea .bench-num');
  const table = page.getByRole('table');
  await run.click();
  await page.getByText('Benchmarking… this takes 20–60 seconds.').waitFor().catch(() => { /* a quick run may skip it */ });
  await figures.first().waitFor({ timeout: SLOW });
  assert.deepEqual((await figures.allTextContents()).map((t) => t.replace(/[0-9]+\.[0-9]/, 'N')), ['N tok/swriting', 'N tok/sreading']);
  assert.match(await page.locator('#benchArea .bench-meta').innerText(), new RegExp(`^${BOTTLE.replace('.', '\\.')} · \\S.* · ${status.cores} threads$`));
  assert.equal(await table.count(), 0);
  await snapShowing(page, 'windows-tune-bench', '#benchArea');

  await until(() => run.isEnabled(), 'Run to come back', 60000);
  await run.click();
  await table.waitFor({ timeout: SLOW });
  const rows = await table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => /** @type {HTMLElement} */ (td).innerText)));
  assert.equal(rows.length, 1);
  assert.equal(rows[0][0], BOTTLE);
  assert.match(rows[0][1], /^[0-9]+\.[0-9]$/);
  assert.match(rows[0][2], /^[0-9]+\.[0-9]$/);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'windows-tune-bench-history', '#benchArea');
});

test('a blend compiled by cuvara-fuse.exe is poured from its result card with "Pour & taste"', { skip }, async () => {
  await page.keyboard.press('Control+3');
  const main = page.locator('#main');
  /** A grape by its bottle name ("grape N" in front once picked). @param {string} name */
  const grape = (name) => main.getByRole('button', { name: new RegExp('^(grape \\d+ )?' + name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ' (\\d+|\\?)L · ') });
  await grape(BOTTLE).click();
  await grape('tempranillo').click();
  await main.getByRole('tab', { name: 'Classics' }).click();
  await main.getByRole('button', { name: /^Model soup / }).click();
  await main.getByLabel('Name', { exact: true }).fill('Cuvée réserve');
  const toasts = await toastCount(page);
  await main.getByRole('button', { name: 'Compile blend' }).click();
  const result = page.locator('#blendJob');
  await result.getByRole('heading', { name: '🍇 Bottled!' }).waitFor({ timeout: SLOW });
  assert.equal(await nextToast(page, toasts), '🍇 Cuvée réserve is bottled');
  assert.equal(existsSync(join(cellar, 'Cuvée réserve.gguf')), true);
  const made = (await host.call('cuvara.cellar')).value.bottles.find((/** @type {any} */ b) => b.path === hostPath(join(cellar, 'Cuvée réserve.gguf')));
  assert.ok(made);

  await result.getByRole('button', { name: 'Pour & taste' }).click();
  assert.equal(page.url().endsWith('#chat'), true);
  await page.locator('#pour.ready').waitFor({ timeout: SLOW });
  assert.equal(await page.locator('#pourName').innerText(), made.name);
  assert.equal((await host.call('cuvara.status')).value.model, made.path);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'windows-blend-poured');
  assert.deepEqual(pageErrors, []);
});
