// @ts-check
// Chats beyond one session, as a person uses them: the real host and llama-server on a small fixture model
// poured with a small context, Debian's Chromium. Searching the Tastings list, the context meter filling up
// and a request that no longer fits, exporting one chat as Markdown and all of them as one file, and
// importing that file into a fresh HOME: once, again (all skipped), and files that are not exports.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost, tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, openPage, readStore, until, watchToasts, toastCount, nextToast } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let model = '';
const files = mkdtempSync(join(tmpdir(), 'cuvara-ui-chats-'));

const CTX = 512;
/** Chats already stored when the story starts (newest first, as the page keeps them). */
const STORED = [
  { id: 'c-paris', title: 'Paris trip', persona: 'default', sys: null, at: 3000,
    msgs: [{ role: 'user', content: 'Where to eat?' }, { role: 'assistant', content: 'Try a BOUILLON near the canal.', model: 'old' }] },
  { id: 'c-code', title: 'Palindromes', persona: 'coder', sys: null, at: 2000,
    msgs: [{ role: 'user', content: 'A palindrome check in Python' }] },
  { id: 'c-week', title: 'Plan my week', persona: 'default', sys: null, at: 1000,
    msgs: [{ role: 'user', content: 'Four exams, two weeks' }] },
];

before(async () => {
  ({ host, browser, page, close } = await openStory({
    host: { setup: (home) => { model = tinyModel(join(home, 'Cuvara/Cellar/tiny-chats.gguf'), ['--type', 'q8_0', '--layers', '2']); } },
    // short greedy replies in a small context: a few long messages fill it
    store: () => ({ cfg: { engine: { ctx: CTX }, sample: { max_tokens: 8, temperature: 0 }, last: model }, chats: STORED }),
    errors: pageErrors, toasts: true,
  }));
});
after(async () => {
  await close();
  rmSync(files, { recursive: true, force: true });
});

/** @param {import('playwright-core').Page} p */
const listed = (p) => p.locator('#sideExtra .chat-open').allInnerTexts();
const composer = () => page.getByRole('textbox', { name: 'Message' });
const meter = () => page.locator('.ctx-meter');

/** Sends a message and waits for the reply to end. @param {string} text */
async function say(text) {
  await composer().fill(text);
  await composer().press('Enter');
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 120000 });
}

test('search narrows the Tastings list as you type, says when nothing matches, and Escape clears it', async () => {
  const search = page.getByRole('searchbox', { name: 'Search chats' });
  await search.waitFor();
  assert.deepEqual(await listed(page), ['Paris trip', 'Palindromes', 'Plan my week']);
  // the Taste screen is drawn again while the user is in the search field (here: a job ends, so the page
  // refreshes): the composer must not take the keyboard away from the search
  await page.locator('#pour.ready').waitFor({ timeout: 120000 });
  await search.click();
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    /** @type {any} */ (document.querySelector('#main .taste-top')).__old = true;
    w.__kessaEvent('cuvara-job', { id: 'j-seen', kind: 'download', state: 'running', title: 'elsewhere', done: 0, total: 0 });
    w.__kessaEvent('cuvara-job', { id: 'j-seen', kind: 'download', state: 'done', title: 'elsewhere', done: 1, total: 1 });
  });
  await page.waitForFunction(() => !(/** @type {any} */ (document.querySelector('#main .taste-top'))).__old);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'chatSearch');
  const cases = [['bouillon', ['Paris trip']], ['PALIN', ['Palindromes']], ['p', ['Paris trip', 'Palindromes', 'Plan my week']],
    ['exams', ['Plan my week']], ['', ['Paris trip', 'Palindromes', 'Plan my week']]];
  for (const [q, want] of cases) {
    await search.fill(/** @type {string} */ (q));
    assert.deepEqual(await listed(page), want, String(q));
  }
  await search.fill('zebra');
  await page.locator('#sideExtra').getByText('No chats match “zebra”.').waitFor();
  assert.deepEqual(await listed(page), []);
  await snap(page, 'chats-search-empty');
  await search.press('Escape');
  assert.equal(await search.inputValue(), '');
  assert.deepEqual(await listed(page), ['Paris trip', 'Palindromes', 'Plan my week']);
  assert.deepEqual(await axeProblems(page), []);
});

