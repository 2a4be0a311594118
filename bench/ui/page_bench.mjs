// @ts-check
// The page under load in Chromium, against the real host: a long reply (code fences, a table, lists) streamed
// at 1,000 tokens per second through the kit's event hook, in 40 ms batches as the host sends them, and a
// history of 200 chats of 50 messages loaded at start and switched between.
// Prints the longest main-thread task while streaming (from Chromium's own trace), the frames that repainted
// the reply, whether every token was shown, and the time to open a chat; then the same reply streamed into
// both columns of a compared turn at once, with its longest task; with the goals as ratios.
//   node bench/ui/page_bench.mjs [BUILD_DIR]
import { join } from 'node:path';

process.env.CUVARA_BUILD_DIR ||= process.argv[2] || join(import.meta.dirname, '../../build');
const { startHost, openBrowser, tinyModel } = await import('../../tests/ui/harness.mjs');

const TOKENS = 4000;
const RATE = 1000; // tokens per second
const BATCH_MS = 40; // the host's token batching
const CHATS = 200;
const PER_CHAT = 50;
const OPENED = 40; // chats opened one after another for the timing

/** A reply of about `n` tokens mixing the constructs the renderer knows; returned as its tokens. */
function replyTokens(n) {
  const pieces = [
    '### Tasting notes\n', 'The **first** sip is *bright*, with `tannin` and a [link](https://example.org).\n\n',
    '- dark cherry\n- cedar and *smoke*\n- a long, dry finish\n\n', '1. Decant\n2. Wait **twenty** minutes\n3. Pour\n\n',
    '| Wine | Year | Score |\n|---|:-:|--:|\n| Corvello | 2019 | 92 |\n| Rosso | 2021 | 88 |\n\n',
    '```python\ndef pour(glass, ml=150):\n    for i in range(ml):\n        glass.fill(i)\n    return glass\n```\n\n',
    '> Wine is bottled poetry.\n\n', 'A plain paragraph that goes on for a while, describing the wine and the meal it goes with.\n\n',
  ];
  let text = '';
  for (let i = 0; text.length < n * 4; i++) text += pieces[i % pieces.length];
  /** @type {string[]} */ const tokens = [];
  for (let i = 0; i < text.length && tokens.length < n; i += 4) tokens.push(text.slice(i, i + 4));
  return tokens;
}

function history() {
  const chats = [];
  const body = replyTokens(120).join('');
  for (let c = 0; c < CHATS; c++) {
    const msgs = [];
    for (let m = 0; m < PER_CHAT; m++) {
      msgs.push(m % 2 === 0 ? { role: 'user', content: `Question ${m} of chat ${c}: what goes with this?` }
        : { role: 'assistant', content: body, model: 'bench', stats: { tps: 50.5, gen_n: 120, ttft: 0.05, finish: 'stop' } });
    }
    chats.push({ id: 'c' + c, title: `Chat ${c}`, persona: 'default', sys: null, msgs, at: Date.now() - c * 1000 });
  }
  return chats;
}

/**
 * Longest RunTask on the page's main thread from a Chromium trace, in ms: those that began between the page's
 * "stream-start" and "stream-end" marks (the first and the last token event) and those after the end (the done
 * event's redraw).
 */
function longestTasks(/** @type {any[]} */ events) {
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args && e.args.name === 'CrRendererMain').map((e) => e.pid + ':' + e.tid));
  const first = events.find((e) => e.name === 'stream-start');
  const mark = events.find((e) => e.name === 'stream-end');
  const start = first ? first.ts : -Infinity, end = mark ? mark.ts : Infinity;
  let during = 0, after = 0;
  for (const e of events) {
    if (e.ph === 'X' && (e.name === 'RunTask' || e.name === 'ThreadControllerImpl::RunTask') && main.has(e.pid + ':' + e.tid)) {
      if (e.ts < start) continue;
      if (e.ts < end) during = Math.max(during, (e.dur || 0) / 1000);
      else after = Math.max(after, (e.dur || 0) / 1000);
    }
  }
  return { during, after };
}

/**
 * Waits out the start of a trace: Chromium then repaints the whole page with its paint instrumentation on (tasks
 * of 50 to 150 ms with no script in them, in the first few hundred milliseconds), which is not the page's work.
 * @param {import('playwright-core').Page} page
 */
const settleTrace = (page) => page.waitForTimeout(1000);

