// @ts-check
// Replies as a person meets them, with the Taste screen's own default sampling (never greedy) against the
// real host and llama-server on fixture models: every reply ends with its statistics, also the ones the
// engine cannot read back as a chat message (kept as written, with a note that is stored and exported); a
// reload mid-reply keeps the reply (all it streamed, marked stopped) and does not leave the next message
// waiting behind a reply nobody reads; a Cork mid-reply leaves the reply marked as stopped.
// Where a story needs a particular reply (one the engine refuses to read back, one that runs long) it fixes
// the sampling seed, and nothing else, in the stored settings.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, readStore, spyCalls, callsOf, until, snapShowing } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let cellar = '';

const QUICK = 'tiny-quick';  // small and fast: many replies in little time
const SLOW = 'tiny-slow';    // deeper and wider: a long reply lasts many seconds
// With the default persona and sampling, this seed makes the quick bottle's reply to GREETING text that
// llama-server's chat parser refuses to read back; LONG_SEED makes the slow bottle's reply to STORY run long.
const REFUSED_SEED = '4';
const GREETING = 'Hello! What can you do?';
const LONG_SEED = '1';
const STORY = 'Write a long story';
const NOTE = 'the engine could not read this reply back as a chat message; the text is as written';

before(async () => {
  ({ host, page, close } = await openStory({ errors: pageErrors, host: {
    // the grace in which a page's stream may come back before its turns are stopped: longer than the default
    // few seconds, so that the new message below is sure to meet the old reply still running, and its
    // waiting state lasts through the screenshots on a busy machine
    env: { CUVARA_PAGE_GRACE_MS: '40000' },
    setup: (home) => {
      cellar = join(home, 'Cuvara/Cellar');
      tinyModel(join(cellar, QUICK + '.gguf'), ['--type', 'q8_0', '--layers', '2']);
      // a full-length reply of this one must outlast the grace below on a quiet machine too
      tinyModel(join(cellar, SLOW + '.gguf'), ['--type', 'q8_0', '--layers', '12', '--embd', '1024', '--ff', '2816']);
    },
  } }));
});
after(() => close());

const composer = () => page.getByRole('textbox', { name: 'Message' });
const messages = () => page.getByRole('log', { name: 'Messages' }).locator('article.msg');
const replies = () => page.getByRole('log', { name: 'Messages' }).locator('article.msg.bot');

async function waitIdle() {
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 300000 });
}

/** @param {string} name */
async function pour(name) {
  await page.getByRole('combobox', { name: 'Model' }).selectOption({ label: name });
  // the pill names the bottle while it is still uncorking too: wait for the name alone, the poured state
  await page.getByTitle('Loaded model').getByText(name, { exact: true }).waitFor({ timeout: 120000 });
  await page.getByRole('button', { name: 'Cork' }).waitFor();
}

/** Reloads the page and waits until it can send: it draws the Taste screen before its first reads of the host
 * answer, and only they tell it that a bottle is open. */
async function reload() {
  await page.reload();
  await composer().waitFor();
  await until(() => page.getByRole('button', { name: 'Send' }).isEnabled(), 'the open bottle known to the page');
}

/** Stores the default settings with only the seed fixed ("" for none), and reloads the page on them. @param {string} seed */
async function useSeed(seed) {
  const cfg = (await readStore(host, 'cfg')) || {};
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { ...cfg, sample: { ...(cfg.sample || {}), seed } } });
  await reload();
}

/** Waits until the streaming reply shows its first words. */
const firstWords = () => until(async () => (await replies().first().locator('.body').innerText()).trim(), 'the first words');

/** @param {string} text */
async function send(text) {
  await composer().fill(text);
  await composer().press('Enter');
}

test('with the default sampling every reply ends with its statistics line, never the engine\'s refusal', async () => {
  await pour(QUICK);
  await spyCalls(page);
  const asks = ['Hello!', 'Tell me about wine.'];
  for (const ask of asks) {  // a chat each: a fixture model's long replies would soon fill the context
    await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
    await send(ask);
    await waitIdle();
  }
  const [sent] = (await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a);
  assert.equal(sent.params.temperature, 0.7, 'the default sampling');
  assert.equal(sent.params.seed, '');
  for (let i = 0; i < asks.length; i++) {
    await page.locator('#sideExtra').getByRole('button', { name: asks[i], exact: true }).click();
    assert.equal(await replies().count(), 1);
    const stats = replies().first().locator('.stats');
    assert.match(await stats.innerText(), /[0-9]+\.[0-9] tok\/s · [0-9]+ tokens · first token [0-9]+ ms/, 'reply ' + i);
    assert.equal(await stats.locator('.err').count(), 0, 'reply ' + i);
  }
  assert.equal(await page.getByText(/peg-native|does not match/).count(), 0);
});

