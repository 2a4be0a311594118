// @ts-check
// The kit and the desktop bridge in a real browser against the real host: calls and their errors, the
// store, the token across a reload, replies matched by id, host events, the theme engine, the prompt and
// confirm dialogs driven by keyboard and mouse, toasts, icon addresses, the context-menu rule, a dead host,
// and the kit's stylesheet on its own (sizes, contrast in both themes).
import { test, after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startHost, loadAxe } from './harness.mjs';
import { openStory, openPage as openTab, until } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
let close = async () => {};

before(async () => {
  ({ host, browser, close } = await openStory({ host: { env: { CUVARA_TEST_HOOKS: '1' } }, at: null }));
});
after(() => close());

/**
 * A fresh tab on the page once the kit has applied the host's settings (so a later theme change is not
 * undone by them); page errors are collected in `errors`.
 * @param {string} [url] @param {boolean} [themed] false when the host will refuse the page
 */
async function openPage(url = host.url, themed = true) {
  /** @type {string[]} */ const errors = [];
  const page = await openTab(browser, url, { errors });
  await page.waitForFunction((t) => 'kessa' in window && (!t || !!document.documentElement.dataset.motion), themed);
  return { page, errors };
}

/** The promise's outcome inside the page as plain data. */
const settle = `(p) => p.then((value) => ({ ok: true, value }), (e) => ({ ok: false, error: e instanceof Error ? e.message : String(e) }))`;