test('the context meter fills with the chat, turns amber near the end, and a request that no longer fits says so', async () => {
  await page.locator('#pour.ready').waitFor({ timeout: 120000 });
  await page.keyboard.press('Control+n');
  await say('Hello there');
  await meter().waitFor();
  const first = await meter().innerText();
  assert.match(first, new RegExp('^Context \\d+ / ' + CTX + ' tokens · \\d+%$'));
  assert.match(await meter().getAttribute('class') || '', /\bok\b/);

  // about 400 more tokens: well past 80% of 512, short of 95%
  await say(Array(370).fill('hello').join(' '));
  await page.locator('.ctx-meter.warn').waitFor();
  assert.match(await meter().innerText(), /Filling up: start a new chat, or pour with a larger context in Tune\./);
  const used = Number((/Context (\d+)/.exec(await meter().innerText()) || [])[1]);
  assert.ok(used >= 0.8 * CTX && used < 0.95 * CTX, String(used));
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'chats-meter-warn');

  await say(Array(300).fill('hello').join(' '));
  const last = page.getByRole('log', { name: 'Messages' }).locator('article.msg.bot').last();
  await last.locator('.stats .err').waitFor();
  assert.match(await last.locator('.stats .err').innerText(),
    new RegExp('^This chat needs \\d+ tokens but the bottle was poured with room for ' + CTX + '\\. Start a new chat, or pour it again with a larger context in Tune\\.$'));
  await snap(page, 'chats-overflow');
  assert.deepEqual(pageErrors, []);
});

