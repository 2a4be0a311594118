// @ts-check
// Every recipe of the Blend screen's book, for every grape count it allows up to four and for shallow and deep
// grapes (mixed depths too), fused for real by cuvara-fuse from small fixture models: the tool must accept
// the text and finish. A recipe it refuses is a fault in the book or in the tool.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, tinyModel } from './harness.mjs';

const require = createRequire(import.meta.url);
const R = require(join(import.meta.dirname, '../../ui/apps/cuvara/recipes.js'));
const fuseTool = join(buildDir, 'engine/cuvara-fuse');

// in memory where the system offers it: each blend flushes its output to disk, hundreds of times here
const dir = mkdtempSync(join(existsSync('/dev/shm') ? '/dev/shm' : tmpdir(), 'cuvara-recipes-'));
after(() => rmSync(dir, { recursive: true, force: true }));

const DEPTHS = [2, 5, 16, 32];
/** One small model per depth, same width, so any of them can be blended with any other. */
const model = Object.fromEntries(DEPTHS.map((d) => [d, tinyModel(join(dir, 'd' + d + '.gguf'),
  ['--layers', String(d), '--embd', '32', '--ff', '64', '--heads', '2', '--kv-heads', '1', '--seed', String(d)])]));

/** Grape depth lists for `n` grapes: each depth for every grape, and for the stacks two mixed orders. */
function depthSets(/** @type {any} */ r, /** @type {number} */ n) {
  const sets = DEPTHS.map((d) => Array(n).fill(d));
  if (r.shelf === 'Stacks' || r.id === 'goliath') sets.push([32, 5, 16, 2].slice(0, n), [2, 16, 5, 32].slice(0, n));
  const seen = new Set();
  return sets.filter((s) => !seen.has(String(s)) && seen.add(String(s)));
}

/** @param {string} recipe @param {number[]} depths @param {string} out */
function fuse(recipe, depths, out) {
  return new Promise((resolve) => {
    execFile(fuseTool, ['-e', recipe, '-o', out, ...depths.map((d) => model[d])], { maxBuffer: 1 << 22 },
      (err, stdout) => { rmSync(out, { force: true }); resolve({ code: err ? err.code : 0, stdout: String(stdout) }); });
  });
}

test('cuvara-fuse blends every recipe of the book', async () => {
  const jobs = [];
  for (const r of R.all) {
    for (let n = Math.max(1, r.min); n <= 4; n++) {
      for (const depths of depthSets(r, n)) jobs.push({ r, depths, text: r.body(R.ctx(n, depths)) });
    }
  }
  /** @type {string[]} */ const refused = [];
  let next = 0;
  const worker = async (/** @type {number} */ w) => {
    while (next < jobs.length) {
      const j = jobs[next++];
      const res = /** @type {any} */ (await fuse(j.text, j.depths, join(dir, 'out-' + w + '.gguf')));
      if (res.code !== 0 || !/^OK: /m.test(res.stdout)) {
        const verdict = (/^(?:OK|FAILED): .*$/m.exec(res.stdout) || ['exit ' + res.code])[0];
        refused.push(j.r.id + ' ' + JSON.stringify(j.depths) + ' → ' + verdict + '\n' + j.text);
      }
    }
  };
  await Promise.all([0, 1, 2].map(worker));
  assert.deepEqual(refused, [], refused.length + ' of ' + jobs.length + ' blends refused');
});