describe('calls through the bridge', () => {
  test('a call resolves with the host value; a method the host lacks rejects with its name', async () => {
    const { page, errors } = await openPage();
    const got = await page.evaluate(async (settleSrc) => {
      const s = eval(settleSrc);
      const k = /** @type {any} */ (window).kessa;
      return {
        native: k.native, appId: k.appId, desktop: /** @type {any} */ (window).CUVARA_DESKTOP,
        settings: await s(k.settings()),
        fsList: await s(k.fs.list('x')),
        fsRename: await s(k.fs.rename('a', 'b')),
        info: await s(k.sys.info()),
        bad: await s(k.call('cuvara.rename', {})),
      };
    }, settle);
    assert.deepEqual(got.settings, { ok: true, value: { theme: 'dark' } });
    assert.equal(got.native, true);
    assert.equal(got.appId, 'cuvara');
    assert.equal(got.desktop, true);
    assert.deepEqual(got.fsList, { ok: false, error: 'unknown method fs.list' });
    assert.deepEqual(got.fsRename, { ok: false, error: 'unknown method fs.rename' });
    assert.deepEqual(got.info, { ok: false, error: 'unknown method sys.info' });
    assert.equal(got.bad.ok, false);
    assert.ok(got.bad.error.length > 0, 'a host error arrives with its text');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the store: a missing key gives the fallback, values round-trip, namespaces stay apart', async () => {
    const { page } = await openPage();
    const got = await page.evaluate(async () => {
      const k = /** @type {any} */ (window).kessa;
      const never = await k.store.get('kit-never-stored', []);
      const noFallback = await k.store.get('kit-never-stored');
      await k.store.set('kit-round', { a: [1, 'two', null], b: 'ü "q" <x>' });
      await k.shared.set('kit-round', 'shared one');
      return {
        never, noFallback,
        back: await k.store.get('kit-round', 'fallback'),
        shared: await k.shared.get('kit-round'),
      };
    });
    assert.deepEqual(got.never, []);
    assert.equal(got.noFallback, null);
    assert.deepEqual(got.back, { a: [1, 'two', null], b: 'ü "q" <x>' });
    assert.equal(got.shared, 'shared one');
    // what the page stored is what the host holds, under the page's namespace
    assert.deepEqual((await host.call('store.get', { ns: 'cuvara', key: 'kit-round' })).value,
      { a: [1, 'two', null], b: 'ü "q" <x>' });
    await page.close();
  });

  test('saveDocument writes into the Documents folder and says where', async () => {
    const { page } = await openPage();
    const path = await page.evaluate(() => /** @type {any} */ (window).kessa.saveDocument('Kit note.md', '# hi\n'));
    assert.equal(path, 'Documents/Kit note.md');
    assert.equal(readFileSync(join(host.home, 'Documents/Kit note.md'), 'utf8'), '# hi\n');
    await page.locator('.toasts .toast', { hasText: 'Saved to Documents/Kit note.md' }).waitFor();
    await page.close();
  });

  test('a reload without the token query keeps working; a new tab without it is refused', async () => {
    const { page } = await openPage();
    await page.goto(host.origin + '/apps/cuvara/index.html');
    await page.waitForFunction(() => 'kessa' in window && !!document.documentElement.dataset.motion);
    assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).kessa.settings()), { theme: 'dark' });
    const other = await openPage(host.origin + '/apps/cuvara/index.html', false);
    const refused = await other.page.evaluate(`(${settle})(kessa.settings())`);
    assert.deepEqual(refused, { ok: false, error: 'forbidden' });
    await other.page.close();
    await page.close();
  });

  test('replies are matched by id, in any order; unknown and repeated ids are dropped', async () => {
    const { page, errors } = await openPage();
    const got = await page.evaluate(async (settleSrc) => {
      const s = eval(settleSrc);
      const w = /** @type {any} */ (window);
      const h = w.webkit.messageHandlers.kessa || w.__kessaHandler;
      const real = h.postMessage;
      /** @type {any[]} */ const sent = [];
      h.postMessage = (/** @type {string} */ text) => sent.push(JSON.parse(text));
      const a = s(w.kessa.call('first', { x: 1 }));
      const b = s(w.kessa.call('second'));
      const c = s(w.kessa.call('third'));
      h.postMessage = real;
      const [ia, ib, ic] = sent.map((m) => m.id);
      w.__kessaReply(ic + 1000, true, 'nobody asked');
      w.__kessaReply(ib, true, 'b');
      w.__kessaReply(ia, false, 'a failed');
      w.__kessaReply(ia, true, 'a again');
      w.__kessaReply(ic, false, '');
      return { sent, a: await a, b: await b, c: await c };
    }, settle);
    assert.deepEqual(got.sent[0], { id: got.sent[0].id, method: 'first', args: { x: 1 }, app: 'cuvara' });
    assert.deepEqual(got.sent[1].args, {}, 'args default to an empty object');
    assert.equal(got.sent[1].id, got.sent[0].id + 1);
    assert.deepEqual(got.a, { ok: false, error: 'a failed' });
    assert.deepEqual(got.b, { ok: true, value: 'b' });
    assert.deepEqual(got.c, { ok: false, error: 'kessa call failed' });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('host events arrive as "kessa:NAME" window events with their detail', async () => {
    const { page } = await openPage();
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.seen = [];
      for (const n of ['kit-local', 'kit-host'])
        window.addEventListener('kessa:' + n, (e) => w.seen.push([n, /** @type {CustomEvent} */ (e).detail]));
      w.__kessaEvent('kit-local', { a: 1 });
    });
    // the real stream: the host publishes, the bridge hands it to the kit. Events are not replayed, so
    // ping until this page's stream is surely open.
    await page.evaluate(() => window.addEventListener('kessa:kit-ping', () => { /** @type {any} */ (window).pinged = true; }));
    await until(async () => {
      if (await page.evaluate(() => /** @type {any} */ (window).pinged)) return true;
      await host.call('test.emit', { name: 'kit-ping' });
      return false;
    }, 'the page hears the host', 30000);
    await host.call('test.emit', { name: 'kit-host', count: 2, tag: 't' });
    await page.waitForFunction(() => /** @type {any} */ (window).seen.length === 3);
    assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).seen), [
      ['kit-local', { a: 1 }], ['kit-host', { i: 0, tag: 't' }], ['kit-host', { i: 1, tag: 't' }]]);
    await page.close();
  });

  test('after the host ends every call rejects and the stream is reopened a second after each failure', async () => {
    const gone = await startHost();
    const page = await browser.context.newPage();
    // Count stream openings, and the delays the bridge asks for while handling a stream error.
    await page.addInitScript(() => {
      const w = /** @type {any} */ (window);
      w.streams = 0;
      w.retryDelays = [];
      let inError = false;
      const timeout = window.setTimeout;
      w.setTimeout = (/** @type {any} */ fn, /** @type {number} */ ms, /** @type {any[]} */ ...rest) => {
        if (inError) w.retryDelays.push(ms);
        return timeout(fn, ms, ...rest);
      };
      const Original = window.EventSource;
      w.EventSource = class extends Original {
        constructor(/** @type {string} */ url) { super(url); w.streams++; }
        set onerror(/** @type {any} */ fn) {
          super.onerror = (e) => { inError = true; try { fn.call(this, e); } finally { inError = false; } };
        }
      };
    });
    await page.goto(gone.url);
    await page.waitForFunction(() => 'kessa' in window);
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).kessa.settings().then(() => 'ok')), 'ok');
    await gone.stop();
    const calls = await page.evaluate(`Promise.all([kessa.settings(), kessa.store.get('x', 1), kessa.call('cuvara.jobs')].map(${settle}))`);
    for (const c of /** @type {any[]} */ (calls)) {
      assert.equal(c.ok, false);
      assert.ok(c.error.length > 0, 'a failure has a text');
    }
    await page.waitForFunction(() => /** @type {any} */ (window).streams >= 4, null, { timeout: 30000 });
    const { streams, retryDelays } = await page.evaluate(() => ({
      streams: /** @type {any} */ (window).streams, retryDelays: /** @type {any} */ (window).retryDelays }));
    assert.ok(retryDelays.length >= streams - 1, `a retry per failure: ${streams} streams, delays ${retryDelays}`);
    assert.ok(retryDelays.every((/** @type {number} */ ms) => ms === 1000), `every retry waits 1000 ms: ${retryDelays}`);
    await page.close();
  });
});

