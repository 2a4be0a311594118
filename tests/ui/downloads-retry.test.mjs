// @ts-check
// Downloads that pick themselves up again: the real host fetching over real HTTPS from a small stand-in
// server (Node's own TLS, signed by a certificate authority made here), which can do what a real hub only
// does by accident: drop the connection halfway, go quiet, or answer "busy". Retries resume from the
// ".part" file under the same rules as a resume by hand (same link, If-Range). The page shows the retry line
// on the job card, and a cancel during the pause ends the job at once.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:https';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHost } from './harness.mjs';
import { makeCertificates } from './https-server.mjs';
import { createServer as plainServer } from 'node:net';
import { axeProblems } from './harness.mjs';
import { openStory, until, watchToasts, toastCount, nextToast, snapShowing } from './page-helpers.mjs';

const SIZE = 3 << 20;
const body = Buffer.concat([Buffer.from('GGUF'), randomBytes(SIZE - 4)]);
const sha = (/** @type {Buffer} */ b) => createHash('sha256').update(b).digest('hex');
const TAG = '"v1"';

const certs = mkdtempSync(join(tmpdir(), 'cuvara-ui-retry-'));
makeCertificates(certs);
/** Requests seen, by path: their Range and If-Range headers. @type {Record<string, {range: string, ifRange: string}[]>} */
const hits = {};
/** @type {Set<import('node:net').Socket>} */ const sockets = new Set();

/**
 * The first request of every path sends half the body and then fails as the path says; later requests
 * (which must ask for the rest) are answered as the path says too.
 */
