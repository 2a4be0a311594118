// @ts-check
// The shell and the Taste screen as a person uses them: the real host, the real llama-server on a small
// fixture model, Debian's Chromium. One host and one page go through the story in order: an empty start,
// pouring, tasting, retry and edit, stopping, reloading, switching tabs, corking and a failed pour.
// Replies the engine cannot be made to produce (an unclosed reasoning tag, hostile Markdown) are fed in
// through the kit's event hook.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, readStore, until, spyCalls, callsOf, watchToasts, toastCount, nextToast } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let cellar = '';

const BOTTLE = 'tiny-taste.Q8_0';
const LONG_TITLE = 'Tell me about pairing wine with cheese, in great detail, please';

before(async () => {
  ({ host, browser, page, close } = await openStory({
    host: {
      setup: (home) => {
        cellar = join(home, 'Cuvara/Cellar');
        tinyModel(join(cellar, BOTTLE + '.gguf'), ['--type', 'q8_0', '--layers', '2']);
        tinyModel(join(cellar, 'gone.gguf'), ['--type', 'q8_0', '--layers', '2', '--seed', '7']);
      },
    },
    // short replies keep the story quick; the stop case raises the limit itself
    store: () => ({ cfg: { sample: { max_tokens: 24, temperature: 0 } } }),
    errors: pageErrors,
  }));
});
after(() => close());

const pill = () => page.getByTitle('Loaded model');
const composer = () => page.getByRole('textbox', { name: 'Message' });
const messages = () => page.getByRole('log', { name: 'Messages' }).locator('article.msg');

async function waitIdle() {
  await page.getByRole('button', { name: 'Send' }).waitFor({ timeout: 120000 });
}

/** Waits until the page can send: after a load it draws the Taste screen before its first reads of the host
 * answer, and only they tell it that the bottle is open. */
const canSend = () => until(() => page.getByRole('button', { name: 'Send' }).isEnabled(), 'the open bottle known to the page');

test('an empty start offers the bottles and passes the accessibility check', async () => {
  await page.getByRole('heading', { name: 'Welcome to the Cuvara' }).waitFor();
  await page.getByText('Pick a bottle above to open it.').waitFor();
  assert.equal(await pill().innerText(), 'No bottle open');
  assert.equal(await page.getByRole('button', { name: 'Cork' }).isVisible(), false);
  assert.equal(await page.getByRole('button', { name: 'Send' }).isDisabled(), true);
  assert.equal(await composer().getAttribute('placeholder'), 'Open a bottle to start tasting');
  assert.equal(await page.getByText('Your chats appear here.').isVisible(), true);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'taste-empty');
});