test('Export saves the open chat to Documents as Markdown, messages in order', async () => {
  await page.getByRole('button', { name: 'Export', exact: true }).click();
  const docs = join(host.home, 'Documents');
  const name = await until(async () => {
    const names = existsSync(docs) ? readdirSync(docs) : [];  // the first save makes the folder
    return names.find((n) => /^Cuvara - .*\.md$/.test(n)) || '';
  }, 'a Markdown file in Documents', 5000);
  assert.equal(name, 'Cuvara - Hello there.md');
  const text = readFileSync(join(docs, name), 'utf8');
  const heads = text.split('\n').filter((l) => l.startsWith('#'));
  assert.deepEqual(heads, ['# Hello there', '## You', '## tiny-chats', '## You', '## tiny-chats', '## You', '## tiny-chats']);
  assert.match(text, /^## You\n\nHello there\n/m);
  assert.match(text, /^_[\d.]+ tok\/s · \d+ tokens/m);
  assert.match(text, /^_.*This chat needs \d+ tokens/m);
});

test('Export all writes one file that a fresh HOME imports: once, then all skipped; broken files change nothing', async () => {
  await page.getByRole('button', { name: 'Export all chats' }).click();
  const docs = join(host.home, 'Documents');
  const name = await until(async () => readdirSync(docs).find((f) => /^Cuvara chats \d{4}-\d\d-\d\d\.json$/.test(f)) || '',
    'the export in Documents', 5000);
  assert.ok(name);
  const exported = join(docs, name);
  const doc = JSON.parse(readFileSync(exported, 'utf8'));
  assert.equal(doc.format, 'cuvara-chats');
  assert.equal(doc.version, 1);
  const mine = await page.evaluate(() => /** @type {any} */ (window).kessa.store.get('chats', []));
  assert.deepEqual(doc.chats, mine);

  const fresh = await startHost();
  const page2 = await openPage(browser, fresh.url, { errors: pageErrors });
  try {
    await watchToasts(page2);
    // a fresh HOME has an empty cellar, so the page opens on the Cellar
    await page2.getByRole('heading', { name: 'The Cellar', exact: true }).waitFor();
    await page2.keyboard.press('Control+1');
    await page2.getByText('Your chats appear here.').waitFor();
    /** Imports a file through the side bar's button and its file chooser. @param {string} path */
    const importFile = async (path) => {
      const before = await toastCount(page2);
      const [chooser] = await Promise.all([page2.waitForEvent('filechooser'), page2.getByRole('button', { name: 'Import chats' }).click()]);
      await chooser.setFiles(path);
      return nextToast(page2, before);
    };
    const stored = async () => (await readStore(fresh, 'chats')) || [];

    const broken = join(files, 'broken.json');
    writeFileSync(broken, '{"format": "cuvara-chats", "chats": [');
    assert.equal(await importFile(broken), 'That file is not a Cuvara chat export (it is not JSON).');
    const shape = join(files, 'shape.json');
    writeFileSync(shape, JSON.stringify({ format: 'cuvara-chats', version: 1, chats: [{ id: 'x', title: '<b>t</b>', msgs: 'none' }] }));
    assert.equal(await importFile(shape), 'Chat 1 in that file has no messages; nothing was imported.');
    assert.deepEqual(await stored(), []);

    assert.equal(await importFile(exported), 'Imported ' + mine.length + ' chats');
    assert.deepEqual(await listed(page2), await listed(page));
    const kept = await until(async () => { const k = await stored(); return k.length === mine.length && k; }, 'the imported chats stored', 5000);
    assert.deepEqual(kept.map((/** @type {any} */ c) => c.id), mine.map((/** @type {any} */ c) => c.id));
    assert.deepEqual(kept.map((/** @type {any} */ c) => c.msgs.map((/** @type {any} */ m) => m.content)), mine.map((/** @type {any} */ c) => c.msgs.map((/** @type {any} */ m) => m.content)));

    assert.equal(await importFile(exported), 'Imported 0 chats, ' + mine.length + ' already here');
    assert.equal((await stored()).length, mine.length);
    await snap(page2, 'chats-imported');
  } finally {
    await page2.close();
    await fresh.stop();
  }
  assert.deepEqual(pageErrors, []);
});

test('a chat deleted after Export all comes back by importing that export, counted as imported, and stays', async () => {
  await page.keyboard.press('Control+1');
  await page.getByRole('button', { name: 'Export all chats' }).click();
  // the day's export is already there: this one gets a name of its own, and says which
  const saved = await page.locator('.toasts').getByText(/^Saved to Documents\/Cuvara chats \d{4}-\d\d-\d\d \(2\)\.json$/).innerText();
  const file = join(host.home, saved.slice('Saved to '.length));
  const exported = JSON.parse(readFileSync(file, 'utf8')).chats;

  const row = page.locator('#sideExtra .chat-row', { hasText: 'Paris trip' });
  await row.hover();
  await row.getByRole('button', { name: 'Delete' }).click();
  await until(async () => !((await readStore(host, 'chats')) || []).some((/** @type {any} */ c) => c.id === 'c-paris'), 'the deletion stored', 5000);

  const shown = await toastCount(page);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Import chats' }).click()]);
  await chooser.setFiles(file);
  assert.equal(await nextToast(page, shown), 'Imported 1 chat, ' + (exported.length - 1) + ' already here');
  await page.locator('#sideExtra').getByRole('button', { name: 'Paris trip', exact: true }).waitFor();
  const back = await until(async () => ((await readStore(host, 'chats')) || []).find((/** @type {any} */ c) => c.id === 'c-paris'), 'the chat stored again', 5000);
  assert.deepEqual(back.msgs, STORED[0].msgs);
  await page.reload();
  await page.locator('#sideExtra').getByRole('button', { name: 'Paris trip', exact: true }).waitFor();
  assert.deepEqual(pageErrors, []);
});

test('a question left without a reply offers Retry, which answers it instead of asking a second question', async () => {
  await page.locator('#pour.ready').waitFor({ timeout: 120000 });
  await page.locator('#sideExtra').getByRole('button', { name: 'Plan my week', exact: true }).click();
  const log = page.getByRole('log', { name: 'Messages' });
  const question = log.locator('article.msg.user');
  await question.getByText('Four exams, two weeks').waitFor();
  await question.hover();
  const retry = question.getByRole('button', { name: 'Retry' });
  await retry.waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'chats-unanswered');
  await retry.click();
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 120000 });
  await log.locator('article.msg.bot .stats').getByText(/tok\/s/).waitFor();
  assert.equal(await log.locator('article.msg').count(), 2);
  assert.equal(await question.getByRole('button', { name: 'Retry' }).count(), 0, 'an answered question has no Retry');
  const stored = await until(async () => ((await readStore(host, 'chats')) || []).find((/** @type {any} */ c) => c.id === 'c-week' && c.msgs.length === 2 && c.msgs[1].stats), 'the reply stored', 5000);
  assert.deepEqual(stored.msgs.map((/** @type {any} */ m) => m.role), ['user', 'assistant']);
  assert.deepEqual(pageErrors, []);
});