const server = createServer({ key: readFileSync(join(certs, 'server.key')), cert: readFileSync(join(certs, 'server.pem')) }, (req, res) => {
  const path = String(req.url);
  const seen = (hits[path] = hits[path] || []);
  seen.push({ range: String(req.headers.range || ''), ifRange: String(req.headers['if-range'] || '') });
  const first = seen.length === 1;
  const kind = path.split('/')[1];
  if (first) {
    res.writeHead(200, { 'Content-Length': SIZE, ETag: TAG, 'Content-Type': 'application/octet-stream' });
    res.write(body.subarray(0, SIZE / 2), () => {
      if (kind !== 'stall') setTimeout(() => req.socket.destroy(), 50); // a stall just goes quiet
    });
    return;
  }
  if (kind === 'busy') {
    res.writeHead(503, { 'Content-Length': 0 });
    res.end();
    return;
  }
  const m = /^bytes=(\d+)-$/.exec(String(req.headers.range || ''));
  if (!m || req.headers['if-range'] !== TAG) {
    res.writeHead(200, { 'Content-Length': SIZE, ETag: TAG });
    res.end(body);
    return;
  }
  const from = Number(m[1]);
  res.writeHead(206, { 'Content-Length': SIZE - from, 'Content-Range': `bytes ${from}-${SIZE - 1}/${SIZE}`, ETag: TAG });
  res.end(body.subarray(from));
});
server.on('secureConnection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });

/** @type {Awaited<ReturnType<typeof startHost>>} */ let host;
let origin = '';

before(async () => {
  await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
  const addr = server.address();
  origin = 'https://127.0.0.1:' + (typeof addr === 'object' && addr ? addr.port : 0);
  host = await startHost({ env: {
    CUVARA_CA_BUNDLE: join(certs, 'ca.pem'), CUVARA_DOWNLOAD_STALL_SECS: '2', CUVARA_DOWNLOAD_RETRY_PAUSES: '0.3,0.3,0.3,0.3,0.3',
  } });
});
after(async () => {
  await host?.stop();
  for (const s of sockets) s.destroy();
  server.close();
  rmSync(certs, { recursive: true, force: true });
});

/** Starts a download and waits for its job to end; resolves with the job record. @param {any} h @param {string} path */
async function download(h, path) {
  const started = await h.call('cuvara.download', { url: origin + path });
  assert.ok(started.ok, JSON.stringify(started));
  return waitJob(h, started.value);
}
/** @param {any} h @param {string} id @param {number} [tenths] how long to wait, in tenths of a second */
function waitJob(h, id, tenths = 600) {
  return until(async () => {
    const job = (await h.call('cuvara.jobs')).value.find((/** @type {any} */ j) => j.id === id);
    return job && job.state !== 'running' && job;
  }, 'job ' + id + ' ends', tenths * 100);
}
const cellarFile = (/** @type {string} */ name) => join(host.home, 'Cuvara/Cellar', name);

test('a transfer that drops or stalls halfway resumes by itself and lands byte for byte', async () => {
  for (const [path, name] of [['/drop/drop.gguf', 'drop.gguf'], ['/stall/stall.gguf', 'stall.gguf']]) {
    const job = await download(host, path);
    assert.equal(job.state, 'done', JSON.stringify(job));
    assert.equal(job.retry, '', 'no retry line once it is done');
    assert.equal(sha(readFileSync(cellarFile(name))), sha(body), path);
    assert.deepEqual(hits[path], [{ range: '', ifRange: '' }, { range: 'bytes=' + SIZE / 2 + '-', ifRange: TAG }], path);
    assert.equal(existsSync(cellarFile(name) + '.part'), false);
  }
});

test('a server that stays busy ends the job with its last answer after five retries, keeping the .part', async () => {
  const job = await download(host, '/busy/busy.gguf');
  assert.equal(job.state, 'error');
  assert.equal(job.error, 'server said 503 Service Unavailable');
  assert.equal(hits['/busy/busy.gguf'].length, 6, 'the first try and five retries');
  assert.ok(hits['/busy/busy.gguf'].slice(1).every((h) => h.range === 'bytes=' + SIZE / 2 + '-' && h.ifRange === TAG));
  assert.equal(statSync(cellarFile('busy.gguf.part')).size, SIZE / 2, 'kept for a later resume');
  assert.equal(existsSync(cellarFile('busy.gguf')), false);
});

test('the job card shows the retry line, and a cancel during the pause ends the job at once', async () => {
  const { host: slow, page, close } = await openStory({ host: { env: {
    CUVARA_CA_BUNDLE: join(certs, 'ca.pem'), CUVARA_DOWNLOAD_RETRY_PAUSES: '60,60,60,60,60', CUVARA_TEST_HOOKS: '1' } } });
  try {
    // events are not replayed: the download starts once the page hears the host and its script has drawn the
    // tabs (the shim may open the stream before the page's own script has run and listens)
    await page.locator('#tabs [aria-current="page"]').waitFor();
    await until(async () => (await slow.call('test.subscribers')).value >= 1, 'the page listens to the host');
    const started = await slow.call('cuvara.download', { url: origin + '/drop/wait.gguf' });
    const card = page.locator('#jobs [data-job="' + started.value + '"]');
    await card.getByText('retrying in 60 s, attempt 1 of 5').waitFor({ timeout: 30000 });
    await card.getByRole('button', { name: 'Cancel' }).click();
    const job = await waitJob(slow, started.value, 300); // well inside the minute's pause
    assert.equal(job.state, 'cancelled');
    await card.getByText('Cancelled').waitFor();
    assert.equal(hits['/drop/wait.gguf'].length, 1, 'no second try after the cancel');
  } finally {
    await close();
  }
});

test('a link ending in "/" lands under its name, and a failed download is told in our words with the detail kept', async () => {
  const { host: h, page, close } = await openStory({ at: '#cellar', host: { env: {
    CUVARA_CA_BUNDLE: join(certs, 'ca.pem'), CUVARA_DOWNLOAD_RETRY_PAUSES: '0.3,0.3,0.3,0.3,0.3', CUVARA_TEST_HOOKS: '1' } } });
  try {
    await page.getByRole('heading', { name: 'The Cellar', level: 1 }).waitFor();
    await watchToasts(page);
    const link = page.getByRole('textbox', { name: 'Download link' });
    await link.fill(origin + '/drop/slashed.gguf/');
    await page.getByRole('form', { name: 'Fetch a bottle' }).getByRole('button', { name: 'Fetch' }).click();
    await page.getByRole('article', { name: 'slashed' }).waitFor({ timeout: 60000 });
    assert.equal(sha(readFileSync(join(h.home, 'Cuvara/Cellar/slashed.gguf'))), sha(body));
    assert.equal(existsSync(join(h.home, 'Cuvara/Cellar/.gguf')), false);

    // a port nobody listens on
    const closed = await new Promise((resolve) => {
      const s = plainServer().listen(0, '127.0.0.1', () => { const a = s.address(); s.close(() => resolve(typeof a === 'object' && a ? a.port : 0)); });
    });
    const from = await toastCount(page);
    await link.fill(`https://127.0.0.1:${closed}/gone.gguf`);
    await page.getByRole('form', { name: 'Fetch a bottle' }).getByRole('button', { name: 'Fetch' }).click();
    assert.equal(await nextToast(page, from), 'gone.gguf: could not connect to the server');
    const card = page.locator('#jobs .job', { hasText: 'gone.gguf' });
    await card.getByText('could not connect to the server', { exact: true }).waitFor();
    await card.getByText('Details').click();
    const detail = card.locator('.job-detail code');
    await detail.waitFor();
    assert.notEqual(await detail.innerText(), '');
    assert.doesNotMatch(await detail.innerText(), /^could not connect to the server$/);
    assert.deepEqual(await axeProblems(page), []);
    await snapShowing(page, 'cellar-download-failed', '#jobs');
    // it stays until it is dismissed
    await card.getByRole('button', { name: 'Dismiss' }).click();
    await card.waitFor({ state: 'detached' });
  } finally {
    await close();
  }
});