describe('theme, dialogs, toasts, icons and the context menu', () => {
  test('"kessa:settings" applies the theme: data-theme, accent and its ink, palette, motion, font', async () => {
    const { page } = await openPage();
    const read = () => page.evaluate(() => {
      const r = document.documentElement;
      const v = (/** @type {string} */ n) => r.style.getPropertyValue(n).trim();
      return { theme: r.dataset.theme, motion: r.dataset.motion, glassApps: r.dataset.glassApps,
        accent: v('--accent'), ink: v('--ink'), accent2: v('--accent-2'), bg: v('--bg'), font: v('--font'),
        radius: v('--radius'), zoom: document.body.style.getPropertyValue('zoom') };
    });
    const send = (/** @type {any} */ s) => page.evaluate((d) => /** @type {any} */ (window).__kessaEvent('settings', d), s);
    await send({ theme: 'light', accent: '#ffffff' });
    assert.deepEqual(await read(), { theme: 'light', motion: 'full', glassApps: '0', accent: '#ffffff',
      ink: '#10121a', accent2: '#ffffff', bg: '', font: '', radius: '', zoom: '' });
    await send({ theme: 'dark', accent: '#202020', accent2: '#00ff00', motion: 'reduced', radius: 8,
      palette: { bg: '#010203' }, font: 'Ubuntu', windows: { glassApps: true }, uiScale: 1.25 });
    const dark = await read();
    assert.equal(dark.theme, 'dark');
    assert.equal(dark.ink, '#ffffff');
    assert.equal(dark.accent2, '#00ff00');
    assert.equal(dark.motion, 'reduced');
    assert.equal(dark.glassApps, '1');
    assert.equal(dark.bg, '#010203');
    assert.equal(dark.radius, '8px');
    assert.match(dark.font, /^"Ubuntu", /);
    assert.equal(dark.zoom, '1.25');
    await send({ accent: 'tomato' });
    const reset = await read();
    assert.equal(reset.ink, '#fff', 'a colour that is no hex colour gets white ink');
    assert.equal(reset.accent2, 'tomato', 'the second accent follows the accent');
    assert.equal(reset.bg, '', 'a palette colour not given goes back to the stylesheet');
    assert.equal(reset.theme, 'dark', 'no theme given keeps the theme');
    assert.equal(reset.zoom, '');
    await send(null);
    assert.deepEqual(await read(), reset, 'no settings object changes nothing');
    await page.close();
  });

  test('prompt: a named dialog with the value selected; OK, Enter, Cancel, Escape and the backdrop answer', async () => {
    const { page, errors } = await openPage();
    await page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'opener';
      b.textContent = 'Open';
      document.body.append(b);
      b.focus();
    });
    const open = (/** @type {string} */ value) => page.evaluate((v) => {
      const w = /** @type {any} */ (window);
      w.answer = undefined;
      w.kessa.prompt('Rename bottle', v, 'New name').then((/** @type {any} */ a) => { w.answer = a; });
    }, value);
    const answer = async () => {
      await page.waitForFunction(() => /** @type {any} */ (window).answer !== undefined);
      return page.evaluate(() => /** @type {any} */ (window).answer);
    };
    const dialog = page.getByRole('dialog', { name: 'Rename bottle' });
    const field = dialog.getByRole('textbox', { name: 'Rename bottle' });

    /** @type {[string, () => Promise<void>, string | null][]} */
    const ways = [
      ['OK', async () => { await field.fill('merlot'); await dialog.getByRole('button', { name: 'OK' }).click(); }, 'merlot'],
      ['Enter', async () => { await page.keyboard.press('End'); await page.keyboard.type('-x'); await page.keyboard.press('Enter'); }, 'old-x'],
      ['Cancel', () => dialog.getByRole('button', { name: 'Cancel' }).click(), null],
      ['Escape', () => page.keyboard.press('Escape'), null],
      ['backdrop', () => page.locator('.modal-backdrop').click({ position: { x: 5, y: 5 } }), null],
    ];
    for (const [way, act, want] of ways) {
      await open('old');
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute('aria-modal'), 'true');
      assert.ok(await field.evaluate((el) => el === document.activeElement), `${way}: the field has the focus`);
      assert.deepEqual(await field.evaluate((/** @type {any} */ el) => [el.value, el.selectionStart, el.selectionEnd, el.placeholder]),
        ['old', 0, 3, 'New name'], `${way}: pre-filled and selected`);
      await act();
      assert.equal(await answer(), want, way);
      assert.equal(await page.locator('.modal-backdrop').count(), 0, `${way}: the dialog is gone`);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'opener', `${way}: focus is back`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('confirm: the body and the OK label; the backdrop does not close it; Tab stays inside', async () => {
    const { page } = await openPage();
    const open = () => page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.answer = undefined;
      w.kessa.confirm('Delete this bottle?', 'a.gguf will be removed from the cellar.', 'Delete')
        .then((/** @type {any} */ a) => { w.answer = a; });
    });
    const answer = async () => {
      await page.waitForFunction(() => /** @type {any} */ (window).answer !== undefined);
      return page.evaluate(() => /** @type {any} */ (window).answer);
    };
    const dialog = page.getByRole('dialog', { name: 'Delete this bottle?' });
    const focused = () => page.evaluate(() => document.activeElement?.textContent);

    await open();
    await dialog.waitFor();
    assert.equal(await dialog.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby') || '')?.textContent),
      'a.gguf will be removed from the cellar.');
    await page.locator('.modal-backdrop').click({ position: { x: 5, y: 5 } });
    assert.ok(await dialog.isVisible(), 'a click on the backdrop leaves it open');
    assert.equal(await focused(), 'Delete');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Cancel', 'Tab wraps to the first button');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'Delete', 'Shift+Tab wraps to the last');
    await page.keyboard.press('Enter');
    assert.equal(await answer(), true);

    /** @type {[string, () => Promise<void>, boolean][]} */
    const ways = [
      ['Cancel', () => dialog.getByRole('button', { name: 'Cancel' }).click(), false],
      ['Escape', () => page.keyboard.press('Escape'), false],
      ['Delete', () => dialog.getByRole('button', { name: 'Delete' }).click(), true],
    ];
    for (const [way, act, want] of ways) {
      await open();
      await dialog.waitFor();
      await act();
      assert.equal(await answer(), want, way);
      assert.equal(await dialog.count(), 0, way);
    }

    // a destructive question opens on Cancel, so Enter keeps things; its button is the red one
    await page.evaluate(() => {
      const w = /** @type {any} */ (window);
      w.answer = undefined;
      w.kessa.confirm('Delete this bottle?', 'a.gguf will be removed from the cellar.', 'Delete', true)
        .then((/** @type {any} */ a) => { w.answer = a; });
    });
    await dialog.waitFor();
    assert.equal(await focused(), 'Cancel');
    assert.match(await dialog.getByRole('button', { name: 'Delete' }).getAttribute('class') || '', /\bdanger\b/);
    await page.keyboard.press('Enter');
    assert.equal(await answer(), false);
    await page.close();
  });

  test('toasts show plain text in a polite live region at the bottom centre and go away', async () => {
    const { page } = await openPage();
    await page.evaluate(() => {
      const k = /** @type {any} */ (window).kessa;
      k.toast('Kit <b>one</b>', 400);
      k.toast('Kit two', 60000);
    });
    const region = page.locator('.toasts');
    const one = region.locator('.toast', { hasText: 'Kit <b>one</b>' });
    await one.waitFor();
    assert.equal(await region.count(), 1, 'one shared container');
    assert.equal(await region.getAttribute('role'), 'status');
    assert.equal(await region.getAttribute('aria-live'), 'polite');
    assert.equal(await one.locator('b').count(), 0, 'the message is text, not markup');
    await region.locator('.toast', { hasText: 'Kit two' }).waitFor();
    const box = await region.boundingBox();
    const view = page.viewportSize();
    assert.ok(box && view);
    assert.ok(Math.abs(box.x + box.width / 2 - view.width / 2) <= 2, 'centred');
    assert.ok(box.y + box.height > view.height * 0.8, 'at the bottom');
    await one.waitFor({ state: 'detached' });
    assert.equal(await region.locator('.toast', { hasText: 'Kit two' }).count(), 1, 'a longer toast stays');
    await page.close();
  });

  test('icon addresses are made absolute for elements added or restyled later; other schemes stay', async () => {
    const { page } = await openPage();
    const got = await page.evaluate(async () => {
      const holder = document.createElement('div');
      holder.innerHTML = '<span class="i" style="--i:url(../../sdk/icons/grape.svg)"></span>' +
        '<p><span class="i lg" style="--i:url(data:image/svg+xml,%3Csvg%2F%3E)"></span></p>';
      document.body.append(holder);
      const later = document.createElement('span');
      later.className = 'i';
      document.body.append(later);
      await new Promise((r) => setTimeout(r, 0));
      later.setAttribute('style', '--i:url("../../sdk/icons/zap.svg")');
      await new Promise((r) => setTimeout(r, 0));
      const v = (/** @type {Element} */ el) => /** @type {HTMLElement} */ (el).style.getPropertyValue('--i');
      const [added, data] = holder.querySelectorAll('.i');
      return { added: v(added), data: v(data), restyled: v(later),
        skeleton: v(/** @type {Element} */ (document.querySelector('.brand .i, .bar .i'))) };
    });
    const abs = (/** @type {string} */ name) => `url("${host.origin}/sdk/icons/${name}.svg")`;
    assert.equal(got.added, abs('grape'));
    assert.equal(got.restyled, abs('zap'));
    assert.equal(got.data, 'url(data:image/svg+xml,%3Csvg%2F%3E)');
    assert.equal(got.skeleton, abs('wine'), 'icons already in the page at load');
    await page.close();
  });

  test('a long touch or pen press opens the context menu and swallows its click; a drag or a field does not', async () => {
    const { page } = await openPage();
    const got = await page.evaluate(async () => {
      const holder = document.createElement('div');
      holder.innerHTML = '<div id="held">held</div><div id="dragged">dragged</div><input id="field">' +
        '<div data-no-longpress><span id="marked">marked</span></div><div id="mouse">mouse</div>';
      document.body.append(holder);
      /** @type {string[]} */ const menus = [];
      /** @type {string[]} */ const clicks = [];
      holder.addEventListener('contextmenu', (e) => menus.push(/** @type {Element} */ (e.target).id + ':' + e.button));
      holder.addEventListener('click', (e) => clicks.push(/** @type {Element} */ (e.target).id));
      const el = (/** @type {string} */ id) => /** @type {Element} */ (document.getElementById(id));
      const fire = (/** @type {string} */ id, /** @type {string} */ type, /** @type {string} */ pointerType, dx = 0) =>
        el(id).dispatchEvent(new PointerEvent(type, { bubbles: true, isPrimary: true, pointerId: 7, pointerType,
          clientX: 20 + dx, clientY: 20 }));
      // a timer set after a press fires after that press's own timer would have
      const after = () => new Promise((r) => setTimeout(r, 700));
      /** @type {Record<string, string | undefined>} */ const input = {};

      fire('held', 'pointerdown', 'touch');
      input.touch = document.documentElement.dataset.input;
      await after();
      fire('held', 'pointerup', 'touch');
      el('held').dispatchEvent(new MouseEvent('click', { bubbles: true }));
      el('held').dispatchEvent(new MouseEvent('click', { bubbles: true }));  // only the first click is swallowed

      fire('dragged', 'pointerdown', 'pen');
      fire('dragged', 'pointermove', 'pen', 11);
      await after();
      fire('dragged', 'pointerup', 'pen');
      for (const id of ['field', 'marked']) {
        fire(id, 'pointerdown', 'touch');
        await after();
        fire(id, 'pointerup', 'touch');
      }
      fire('mouse', 'pointerdown', 'mouse');
      input.mouse = document.documentElement.dataset.input;
      await after();
      window.dispatchEvent(new CustomEvent('kessa:touch', { detail: { longPress: false } }));
      fire('held', 'pointerdown', 'touch');
      await after();
      fire('held', 'pointerup', 'touch');
      holder.remove();
      return { menus, clicks, input };
    });
    assert.deepEqual(got, { menus: ['held:2'], clicks: ['held'], input: { touch: 'touch', mouse: 'mouse' } });
    await page.close();
  });

  test('the browser context menu opens only where text is read or typed', async () => {
    const { page } = await openPage();
    const got = await page.evaluate(() => {
      const holder = document.createElement('div');
      holder.innerHTML = '<p id="plain">text</p><input id="in"><textarea id="ta"></textarea>' +
        '<div class="msg"><span id="inMsg">x</span></div><div class="bubble" id="bubble">y</div>' +
        '<pre><span id="inPre">z</span></pre><code id="code">c</code><button id="btn">b</button>';
      document.body.append(holder);
      /** @type {Record<string, boolean>} */ const suppressed = {};
      for (const id of ['plain', 'in', 'ta', 'inMsg', 'bubble', 'inPre', 'code', 'btn']) {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        document.getElementById(id)?.dispatchEvent(e);
        suppressed[id] = e.defaultPrevented;
      }
      holder.remove();
      return suppressed;
    });
    assert.deepEqual(got, { plain: true, in: false, ta: false, inMsg: false, bubble: false, inPre: false,
      code: false, btn: true });
    await page.close();
  });
});

