// @ts-check
// Compare and blind tasting as a person uses them: the real host, two real llama-servers on two fixture
// bottles, Debian's Chromium. One host and one page go through the story in order: a second bottle beside
// the open one, a message answered in both columns, a reload that keeps the compared chat, Escape stopping
// both replies, the chat exported and imported, blind turns on seeded sides with their votes, the ranking on
// the Cellar and its clearing, a blind turn that gives nothing away until its vote, turns that take no vote,
// a retry that takes its vote back, the second glass in the pill, on its card and corked, deleted while
// poured, a fresh blend compared with its grape 1, and a renamed bottle that keeps its ranking.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, openPage, readStore, until, spyCalls, callsOf, watchToasts, toastCount, nextToast, snapShowing, settled } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let cellar = '';

const RED = 'red', WHITE = 'white', SPARE = 'spare', SPARE2 = 'spare two';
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
        for (const [i, name] of [SPARE, SPARE2].entries()) tinyModel(path(name), ['--type', 'q8_0', '--layers', '2', '--seed', String(20 + i)]);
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

  // the turn was finished where it streamed, and looks as it does drawn again
  const last = pairs().last();
  const look = () => last.evaluate((a) => ({
    text: /** @type {HTMLElement} */ (a).innerText,
    boxes: [...a.querySelectorAll('.pair-col, .body, .foot, .pair-foot, .body > *, .settled > *, .tail > *')]
      .filter((e) => getComputedStyle(e).display !== 'contents')
      .map((e) => { const r = e.getBoundingClientRect(), t = a.getBoundingClientRect(); return [e.tagName, Math.round(r.top - t.top), Math.round(r.height)]; }),
  }));
  const finished = await look();
  await last.evaluate((a) => { /** @type {any} */ (a).__seen = true; });
  await page.keyboard.press('Control+2');
  await page.keyboard.press('Control+1');
  await until(async () => (await last.evaluate((a) => /** @type {any} */ (a).__seen)) === undefined, 'the turn drawn again');
  assert.deepEqual(await look(), finished);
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

const VOTE_HELP = 'A blind tasting needs two different bottles: pour another one in the second glass.';
const blindSwitch = () => page.getByRole('switch', { name: 'Blind' });
/** The stored blind votes. @returns {Promise<any[]>} */
const votes = async () => (await readStore(host, 'votes')) || [];

/** Votes on the last turn and returns what its foot says once the vote is in. @param {string} vote */
async function voteLast(vote) {
  const pair = pairs().last();
  await pair.getByRole('button', { name: vote }).click();
  const line = pair.locator('.voted');
  await line.getByText('You voted: ' + vote).waitFor();
  return line.innerText();
}

/**
 * Pours a bottle into a glass through the host, as another page would, and waits until this page has had
 * the pour's "ready" event. @param {string} name @param {number} glass @param {object} [args]
 */
async function pourByHost(name, glass, args = {}) {
  await page.evaluate((g) => {
    const w = /** @type {any} */ (window);
    w.__ready = w.__ready || {};
    w.__ready[g] = 0;
    if (!w.__watching) {
      w.__watching = true;
      window.addEventListener('kessa:cuvara-engine', (e) => {
        const d = /** @type {CustomEvent} */ (e).detail;
        if (d && d.state === 'ready') w.__ready[d.glass] = (w.__ready[d.glass] || 0) + 1;
      });
    }
  }, glass);
  const r = await host.call('cuvara.load', Object.assign({ path: path(name), glass }, args));
  assert.equal(r.ok, true, JSON.stringify(r));
  await page.waitForFunction((g) => /** @type {any} */ (window).__ready[g] > 0, glass);
}

/** What the Tune screen's engine logs show after "Engine log". */
async function openLogs() {
  await page.keyboard.press('Control+4');
  await page.getByRole('button', { name: 'Engine log' }).click();
  const area = page.locator('#engineLog');
  await area.locator('pre, p').first().waitFor();
  return area;
}