const median = (/** @type {number[]} */ xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const host = await startHost({ setup: (home) => { tinyModel(join(home, 'Cuvara/Cellar/bench.gguf'), ['--type', 'q8_0']); } });
const browser = await openBrowser();
try {
  const chats = history();
  const stored = await host.call('store.set', { ns: 'cuvara', key: 'chats', value: chats });
  if (!stored.ok) throw new Error('store.set: ' + stored.error);
  await host.call('store.set', { ns: 'cuvara', key: 'cfg', value: { last: join(host.home, 'Cuvara/Cellar/bench.gguf') } });
  const page = await browser.context.newPage();
  await page.goto(host.url);
  await page.getByTitle('Loaded model').getByText('bench', { exact: true }).waitFor({ timeout: 120000 });
  await page.locator('#sideExtra .chat-open').nth(CHATS - 1).waitFor();

  // opening chats: click to the next frame having been produced
  const opens = await page.evaluate(async (n) => {
    const times = [];
    for (let i = 1; i <= n; i++) {
      const rows = document.querySelectorAll('#sideExtra .chat-open');
      const row = /** @type {HTMLElement} */ (rows[(i * 7) % rows.length]);
      const t0 = performance.now();
      row.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      times.push(performance.now() - t0);
    }
    return times;
  }, OPENED);

  // searching the Tastings list: each keystroke to the next frame (the page has read every chat's text ahead)
  const searches = await page.evaluate(async () => {
    const box = /** @type {HTMLInputElement} */ (document.getElementById('chatSearch'));
    const times = [];
    for (const word of ['vintage', 'zzqx', 'tannin']) {
      for (let i = 1; i <= word.length; i++) {
        box.value = word.slice(0, i);
        const t0 = performance.now();
        box.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        times.push(performance.now() - t0);
      }
    }
    box.value = '';
    box.dispatchEvent(new Event('input', { bubbles: true }));
    return times;
  });

  // streaming: a new chat, the chat call answered in the page, tokens fed through the kit's event hook
  await page.keyboard.press('Control+n');
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    const call = w.kessa.call.bind(w.kessa);
    w.kessa.call = (/** @type {string} */ m, /** @type {any} */ a) => (m === 'cuvara.chat' ? (w.__turn = a.id, Promise.resolve(a.id)) : call(m, a));
  });
  await page.getByRole('textbox', { name: 'Message' }).fill('Tell me everything about this wine.');
  await page.getByRole('textbox', { name: 'Message' }).press('Enter');
  await page.waitForFunction(() => /** @type {any} */ (window).__turn);

  const cdp = await browser.context.newCDPSession(page);
  /** @type {any[]} */ const traceEvents = [];
  cdp.on('Tracing.dataCollected', (d) => traceEvents.push(...d.value));
  const traced = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing,__metadata', transferMode: 'ReportEvents' });
  await settleTrace(page);

  const tokens = replyTokens(TOKENS);
  const result = await page.evaluate(async ({ tokens, rate, batchMs }) => {
    const w = /** @type {any} */ (window);
    const per = Math.round((rate * batchMs) / 1000);
    performance.mark('stream-start');
    let repaints = 0, frames = 0, streaming = true;
    const body = () => document.querySelector('article.msg.streaming .body');
    const watched = new Set();
    const mo = new MutationObserver((records) => { const b = body(); if (b && records.some((r) => b.contains(r.target))) repaints++; });
    const watch = () => { const b = body(); if (b && !watched.has(b)) { watched.add(b); mo.observe(b, { childList: true, subtree: true }); } };
    const tick = () => { frames++; watch(); if (streaming) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    const t0 = performance.now();
    for (let i = 0; i < tokens.length; i += per) {
      w.__kessaEvent('cuvara-token', { id: w.__turn, parts: tokens.slice(i, i + per).map((t) => ({ t, r: '' })) });
      const due = t0 + ((i + per) / rate) * 1000;
      await new Promise((r) => setTimeout(r, Math.max(0, due - performance.now())));
    }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    performance.mark('stream-end');
    streaming = false;
    await new Promise((r) => setTimeout(r, 50)); // the done event in a task of its own
    const shownBeforeDone = (body() || { textContent: '' }).textContent || '';
    const secs = (performance.now() - t0) / 1000;
    w.__kessaEvent('cuvara-done', { id: w.__turn, stats: { tps: rate, gen_n: tokens.length, ttft: 0.01, finish: 'stop' } });
    mo.disconnect();
    const last = document.querySelectorAll('article.msg.bot');
    const finalText = last[last.length - 1].querySelector('.body')?.textContent || '';
    return { repaints, frames, secs, events: Math.ceil(tokens.length / per), shownBeforeDone, finalText };
  }, { tokens, rate: RATE, batchMs: BATCH_MS });

  await cdp.send('Tracing.end');
  await traced;
  const worst = longestTasks(traceEvents);
  // the history is written 300 ms after the reply ends: the stored reply must be every token, in order
  let reply = '';
  for (let i = 0; i < 100 && reply !== tokens.join(''); i++) {
    await page.waitForTimeout(200);
    const saved = await host.call('store.get', { ns: 'cuvara', key: 'chats' });
    reply = saved.value[0].msgs[1]?.content || '';
  }
  const squeeze = (/** @type {string} */ s) => s.replace(/[^A-Za-z0-9]/g, '');
  const lastWords = squeeze(tokens.slice(-12).join('')).slice(-16);
  const onScreen = squeeze(result.shownBeforeDone).endsWith(lastWords) && squeeze(result.finalText).includes(lastWords);

  console.log(`streamed ${TOKENS} tokens in ${result.events} events over ${result.secs.toFixed(2)} s (${(TOKENS / result.secs).toFixed(0)} tok/s offered)`);
  console.log(`longest main-thread task while streaming: ${worst.during.toFixed(1)} ms   (goal 50 ms: ${(worst.during / 50).toFixed(2)}x); the redraw when it ends: ${worst.after.toFixed(1)} ms (goal 50 ms: ${(worst.after / 50).toFixed(2)}x)`);
  console.log(`frames: ${result.frames} drawn, ${result.repaints} repainted the reply for ${result.events} token events (${(result.repaints / result.events).toFixed(2)} repaints per event; at most one per frame)`);
  console.log(`every token shown: ${reply === tokens.join('') && onScreen ? 'yes' : 'NO'} (stored reply ${reply === tokens.join('') ? 'equals' : 'DIFFERS FROM'} the ${TOKENS} tokens; the last ones ${onScreen ? 'were' : 'were NOT'} on screen before the done event)`);
  if (process.env.BENCH_VERBOSE) console.log('opens', opens.map((t) => t.toFixed(0)).join(' '));

  // Compare: the same reply streamed into both columns at once (two turns, their batches interleaved), with the
  // bench bottle in the second glass too
  const second = await host.call('cuvara.load', { path: join(host.home, 'Cuvara/Cellar/bench.gguf'), glass: 2, ctx: 2048 });
  if (!second.ok) throw new Error('the second glass: ' + second.error);
  await page.keyboard.press('Control+n');
  await page.getByRole('button', { name: 'Compare', exact: true }).click();
  await page.getByRole('combobox', { name: 'Second bottle' }).getByText('bench').waitFor({ state: 'attached' });
  await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.querySelector('[data-act="send"]'))).disabled);
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__turns = [];
    const call = w.kessa.call.bind(w.kessa);
    w.kessa.call = (/** @type {string} */ m, /** @type {any} */ a) => (m === 'cuvara.chat' ? (w.__turns.push(a.id), Promise.resolve(a.id)) : call(m, a));
  });
  await page.getByRole('textbox', { name: 'Message' }).fill('Compare these two wines.');
  await page.getByRole('textbox', { name: 'Message' }).press('Enter');
  await page.waitForFunction(() => /** @type {any} */ (window).__turns.length === 2);
  /** @type {any[]} */ const pairTrace = [];
  const pairDone = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  cdp.removeAllListeners('Tracing.dataCollected');
  cdp.on('Tracing.dataCollected', (d) => pairTrace.push(...d.value));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing,__metadata', transferMode: 'ReportEvents' });
  await settleTrace(page);
  const pair = await page.evaluate(async ({ tokens, rate, batchMs }) => {
    const w = /** @type {any} */ (window);
    const per = Math.round((rate * batchMs) / 1000);
    performance.mark('stream-start');
    const t0 = performance.now();
    for (let i = 0; i < tokens.length; i += per) {
      for (const id of w.__turns) w.__kessaEvent('cuvara-token', { id, parts: tokens.slice(i, i + per).map((t) => ({ t, r: '' })) });
      const due = t0 + ((i + per) / rate) * 1000;
      await new Promise((r) => setTimeout(r, Math.max(0, due - performance.now())));
    }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    performance.mark('stream-end');
    const shown = [...document.querySelectorAll('article.msg.pair.streaming .pair-col .body')].map((b) => b.textContent || '');
    await new Promise((r) => setTimeout(r, 50)); // the done events in a task of their own, after the mark
    for (const id of w.__turns) w.__kessaEvent('cuvara-done', { id, stats: { tps: rate, gen_n: tokens.length, ttft: 0.01, finish: 'stop' } });
    return { secs: (performance.now() - t0) / 1000, shown };
  }, { tokens, rate: RATE, batchMs: BATCH_MS });
  await cdp.send('Tracing.end');
  await pairDone;
  const pairWorst = longestTasks(pairTrace);
  const bothShown = pair.shown.length === 2 && pair.shown.every((t) => squeeze(t).endsWith(lastWords));
  console.log(`compare: ${TOKENS} tokens into each of two columns over ${pair.secs.toFixed(2)} s; longest main-thread task while both stream: ${pairWorst.during.toFixed(1)} ms   (goal 50 ms: ${(pairWorst.during / 50).toFixed(2)}x); the redraw when they end: ${pairWorst.after.toFixed(1)} ms (goal 50 ms: ${(pairWorst.after / 50).toFixed(2)}x); every token shown in both: ${bothShown ? 'yes' : 'NO'}`);
  console.log(`search keystroke (200 chats x 50 messages): first ${searches[0].toFixed(1)} ms, median ${median(searches).toFixed(1)} ms, worst ${Math.max(...searches).toFixed(1)} ms over ${searches.length}   (goal 50 ms: ${(Math.max(...searches) / 50).toFixed(2)}x)`);
  console.log(`open a chat (200 chats x 50 messages): median ${median(opens).toFixed(1)} ms, worst ${Math.max(...opens).toFixed(1)} ms over ${OPENED}   (goal 50 ms: ${(Math.max(...opens) / 50).toFixed(2)}x)`);
} finally {
  await browser.close();
  await host.stop();
}