test('a reply the engine cannot read back keeps its text and statistics, with the note, stored and exported', async () => {
  await useSeed(REFUSED_SEED);
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await send(GREETING);
  await waitIdle();
  const reply = replies().first();
  const note = reply.locator('.stats .note');
  await note.waitFor();
  assert.equal(await note.innerText(), NOTE);
  assert.match(await reply.locator('.stats').innerText(), /[0-9]+\.[0-9] tok\/s · [0-9]+ tokens · first token [0-9]+ ms/);
  assert.ok((await reply.locator('.body').innerText()).trim().length > 0, 'the text stays');
  assert.equal(await reply.locator('.stats .err').count(), 0);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'taste-reply-note', 'article.msg.bot .stats');

  await page.waitForTimeout(400);  // the history is written 300 ms after the reply ends
  await page.reload();
  await replies().first().locator('.stats .note').getByText(NOTE).waitFor();

  await page.getByRole('button', { name: 'Export', exact: true }).click();
  const docs = join(host.home, 'Documents');
  const file = join(docs, 'Cuvara - ' + GREETING.replace('?', '') + '.md');
  await until(() => existsSync(docs) && readdirSync(docs).length > 0 && existsSync(file), 'the export');
  assert.match(readFileSync(file, 'utf8'), new RegExp('^_[0-9.]+ tok/s · [0-9]+ tokens · .* · ' + NOTE + '_$', 'm'));
});

test('a reload mid-reply keeps the reply: still being written, then all it streamed, stopped; the next message waits for it', async () => {
  await useSeed(LONG_SEED);
  await pour(SLOW);
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await spyCalls(page);
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__streamed = '';
    window.addEventListener('kessa:cuvara-token', (e) => {
      for (const p of /** @type {CustomEvent} */ (e).detail.parts) w.__streamed += p.t || '';
    });
  });
  await send(STORY);
  await firstWords();
  const [old] = (await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a.id);
  const streamed = await until(() => page.evaluate(() => /** @type {any} */ (window).__streamed), 'the text streamed before the reload');
  await reload();
  // the reloaded page opens on that chat: its reply is still being written by the page that went away
  await replies().first().getByText('Still being written…').waitFor();
  assert.equal(await replies().first().getByRole('button', { name: 'Retry' }).count(), 0);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'taste-reply-still-writing');
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__done = [];
    window.addEventListener('kessa:cuvara-done', (e) => w.__done.push(/** @type {CustomEvent} */ (e).detail));
  });
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await send('A short one now');
  const waiting = replies().first().getByText('Waiting for the other reply to finish…');
  await waiting.waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'taste-reply-waiting');
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor();
  await waiting.waitFor({ state: 'detached', timeout: 180000 });  // the grace has passed: the old reply is stopped
  await firstWords();  // answered
  const done = await page.evaluate(() => /** @type {any} */ (window).__done);
  assert.deepEqual([done[0]?.id, done[0]?.stats?.finish], [old, 'stopped'], 'the old page\'s reply ends first, stopped');
  await page.getByRole('button', { name: 'Stop (Esc)' }).click();  // this bottle's replies run long
  await waitIdle();
  assert.match(await replies().first().locator('.stats').innerText(), /tok\/s.* · stopped$/);

  // the old chat kept its reply: everything that streamed (the page saw the start of it), marked stopped
  await page.locator('#sideExtra').getByRole('button', { name: STORY, exact: true }).click();
  const kept = replies().first();
  await kept.locator('.stats').getByText(/stopped$/).waitFor();
  assert.ok((await kept.locator('.body').innerText()).trim().length > 0, 'the text shows');
  await kept.hover();
  await kept.getByRole('button', { name: 'Retry' }).waitFor();
  const chat = await until(async () => ((await readStore(host, 'chats')) || []).find((/** @type {any} */ c) => c.title === STORY && c.msgs[1] && c.msgs[1].stats), 'the kept reply stored');
  assert.ok(chat.msgs[1].content.startsWith(streamed), 'all it streamed before the reload, and what came after');
  assert.equal(chat.msgs[1].stats.finish, 'stopped');
  assert.equal(chat.msgs[1].turn, undefined);
  await snap(page, 'taste-reply-kept');
});

test('Cork mid-reply leaves the reply marked as stopped', async () => {
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await send(STORY);
  await firstWords();
  await page.getByRole('button', { name: 'Cork' }).click();
  await page.getByTitle('Loaded model').getByText('No bottle open').waitFor();
  await waitIdle();
  const stats = replies().first().locator('.stats');
  await until(async () => /(^| · )stopped$/.test(await stats.innerText()), 'the stopped mark');
  assert.ok((await replies().first().locator('.body').innerText()).trim().length > 0, 'the text stays');
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'taste-reply-corked');
  assert.deepEqual(pageErrors, []);
});
