// @ts-check
// Several pages on one Cuvara, as people open them: tabs side by side on the real host and llama-server with
// a small fixture model and the page's default settings, in Debian's Chromium. "Reopen last bottle" pours
// once per start of Cuvara, not on a reload or in a new tab; every page follows the engine whoever changed
// it (a status read answered after a newer engine event keeps what the event said), and shows a server that
// died by itself as an error; chats started in two tabs all reach a third, and a chat deleted in one tab stays
// deleted when another tab that had not heard of it yet saves it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, openPage as openTab, readStore, until, watchToasts, toastCount, nextToast, serverPids } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
/** @type {import('playwright-core').Page[]} */ const pages = [];
let model = '';

const BOTTLE = 'tiny-pages';

before(async () => {
  ({ host, browser, close } = await openStory({
    host: { setup: (home) => { model = tinyModel(join(home, 'Cuvara/Cellar', BOTTLE + '.gguf'), ['--type', 'q8_0', '--layers', '2']); } },
    // the default settings, with this bottle as the last one poured ("Reopen last bottle" is on by default)
    store: () => ({ cfg: { last: model } }),
    at: null,
  }));
  // every page records its own calls from its first script on: the method, and once the page has acted on
  // the answer (a task after it settled, so whatever the page does with it has started)
  await browser.context.addInitScript(() => {
    const w = /** @type {any} */ (window);
    w.__boot = [];
    let kit;
    Object.defineProperty(w, 'kessa', {
      configurable: true,
      get: () => kit,
      set: (k) => {
        const call = k.call.bind(k);
        k.call = async (/** @type {string} */ m, /** @type {any} */ a) => {
          const rec = { m, acted: false };
          w.__boot.push(rec);
          try { return await call(m, a); } finally { setTimeout(() => { rec.acted = true; }, 0); }
        };
        kit = k;
      },
    });
  });
});
after(() => close());

/** Opens one more page on the host. */
async function openPage() {
  const p = await openTab(browser, host.url, { errors: pageErrors });
  await watchToasts(p);
  pages.push(p);
  return p;
}

/** @param {import('playwright-core').Page} p */
const pill = (p) => p.getByTitle('Loaded model');
/** @param {import('playwright-core').Page} p */
const listed = (p) => p.locator('#sideExtra .chat-open').allInnerTexts();

/** Waits until the page has acted on its claim to reopen the last bottle; the methods it called until then. @param {import('playwright-core').Page} p */
async function bootCalls(p) {
  await p.waitForFunction(() => /** @type {any} */ (window).__boot.some((/** @type {any} */ r) => r.m === 'cuvara.claimReopen' && r.acted));
  return p.evaluate(() => /** @type {any} */ (window).__boot.map((/** @type {any} */ r) => r.m));
}


/** Sends a message in a new chat and waits for the reply to end. @param {import('playwright-core').Page} p @param {string} text */
async function chatIn(p, text) {
  await p.getByRole('button', { name: 'New chat (Ctrl+N)' }).click();
  const composer = p.getByRole('textbox', { name: 'Message' });
  await composer.fill(text);
  await composer.press('Enter');
  await p.getByRole('log', { name: 'Messages' }).locator('article.msg.bot').waitFor();
  await p.getByRole('button', { name: 'Send' }).waitFor({ timeout: 300000 });
}

test('the last bottle is reopened by the first page only: not in a second tab, nor on a reload after Cork', async () => {
  const a = await openPage();
  assert.ok((await bootCalls(a)).includes('cuvara.load'), 'the first page of this start pours the last bottle');
  await a.locator('#pour.ready').waitFor({ timeout: 120000 });
  assert.equal(await pill(a).innerText(), BOTTLE);

  const b = await openPage();
  assert.ok(!(await bootCalls(b)).includes('cuvara.load'), 'a second tab does not pour again');
  assert.equal(await pill(b).innerText(), BOTTLE);

  // corked by hand in one tab: the other follows, and neither a reload nor a new tab brings the bottle back
  await a.getByRole('button', { name: 'Cork' }).click();
  await pill(b).getByText('No bottle open').waitFor();
  assert.equal(await b.getByRole('button', { name: 'Cork' }).isVisible(), false);
  await a.reload();
  assert.ok(!(await bootCalls(a)).includes('cuvara.load'), 'a reload does not pour');
  assert.equal(await pill(a).innerText(), 'No bottle open');
  assert.equal((await host.call('cuvara.status')).value.state, 'idle');
  assert.deepEqual(pageErrors, []);
});

