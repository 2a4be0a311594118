// @ts-check
// Compare and blind tasting as a person uses them: the real host, two real llama-servers on two fixture
// bottles, Debian's Chromium. One host and one page go through the story in order: a second bottle beside
// the open one, a message answered in both columns, a reload that keeps the compared chat, Escape stopping
// both replies, the chat exported and imported, blind turns on seeded sides with their votes, the ranking on
// the Cellar and its clearing, and a fresh blend compared with its grape 1.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, openPage, readStore, until, spyCalls, callsOf, watchToasts, toastCount, nextToast, snapShowing } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let cellar = '';

const RED = 'red', WHITE = 'white';
const path = (/** @type {string} */ name) => join(cellar, name + '.gguf');

before(async () => {
  ({ host, browser, page, close } = await openStory({
    host: {
      // a reloaded page's replies are stopped a second after it went, well before a long one would end
      env: { CUVARA_PAGE_GRACE_MS: '1000' },
      setup: (home) => {
        cellar = join(home, 'Cuvara/Cellar');
        tinyModel(path(RED), ['--type', 'q8_0', '--layers', '2']);
        tinyModel(path(WHITE), ['--type', 'q8_0', '--layers', '2', '--seed', '9']);
      },
    },
    store: () => ({ cfg: { sample: { max_tokens: 24, temperature: 0 } } }),
    errors: pageErrors,
    toasts: true,
  }));
});
after(() => close());

const composer = () => page.getByRole('textbox', { name: 'Message' });
const messages = () => page.getByRole('log', { name: 'Messages' }).locator('article.msg');
const pairs = () => page.getByRole('log', { name: 'Messages' }).locator('article.msg.pair');
const compareBtn = () => page.getByRole('button', { name: 'Compare', exact: true });

async function waitIdle() {
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 120000 });
}

/** Waits until the page knows both glasses are ready: after a load it draws the chat before its first reads of
 * the host answer, and until then it sends nothing. */
const bothReady = () => until(() => page.getByRole('button', { name: 'Send' }).isEnabled(), 'both glasses ready in the page');

/** Sends a message and waits until both replies have ended. @param {string} text */
async function say(text) {
  await composer().fill(text);
  await composer().press('Enter');
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor().catch(() => { /* short replies may be over */ });
  await waitIdle();
}

/** The stored chat the page has open. */
async function storedChat() {
  const chats = await readStore(host, 'chats');
  return chats.find((/** @type {any} */ c) => c.compare && c.title === 'Pair one') || chats[0];
}

test('a second bottle pours beside the open one, and Compare waits for it', async () => {
  await page.getByRole('combobox', { name: 'Model' }).selectOption({ label: RED });
  await page.locator('#pour.ready').waitFor({ timeout: 120000 });
  await compareBtn().click();
  assert.equal(await compareBtn().getAttribute('aria-pressed'), 'true');
  assert.equal(await composer().getAttribute('placeholder'), 'Pick a second bottle to compare');
  assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);

  const before = await toastCount(page);
  await page.getByRole('combobox', { name: 'Second bottle' }).selectOption({ label: WHITE });
  assert.equal(await nextToast(page, before), '🍷 ' + WHITE + ' poured in the second glass');
  await until(async () => !(await page.getByRole('button', { name: 'Send' }).isDisabled()), 'Send enabled');
  const st = (await host.call('cuvara.status')).value;
  assert.equal(st.model, path(RED));
  assert.equal(st.second.model, path(WHITE));
  assert.equal(st.second.state, 'ready');
  // the first glass keeps the pill
  assert.equal(await page.locator('#pourName').innerText(), RED);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'compare-ready');
});

test('a message is answered in both columns at once, each with its statistics line', async () => {
  await spyCalls(page);
  await say('Pair one');
  assert.equal(await pairs().count(), 1);
  const cols = pairs().first().locator('.pair-col');
  assert.equal(await cols.count(), 2);
  assert.deepEqual(await cols.locator('.who').allInnerTexts(), [RED, WHITE]);
  for (const stats of await cols.locator('.stats').allInnerTexts()) {
    assert.match(stats, /[0-9]+\.[0-9] tok\/s/);
    assert.match(stats, /[0-9]+ tokens/);
    assert.match(stats, /first token [0-9]+ ms/);
  }
  const sent = (await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a);
  assert.deepEqual(sent.map((/** @type {any} */ a) => a.glass).sort(), [1, 2]);
  assert.deepEqual(sent[0].messages, sent[1].messages, 'both glasses are asked the same');
  assert.notEqual(sent[0].id, sent[1].id);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'compare-reply');

  // the next turn tells each glass its own earlier reply
  await page.evaluate(() => { /** @type {any} */ (window).__calls.length = 0; });
  await say('Pair two');
  const chat = await until(async () => { const c = await storedChat(); return c.msgs.length === 4 && c.msgs[3].replies[1].stats && c; }, 'the second turn stored', 5000);
  const asked = (await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a);
  for (const a of asked) {
    const reply = chat.msgs[1].replies[a.glass - 1].content;
    assert.deepEqual(a.messages.slice(-3).map((/** @type {any} */ m) => m.content), ['Pair one', reply, 'Pair two']);
  }
  assert.deepEqual(chat.msgs[1].replies.map((/** @type {any} */ r) => r.path), [path(RED), path(WHITE)]);
});