describe('without a native handler', () => {
  test('calls are answered locally: local storage for the store, fixed answers for the rest', async () => {
    // the kit alone, as a page opened for a preview: no bridge
    const page = await browser.context.newPage();
    await page.route(host.origin + '/apps/preview/index.html', (r) => r.fulfill({ contentType: 'text/html',
      body: '<!doctype html><title>Preview</title><script src="../../sdk/kessa.js"></script>' }));
    await page.goto(host.origin + '/apps/preview/index.html');
    await page.waitForFunction(() => 'kessa' in window);
    const got = await page.evaluate(async () => {
      const k = /** @type {any} */ (window).kessa;
      await k.store.set('note', { a: 1 });
      return {
        native: k.native, appId: k.appId,
        missing: await k.store.get('nothing', []),
        back: await k.store.get('note'),
        raw: localStorage.getItem('kessa:preview:note'),
        settings: await k.settings(),
        list: await k.fs.list('x'), read: await k.fs.read('x'), write: await k.fs.write('a', 'b'),
        notify: await k.sys.notify('t'), unlisted: await k.call('cuvara.status'),
        bridge: 'webkit' in window || '__kessaHandler' in window,
      };
    });
    assert.deepEqual(got, { native: false, appId: 'preview', missing: [], back: { a: 1 }, raw: '{"a":1}',
      settings: {}, list: [], read: '', write: true, notify: true, unlisted: null, bridge: false });
    // elsewhere a document is saved as a download
    const [download, name] = await Promise.all([page.waitForEvent('download'),
      page.evaluate(() => /** @type {any} */ (window).kessa.saveDocument('Kit.md', 'text'))]);
    assert.equal(name, 'Kit.md');
    assert.equal(download.suggestedFilename(), 'Kit.md');
    await page.close();
  });
});