test('a pour in one tab shows in the other: the pill, the picker, Cork and Send', async () => {
  const [a, b] = pages;
  await a.getByRole('combobox', { name: 'Model' }).selectOption({ label: BOTTLE });
  await b.locator('#pour.ready').waitFor({ timeout: 120000 });
  assert.equal(await pill(b).innerText(), BOTTLE);
  assert.equal(await b.getByRole('combobox', { name: 'Model' }).inputValue(), model);
  assert.equal(await b.getByRole('button', { name: 'Cork' }).isVisible(), true);
  await b.getByRole('textbox', { name: 'Message' }).fill('ready here too');
  assert.equal(await b.getByRole('button', { name: 'Send' }).isDisabled(), false);
  await b.getByRole('textbox', { name: 'Message' }).fill('');
  assert.ok(!(await b.evaluate(() => /** @type {any} */ (window).__boot.some((/** @type {any} */ r) => r.m === 'cuvara.load'))));
});

test('a status answer older than an engine event does not bring back what the event changed', async () => {
  const [a, b] = pages;
  // the second tab's next status answer is held back until the first tab has corked the bottle
  await b.evaluate(() => {
    const w = /** @type {any} */ (window);
    const call = w.kessa.call.bind(w.kessa);
    w.kessa.call = async (/** @type {string} */ m, /** @type {any} */ args) => {
      const v = await call(m, args);
      if (m !== 'cuvara.status' || w.__held) return v;
      w.__held = true;
      return new Promise((r) => { w.__release = () => { r(v); setTimeout(() => { w.__taken = true; }, 0); }; });
    };
  });
  await b.evaluate(() => { location.hash = '#tune'; });  // Tune reads the status as it opens
  await until(() => b.evaluate(() => typeof /** @type {any} */ (window).__release === 'function'), 'a held status answer');
  await a.getByRole('button', { name: 'Cork' }).click();
  await pill(b).getByText('No bottle open').waitFor();
  await b.evaluate(() => /** @type {any} */ (window).__release());
  await until(() => b.evaluate(() => /** @type {any} */ (window).__taken), 'the held answer taken');
  assert.equal(await pill(b).innerText(), 'No bottle open');
  assert.equal(await b.getByRole('button', { name: 'Cork' }).isVisible(), false);

  // poured again for the stories that follow
  await b.evaluate(() => { location.hash = '#chat'; });
  await a.getByRole('combobox', { name: 'Model' }).selectOption({ label: BOTTLE });
  for (const p of [a, b]) await p.locator('#pour.ready').waitFor({ timeout: 120000 });
  assert.deepEqual(pageErrors, []);
});

test('two tabs each start a chat; the other open tab and a third one see both', async () => {
  const [a, b] = pages;
  await chatIn(a, 'Hello from the first tab');
  await chatIn(b, 'Hello from the second tab');
  const both = ['Hello from the second tab', 'Hello from the first tab'];
  await a.locator('#sideExtra .chat-open').nth(1).waitFor();
  assert.deepEqual(await listed(a), both, 'the first tab picks up the second one\'s chat');
  assert.deepEqual(await listed(b), both);
  const c = await openPage();
  await c.locator('#sideExtra .chat-open').nth(1).waitFor();
  assert.deepEqual(await listed(c), both);
  // each chat whole, with its reply (written once the reply has ended)
  const lengths = await until(async () => {
    const now = (await readStore(host, 'chats')).map((/** @type {any} */ x) => x.msgs.length);
    return String(now) === '2,2' && now;
  }, 'both chats stored whole', 10000);
  assert.deepEqual(lengths, [2, 2]);
  assert.deepEqual(pageErrors, []);
});

