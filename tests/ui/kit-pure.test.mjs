// @ts-check
// The kit's pure helpers, run under Node (the kit exports them when there is no document): escaping, ids,
// the ink drawn on an accent, font stacks, the application id and icon addresses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const kit = require(join(import.meta.dirname, '../../ui/sdk/kessa.js'));

test('esc turns any value into text safe in markup and quoted attributes', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['a<b', 'a&lt;b'],
    [`&<>"'`, '&amp;&lt;&gt;&quot;&#39;'],
    ['&amp;', '&amp;amp;'],
    ['<img src=x onerror="a()">', '&lt;img src=x onerror=&quot;a()&quot;&gt;'],
    [0, '0'],
    [false, 'false'],
    ['plain text', 'plain text'],
  ];
  for (const [input, want] of cases) assert.equal(kit.esc(input), want, JSON.stringify(input));
});

test('uid is 8 random base-36 characters and the last 4 base-36 digits of the time', () => {
  const seen = new Set();
  for (let i = 0; i < 200; i++) {
    const before = Date.now();
    const id = kit.uid();
    const after = Date.now();
    assert.match(id, /^[0-9a-z]{12}$/);
    const clock = [];
    for (let t = before; t <= after; t++) clock.push(t.toString(36).slice(-4));
    assert.ok(clock.includes(id.slice(8)), `${id} ends in the time (${clock})`);
    seen.add(id.slice(0, 8));
  }
  assert.equal(seen.size, 200, 'random parts do not repeat');
});

test('the ink on an accent: dark above luminance 170, white otherwise, "#fff" for what is no hex colour', () => {
  const cases = [
    ['#ffffff', '#10121a'],
    ['#FFFFFF', '#10121a'],
    ['#000000', '#ffffff'],
    ['#8b5cf6', '#ffffff'],   // the default violet: 0.299·139 + 0.587·92 + 0.114·246 ≈ 123.6
    ['#22d3ee', '#ffffff'],   // the default cyan: ≈ 161.2, bright to the eye but under the line
    ['#aaaaaa', '#ffffff'],   // exactly 170 is not above it
    ['#ababab', '#10121a'],
    ['#f5c77e', '#10121a'],
    ['#c0264f', '#ffffff'],
    ['#fff', '#fff'],
    ['red', '#fff'],
    ['rgb(255, 255, 255)', '#fff'],
    ['#12345g', '#fff'],
    ['', '#fff'],
    [null, '#fff'],
  ];
  for (const [accent, want] of cases) assert.equal(kit.inkFor(accent), want, String(accent));
});

test('font stacks: the twelve named ones fall back to related faces, any other name comes first before Inter', () => {
  const named = ['Inter', 'Quicksand', 'Montserrat', 'Ubuntu', 'Atkinson Hyperlegible', 'IBM Plex Sans',
    'Comic Neue', 'JetBrains Mono', 'Fira Code', 'Cascadia Code', 'Noto Serif', 'Noto Sans'];
  for (const name of named) {
    const stack = kit.fontStack(name);
    assert.ok(stack.startsWith(`"${name}", `), stack);
    assert.ok(stack.split(',').length >= 4, `${name} has fallbacks: ${stack}`);
  }
  const generic = (/** @type {string} */ n) => kit.fontStack(n).split(',').pop().trim();
  for (const mono of ['JetBrains Mono', 'Fira Code', 'Cascadia Code']) assert.equal(generic(mono), 'monospace');
  assert.equal(generic('Noto Serif'), 'serif');
  assert.equal(generic('Inter'), 'sans-serif');
  const others = [
    ['Papyrus', '"Papyrus", "Inter", sans-serif'],
    ['inter', '"inter", "Inter", sans-serif'],
    ['My "odd" \\ face', '"My \\"odd\\" \\\\ face", "Inter", sans-serif'],
    ['a\nb', '"a b", "Inter", sans-serif'],
  ];
  for (const [name, want] of others) assert.equal(kit.fontStack(name), want, name);
});

test('application id: data-app, else the folder of the page, else "app"', () => {
  const cases = [
    ['cuvara', '/elsewhere/x/index.html', 'cuvara'],
    [null, '/apps/cuvara/index.html', 'cuvara'],
    ['', '/apps/notes/', 'notes'],
    [null, '/index.html', 'app'],
    [undefined, '', 'app'],
  ];
  for (const [attr, path, want] of cases) assert.equal(kit.appIdOf(attr, path), want, `${attr} ${path}`);
});

test('icon addresses become absolute against the page; other schemes and other values stay', () => {
  const base = 'http://127.0.0.1:5000/apps/cuvara/index.html?t=ab';
  const abs = 'url("http://127.0.0.1:5000/sdk/icons/wine.svg")';
  const cases = [
    ['url(../../sdk/icons/wine.svg)', abs],
    ['url("../../sdk/icons/wine.svg")', abs],
    [" url( '../../sdk/icons/wine.svg' ) ", abs],
    ['url(/sdk/icons/wine.svg)', abs],
    ['url(\\.\\.\\/\\.\\.\\/sdk\\/icons\\/wine\\.svg)', abs],   // as WebKit serialises the value
    ['url("\\2e\\2e/\\2e\\2e /sdk/icons/wine.svg")', abs],
    ['url(a\\ b.svg)', 'url("http://127.0.0.1:5000/apps/cuvara/a%20b.svg")'],
    ['url("x\\"y.svg")', 'url("http://127.0.0.1:5000/apps/cuvara/x%22y.svg")'],
    ['url(icon.svg)', 'url("http://127.0.0.1:5000/apps/cuvara/icon.svg")'],
    ['url(http://example.org/a.svg)', 'url(http://example.org/a.svg)'],
    ['url(HTTPS://example.org/a.svg)', 'url(HTTPS://example.org/a.svg)'],
    ['url(file:///tmp/a.svg)', 'url(file:///tmp/a.svg)'],
    ['url("data:image/svg+xml,<svg/>")', 'url("data:image/svg+xml,<svg/>")'],
    ['none', 'none'],
    ['url()', 'url()'],
    ['url(a.svg), url(b.svg)', 'url(a.svg), url(b.svg)'],
  ];
  for (const [value, want] of cases) assert.equal(kit.absoluteIcon(value, base), want, value);
});
