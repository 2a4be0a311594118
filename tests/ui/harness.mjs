// @ts-check
// Page-test harness: starts the real `cuvara` headless with a throw-away HOME, reads the address it prints,
// and opens it in Debian's Chromium driven by playwright-core (never a downloaded browser).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const depsDir = process.env.CUVARA_DEPS_DIR || join(import.meta.dirname, '../../deps');
const { chromium } = require(join(depsDir, 'node_modules/playwright-core'));

export const buildDir = process.env.CUVARA_BUILD_DIR || join(import.meta.dirname, '../../build');

const chromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

/**
 * Starts cuvara headless; resolves with its address, token and a stop function.
 * @param {{ env?: Record<string, string> }} [opts]
 */
export async function startHost(opts = {}) {
  const home = mkdtempSync(join(tmpdir(), 'cuvara-ui-home-'));
  const child = spawn(join(buildDir, 'cuvara'), [], {
    env: { ...process.env, HOME: home, CUVARA_NO_WINDOW: '1', ...(opts.env || {}) },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let errText = '';
  child.stderr.on('data', (d) => { errText += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('cuvara printed no address: ' + errText)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Cuvara is serving at (\S+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`cuvara exited with ${code}: ${errText}`)); });
  });
  const token = new URL(url).searchParams.get('t') || '';
  const origin = new URL(url).origin;
  return {
    url, token, origin, home,
    /** @param {string} method @param {object} [args] */
    async call(method, args = {}) {
      const res = await fetch(origin + '/api/call', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Cuvara': token },
        body: JSON.stringify({ method, args }),
      });
      return res.json();
    },
    async stop() {
      try { process.kill(-(child.pid ?? 0), 'SIGKILL'); } catch { /* already gone */ }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Opens a fresh Chromium profile; resolves with the context and a close function. */
export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'cuvara-ui-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CUVARA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1280, height: 840 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