test('a chat deleted in one tab stays deleted when another tab that had not heard of it saves it', async () => {
  const [a, b, c] = pages;
  // the first tab hears nothing more of other tabs' saves, like a page of another Cuvara on the same data
  await a.evaluate(() => {
    const w = /** @type {any} */ (window);
    const pass = w.__kessaEvent;
    w.__kessaEvent = (/** @type {string} */ name, /** @type {any} */ detail) => { if (name !== 'cuvara-chats') pass(name, detail); };
  });
  await b.locator('#sideExtra .chat-row', { hasText: 'Hello from the first tab' }).getByRole('button', { name: 'Delete' }).click();
  for (const p of [b, c]) await p.locator('#sideExtra .chat-open', { hasText: 'Hello from the first tab' }).waitFor({ state: 'detached' });
  assert.deepEqual(await listed(a), ['Hello from the second tab', 'Hello from the first tab'], 'the first tab has not heard');

  // the first tab changes the deleted chat (a newer change than the deletion) and saves it
  await a.locator('#sideExtra .chat-open', { hasText: 'Hello from the first tab' }).click();
  await a.getByRole('button', { name: 'System' }).click();
  const dialog = a.getByRole('dialog');
  await dialog.getByRole('textbox').fill('Answer in French.');
  await dialog.getByRole('button', { name: 'OK' }).click();
  await a.locator('#sideExtra .chat-open', { hasText: 'Hello from the first tab' }).waitFor({ state: 'detached' });
  assert.deepEqual(await listed(a), ['Hello from the second tab']);
  await c.reload();
  await c.locator('#sideExtra .chat-open').first().waitFor();
  assert.deepEqual(await listed(c), ['Hello from the second tab']);
  const stored = await readStore(host, 'chats');
  assert.deepEqual(stored.map((/** @type {any} */ x) => x.title), ['Hello from the second tab']);
  assert.deepEqual(pageErrors, []);
});

test('a llama-server killed by its process id is an error in every open page', async () => {
  const [a, b] = pages;
  await a.reload();  // hears other tabs again
  await a.locator('#pour.ready').waitFor({ timeout: 120000 });
  const pids = serverPids(model);
  assert.equal(pids.length, 1);
  for (const p of pages) await watchToasts(p);  // again after the reloads
  const seen = await Promise.all(pages.map(async (p) => {
    const n = await toastCount(p);
    return { p, toast: nextToast(p, n) };
  }));
  process.kill(pids[0], 'SIGKILL');
  for (const { p, toast } of seen) {
    assert.match(await toast, /^Engine: the engine stopped unexpectedly(: .+)?$/s);
    await p.locator('#pour.error').waitFor();
    assert.equal(await pill(p).innerText(), 'Engine error — see Tune');
    assert.equal(await p.getByRole('button', { name: 'Cork' }).isVisible(), false);
    assert.equal(await p.getByRole('combobox', { name: 'Model' }).inputValue(), '');
    assert.equal(await p.getByRole('button', { name: 'Send' }).isDisabled(), true);
  }
  const status = (await host.call('cuvara.status')).value;
  assert.equal(status.state, 'error');
  assert.match(status.error, /^the engine stopped unexpectedly/);
  await snap(b, 'pages-engine-stopped');
  assert.deepEqual(await axeProblems(b), []);
  // pouring again from any page clears the error everywhere
  await b.getByRole('combobox', { name: 'Model' }).selectOption({ label: BOTTLE });
  for (const p of pages) await p.locator('#pour.ready').waitFor({ timeout: 120000 });
  assert.deepEqual(pageErrors, []);
});