test('while a blind turn waits for its vote nothing ties a glass to a bottle; the vote names both where it is cast', async () => {
  await page.keyboard.press('Control+1');
  await bothReady();
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await compareBtn().click();
  await blindSwitch().press('Space');
  await say('Secret');
  const pair = pairs().last();
  assert.deepEqual(await pair.locator('.who').allInnerTexts(), ['Glass A', 'Glass B']);
  // the pill says what each glass holds, and no speed that one column's statistics line would match
  assert.equal(await page.locator('#pourName').innerText(), RED);
  assert.equal(await page.locator('#pourName2').innerText(), 'Glass 2: ' + WHITE);
  const bar = await page.locator('header.bar').innerText();
  const stats = await pair.locator('.stats').allInnerTexts();
  assert.equal(stats.length, 2);
  for (const line of stats) {
    const tps = /([0-9]+\.[0-9]) tok\/s/.exec(line);
    assert.ok(tps, line);
    assert.equal(bar.includes(tps[1]), false, 'the top bar shows ' + tps[1] + ': ' + bar);
  }
  // nor does the markup say which glass a column is
  assert.equal(await pair.locator('[data-g]').count(), 0);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'compare-blind-pending');

  // the engine logs would: their request lines carry the same figures
  let logs = await openLogs();
  await logs.getByText('The engine logs stay hidden until you vote on the blind tasting in “Secret”: they would tell Glass A from Glass B.').waitFor();
  assert.equal(await logs.locator('pre').count(), 0);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-logs-blind', '#engineLog');
  await logs.getByRole('button', { name: 'Open that tasting' }).click();
  await pairs().last().getByRole('button', { name: 'B is better' }).waitFor();

  // the names stand beside the vote, where the reader is, not only atop the columns
  const said = await voteLast('B is better');
  const named = await pairs().last().locator('.who').allInnerTexts();
  const [a, b] = named.map((w) => w.replace(/^Glass [AB] · /, ''));
  assert.deepEqual([a, b].sort(), [RED, WHITE]);
  assert.equal(said, 'You voted: B is better · Glass A was ' + a + ', Glass B was ' + b + '.');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'compare-voted-names', 'article.msg.pair:last-of-type .pair-foot');

  // once voted, each glass's log shows under its own heading: its last request's speed is its column's
  const speed = Object.fromEntries(await Promise.all([a, b].map(async (name, s) =>
    [name, Number(/([0-9]+\.[0-9]) tok\/s/.exec(await pairs().last().locator('.pair-col .stats').nth(s).innerText())?.[1])])));
  logs = await openLogs();
  await logs.getByRole('heading', { name: 'Glass 2 · ' + WHITE }).waitFor();
  assert.equal(await logs.getByRole('heading', { name: 'Glass 1 · ' + RED }).count(), 1);
  for (const [glass, name] of [[1, RED], [2, WHITE]]) {
    const text = await page.getByLabel('Engine log, glass ' + glass, { exact: true }).innerText();
    const said = [...text.matchAll(/\|\s+eval time = .*\(\s*[0-9.]+ ms per token,\s*([0-9.]+) tokens per second\)/g)].pop();
    assert.ok(said, 'a request in the log of glass ' + glass);
    assert.ok(Math.abs(Number(said[1]) - speed[name]) <= 0.051, 'glass ' + glass + ' wrote ' + said[1] + ' tokens per second, its column ' + speed[name]);
  }
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-logs-two-glasses', '#engineLog');
});

