// @ts-check
// The page loads from the real host in a real browser and reaches the host through its call endpoint.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { openStory } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('./page-helpers.mjs').Browser} */ let browser;
let close = async () => {};

before(async () => {
  ({ host, browser, close } = await openStory({ at: null }));
});
after(() => close());

test('page loads with its title and no script errors', async () => {
  const page = await browser.context.newPage();
  /** @type {string[]} */ const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const res = await page.goto(host.url);
  assert.equal(res?.status(), 200);
  assert.equal(await page.title(), 'Cuvara');
  assert.equal(await page.getAttribute('html', 'data-app'), 'cuvara');
  assert.deepEqual(errors, []);
});

test('a missing file is 404 and the endpoint refuses calls without the token', async () => {
  const missing = await fetch(host.origin + '/apps/cuvara/no-such-file.js');
  assert.equal(missing.status, 404);
  const refused = await fetch(host.origin + '/api/call', { method: 'POST', body: '{"method":"cuvara.jobs"}' });
  assert.equal(refused.status, 403);
  const ok = await host.call('cuvara.jobs');
  assert.equal(ok.ok, true);
});
