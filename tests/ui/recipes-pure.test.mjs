// @ts-check
// The Blend screen's recipe book under Node: the book's order, the context numbers, and the text each
// template writes for chosen grape counts and depths.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const R = require(join(import.meta.dirname, '../../ui/apps/cuvara/recipes.js'));

/** The body of recipe `id` for grapes of these depths (0: unknown). @param {string} id @param {number[]} layers */
const body = (id, layers) => R.byId[id].body(R.ctx(Math.max(1, layers.length), layers));
/** @param {string} text */
const lines = (text) => text.split('\n').filter(Boolean);

test('the shelves hold their recipes in display order', () => {
  assert.deepEqual(R.shelves, ['Classics', 'Modern', 'Gradients', 'Surgery', 'Stacks', 'Wild']);
  const shelf = (/** @type {string} */ s) => R.all.filter((/** @type {any} */ r) => r.shelf === s).map((/** @type {any} */ r) => r.id);
  assert.deepEqual(shelf('Classics'), ['slerp', 'linear', 'lean70', 'lean30', 'ties', 'dare']);
  assert.deepEqual(shelf('Modern'), ['task', 'amplify', 'breadcrumbs', 'della', 'median', 'nearswap', 'dareties', 'corvello']);
  assert.deepEqual(shelf('Gradients'), ['ombre', 'reverse', 'crossfade', 'vshape', 'attnmlp', 'tiesramp']);
  assert.deepEqual(shelf('Surgery'), ['brainswap', 'mlpswap', 'sandwich', 'hollow', 'zipper', 'checker', 'voice', 'norms', 'requant']);
  assert.deepEqual(shelf('Stacks'), ['stack', 'upscale', 'goliath', 'splice', 'lite', 'tower']);
  assert.deepEqual(shelf('Wild'), ['chaos', 'chaosmax', 'brew', 'kitchen']);
  assert.equal(R.all.length, Object.keys(R.byId).length, 'ids are unique');
  for (const r of R.all) {
    assert.equal(R.byId[r.id], r);
    assert.ok(R.shelves.includes(r.shelf), r.id);
    assert.ok(r.emoji && r.name && r.blurb && !/\n/.test(r.blurb), r.id);
  }
  const oneGrape = R.all.filter((/** @type {any} */ r) => r.min === 1).map((/** @type {any} */ r) => r.id);
  assert.deepEqual(oneGrape, ['linear', 'requant', 'stack', 'upscale', 'goliath', 'splice', 'lite', 'tower']);
  assert.equal(R.byId.corvello.name, "Corvello's reserve");
});

test('the context: depths, shares and weights', () => {
  const cases = [
    // n, layers, nl, last, mid, other, even, ones, lean(0.7)
    [1, [], 16, 15, 8, 0, '1.00', '1.0', '1.0'],
    [1, [0], 16, 15, 8, 0, '1.00', '1.0', '1.0'],
    [2, [32, 28], 32, 31, 16, 1, '0.50,0.50', '1.0,1.0', '0.70,0.30'],
    [3, [5, 0, 2], 5, 4, 2, 1, '0.33,0.33,0.33', '1.0,1.0,1.0', '0.70,0.15,0.15'],
    [4, [2, 2, 2, 2], 2, 1, 1, 1, '0.25,0.25,0.25,0.25', '1.0,1.0,1.0,1.0', '0.70,0.10,0.10,0.10'],
  ];
  for (const [n, layers, nl, last, mid, other, even, ones, lean] of cases) {
    const c = R.ctx(n, layers);
    assert.deepEqual([c.nl, c.last, c.mid, c.other, c.even, c.ones, c.lean(0.7)], [nl, last, mid, other, even, ones, lean], JSON.stringify(layers));
  }
  const c = R.ctx(3, [5, 0, 2]);
  assert.deepEqual([0, 1, 2, 3].map(c.nlOf), [5, 5, 2, 5], 'an unknown depth is the base depth');
});

