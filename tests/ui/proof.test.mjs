// @ts-check
// Proofs as a person uses them: the real host with a throw-away HOME, the real llama-perplexity and cuvara-fuse
// on small fixture models, Debian's Chromium. One host and one page go through the story in order: a proof from
// the Tune screen with its running bar, result and history, the last proof as a tag on the bottle's Cellar card,
// a blend proven against its grapes from its result card, shown as bars, best first, and the tag's figure
// kept to the sample text, or naming its text, and kept through a rename.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tinyModel, axeProblems, buildDir, hostPath } from './harness.mjs';
import { openStory, snapShowing, callsOf, until, spyCalls, watchToasts, toastCount, nextToast } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];

// wide enough that a proof of the whole sample takes a few seconds, so its bar can be seen moving
const GRAPE = ['--embd', '256', '--ff', '512', '--type', 'q8_0', '--layers', '4'];

before(async () => {
  ({ host, page, close } = await openStory({
    host: { setup: (h) => {
      tinyModel(join(h, 'Cuvara/Cellar/merlot.gguf'), [...GRAPE, '--seed', '1']);
      tinyModel(join(h, 'Cuvara/Cellar/syrah.gguf'), [...GRAPE, '--seed', '2']);
    } },
    at: '#tune', errors: pageErrors, calls: true,
  }));
});
after(() => close());

const main = () => page.locator('#main');
const card = () => main().locator('.proof-card');
const area = () => page.locator('#proofArea');
/** @param {any} v */
const shown = (v) => Number(v).toFixed(v >= 1000 ? 0 : v >= 100 ? 1 : 2);