test('pouring from the picker shows the uncorking pill, then the bottle, Cork and the poured toast', async () => {
  await page.getByRole('combobox', { name: 'Model' }).selectOption({ label: BOTTLE });
  await page.getByText('Uncorking ' + BOTTLE + '…').waitFor({ timeout: 5000 }).catch(() => { /* a fast load may skip it */ });
  await page.getByText(new RegExp('🍷 ' + BOTTLE.replace('.', '\\.') + ' poured in [0-9.]+s')).waitFor({ timeout: 120000 });
  assert.equal(await pill().locator('#pourName').innerText(), BOTTLE);
  assert.equal(await page.getByRole('button', { name: 'Cork' }).isVisible(), true);
  await page.getByRole('heading', { name: 'What shall we taste?' }).waitFor();
  assert.equal(await page.getByRole('button', { name: /^Explain like I'm 12/ }).isVisible(), true);
  assert.match(await page.locator('.taste-tags').innerText(), /⚡ Turbo[\s\S]*CPU/);
  await snap(page, 'taste-ready');
});

test('a sent message streams a reply with its statistics and names the chat in the side bar', async () => {
  await spyCalls(page);
  await composer().fill(LONG_TITLE);
  await composer().press('Enter');
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor().catch(() => { /* a short reply may already be over */ });
  await waitIdle();
  assert.equal(await messages().count(), 2);
  const stats = await messages().nth(1).locator('.stats').innerText();
  assert.match(stats, /[0-9]+\.[0-9] tok\/s/);
  assert.match(stats, /[0-9]+ tokens/);
  assert.match(stats, /first token [0-9]+ ms/);
  assert.match(await pill().innerText(), /[0-9]+\.[0-9] tok\/s/);
  const title = LONG_TITLE.slice(0, 48);
  await page.locator('#sideExtra').getByRole('button', { name: title, exact: true }).waitFor();
  const [sent] = (await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a);
  assert.deepEqual(sent.messages.map((/** @type {any} */ m) => m.role), ['system', 'user']);
  assert.equal(sent.messages[1].content, LONG_TITLE);
  assert.equal(sent.params.max_tokens, 24);
  assert.equal(await composer().inputValue(), '');
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'taste-reply');

  // the reply's tools: copy to the clipboard, save as a document in the home folder
  const reply = messages().nth(1);
  await reply.hover();
  await reply.getByRole('button', { name: 'Copy', exact: true }).click();
  await page.locator('.toasts').getByText('Copied', { exact: true }).waitFor();
  // each save is a file of its own, named by the one toast it shows (the kit's); a second save keeps the first file
  await watchToasts(page);
  const day = new Date();
  const stem = `Cuvara ${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
  for (const name of [stem + '.md', stem + ' (2).md']) {
    const from = await toastCount(page);
    await reply.hover();
    await reply.getByRole('button', { name: 'Save to Documents' }).click();
    await page.locator('.toasts').getByText('Saved to Documents/' + name, { exact: true }).waitFor();
    // the page's next toast is the copy's: the save said nothing more
    await reply.getByRole('button', { name: 'Copy', exact: true }).click();
    assert.equal(await nextToast(page, from), 'Copied');
  }
  const stored = await until(async () => (await readStore(host, 'chats'))?.[0]?.msgs?.[1]?.content, 'the reply stored', 5000);
  assert.ok(stored);
  for (const name of [stem + '.md', stem + ' (2).md']) assert.equal(readFileSync(join(host.home, 'Documents', name), 'utf8'), stored);
});

test('retry on the second of three replies asks again with the messages before it; edit takes a message back', async () => {
  for (const text of ['Second question', 'Third question']) {
    await composer().fill(text);
    await composer().press('Enter');
    await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor().catch(() => {});
    await waitIdle();
  }
  assert.equal(await messages().count(), 6);
  await page.evaluate(() => { /** @type {any} */ (window).__calls.length = 0; });
  await messages().nth(3).hover();
  await messages().nth(3).getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('button', { name: 'Stop (Esc)' }).waitFor().catch(() => {});
  await waitIdle();
  assert.equal(await messages().count(), 4);
  const [again] = (await callsOf(page, 'cuvara.chat')).map((/** @type {any} */ c) => c.a);
  assert.deepEqual(again.messages.slice(1).map((/** @type {any} */ m) => m.role), ['user', 'assistant', 'user']);
  assert.equal(again.messages[3].content, 'Second question');

  await messages().nth(2).hover();
  await messages().nth(2).getByRole('button', { name: 'Edit' }).click();
  assert.equal(await messages().count(), 2);
  assert.equal(await composer().inputValue(), 'Second question');
  await composer().fill('');
});

test('Escape stops a long reply and the reply says "stopped"', async () => {
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { sample: { max_tokens: 8192, temperature: 0 }, last: join(cellar, BOTTLE + '.gguf') } });
  await page.reload();
  await page.getByRole('heading', { name: 'What shall we taste?' }).or(messages().first()).waitFor({ timeout: 120000 });
  await canSend();
  await page.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  // Escape goes in the moment the first words arrive: the longer this random-weight model runs, the likelier its
  // gibberish trips the server's output parser, which would end the reply on its own
  await page.evaluate(() => window.addEventListener('kessa:cuvara-token', () => {
    (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  }, { once: true }));
  await composer().fill('Write a long story');
  await composer().press('Enter');
  await waitIdle();
  assert.match(await messages().nth(1).locator('.stats').innerText(), /stopped/);
});

test('a reload without the token query finds the history, and calls still work', async () => {
  await page.waitForTimeout(400); // the history is written 300 ms after the last change
  const chats = await page.locator('#sideExtra .chat-open').allInnerTexts();
  await page.goto(host.origin + '/apps/cuvara/index.html');
  await page.locator('#sideExtra .chat-open').first().waitFor();
  assert.deepEqual(await page.locator('#sideExtra .chat-open').allInnerTexts(), chats);
  // the pill is filled from "cuvara.status": a call that needs the token from session storage
  await page.getByTitle('Loaded model').getByText(BOTTLE).waitFor();
  assert.equal(await messages().count(), 2);
});

test('a long chat opens on its newest messages and draws the earlier ones on request', async () => {
  const stored = await readStore(host, 'chats');
  const msgs = Array.from({ length: 30 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: 'Line ' + i }));
  await host.call('store.set', { ns: 'cuvara', key: 'chats', value: [{ id: 'long', title: 'Long chat', persona: 'default', sys: null, msgs, at: 1 }, ...stored] });
  await page.reload();
  await messages().first().waitFor();
  assert.equal(await messages().count(), 12);
  assert.equal(await messages().first().innerText().then((t) => t.includes('Line 18')), true);
  await page.getByRole('button', { name: 'Show 18 earlier messages' }).click();
  await messages().nth(29).waitFor();
  assert.equal(await messages().count(), 30);
  assert.equal(await page.getByRole('button', { name: /earlier message/ }).count(), 0);
  await page.locator('#sideExtra').getByRole('button', { name: 'Long chat' }).hover();
  await page.locator('#sideExtra .chat-row').filter({ hasText: 'Long chat' }).getByRole('button', { name: 'Delete' }).click();
  await page.locator('#sideExtra').getByRole('button', { name: 'Long chat' }).waitFor({ state: 'detached' });
});

test('Ctrl+1..4 and the fragment switch tabs; Ctrl+N starts a new chat on Taste', async () => {
  const current = () => page.locator('#tabs [aria-current="page"]').innerText();
  for (const [key, tab, label] of [['2', 'cellar', 'Cellar'], ['3', 'blend', 'Blend'], ['4', 'tune', 'Tune'], ['1', 'chat', 'Taste']]) {
    await page.keyboard.press('Control+' + key);
    assert.equal(new URL(page.url()).hash, '#' + tab);
    assert.equal((await current()).trim(), label);
    if (tab !== 'chat') await snap(page, 'tab-' + tab);
  }
  // the fragment chooses the tab a fresh page starts on
  for (const [fragment, label] of [['#tune', 'Tune'], ['#nonsense', 'Taste']]) {
    await page.goto(host.origin + '/apps/cuvara/index.html' + fragment);
    await page.reload();
    await page.locator('#tabs [aria-current="page"]').getByText(label).waitFor();
  }

  // a chat opened from the list, then a new one: the list marks the new one alone as open
  await page.keyboard.press('Control+1');
  const rows = page.locator('#sideExtra .chat-open');
  await rows.nth(1).click();
  const marked = page.locator('#sideExtra .chat-open[aria-current="true"]');
  assert.deepEqual(await marked.allInnerTexts(), [await rows.nth(1).innerText()]);
  const before = await rows.count();
  await page.keyboard.press('Control+3');
  await page.keyboard.press('Control+n');
  assert.equal(new URL(page.url()).hash, '#chat');
  assert.equal(await rows.count(), before + 1);
  assert.equal(await rows.first().innerText(), 'New tasting');
  assert.deepEqual(await marked.allInnerTexts(), ['New tasting']);
  assert.equal(await page.locator('#sideExtra .chat-row.active').count(), 1);
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Message');
});

/**
 * Sends `text` with the chat call answered in the page, so that only the events given to `emit` make the reply.
 * @param {string} text
 */
async function askAnsweredInPage(text) {
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    const call = w.kessa.call.bind(w.kessa);
    w.kessa.call = (/** @type {string} */ m, /** @type {any} */ a) => {
      if (m === 'cuvara.chat') { w.__turn = a.id; return Promise.resolve(a.id); }
      return call(m, a);
    };
  });
  await composer().fill(text);
  await composer().press('Enter');
  await page.waitForFunction(() => /** @type {any} */ (window).__turn);
}

/** Hands the page a host event of the turn asked by askAnsweredInPage. @param {string} name @param {any} detail */
const emit = (name, detail) => page.evaluate(([n, d]) => {
  const w = /** @type {any} */ (window);
  w.__kessaEvent(n, Object.assign({ id: w.__turn }, d));
}, [name, detail]);

test('an unclosed reasoning tag and hostile Markdown render safely', async () => {
  await canSend(); // the page was reloaded just before
  await askAnsweredInPage('Think first');
  await emit('cuvara-token', { parts: [{ t: '<think>Weighing the tannins', r: '' }] });
  const reply = messages().nth(1);
  await reply.getByText('💭 Thinking…').waitFor();
  await snap(page, 'taste-thinking');
  assert.equal(await reply.locator('details.think').getAttribute('open'), '');
  assert.equal((await reply.locator('.body').innerText()).includes('Weighing the tannins'), true);
  assert.deepEqual(await reply.locator('.body :is(p, h3, ul, ol, blockquote, pre, table)').count(), 0, 'no reply text yet');

  const hostile = '</think>## Notes\n<img src=x onerror="window.__owned=1"> <script>window.__owned=2</script>\n' +
    '[label "quoted"](javascript:alert(1)) and [safe](https://example.org)\n```html\n<b>kept as text</b>';
  await emit('cuvara-token', { parts: [{ t: hostile, r: '' }] });
  await reply.getByText('Thought for a moment').waitFor();
  await reply.locator('pre code').getByText('<b>kept as text</b>').waitFor();
  assert.equal(await reply.locator('img, script, b').count(), 0);
  assert.equal(await reply.locator('a').count(), 1);
  assert.equal(await reply.locator('a').getAttribute('href'), 'https://example.org');
  assert.equal(await page.evaluate(() => /** @type {any} */ (window).__owned), undefined);
  await emit('cuvara-done', { stats: { tps: 42.25, gen_n: 9, ttft: 0.012, finish: 'stop' } });
  await waitIdle();
  assert.match(await reply.locator('.stats').innerText(), /42\.3 tok\/s.*9 tokens.*first token 12 ms/s);
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'taste-markdown');

  // a code block's copy button: through the asynchronous clipboard, and through the selection copy where the
  // page has no asynchronous clipboard
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await reply.locator('.code').getByRole('button', { name: 'Copy' }).click();
  await page.locator('.toasts').getByText('Copied', { exact: true }).first().waitFor();
  assert.equal(await clipboard(), '<b>kept as text</b>');
  await page.evaluate(() => navigator.clipboard.writeText('something else'));
  await page.evaluate(() => {
    const real = navigator.clipboard;
    /** @type {any} */ (window).__clipboard = real;
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true });
  });
  await reply.locator('.code').getByRole('button', { name: 'Copy' }).click();
  const copied = await page.evaluate(async () => {
    for (let i = 0; i < 100; i++) {
      const text = await /** @type {any} */ (window).__clipboard.readText();
      if (text !== 'something else') return text;
      await new Promise((r) => setTimeout(r, 20));
    }
    return 'never copied';
  });
  assert.equal(copied, '<b>kept as text</b>');

  await page.reload();
  await messages().first().waitFor();
});