test('recipe bodies for chosen grapes', () => {
  const cases = [
    ['vshape', [32, 28], ['default slerp 0.5', 'layers 0-15 slerp 0.1>0.8', 'layers 16-31 slerp 0.8>0.1', 'tensor *norm* linear']],
    ['linear', [8, 8, 8], ['default linear 0.33,0.33,0.33']],
    ['lean70', [8, 8, 8], ['default linear 0.70,0.15,0.15']],
    ['lean70', [8], ['default linear 1.0']],
    ['lean30', [8, 8], ['default slerp 0.7', 'tensor *norm* linear 0.30,0.70']],
    ['crossfade', [8, 8, 8], ['default linear 1,0,0>0,0,1', 'tensor *norm* linear']],
    ['crossfade', [8, 8], ['default linear 1,0>0,1', 'tensor *norm* linear']],
    ['sandwich', [2, 2], ['default ties 0.6 1.0,1.0', 'layers 0--1 pick 0', 'layers 2-1 pick 0', 'tensor *norm* linear']],
    ['sandwich', [32, 32], ['default ties 0.6 1.0,1.0', 'layers 0-2 pick 0', 'layers 29-31 pick 0', 'tensor *norm* linear']],
    ['hollow', [16, 16], ['default pick 0', 'layers 4-11 pick 1']],
    ['ties', [8, 8, 8, 8], ['default ties 0.6 1.0,1.0,1.0,1.0', 'tensor *norm* linear']],
    ['norms', [8, 8, 8], ['default pick 0', 'tensor *norm* linear 0.33,0.33,0.33']],
    ['stack', [32], ['stack 0:0-23 0:8-31']],
    ['stack', [32, 28], ['stack 0:0-23 1:7-27']],
    ['stack', [32, 0], ['stack 0:0-23 1:8-31']],
    ['upscale', [16], ['stack 0:0-11 0:4-15']],
    ['splice', [32, 28], ['stack 0:0-15 1:14-27']],
    ['splice', [5], ['stack 0:0-1 0:2-4']],
    ['lite', [16], ['stack 0:0-5 0:10-15']],
    ['lite', [2], ['stack 0:0--1 0:1-1']],
    ['lite', [5], ['stack 0:0-1 0:3-4']],
    ['tower', [32, 28], ['stack 0:0-29 1:2-27']],
    ['tower', [2], ['stack 0:0--1 0:2-1']],
    ['brew', [2, 2], ['default slerp 0.5', 'layers 0--1 della 0.3 1.0,1.0', 'layers 0--1 ties 0.5 1.0,1.0',
      'layers 0-1 breadcrumbs 0.8 1.0,1.0', 'tensor *attn_q* slerp 0.3>0.7', 'tensor *norm* median']],
    ['brew', [9, 9], ['default slerp 0.5', 'layers 0-2 della 0.3 1.0,1.0', 'layers 3-5 ties 0.5 1.0,1.0',
      'layers 6-8 breadcrumbs 0.8 1.0,1.0', 'tensor *attn_q* slerp 0.3>0.7', 'tensor *norm* median']],
  ];
  for (const [id, layers, want] of cases) assert.deepEqual(lines(body(id, layers)), want, id + ' ' + JSON.stringify(layers));
});

test('per-layer recipes write one line for every layer of the base', () => {
  const zipper = lines(body('zipper', [0, 0]));
  assert.equal(zipper[0], 'default pick 0');
  assert.deepEqual(zipper.slice(1), Array.from({ length: 16 }, (_, l) => 'layers ' + l + ' pick ' + (l % 2)), 'a base of unknown depth counts 16');
  assert.deepEqual(lines(body('zipper', [3, 3, 3])).slice(1), ['layers 0 pick 0', 'layers 1 pick 1', 'layers 2 pick 2']);
  assert.deepEqual(lines(body('checker', [4, 4])),
    ['default slerp 0.5', 'layers 0 slerp 0.25', 'layers 1 slerp 0.75', 'layers 2 slerp 0.25', 'layers 3 slerp 0.75', 'tensor *norm* linear']);
});

test('Goliath interleaves overlapping slices from each grape in turn', () => {
  const cases = [
    [[2], 'stack 0:0-1'],
    [[5, 5], 'stack 0:0-1 1:1-2 0:2-3 1:3-4'],
    [[8], 'stack 0:0-1 0:1-2 0:2-3 0:3-4 0:4-5 0:5-6 0:6-7'],
    [[16, 16], 'stack 0:0-3 1:2-5 0:4-7 1:6-9 0:8-11 1:10-13 0:12-15'],
    [[16, 8], 'stack 0:0-3 1:0-3 0:4-7 1:2-5 0:8-11 1:4-7 0:12-15'],
    [[16, 2, 32], 'stack 0:0-3 1:0-1 2:8-11 0:6-9 1:0-1 2:20-23 0:12-15'],
    [[1], 'stack'],
  ];
  for (const [layers, want] of cases) assert.deepEqual(lines(body('goliath', layers)), [want], JSON.stringify(layers));
});

test('Kitchen sink: slerp at both ends, the menu in turn between', () => {
  assert.deepEqual(lines(body('kitchen', [12, 12])), [
    'default linear 0.50,0.50',
    'layers 0 slerp 0.5', 'layers 1 slerp 0.5',
    'layers 2 dare 0.2 1.0,1.0', 'layers 3 della 0.3 1.0,1.0', 'layers 4 breadcrumbs 0.8 1.0,1.0', 'layers 5 linear 0.50,0.50',
    'layers 6 task 0.6 1.0,1.0', 'layers 7 nearswap 0.002', 'layers 8 slerp 0.5', 'layers 9 ties 0.6 1.0,1.0',
    'layers 10 slerp 0.5', 'layers 11 slerp 0.5',
    'tensor *norm* linear',
  ]);
  assert.deepEqual(lines(body('kitchen', [2, 2])).slice(1, -1), ['layers 0 slerp 0.5', 'layers 1 slerp 0.5']);
  assert.equal(lines(body('kitchen', [32, 32, 32])).length, 34);
});

test('every body is whole lines', () => {
  for (const r of R.all) {
    for (const layers of [[], [2], [5, 5], [16, 16, 16], [32, 28, 5, 2]]) {
      const text = r.body(R.ctx(Math.max(1, layers.length), layers));
      assert.ok(text.endsWith('\n') && !text.includes('\n\n') && !/undefined|NaN/.test(text), r.id + ' ' + JSON.stringify(layers) + ': ' + text);
    }
  }
});