test('a blind tasting refuses the same bottle in both glasses, and a glass that fails takes no vote', async () => {
  await page.keyboard.press('Control+1');
  await pairs().last().waitFor();
  let toasts = await toastCount(page);
  await page.getByRole('combobox', { name: 'Second bottle' }).selectOption({ label: RED });
  assert.equal(await nextToast(page, toasts), '🍷 ' + RED + ' poured in the second glass');
  await bothReady();
  await page.getByText(VOTE_HELP).waitFor();
  const turns = await pairs().count();
  toasts = await toastCount(page);
  await composer().fill('Same bottle');
  await composer().press('Enter');
  assert.equal(await nextToast(page, toasts), VOTE_HELP);
  assert.equal(await pairs().count(), turns);
  assert.equal(await composer().inputValue(), 'Same bottle');

  // the second glass with room for 512 tokens: a long message overflows it, not the first
  await pourByHost(WHITE, 2, { ctx: 512 });
  await bothReady();
  await say('grape '.repeat(700).trim());
  const pair = pairs().last();
  assert.equal(await pairs().count(), turns + 1);
  await pair.locator('.stats .err').waitFor();
  assert.equal(await pair.getByRole('group', { name: 'Which glass was better?' }).count(), 0);
  assert.match(await pair.locator('.voted').innerText(),
    new RegExp('^Glass [AB] could not answer, so this tasting takes no vote\\. Glass A was (' + RED + '|' + WHITE + '), Glass B was (' + RED + '|' + WHITE + ')\\.$'));
  const failed = pair.locator('.pair-col').filter({ has: page.locator('.err') });
  assert.match(await failed.locator('.who').innerText(), new RegExp('^Glass [AB] · ' + WHITE + '$'));
  // told by the context of the glass that failed, not of the first
  assert.match(await failed.locator('.err').innerText(), /^This chat needs \d+ tokens but the bottle was poured with room for 512\. /);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'compare-blind-failed', 'article.msg.pair:last-of-type .pair-foot');
  await pourByHost(WHITE, 2);
  await bothReady();
});

test('Retry both on a voted blind turn takes its vote out of the ranking before the new turn is voted', async () => {
  await composer().fill('');
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  await compareBtn().click();
  await blindSwitch().press('Space');
  await say('Once more');
  const before = (await votes()).length;
  await voteLast('A is better');
  await until(async () => (await votes()).length === before + 1, 'the vote stored', 5000);
  const toasts = await toastCount(page);
  await pairs().last().getByRole('button', { name: 'Retry both' }).click();
  assert.equal(await nextToast(page, toasts), 'Your vote on those replies was taken out of the ranking');
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor().catch(() => {});
  await waitIdle();
  await until(async () => (await votes()).length === before, 'the vote taken out', 5000);
  await voteLast('Tie');
  const after = await until(async () => { const v = await votes(); return v.length === before + 1 && v; }, 'the new vote stored', 5000);
  assert.equal(after[after.length - 1].vote, 'tie');
});

test('Compare off leaves the second glass poured and says so; the pill, the cards and its own Cork show it', async () => {
  let toasts = await toastCount(page);
  await compareBtn().click();
  assert.equal(await nextToast(page, toasts), WHITE + ' stays in the second glass: “Cork glass 2” at the top frees its memory.');
  assert.equal(await page.locator('#pourName2').innerText(), 'Glass 2: ' + WHITE);
  const cork1 = page.getByRole('button', { name: 'Cork glass 1' }), cork2 = page.getByRole('button', { name: 'Cork glass 2' });
  assert.equal(await cork1.isVisible(), true);
  assert.equal(await cork2.getAttribute('title'), 'Close ' + WHITE + ' in the second glass and free its memory');
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'pill-two-glasses');

  await page.keyboard.press('Control+2');
  const card = (/** @type {string} */ name) => page.locator('#main').getByRole('article', { name, exact: true });
  await card(WHITE).locator('.badge', { hasText: 'in glass 2' }).waitFor();
  assert.equal(await card(RED).locator('.badge', { hasText: 'in glass 1' }).count(), 1);
  for (const name of [RED, WHITE]) {
    assert.match(await card(name).getAttribute('class') || '', /\bopen\b/);
    assert.equal(await card(name).getByRole('button', { name: 'Taste' }).count(), 1);
    assert.equal(await card(name).getByRole('button', { name: 'Pour' }).count(), 0);
  }
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-two-glasses', '.bottles');

  await cork2.click();
  await page.locator('#pourGlass2').waitFor({ state: 'hidden' });
  await card(WHITE).getByRole('button', { name: 'Pour' }).waitFor();
  assert.equal(await card(WHITE).locator('.badge', { hasText: /in glass/ }).count(), 0);
  assert.equal(await cork2.isVisible(), false);
  assert.equal(await page.getByRole('button', { name: 'Cork', exact: true }).isVisible(), true);
  const st = (await host.call('cuvara.status')).value;
  assert.equal(st.second.model, '');
  assert.equal(st.model, path(RED));
});