describe('the stylesheet on its own', () => {
  // Every component in one page that loads only the kit (and the bridge), served on the host's origin.
  const gallery = `<!doctype html><html lang="en" data-app="cuvara"><head><meta charset="utf-8">
<title>Kit</title><link rel="stylesheet" href="../../sdk/kessa.css"></head><body>
<div class="app"><header class="bar"><span class="i" style="--i:url(../../sdk/icons/wine.svg)"></span>
<strong>Kit</strong><div class="spacer"></div><span class="badge">plain</span><span class="badge gold">gold</span>
<span class="badge rose">rose</span><span class="badge good">good</span><span class="badge warn">warn</span>
<span class="badge bad">bad</span></header>
<div class="split"><nav class="side"><div class="section-label">Section</div>
<button class="list-item active">Active row</button><button class="list-item">Row</button>
<p class="faint">Faint on the side.</p></nav>
<main class="main"><div class="stack">
<div class="row"><button class="btn">Plain</button><button class="btn primary">Primary</button>
<button class="btn ghost">Ghost</button><button class="btn danger">Danger</button>
<button class="btn active">Active</button><button class="btn" disabled>Disabled</button>
<button class="btn icon" id="b-icon" aria-label="Add"><span class="i" style="--i:url(../../sdk/icons/plus.svg)"></span></button>
<button class="btn sm" id="b-sm">Small</button><button class="btn lg" id="b-lg">Large</button>
<span class="btn-group"><button class="btn sm active">One</button><button class="btn sm">Two</button></span></div>
<div class="card"><p class="muted">Muted text on a card.</p><p class="faint">Faint text on a card.</p>
<div class="field"><label for="f1">Label</label><input class="input" id="f1" placeholder="Placeholder">
<span class="help">Help text under a field.</span></div>
<select class="input" aria-label="Pick"><option>One</option></select>
<textarea class="input" aria-label="Text"></textarea>
<label class="switch" id="sw"><input type="checkbox" checked><span class="track"></span>Switch</label>
<input type="range" class="range" aria-label="Range">
<span class="chip">chip</span>
<div class="progress"><i style="width:40%"></i></div>
<table class="table"><thead><tr><th>Name</th><th class="num">Size</th></tr></thead>
<tbody><tr><td>a</td><td class="num">1</td></tr></tbody></table></div>
<div class="glass" style="padding:12px"><p class="muted">Muted on glass.</p><p class="faint">Faint on glass.</p></div>
<div class="grid" style="--min:120px"><div class="card shimmer" style="height:40px"></div><div class="card"><span class="faint">cell</span></div></div>
<span class="i sm" id="i-sm" style="--i:url(../../sdk/icons/x.svg)"></span>
<span class="i lg" id="i-lg" style="--i:url(../../sdk/icons/x.svg)"></span>
<span class="i xl" id="i-xl" style="--i:url(../../sdk/icons/x.svg)"></span>
<span class="sr-only" id="sr">Only for screen readers</span><p hidden class="card" id="hid" style="display:block">hidden</p>
</div></main></div></div>
<script src="shim.js"></script><script src="../../sdk/kessa.js"></script></body></html>`;

  /** @returns {Promise<import('playwright-core').Page>} */
  async function openGallery() {
    const page = await browser.context.newPage();
    await page.route(host.origin + '/apps/cuvara/kit-gallery.html*', (r) =>
      r.fulfill({ contentType: 'text/html; charset=utf-8', body: gallery }));
    await page.goto(`${host.origin}/apps/cuvara/kit-gallery.html?t=${host.token}`);
    await page.waitForFunction(() => 'kessa' in window && document.documentElement.dataset.motion === 'full');
    return page;
  }

  test('component sizes, in the normal and the tablet layout', async () => {
    const page = await openGallery();
    const sizes = () => page.evaluate(() => {
      const box = (/** @type {string} */ sel) => {
        const r = /** @type {Element} */ (document.querySelector(sel)).getBoundingClientRect();
        return [Math.round(r.width), Math.round(r.height)];
      };
      return {
        icon: box('#b-icon'), sm: box('#b-sm')[1], lg: box('#b-lg')[1], track: box('#sw .track'),
        iconSm: box('#i-sm'), iconMd: box('#b-icon .i'), iconLg: box('#i-lg'), iconXl: box('#i-xl'),
        bar: box('.bar')[1], sr: box('#sr'), hidden: box('#hid'),
        mainPad: getComputedStyle(/** @type {Element} */ (document.querySelector('.main'))).padding,
        switchFocusable: (() => {
          const box = /** @type {HTMLElement} */ (document.querySelector('#sw input'));
          box.focus();
          return document.activeElement === box;
        })(),
      };
    });
    assert.deepEqual(await sizes(), {
      icon: [36, 36], sm: 28, lg: 48, track: [44, 26], iconSm: [14, 14], iconMd: [18, 18], iconLg: [24, 24],
      iconXl: [40, 40], bar: 56, sr: [1, 1], hidden: [0, 0], mainPad: '18px', switchFocusable: true,
    });
    await page.evaluate(() => /** @type {any} */ (window).__kessaEvent('touch', { tablet: true, touch: true }));
    const tablet = await sizes();
    assert.deepEqual([tablet.icon, tablet.sm >= 44, tablet.lg], [[44, 44], true, 48]);
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.tablet,
      document.documentElement.dataset.touchscreen, /** @type {any} */ (window).kessa.touch.tablet]), ['1', '1', true]);
    await page.close();
  });

  test('keyboard focus is visible on buttons, fields, list rows and the switch', async () => {
    const page = await openGallery();
    await page.keyboard.press('Shift');  // a keyboard user: focus rings show
    /** @type {[string, string][]} */
    const targets = [['#b-sm', '#b-sm'], ['.list-item.active', '.list-item.active'], ['#f1', '#f1'],
      ['#sw input', '#sw .track'], ['.btn.primary', '.btn.primary']];
    for (const [focus, ring] of targets) {
      await page.locator(focus).focus();
      const look = await page.locator(ring).evaluate((el) => {
        const cs = getComputedStyle(el);
        return { outline: cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2, shadow: cs.boxShadow !== 'none' };
      });
      assert.ok(look.outline || look.shadow, `${focus} shows its focus on ${ring}: ${JSON.stringify(look)}`);
    }
    await page.close();
  });

  test('text keeps its contrast in both themes', async () => {
    const page = await openGallery();
    await loadAxe(page);
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => /** @type {any} */ (window).__kessaEvent('settings', { theme: t }), theme);
      const found = await page.evaluate(async () => {
        const r = await /** @type {any} */ (window).axe.run(document, { runOnly: ['color-contrast'] });
        return r.violations.flatMap((/** @type {any} */ v) => v.nodes.map((/** @type {any} */ n) =>
          n.target.join(' ') + ': ' + (n.failureSummary || '').replace(/\s+/g, ' ')));
      });
      assert.deepEqual(found, [], theme);
    }
    await page.close();
  });

  test('every listed icon and the icon licence are served from the program', async () => {
    const list = readFileSync(join(import.meta.dirname, '../../host/ui_icons.cmake'), 'utf8')
      .match(/set\(CUVARA_ICONS([^)]*)\)/)?.[1].trim().split(/\s+/) ?? [];
    assert.ok(list.length > 50, `the icon list is read: ${list.length}`);
    for (const name of list) {
      const res = await fetch(`${host.origin}/sdk/icons/${name}.svg`);
      assert.equal(res.status, 200, name);
      assert.equal(res.headers.get('content-type'), 'image/svg+xml', name);
      assert.match(await res.text(), /<svg[^>]*viewBox="0 0 24 24"[\s\S]*stroke="currentColor"/, name);
    }
    const licence = await fetch(`${host.origin}/sdk/icons/LICENSE`);
    assert.equal(licence.status, 200);
    assert.match(await licence.text(), /ISC License/);
  });
});