test('a reload finds the compared chat as it was', async () => {
  await page.waitForTimeout(400); // the history is written 300 ms after the last change
  const before = await pairs().first().locator('.pair-col .body').allInnerTexts();
  await page.reload();
  await pairs().nth(1).waitFor();
  assert.deepEqual(await pairs().first().locator('.pair-col .body').allInnerTexts(), before);
  assert.equal(await compareBtn().getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await pairs().first().locator('.who').allInnerTexts(), [RED, WHITE]);
});

test('each reply of a compared turn saves to Documents on its own, under a name no other save has', async () => {
  const chat = await storedChat();
  const cols = pairs().first().locator('.pair-col');
  const day = new Date();
  const stem = `Documents/Cuvara ${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
  for (const [k, saved] of [[0, stem + '.md'], [1, stem + ' (2).md']]) {
    const col = cols.nth(/** @type {number} */ (k));
    await col.hover();
    await col.getByRole('button', { name: 'Save to Documents' }).click();
    await page.locator('.toasts').getByText('Saved to ' + saved, { exact: true }).waitFor();
    assert.equal(readFileSync(join(host.home, String(saved)), 'utf8'), chat.msgs[1].replies[k].content);
  }
});

test('Escape stops both replies, and retry asks both again', async () => {
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { sample: { max_tokens: 8192, temperature: 0 }, last: path(RED) } });
  await page.reload();
  await pairs().first().waitFor();
  await bothReady();
  await watchToasts(page);
  await page.evaluate(() => window.addEventListener('kessa:cuvara-token', () => {
    (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  }, { once: true }));
  await say('Write two long stories');
  const last = pairs().last();
  const stats = await last.locator('.pair-col .stats').allInnerTexts();
  assert.equal(stats.length, 2);
  for (const s of stats) assert.match(s, /stopped/);
  await snap(page, 'compare-stopped');

  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { sample: { max_tokens: 24, temperature: 0 }, last: path(RED) } });
  await page.reload();
  await pairs().last().waitFor();
  await bothReady();
  await spyCalls(page);
  await pairs().last().getByRole('button', { name: 'Retry both' }).click();
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor().catch(() => {});
  await waitIdle();
  assert.equal(await pairs().count(), 3);
  assert.deepEqual((await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a.glass).sort(), [1, 2]);
});

test('Export writes both replies of every turn, named; Export all and Import bring the compared chat back', async () => {
  await watchToasts(page);
  await page.waitForTimeout(400);
  await page.getByRole('button', { name: 'Export', exact: true }).click();
  const docs = join(host.home, 'Documents');
  const name = await until(async () => (existsSync(docs) ? readdirSync(docs) : []).find((n) => /^Cuvara - .*\.md$/.test(n)) || '', 'the Markdown export', 5000);
  assert.equal(name, 'Cuvara - Pair one.md');
  const heads = readFileSync(join(docs, name), 'utf8').split('\n').filter((l) => l.startsWith('#'));
  assert.deepEqual(heads, ['# Pair one', ...Array(3).fill(['## You', '## ' + RED, '## ' + WHITE]).flat()]);

  await page.getByRole('button', { name: 'Export all chats' }).click();
  const file = await until(async () => readdirSync(docs).find((f) => /^Cuvara chats .*\.json$/.test(f)) || '', 'the chats export', 5000);
  const mine = await storedChat();
  // a fresh HOME imports the file: the compared chat comes back whole and opens in two columns
  const fresh = await startHost();
  const page2 = await openPage(browser, fresh.url, { errors: pageErrors });
  try {
    await watchToasts(page2);
    await page2.getByRole('heading', { name: 'The Cellar', exact: true }).waitFor();
    await page2.keyboard.press('Control+1');
    const before = await toastCount(page2);
    const [chooser] = await Promise.all([page2.waitForEvent('filechooser'), page2.getByRole('button', { name: 'Import chats' }).click()]);
    await chooser.setFiles(join(docs, file));
    assert.equal(await nextToast(page2, before), 'Imported 1 chat');
    await page2.locator('#sideExtra').getByRole('button', { name: 'Pair one' }).click();
    const shown = page2.getByRole('log', { name: 'Messages' }).locator('article.msg.pair');
    await shown.nth(2).waitFor();
    assert.deepEqual(await shown.first().locator('.who').allInnerTexts(), [RED, WHITE]);
    assert.deepEqual(await shown.first().locator('.pair-col .body').allInnerTexts(), await pairs().first().locator('.pair-col .body').allInnerTexts());
    const back = await until(async () => ((await readStore(fresh, 'chats')) || []).find((/** @type {any} */ c) => c.title === 'Pair one'), 'the imported chat stored', 5000);
    assert.deepEqual(back.msgs, mine.msgs);
    assert.equal(back.compare, true);
    await snap(page2, 'compare-imported');
  } finally {
    await page2.close();
    await fresh.stop();
  }
});

test('a reload mid-reply keeps what both glasses streamed, marked stopped, with Retry both', async () => {
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { sample: { max_tokens: 8192, temperature: 0 }, last: path(RED) } });
  await page.reload();
  await composer().waitFor();
  await bothReady();
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await compareBtn().click();
  // what each glass streamed, as the page was told it
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__streamed = {};
    window.addEventListener('kessa:cuvara-token', (e) => {
      const d = /** @type {CustomEvent} */ (e).detail;
      for (const p of d.parts) w.__streamed[d.id] = (w.__streamed[d.id] || '') + (p.t || '');
    });
  });
  await composer().fill('Write two very long stories');
  await composer().press('Enter');
  const streamed = await until(async () => {
    const got = await page.evaluate(() => /** @type {any} */ (window).__streamed);
    return Object.keys(got).length === 2 && Object.values(got).every((t) => String(t).trim()) && got;
  }, 'words from both glasses');
  await page.reload();
  const turn = pairs().first();
  await turn.getByRole('button', { name: 'Retry both' }).waitFor({ timeout: 60000 });
  const stats = await turn.locator('.pair-col .stats').allInnerTexts();
  assert.equal(stats.length, 2);
  for (const st of stats) assert.match(st, /(^| · )stopped$/);
  const chat = await until(async () => ((await readStore(host, 'chats')) || []).find((/** @type {any} */ c) => c.title === 'Write two very long stories' &&
    c.msgs[1] && c.msgs[1].replies.every((/** @type {any} */ r) => r.stats)), 'the stopped replies stored', 10000);
  const ids = Object.keys(streamed).sort();  // glass 1's turn, then glass 2's
  chat.msgs[1].replies.forEach((/** @type {any} */ r, /** @type {number} */ k) => {
    assert.ok(r.content.startsWith(streamed[ids[k]]), 'glass ' + (k + 1) + ' keeps all it streamed');
    assert.equal(r.stats.finish, 'stopped');
    assert.equal(r.turn, undefined);
  });
  const bodies = await turn.locator('.pair-col .body').allInnerTexts();
  assert.ok(bodies.every((b) => b.trim().length > 0), 'both texts show');
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'compare-reload-stopped');
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { sample: { max_tokens: 24, temperature: 0 }, last: path(RED) } });
});

test('blind turns hide the names until the vote, on sides drawn per turn; the votes are kept', async () => {
  // the sides are drawn with Math.random: seeded here, so that the draws are known (B first, then A first)
  await browser.context.addInitScript(() => {
    let a = 7;
    Math.random = () => {
      a = (a + 0x6D2B79F5) | 0;
      let t = Math.imul(a ^ (a >>> 15), 1 | a);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  });
  await page.reload();
  await composer().waitFor();
  await bothReady();
  await watchToasts(page);
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await compareBtn().click();
  await page.getByRole('switch', { name: 'Blind' }).press('Space');
  assert.equal(await page.getByRole('switch', { name: 'Blind' }).isChecked(), true);
  await page.getByText('Glass A and Glass B swap at random every turn; the names show once you vote.').waitFor();

  const votes = ['A is better', 'B is better', 'Tie', 'Both bad'];
  for (let i = 0; i < votes.length; i++) {
    await say('Blind ' + i);
    const pair = pairs().nth(i);
    assert.deepEqual(await pair.locator('.who').allInnerTexts(), ['Glass A', 'Glass B']);
    const text = await pair.innerText();
    assert.equal(text.includes(RED) || text.includes(WHITE), false, 'no name before the vote: ' + text);
    if (i === votes.length - 1) { // axe-core may draw random numbers of its own: checked after the last draw
      assert.deepEqual(await axeProblems(page), []);
      await snap(page, 'compare-blind');
    }
    await pair.getByRole('button', { name: votes[i] }).click();
    await pair.getByText('You voted: ' + votes[i]).waitFor();
    const named = await pair.locator('.who').allInnerTexts();
    assert.equal(named.length, 2);
    assert.match(named[0], new RegExp('^Glass A · (' + RED + '|' + WHITE + ')$'));
    assert.match(named[1], new RegExp('^Glass B · (' + RED + '|' + WHITE + ')$'));
    assert.notEqual(named[0].slice(10), named[1].slice(10));
  }
  await snap(page, 'compare-voted');

  const chat = await until(async () => {
    const c = (await readStore(host, 'chats')).find((/** @type {any} */ x) => x.title === 'Blind 0');
    return c && c.msgs.filter((/** @type {any} */ m) => m.vote).length === 4 && c;
  }, 'the votes in the chat', 5000);
  const turns = chat.msgs.filter((/** @type {any} */ m) => m.replies);
  const sides = turns.map((/** @type {any} */ m) => m.sides.join(''));
  assert.deepEqual(sides, ['10', '10', '01', '01'], 'the seeded draws');
  assert.deepEqual(turns.map((/** @type {any} */ m) => m.vote), ['a', 'b', 'tie', 'bad']);
  const stored = await until(async () => { const v = await readStore(host, 'votes'); return v && v.length === 4 && v; }, 'the stored votes', 5000);
  assert.deepEqual(stored.map((/** @type {any} */ v) => [v.a, v.b, v.vote]), [
    [path(WHITE), path(RED), 'a'], [path(WHITE), path(RED), 'b'], [path(RED), path(WHITE), 'tie'], [path(RED), path(WHITE), 'bad'],
  ]);
});

test('the Cellar ranks the bottles tasted blind, and the ranking can be cleared', async () => {
  await page.keyboard.press('Control+2');
  const card = page.getByRole('region', { name: 'Blind ranking' });
  await card.waitFor();
  // white won, then lost, then the two tied, then both were bad (the sequence the rating table test works through)
  const rows = await card.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
  assert.deepEqual(rows, [['1', RED, '985', '4'], ['2', WHITE, '983', '4']]);
  assert.match(await card.innerText(), /Elo-style/);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-ranking', '.ranking');

  await card.getByRole('button', { name: 'Clear ranking' }).click();
  const dialog = page.getByRole('dialog', { name: 'Clear the blind ranking?' });
  await dialog.getByRole('button', { name: 'Clear' }).click();
  await card.waitFor({ state: 'detached' });
  assert.deepEqual(await readStore(host, 'votes'), []);
});

test('a fresh blend is poured beside its grape 1 from its result card, in a new compared chat', async () => {
  await host.call('cuvara.unload', { glass: 2 });
  await page.keyboard.press('Control+3');
  const main = page.locator('#main');
  for (const name of [RED, WHITE]) await main.getByRole('button', { name: new RegExp('^(grape \\d+ )?' + name + ' (\\d+|\\?)L · ') }).click();
  await main.getByLabel('Name', { exact: true }).fill('Rosé');
  await main.getByRole('button', { name: 'Compile blend' }).click();
  const area = page.locator('#blendJob');
  await area.getByRole('heading', { name: '🍇 Bottled!' }).waitFor({ timeout: 120000 });
  await snapShowing(page, 'compare-blend-result', '.bottling');
  await area.getByRole('button', { name: 'Compare with grape 1' }).click();
  assert.equal(page.url().endsWith('#chat'), true);
  await until(async () => (await host.call('cuvara.status')).value.second.state === 'ready', 'the blend in the second glass', 120000);
  const st = (await host.call('cuvara.status')).value;
  assert.equal(st.model, path(RED));
  assert.equal(st.second.model, path('Rosé'));
  assert.equal(await compareBtn().getAttribute('aria-pressed'), 'true');
  await until(async () => !(await page.getByRole('button', { name: 'Send' }).isDisabled()), 'Send enabled');
  assert.deepEqual(pageErrors, []);
});
