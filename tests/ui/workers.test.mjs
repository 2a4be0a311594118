// @ts-check
// The Workers card of the Tune screen against the real host and a real `cuvara --worker` on a loopback
// port: the notes and the command to start a worker, a refused address, adding a worker that answers and
// one that does not, each with its state, removing one, and the state of a worker the open bottle uses.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { tinyModel, snap, axeProblems, buildDir } from './harness.mjs';
import { openStory, readStore, until } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {import('node:child_process').ChildProcess} */ let worker;
const workerHome = mkdtempSync(join(tmpdir(), 'cuvara-ui-worker-'));
/** @type {string[]} */ const pageErrors = [];
let bottle = '';
let live = '';    // the worker's address
let silent = '';  // an address where nothing listens

/** A loopback port that was free a moment ago. */
function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const a = /** @type {import('node:net').AddressInfo} */ (s.address());
      s.close(() => resolve(a.port));
    });
  });
}

before(async () => {
  live = '127.0.0.1:' + (await freePort());
  silent = '127.0.0.1:' + (await freePort());
  worker = spawn(join(buildDir, 'cuvara'), ['--worker', '--listen', live, '--threads', '1'], {
    env: { ...process.env, HOME: workerHome }, stdio: ['ignore', 'pipe', 'ignore'], detached: true,
  });
  await new Promise((resolve, reject) => {
    let out = '';
    worker.stdout?.on('data', (d) => { out += d; if (out.includes('\n')) resolve(out); });
    worker.on('exit', (code) => reject(new Error('the worker ended with ' + code)));
  });
  ({ host, page, close } = await openStory({
    host: { setup: (home) => { bottle = tinyModel(join(home, 'Cuvara/Cellar/grenache.Q8_0.gguf'), ['--type', 'q8_0', '--layers', '2']); } },
    at: '#tune', errors: pageErrors,
  }));
});
after(async () => {
  await close();
  try { process.kill(-(worker?.pid ?? 0), 'SIGKILL'); } catch { /* already gone */ }
  rmSync(workerHome, { recursive: true, force: true });
});

const card = () => page.getByRole('region', { name: 'Workers' });
const rows = () => page.getByRole('list', { name: 'Workers' }).getByRole('listitem').allInnerTexts();
/** The state text of one worker's row. @param {string} address */
const stateOf = (address) => page.getByRole('listitem').filter({ hasText: address }).locator('.worker-state').innerText();
/** The engine options the page has stored. */
const storedEngine = async () => (await readStore(host, 'cfg'))?.engine;
const storedWorkers = async () => (await storedEngine())?.workers;
/** Waits until the store holds these workers (the page writes its settings a moment after a change). @param {string[]} want */
const workersStored = (want) =>
  until(async () => JSON.stringify(await storedWorkers()) === JSON.stringify(want), 'the store holds ' + want.join(', '));

/** Types a worker and adds it with the button, or with Enter in the field. @param {string} text @param {boolean} [enter] */
async function add(text, enter = false) {
  const field = card().getByRole('textbox', { name: 'Add a worker' });
  await field.fill(text);
  if (enter) await field.press('Enter');
  else await card().getByRole('button', { name: 'Add' }).click();
}

test('the Workers card adds and removes workers and shows what each one answers', async () => {
  await card().waitFor();
  assert.deepEqual(await rows(), ['No workers: models run on this PC alone.']);
  assert.match(await card().innerText(), /Workers share memory, not speed/);
  assert.match(await card().innerText(), /Workers have no password: add only machines on a network you trust\./);
  assert.equal(await card().locator('code', { hasText: 'cuvara --worker --listen 0.0.0.0:50052' }).count(), 1);
  assert.equal(await card().getByRole('combobox', { name: 'Give up on a silent reply after' }).inputValue(), '60');

  // what is typed stays through redraws of the screen, here leaving Tune and coming back
  const field = card().getByRole('textbox', { name: 'Add a worker' });
  await field.fill('studio');
  await page.keyboard.press('Control+1');
  await page.getByRole('heading', { name: 'Tune for speed' }).waitFor({ state: 'detached' });
  await page.keyboard.press('Control+4');
  assert.equal(await field.inputValue(), 'studio');

  // not an address: refused with a word on how to type one
  await add('studio');
  await page.getByText('Type the worker as address:port, like 192.168.1.20:50052').waitFor();
  assert.deepEqual(await rows(), ['No workers: models run on this PC alone.']);

  // a worker that answers, then one where nothing listens
  await add(live);
  await until(async () => /^Answering · engine 6\.0\.0 · .+ free of .+/.test(await stateOf(live)), 'the worker answers');
  await add(silent, true);
  await until(async () => (await stateOf(silent)) === 'Not answering', 'the silent worker shows');
  assert.equal(await card().getByRole('textbox', { name: 'Add a worker' }).inputValue(), '');
  await workersStored([live, silent]);
  await add(live);
  await page.getByText(live + ' is already a worker').waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'tune-workers', card());

  await card().getByRole('button', { name: 'Remove worker ' + silent }).click();
  assert.equal((await rows()).length, 1);
  await workersStored([live]);
  await card().getByRole('combobox', { name: 'Give up on a silent reply after' }).selectOption('120');
  await until(async () => (await storedEngine())?.stall === 120, 'the time-out is stored');

  // poured with the worker: the next repaint shows it in use
  const load = await host.call('cuvara.load', { path: bottle, ctx: 1024, turbo: false, workers: [live] });
  assert.equal(load.ok, true, JSON.stringify(load));
  await until(async () => (await stateOf(live)).startsWith('In use by the open bottle'), 'the worker shows in use');
  assert.deepEqual(pageErrors, []);
});