test('a reply finished where it streamed looks exactly as it does drawn again', async () => {
  await canSend();
  await askAnsweredInPage('Describe it');
  const reply = messages().last();
  // a heading first and a paragraph last; blank lines settle the blocks before them while it streams
  const pieces = ['### Tasting\n\nFirst ', 'paragraph, *bright*.\n\n- cherry\n- ', 'cedar\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n',
    '```py\nx = 1\n```\n\n> poured\n\nLast ', 'words.'];
  for (const t of pieces) {
    await emit('cuvara-token', { parts: [{ t, r: '' }] });
    await page.waitForTimeout(60); // a frame or more: each piece is drawn as it comes
  }
  await reply.getByText('Last words.').waitFor();
  await reply.evaluate((a) => { /** @type {any} */ (a).__streamed = true; });
  await emit('cuvara-done', { stats: { tps: 30, gen_n: 40, finish: 'stop' } });
  await waitIdle();
  await reply.getByRole('button', { name: 'Retry' }).waitFor({ state: 'attached' });
  assert.equal(await reply.evaluate((a) => /** @type {any} */ (a).__streamed), true, 'the streamed reply was finished where it stood');
  /** Where each block of the reply sits in its body, and its text. */
  const look = () => reply.evaluate((a) => {
    const body = /** @type {HTMLElement} */ (a.querySelector('.body'));
    const top = body.getBoundingClientRect().top;
    return {
      text: /** @type {HTMLElement} */ (a).innerText,
      height: Math.round(body.getBoundingClientRect().height),
      blocks: [...body.querySelectorAll('h3, p, ul, li, table, pre, blockquote')].map((e) => [e.tagName, Math.round(e.getBoundingClientRect().top - top), Math.round(e.getBoundingClientRect().height)]),
    };
  });
  const finished = await look();
  assert.equal(finished.blocks[0][0], 'H3');
  await page.keyboard.press('Control+2');
  await page.keyboard.press('Control+1');
  await reply.getByText('Last words.').waitFor();
  assert.equal(await reply.evaluate((a) => /** @type {any} */ (a).__streamed), undefined, 'drawn again');
  assert.deepEqual(await look(), finished);
  await page.reload();
  await messages().first().waitFor();
});

test('Cork closes the bottle; a bottle that cannot be opened says why', async () => {
  await page.getByRole('button', { name: 'Cork' }).click();
  await pill().getByText('No bottle open').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Cork' }).isVisible(), false);
  const status = await host.call('cuvara.status');
  assert.equal(status.value.state, 'idle');

  rmSync(join(cellar, 'gone.gguf'));
  await page.getByRole('combobox', { name: 'Model' }).selectOption({ label: 'gone' });
  await page.getByText(/^Couldn't open gone: .+/).waitFor({ timeout: 60000 });
  await pill().getByText('No bottle open').waitFor();
  await snap(page, 'taste-failed-pour');
  assert.deepEqual(pageErrors, []);
});
