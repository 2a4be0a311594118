// @ts-check
// A graphics processor as a person sees it: the real host and llama-server with llama.cpp's Vulkan backend
// on Mesa's software driver (lavapipe), Debian's Chromium. llama.cpp passes over CPU-type Vulkan devices
// unless GGML_VK_VISIBLE_DEVICES names them, so this host is started with it. One story: Tune lists the
// device, "Detect GPUs" asks again, the bottle's card says it fits in the GPU's memory, "All layers" pours
// it there, and the toast and Taste say how many layers went there.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { tinyModel, axeProblems } from './harness.mjs';
import { openStory, snapShowing, callsOf, until, watchToasts, toastCount, nextToast } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];

// Mesa compiles the backend's shaders at the first pour (a minute on two cores): its cache is kept across runs
const shaders = join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'cuvara/mesa-shaders');

before(async () => {
  mkdirSync(shaders, { recursive: true });
  ({ host, page, close } = await openStory({
    host: {
      env: { GGML_VK_VISIBLE_DEVICES: '0', MESA_SHADER_CACHE_DIR: shaders },
      setup: (h) => { tinyModel(join(h, 'Cuvara/Cellar/grenache.gguf'), ['--layers', '2']); },
    },
    at: '#tune', errors: pageErrors, calls: true, toasts: true,
  }));
});
after(() => close());

test('Tune lists the GPU, Detect GPUs asks again, and All layers pours the bottle onto it', async () => {
  const engineCard = page.getByRole('region', { name: 'Engine' });
  const pc = page.getByRole('region', { name: 'This PC' });
  // the first status has no device list yet: the probe answers a moment later, and Tune shows it
  await engineCard.getByText(/^llvmpipe \(LLVM [\d.]+, \d+ bits\) · [\d.]+ [KMG]B$/).waitFor({ timeout: 60000 });
  await pc.getByText(/^llvmpipe \(LLVM [\d.]+, \d+ bits\) \([\d.]+ [KMG]B free\)$/).waitFor();

  const before = (await callsOf(page, 'cuvara.status')).length;
  await pc.getByRole('button', { name: 'Detect GPUs' }).click();
  await until(async () => (await callsOf(page, 'cuvara.status')).slice(before).some((/** @type {any} */ c) => c.a && c.a.devices === true && c.answered),
    'a status call that probes the devices');
  await pc.getByRole('button', { name: 'Detect GPUs' }).waitFor();
  await pc.getByText(/^llvmpipe \(LLVM /).waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'tune-gpu', '#tc-pc');

  await engineCard.getByRole('group', { name: 'GPU (Vulkan)' }).getByRole('button', { name: 'All layers' }).click();
  await page.goto(host.url.replace(/#.*$/, '') + '#cellar');
  await watchToasts(page);
  // the card says which memory the bottle fits in: with every layer on the GPU, the GPU's
  const bottle = page.getByRole('article', { name: 'grenache' });
  await bottle.getByText('fits in GPU memory').waitFor();
  await snapShowing(page, 'cellar-gpu', '[aria-label="grenache"]');
  const from = await toastCount(page);
  await bottle.getByRole('button', { name: 'Pour' }).click();
  assert.match(await nextToast(page, from), /^🍷 grenache poured in [\d.]+s · 3\/3 layers on GPU$/);
  const [pour] = (await callsOf(page, 'cuvara.load')).slice(-1);
  assert.equal(pour.a.gpu, 'max');

  await page.goto(host.url.replace(/#.*$/, '') + '#taste');
  const tag = page.getByTitle('Layers running on the GPU');
  await tag.waitFor();
  assert.equal(await tag.innerText(), 'GPU 3/3');
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'taste-gpu', '.taste-top');
  assert.deepEqual(pageErrors, []);
});