test('deleting a poured bottle corks its glass and says which', async () => {
  const card = (/** @type {string} */ name) => page.locator('#main').getByRole('article', { name, exact: true });
  const cases = [
    { bottle: SPARE, glass: 2, said: 'Corked ' + SPARE + ' in the second glass and deleted it: that glass is empty now' },
    { bottle: SPARE2, glass: 1, said: 'Corked ' + SPARE2 + ' and deleted it' },
  ];
  for (const c of cases) {
    await pourByHost(c.bottle, c.glass);
    await card(c.bottle).getByRole('button', { name: 'Taste' }).waitFor();
    const toasts = await toastCount(page);
    await card(c.bottle).getByRole('button', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete this bottle?' });
    await settled(dialog);
    await dialog.getByRole('button', { name: 'Delete' }).click();
    assert.equal(await nextToast(page, toasts), c.said);
    await card(c.bottle).waitFor({ state: 'detached' });
    const st = (await host.call('cuvara.status')).value;
    assert.equal(c.glass === 2 ? st.second.model : st.model, '');
  }
  await page.locator('#pourGlass2').waitFor({ state: 'hidden' });
  await page.locator('#pourName').getByText('No bottle open').waitFor();
  await pourByHost(RED, 1);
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

test('a renamed bottle keeps its ranking: votes cast before and after the rename count for it alone', async () => {
  // a blind turn of red against the blend, left waiting for its vote across the rename
  await page.keyboard.press('Control+1');
  await blindSwitch().press('Space');
  await bothReady();
  await say('Across a rename');
  const held = await votes();
  assert.ok(held.length >= 2, 'votes from the earlier turns');

  await page.keyboard.press('Control+2');
  const toasts = await toastCount(page);
  await page.locator('#main').getByRole('article', { name: RED, exact: true }).getByRole('button', { name: 'Rename' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename bottle' });
  await dialog.getByRole('textbox').fill('rouge');
  await dialog.getByRole('textbox').press('Enter');
  assert.equal(await nextToast(page, toasts), 'Renamed to rouge');
  const ranking = page.getByRole('region', { name: 'Blind ranking' });
  const rows = async () => (await ranking.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent))))
    .map((r) => [r[1], r[3]]).sort();
  await until(async () => JSON.stringify(await rows()) === JSON.stringify([['rouge', String(held.length)], [WHITE, String(held.length)]]), 'the ranking under the new name');
  assert.deepEqual((await votes()).map((/** @type {any} */ v) => [v.a, v.b].sort()), held.map(() => [path('rouge'), path(WHITE)].sort()));

  // the turn poured before the rename is voted under the new name too
  await page.keyboard.press('Control+1');
  await voteLast('A is better');
  await page.keyboard.press('Control+2');
  await until(async () => JSON.stringify(await rows()) === JSON.stringify([['Rosé', '1'], ['rouge', String(held.length + 1)], [WHITE, String(held.length)]]), 'the new vote counted for rouge');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'cellar-ranking-renamed', '.ranking');
  assert.deepEqual(pageErrors, []);
});