test('a proof from Tune runs with a moving bar, shows its figure and keeps its history', async () => {
  await card().getByRole('heading', { name: 'Proof' }).waitFor();
  // the screen is drawn before the cellar's first read answers; its bottles come with that answer
  await card().getByRole('combobox', { name: 'Bottle to prove' }).locator('option', { hasText: 'syrah' }).waitFor({ state: 'attached' });
  const bottles = await card().getByRole('combobox', { name: 'Bottle to prove' }).locator('option').allInnerTexts();
  assert.deepEqual([...bottles].sort(), ['merlot', 'syrah']);
  assert.deepEqual(await card().getByRole('combobox', { name: 'Reference' }).locator('option').allInnerTexts(), ['None', ...bottles]);
  assert.equal(await card().getByRole('combobox', { name: 'Reference' }).inputValue(), '');
  assert.deepEqual(await card().getByRole('combobox', { name: 'Tokens per chunk' }).locator('option').allInnerTexts(), ['128', '256', '512', '1024', '2048']);
  assert.equal(await card().getByRole('combobox', { name: 'Tokens per chunk' }).inputValue(), '512');
  assert.equal(await card().getByRole('textbox', { name: 'Text file' }).getAttribute('placeholder'), 'The Jargon File (sample)');

  // the whole sample in chunks of 128 tokens: long enough to watch
  await card().getByRole('combobox', { name: 'Bottle to prove' }).selectOption({ label: 'merlot' });
  await card().getByRole('combobox', { name: 'Tokens per chunk' }).selectOption('128');
  await card().getByRole('button', { name: 'Prove' }).click();
  await area().getByRole('progressbar', { name: 'Proving' }).waitFor();
  assert.equal(await card().getByRole('button', { name: 'Prove' }).isDisabled(), true);
  await area().getByText(/^Chunk \d+ of \d+ · perplexity so far [\d.]+$/).waitFor({ timeout: 120000 });
  await snapShowing(page, 'tune-proof-running', '.proof-card');
  await area().locator('.bench-num').first().waitFor({ timeout: 300000 });
  const [call] = await callsOf(page, 'cuvara.proof');
  assert.equal(call.a.ctx, 128);
  assert.equal(call.a.text, undefined, 'no text named: the sample');

  const history = (await host.call('cuvara.proofHistory')).value;
  assert.equal(history.length, 1);
  assert.equal(history[0].model, 'merlot');
  assert.equal(await area().locator('.bench-num b').first().innerText(), shown(history[0].ppl));
  assert.match(await area().locator('.bench-meta').innerText(),
    new RegExp(`^merlot · The Jargon File 4\\.4\\.7 \\(sample\\) · 128 tokens × ${history[0].chunks} chunks · [\\d.]+ s · ${history[0].engine.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));

  // a second one, against a reference with a chunk limit: the first moves to the history list
  await card().getByRole('combobox', { name: 'Bottle to prove' }).selectOption({ label: 'syrah' });
  await card().getByRole('combobox', { name: 'Reference' }).selectOption({ label: 'merlot' });
  await card().getByRole('spinbutton', { name: 'Chunks' }).fill('4');
  await card().getByRole('button', { name: 'Prove' }).click();
  await area().getByRole('list').waitFor({ timeout: 300000 });
  const figures = await area().locator('.bench-num').allInnerTexts();
  assert.equal(figures.length, 3);
  assert.match(figures[1], /^\d\.\d{4}\s*DIVERGENCE FROM MERLOT$/i);
  assert.match(figures[2], /^[\d.]+%\s*SAME TOP TOKEN$/i);
  assert.deepEqual(await area().getByRole('listitem').allInnerTexts(), [`merlot\nThe Jargon File 4.4.7 (sample) · 128\n${shown(history[0].ppl)}`]);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-proof', '.proof-card');
  assert.deepEqual(pageErrors, []);
});

test('a folder is refused as a text; a running proof keeps its card across a reload, and a cancel is said there', async () => {
  await watchToasts(page);
  const text = card().getByRole('textbox', { name: 'Text file' });
  let from = await toastCount(page);
  await text.fill(host.home);
  await card().getByRole('button', { name: 'Prove' }).click();
  assert.equal(await nextToast(page, from), 'the text cannot be read');

  // a text long enough that the proof is still running after the reload
  const long = join(host.home, 'long.txt');
  writeFileSync(long, readFileSync(join(buildDir, 'engine/samples/jargon-file.txt'), 'utf8').repeat(12));
  await text.fill(long);
  await card().getByRole('combobox', { name: 'Bottle to prove' }).selectOption({ label: 'merlot' });
  await card().getByRole('combobox', { name: 'Reference' }).selectOption('');
  await card().getByRole('spinbutton', { name: 'Chunks' }).fill('');
  await card().getByRole('button', { name: 'Prove' }).click();
  await area().getByText(/^Chunk \d+ of \d+/).waitFor({ timeout: 120000 });

  await page.reload();
  await spyCalls(page);
  await watchToasts(page);
  await area().getByRole('progressbar', { name: 'Proving' }).waitFor();
  await area().getByText(/^Chunk \d+ of \d+/).waitFor({ timeout: 60000 });
  assert.equal(await area().locator('.bench-num').count(), 0, 'the last result is not shown as this one');
  assert.equal(await card().getByRole('button', { name: 'Prove' }).isDisabled(), true);
  assert.equal(await card().getByRole('combobox', { name: 'Bottle to prove' }).inputValue(), hostPath(join(host.home, 'Cuvara/Cellar/merlot.gguf')));
  assert.equal(await card().getByRole('combobox', { name: 'Tokens per chunk' }).inputValue(), '128');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-proof-after-reload', '.proof-card');

  from = await toastCount(page);
  await area().getByRole('button', { name: 'Cancel' }).click();
  await area().getByText('Proof of merlot cancelled: nothing was measured. The last result:').waitFor({ timeout: 60000 });
  assert.equal(await card().getByRole('button', { name: 'Prove' }).isEnabled(), true);
  assert.equal(await area().locator('.bench-num').count() > 0, true, 'the last result stays below, told as the last one');
  assert.equal(await toastCount(page), from, 'a cancel is no failure');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-proof-cancelled', '.proof-card');
  await text.fill('');
  assert.deepEqual(pageErrors, []);
});

test('the last plain proof of a bottle is a tag on its Cellar card', async () => {
  await page.goto(host.url.replace(/#.*$/, '') + '#cellar');
  await page.getByRole('heading', { name: 'The Cellar', exact: true }).waitFor();
  const history = (await host.call('cuvara.proofHistory')).value;
  const merlot = main().getByRole('article', { name: 'merlot' });
  const tag = merlot.locator('.badge', { hasText: /^PPL / });
  await tag.waitFor();
  assert.equal(await tag.innerText(), 'PPL ' + shown(history.find((/** @type {any} */ r) => r.model === 'merlot').ppl));
  assert.equal(await tag.getAttribute('title'), 'Perplexity on The Jargon File 4.4.7 (sample) at 128 tokens a chunk: lower is better');
  // syrah was only measured against a reference: no tag
  assert.equal(await main().getByRole('article', { name: 'syrah' }).locator('.badge', { hasText: /^PPL / }).count(), 0);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-proof-tag', '[aria-label="merlot"]');
});

test('a blend is proven against its grapes from its result card, best first', async () => {
  await page.goto(host.url.replace(/#.*$/, '') + '#blend');
  await main().getByRole('heading', { name: 'Blending room' }).waitFor();
  await main().getByRole('button', { name: /^merlot \d+L · / }).click();
  await main().getByRole('button', { name: /^syrah \d+L · / }).click();
  await main().getByLabel('Name', { exact: true }).fill('Proof blend');
  await main().getByRole('button', { name: 'Compile blend' }).click();
  const result = page.locator('#blendJob');
  await result.getByRole('heading', { name: '🍇 Bottled!' }).waitFor({ timeout: 120000 });
  const before = (await callsOf(page, 'cuvara.proof')).length;
  await result.getByRole('button', { name: 'Prove against grapes' }).click();
  // the bars show the proofs, so no job card covers the card's actions and bars (the window is 1280 x 840)
  await until(async () => (await callsOf(page, 'cuvara.proof')).slice(before).some((/** @type {any} */ c) => c.answered), 'the first proof');
  assert.equal(await page.locator('#jobs [data-job]').count(), 0);
  /** Whether what is drawn at the middle of an element is the element itself. @param {import('playwright-core').Locator} l */
  const uncovered = (l) => l.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!at && el.contains(at);
  });
  await until(async () => !(await result.getByText('Proving…').count()) && (await result.locator('.proof-bar .num').count()) === 3,
    'three bars', 300000);
  // (the card is drawn again when the page re-reads the host after each proof: an element can go under way)
  for (const l of [result.getByRole('button', { name: 'Compare with grape 1' }), result.getByRole('button', { name: 'Prove against grapes' }), result.locator('.proof-bars')]) {
    await until(async () => {
      try { await l.scrollIntoViewIfNeeded({ timeout: 5000 }); return await uncovered(l); } catch { return false; }
    }, 'nothing over ' + l);
  }

  const proofs = (await callsOf(page, 'cuvara.proof')).slice(before);
  assert.deepEqual(proofs.map((/** @type {any} */ c) => [c.a.path.split('/').pop(), (c.a.reference || '').split('/').pop()]),
    [['Proof blend.gguf', 'merlot.gguf'], ['merlot.gguf', ''], ['syrah.gguf', '']]);
  const bars = await result.locator('.proof-bar').evaluateAll((els) => els.map((el) =>
    [/** @type {HTMLElement} */ (el.querySelector('.proof-bar-name')).innerText, Number(/** @type {HTMLElement} */ (el.querySelector('.num')).innerText)]));
  assert.deepEqual(bars.map(([n]) => n).sort(), ['Proof blend blend', 'merlot grape 1', 'syrah grape 2']);
  const values = bars.map(([, v]) => Number(v));
  assert.deepEqual(values, [...values].sort((a, b) => a - b), 'best (lowest) first');
  assert.match(await result.locator('.proof-kld').innerText(), /^Divergence from merlot: \d\.\d{4} · same top token [\d.]+ %$/);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'blend-proof-bars', '.proof-bars');

  // a reload keeps the last result, and both of its actions
  await page.reload();
  await result.getByRole('heading', { name: '🍇 Bottled!' }).waitFor();
  await result.getByRole('button', { name: 'Compare with grape 1' }).waitFor();
  await result.getByRole('button', { name: 'Prove against grapes' }).waitFor();
  assert.deepEqual(pageErrors, []);
});

test('a card\'s tag keeps to the sample text, names any other text, and follows its bottle through a rename', async () => {
  // a proof of each bottle on a text of the user's own, after the sample ones
  const notes = join(host.home, 'notes.txt');
  writeFileSync(notes, Array.from({ length: 400 }, (_, i) => 'Line ' + i + ' of the tasting notes: the wine was red, dry and young.').join('\n') + '\n');
  for (const name of ['merlot', 'Proof blend']) {
    const r = await host.call('cuvara.proof', { path: join(host.home, 'Cuvara/Cellar', name + '.gguf'), text: notes, ctx: 128, chunks: 2 });
    assert.equal(r.ok, true, JSON.stringify(r));
    await until(async () => ((await host.call('cuvara.jobs')).value || []).some((/** @type {any} */ j) => j.id === r.value && j.state === 'done'), 'the proof on the notes', 300000);
  }
  const history = (await host.call('cuvara.proofHistory')).value;
  const newest = (/** @type {string} */ model, /** @type {(r: any) => boolean} */ which) => history.find((/** @type {any} */ r) => r.model === model && !r.reference && which(r));
  const onSample = newest('merlot', (r) => r.sample === true);
  assert.ok(onSample && newest('merlot', (r) => r.text === 'notes.txt') && newest('Proof blend', (r) => r.text === 'notes.txt'));
  assert.equal(history[0].sample, false);

  await page.goto(host.url.replace(/#.*$/, '') + '#cellar');
  const tagOf = (/** @type {string} */ name) => main().getByRole('article', { name, exact: true }).locator('.badge', { hasText: /^PPL / });
  await tagOf('merlot').waitFor();
  // merlot keeps its sample figure; the blend, measured on the notes alone, says so
  assert.equal(await tagOf('merlot').innerText(), 'PPL ' + shown(onSample.ppl));
  assert.equal(await tagOf('Proof blend').innerText(), 'PPL ' + shown(newest('Proof blend', (r) => r.text === 'notes.txt').ppl) + ' · notes.txt');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-proof-tag-text', '[aria-label="Proof blend"]');

  await main().getByRole('article', { name: 'merlot', exact: true }).getByRole('button', { name: 'Rename' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename bottle' });
  await dialog.getByRole('textbox').fill('merlot aged');
  await dialog.getByRole('textbox').press('Enter');
  await tagOf('merlot aged').waitFor();
  assert.equal(await tagOf('merlot aged').innerText(), 'PPL ' + shown(onSample.ppl));
  assert.equal((await host.call('cuvara.proofHistory')).value.filter((/** @type {any} */ r) => r.model === 'merlot').length, 0);
  assert.deepEqual(pageErrors, []);
});
