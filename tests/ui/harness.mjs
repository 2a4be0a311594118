// @ts-check
// Page-test harness: starts the real `cuvara` headless with a throw-away HOME, reads the address it prints,
// and opens it in Debian's Chromium driven by playwright-core (never a downloaded browser).
// When CUVARA_TEST_WINDOWS_HOST names Cuvara.exe, the host started is that program under Wine instead
// (through CUVARA_TEST_WINE_RUN, tests/windows/wine-run.sh, in the prefix CUVARA_TEST_WINE_PREFIX), with the
// throw-away home seen on drive Z: as its CUVARA_TEST_HOME.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const depsDir = process.env.CUVARA_DEPS_DIR || join(import.meta.dirname, '../../deps');
const { chromium } = require(join(depsDir, 'node_modules/playwright-core'));

export const buildDir = process.env.CUVARA_BUILD_DIR || join(import.meta.dirname, '../../build');

/** Whether the host started is Cuvara.exe under Wine. */
export const windowsHost = () => !!process.env.CUVARA_TEST_WINDOWS_HOST;
/** A path of this machine as the host names it towards the page: "Z:" in front for the Windows host.
 * @param {string} local */
export const hostPath = (local) => (windowsHost() ? 'Z:' + local : local);
/** The program to start and its first arguments. */
function hostCommand() {
  if (!windowsHost()) return [join(buildDir, 'cuvara')];
  const need = (/** @type {string} */ name) => {
    const v = process.env[name];
    if (!v) throw new Error(name + ' is not set: the Windows host runs through wine-run.sh in a prefix');
    return v;
  };
  return [need('CUVARA_TEST_WINE_RUN'), need('CUVARA_TEST_WINE_PREFIX'), need('CUVARA_TEST_WINDOWS_HOST')];
}

const chromiumFlags = [
  '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic',
];

/** Hosts still running: they sit in their own process groups, so they are ended by hand when this process exits
 * (a test file that stops early would otherwise leave them and their engines behind). */
const running = new Set();
process.on('exit', () => {
  for (const c of running) { try { process.kill(-(c.pid ?? 0), 'SIGKILL'); } catch { /* already gone */ } }
});

/**
 * Starts cuvara headless; resolves with its address, token and a stop function. `setup` runs on the fresh
 * HOME before the host starts (to put bottles in the cellar or in Downloads). The Windows host's home is a
 * folder whose name is not ASCII, so every name it meets must reach the system as UTF-16.
 * @param {{ env?: Record<string, string>, setup?: (home: string) => void }} [opts]
 */
export async function startHost(opts = {}) {
  const top = mkdtempSync(join(tmpdir(), 'cuvara-ui-home-'));
  const home = windowsHost() ? join(top, 'Résumé 模型') : top;
  mkdirSync(home, { recursive: true });
  if (opts.setup) opts.setup(home);
  /** @type {Record<string, string | undefined>} */
  const env = { ...process.env, HOME: home, CUVARA_NO_WINDOW: '1', ...(opts.env || {}) };
  if (windowsHost()) Object.assign(env, { CUVARA_TEST_HOOKS: '1', CUVARA_TEST_HOME: 'Z:' + home.replace(/\//g, '\\') });
  const [program, ...args] = hostCommand();
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  running.add(child);
  child.on('exit', () => running.delete(child));
  let errText = '';
  child.stderr.on('data', (d) => { errText += d; });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('cuvara printed no address: ' + errText)), windowsHost() ? 120000 : 30000);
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
    /** Ends the host (and its engine) at once, keeping its HOME. */
    kill() {
      try { process.kill(-(child.pid ?? 0), 'SIGKILL'); } catch { /* already gone */ }
    },
    async stop() {
      try { process.kill(-(child.pid ?? 0), 'SIGKILL'); } catch { /* already gone */ }
      rmSync(top, { recursive: true, force: true });
    },
  };
}

/**
 * Writes a small real model (random weights, real vocabulary) with the fixture builder.
 * @param {string} path @param {string[]} [args] e.g. ['--type', 'q8_0', '--layers', '4']
 */
export function tinyModel(path, args = []) {
  mkdirSync(dirname(path), { recursive: true });
  execFileSync(join(buildDir, 'tests/tiny-model'), [path, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  return path;
}

/** Screenshots land here, one per state, theme and window size. */
export const shotDir = join(buildDir, 'ui-shots');

const sizes = [{ width: 1280, height: 840 }, { width: 900, height: 700 }];

/**
 * Saves screenshots of the page's current state in both themes at both window sizes, then puts the page
 * back as it was (dark, its own size). The theme is switched through the kit's event hook, as the host would.
 * `show`, when given, is scrolled into view at each size (a card far down a screen).
 * @param {import('playwright-core').Page} page @param {string} name
 * @param {import('playwright-core').Locator} [show]
 */
export async function snap(page, name, show) {
  mkdirSync(shotDir, { recursive: true });
  const own = page.viewportSize();
  for (const size of sizes) {
    await page.setViewportSize(size);
    if (show) await show.scrollIntoViewIfNeeded();
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      // a loaded machine (a host under Wine beside other suites) can take long over a full-page picture
      await page.screenshot({ path: join(shotDir, `${name}-${theme}-${size.width}x${size.height}.png`), timeout: 120000 });
    }
  }
  await setTheme(page, 'dark');
  if (own) await page.setViewportSize(own);
}

/** @param {import('playwright-core').Page} page @param {string} theme */
export async function setTheme(page, theme) {
  await page.evaluate((t) => /** @type {any} */ (window).__kessaEvent('settings', { theme: t }), theme);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
}

const axeSource = readFileSync(join(depsDir, 'node_modules/axe-core/axe.min.js'), 'utf8');

/** Adds axe-core to the page (once per page load). @param {import('playwright-core').Page} page */
export async function loadAxe(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
}

/**
 * Runs axe-core on the page in both themes; resolves with the critical and serious violations as short
 * texts (empty when there are none).
 * @param {import('playwright-core').Page} page
 */
export async function axeProblems(page) {
  await loadAxe(page);
  /** @type {string[]} */ const problems = [];
  for (const theme of ['dark', 'light']) {
    await setTheme(page, theme);
    const found = await page.evaluate(async () => {
      const r = await /** @type {any} */ (window).axe.run(document, { resultTypes: ['violations'] });
      return r.violations.filter((/** @type {any} */ v) => v.impact === 'critical' || v.impact === 'serious')
        .map((/** @type {any} */ v) => v.id + ': ' + v.nodes.slice(0, 3).map((/** @type {any} */ n) => n.target.join(' ') + ' ' + (n.failureSummary || '').replace(/\s+/g, ' ')).join(' | '));
    });
    for (const f of found) problems.push(theme + ' ' + f);
  }
  await setTheme(page, 'dark');
  return problems;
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
