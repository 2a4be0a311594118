// @ts-check
// The page's pure functions, run under Node: the Markdown renderer, the number formatters, the quantisation
// name, the configuration merge and the reasoning split. The kit's own escape function is used, as in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const ui = join(import.meta.dirname, '../../ui');
/** @type {any} */ (globalThis).kessa = require(join(ui, 'sdk/kessa.js'));
const app = require(join(ui, 'apps/cuvara/app.js'));

test('md renders each construct', () => {
  const cases = [
    ['# Title', '<h3>Title</h3>'],
    ['#### Four', '<h3>Four</h3>'],
    ['##### Five', '<p>##### Five</p>'],
    ['one\ntwo\n\nthree', '<p>one<br>two</p><p>three</p>'],
    ['- a\n* b\n+ c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['1. a\n2) b', '<ol><li>a</li><li>b</li></ol>'],
    ['- a\n1. b', '<ul><li>a</li></ul><ol><li>b</li></ol>'],
    ['- a\ntext', '<ul><li>a</li></ul><p>text</p>'],
    ['> quoted', '<blockquote>quoted</blockquote>'],
    ['use `a*b*c` here', '<p>use <code>a*b*c</code> here</p>'],
    ['**bold** and __also__', '<p><strong>bold</strong> and <strong>also</strong></p>'],
    ['an *italic* word', '<p>an <em>italic</em> word</p>'],
    ['window.__owned=1 and snake__case__name', '<p>window.__owned=1 and snake__case__name</p>'],
    ['2 * 3 * 4', '<p>2 * 3 * 4</p>'],
    ['[site](https://example.org/a_b_c)', '<p><a href="https://example.org/a_b_c" data-act="link" rel="noopener noreferrer">site</a></p>'],
    ['| a | b |\n|---|:-:|\n| 1 | **2** |\nafter',
      '<div class="tbl"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><strong>2</strong></td></tr></tbody></table></div><p>after</p>'],
    ['| not | a table |', '<p>| not | a table |</p>'],
  ];
  for (const [input, want] of cases) assert.equal(app.md(input), want, JSON.stringify(input));
});

test('md code fences: language, final line break, unclosed while streaming, placeholders inside text', () => {
  const closed = app.md('before\n```py\nprint(1)\n```\nafter');
  assert.match(closed, /^<p>before<\/p><div class="code">.*<pre tabindex="0"><code class="lang-py" data-lang="py">print\(1\)<\/code><\/pre><\/div><p>after<\/p>$/);
  // a long line scrolls the block sideways: the keyboard can reach it to scroll too

  assert.match(closed, /<button class="cp[^"]*"[^>]*title="Copy"/);

  const open = app.md('Here:\n```js\nconst a = "<b>";\n**not bold**');
  assert.match(open, /<code class="lang-js" data-lang="js">const a = &quot;&lt;b&gt;&quot;;\n\*\*not bold\*\*<\/code>/);
  assert.doesNotMatch(open, /<strong>/);

  const inlineFence = app.md('- item ```\nx``` tail');
  assert.match(inlineFence, /<pre tabindex="0"><code>x<\/code><\/pre>/);
  assert.doesNotMatch(inlineFence, /\u0000/);
});

test('md keeps hostile model text inert', () => {
  const cases = [
    '<img src=x onerror=alert(1)>',
    '<script>alert(1)</script>',
    '[click](javascript:alert(1))',
    '[a"b" onmouseover="x](https://example.org)',
    '[x](https://example.org/"onmouseover="alert(1))',
    '| <b>cell</b> |\n|---|\n| <i>x</i> |',
    '> <iframe src=x>',
  ];
  for (const input of cases) {
    const html = app.md(input);
    assert.doesNotMatch(html, /<(img|script|iframe|b|i)[\s>]/, input);
    assert.doesNotMatch(html, /href="javascript/, input);
    // every attribute value stays within its quotes: no quote character from the model survives unescaped
    assert.doesNotMatch(html.replace(/(href|data-act|rel|class|data-lang|title|aria-label|type|style)="[^"]*"/g, ''), /"/, input);
  }
  assert.equal(app.md('[click](javascript:alert(1))'), '<p>[click](javascript:alert(1))</p>');
  assert.equal(app.md('[a"b](https://x.org)'), '<p><a href="https://x.org" data-act="link" rel="noopener noreferrer">a&quot;b</a></p>');
});

test('fmtB, fmtP and quantOf', () => {
  const bytes = [[1073741824, '1.00 GB'], [5 * 2 ** 20, '5 MB'], [0, '0 KB'], [undefined, '0 KB'], [1536, '2 KB'],
    [2 ** 30 - 1, '1024 MB'], [3.5 * 2 ** 30, '3.50 GB']];
  for (const [b, want] of bytes) assert.equal(app.fmtB(b), want, String(b));
  const params = [[1.5e9, '1.50B'], [360e6, '360M'], [0, ''], [undefined, ''], [999.6e6, '1000M']];
  for (const [p, want] of params) assert.equal(app.fmtP(p), want, String(p));
  const quants = [
    [{ ftype: 7, name: 'x.Q4_0.gguf' }, 'Q8_0'],
    [{ name: 'model.Q5_K_M.gguf' }, 'Q5_K_M'],
    [{ name: 'tiny-iq4_xs.gguf' }, 'IQ4_XS'],
    [{ name: 'Llama-3.2-1B-Instruct-bf16.gguf' }, 'BF16'],
    [{ ftype: 99, name: 'odd-f16.gguf' }, 'F16'],
    [{ name: 'plain.gguf' }, ''],
  ];
  for (const [b, want] of quants) assert.equal(app.quantOf(b), want, JSON.stringify(b));
});

test('configuration merge keeps defaults for what is missing', () => {
  const cases = [
    [{}, app.DEF],
    [{ engine: { ctx: 4096 } }, { ...app.DEF, engine: { ...app.DEF.engine, ctx: 4096 } }],
    [{ sample: { seed: '42' } }, { ...app.DEF, sample: { ...app.DEF.sample, seed: '42' } }],
    [{ engine: null, persona: 'coder', last: '/m.gguf' }, { ...app.DEF, engine: null, persona: 'coder', last: '/m.gguf' }],
    [{ sample: [1, 2] }, { ...app.DEF, sample: [1, 2] }],
    [{ extra: { a: { b: 1 } } }, { ...app.DEF, extra: { a: { b: 1 } } }],
    [[1, 2], app.DEF],
    [null, app.DEF],
  ];
  for (const [stored, want] of cases) assert.deepEqual(app.mergeCfg(app.DEF, stored), want, JSON.stringify(stored));
  assert.equal(typeof app.mergeCfg(app.DEF, { sample: { seed: '42' } }).sample.seed, 'string');
  // the defaults themselves are never changed, and a stored "__proto__" reaches no prototype
  const merged = app.mergeCfg(app.DEF, JSON.parse('{"engine":{"ctx":1},"__proto__":{"polluted":true}}'));
  merged.sample.top_k = 1;
  assert.equal(app.DEF.sample.top_k, 40);
  assert.equal(app.DEF.engine.ctx, 8192);
  assert.equal(/** @type {any} */ ({}).polluted, undefined);
});

test('the settings a save sends: each changed key by its path, lists and new keys whole, nothing unchanged', () => {
  const base = { engine: { ctx: 8192, workers: ['a:1'] }, sample: { temperature: 0.7, seed: '' } };
  const cases = [
    [base, []],
    [{ ...base, sample: { temperature: 0.9, seed: '' } }, [{ key: ['sample', 'temperature'], value: 0.9 }]],
    [{ ...base, engine: { ctx: 8192, workers: ['a:1', 'b:2'] } }, [{ key: ['engine', 'workers'], value: ['a:1', 'b:2'] }]],
    [{ ...base, last: '/m.gguf', persona: 'coder' }, [{ key: ['last'], value: '/m.gguf' }, { key: ['persona'], value: 'coder' }]],
    [{ ...base, sample: { temperature: 0.7, seed: '1666', think: false } }, [{ key: ['sample', 'seed'], value: '1666' }, { key: ['sample', 'think'], value: false }]],
    [{ engine: 'flat' }, [{ key: ['engine'], value: 'flat' }]],
  ];
  for (const [to, want] of cases) assert.deepEqual(app.cfgChanges(base, to), want, JSON.stringify(to));
  // what is sent is a copy: a later change of the settings does not reach a change waiting to be sent
  const workers = ['x:1'];
  const [c] = app.cfgChanges(base, { engine: { ctx: 8192, workers } });
  workers.push('y:2');
  assert.deepEqual(c.value, ['x:1']);
});

test('reasoning split', () => {
  const cases = [
    [['<think>pondering', ''], { think: 'pondering', text: '' }],
    [['  <think>a</think>\n\nAnswer', ''], { think: 'a', text: '\n\nAnswer' }],
    [['Answer <think>x</think>', 'r'], { think: 'r', text: 'Answer <think>x</think>' }],
    [['<think></think>hi', 'before '], { think: 'before ', text: 'hi' }],
  ];
  for (const [[content, think], want] of cases) assert.deepEqual(app.splitThink(content, think), want, content);
});

test('statistics line', () => {
  const full = app.statsHtml({ tps: 12.345, gen_n: 40, ttft: 0.2, prompt_tps: 99.6, draft_n: 10, draft_ok: 7, finish: 'length' });
  assert.equal(full.replace(/<span class="sep"[^>]*> · <\/span>/g, ' | '),
    '<b>12.3</b> tok/s | 40 tokens | first token 200 ms | read 100 tok/s | ⚡ 7/10 drafted | cut off (max tokens)');
  assert.equal(app.statsHtml({ ttft: 0, finish: 'stopped' }).replace(/<span class="sep"[^>]*> · <\/span>/g, ' | '), 'first token 0 ms | stopped');
  assert.equal(app.statsHtml({ finish: 'error' }, 'no <model>'), '<span class="err">no &lt;model&gt;</span>');
  assert.equal(app.statsHtml({ tps: 5, note: 'read <back>' }).replace(/<span class="sep"[^>]*> · <\/span>/g, ' | '),
    '<b>5.0</b> tok/s | <span class="note">read &lt;back&gt;</span>');
});

test("a finished blend's card: counts, the fallback count only above 0, notes only when not just ok", () => {
  const result = { tensors: 111, params: 70529536, fallback: 0, layers: 12, bytes: 40447776, secs: 5.9 };
  const cases = [
    [{ result, message: 'ok' }, '71M params · 12 layers · 39 MB · 5.9s', ''],
    [{ result: { ...result, fallback: 3 }, message: 'depth-aligned 10 layers onto 12' },
      '71M params · 12 layers · 39 MB · 5.9s · 3 tensors kept from the base', 'depth-aligned 10 layers onto 12'],
    [{ result: { ...result, params: 1.5e9, bytes: 2 * 1073741824, secs: 61 }, message: '' }, '1.50B params · 12 layers · 2.00 GB · 61s', ''],
  ];
  for (const [job, counts, message] of cases) {
    const sum = app.blendSummary(job);
    assert.deepEqual({ counts: sum.counts, message: sum.message }, { counts, message });
  }
});

test("a finished blend's card names the bottle as written, and says when nothing was blended", () => {
  const result = { tensors: 111, params: 70529536, fallback: 0, layers: 12, bytes: 40447776, secs: 5.9 };
  const all = { ...result, fallback: 111 };
  const why = "No tensor of grape 2 has the base's name and shape (a different width or family), so every tensor was kept from grape 1: the new bottle is a copy of the base.";
  const cases = [
    [{ title: 'big', path: '/c/big.gguf', grapes: 2, result }, 'Bottled as big.', false],
    [{ title: 'big', path: '/c/big-2.gguf', grapes: 2, result }, 'Bottled as big-2: big was taken.', false],
    [{ title: 'big', path: '/c/big-2.gguf', grapes: 2, result: all }, 'Bottled as big-2: big was taken.', true],
    // with three grapes a fallback can still blend the other two: not told as nothing
    [{ title: 'big', path: '/c/big.gguf', grapes: 3, result: all }, 'Bottled as big.', false],
    [{ title: 'big', path: '/c/big.gguf', grapes: 2, result: { ...result, tensors: 0 } }, 'Bottled as big.', false],
    [{ title: 'big', out: '/c/big.gguf', result: all }, 'Bottled as big.', false],
    // the tool's count of tensors only the base gave decides, for any number of grapes
    [{ title: 'big', path: '/c/big.gguf', grapes: 3, result: { ...all, alone: 111 } }, 'Bottled as big.', true,
      why.replace('grape 2', 'grapes 2 to 3')],
    [{ title: 'big', path: '/c/big.gguf', grapes: 3, result: { ...all, alone: 110 } }, 'Bottled as big.', false],
    [{ title: 'big', path: '/c/big.gguf', grapes: 2, result: { ...all, alone: 0 } }, 'Bottled as big.', false],
  ];
  for (const [job, name, nothing, said] of cases) {
    const sum = app.blendSummary(job);
    assert.deepEqual([sum.name, sum.nothing, sum.why], [name, nothing, nothing ? said || why : ''], JSON.stringify(job));
  }
});

test('the name a bottle got against the one asked for', () => {
  const cases = [
    ['big', '/c/big.gguf', { name: 'big', taken: false }],
    ['big', '/c/big-2.gguf', { name: 'big-2', taken: true }],
    ['  big  ', '/c/big.gguf', { name: 'big', taken: false }],
    ['big.GGUF', '/c/big.gguf', { name: 'big', taken: false }],
    ['a/b (c)', '/c/a_b _c_.gguf', { name: 'a_b _c_', taken: false }],
    ['a/b (c)', '/c/a_b _c_-2.gguf', { name: 'a_b _c_-2', taken: true }],
    ['Vin déjà 模型', '/c/Vin déjà 模型.gguf', { name: 'Vin déjà 模型', taken: false }],
    ['wine 🍷', '/c/wine _.gguf', { name: 'wine _', taken: false }],
    ['', '/c/model.gguf', { name: 'model', taken: false }],
    ['beta-2', '/c/beta-2.gguf', { name: 'beta-2', taken: false }],
  ];
  for (const [wished, path, want] of cases) assert.deepEqual(app.nameNote(wished, path), want, wished + ' ' + path);
});

test("a download without a title is called by its link's last named element", () => {
  const cases = [
    ['https://h/a/model.gguf', 'model.gguf'],
    ['https://h/a/model.gguf/', 'model.gguf'],
    ['https://h/a/model.gguf?download=true', 'model.gguf'],
    ['https://h/a/repo/#x', 'repo'],
    ['https://h/', 'h'],
  ];
  for (const [url, title] of cases) assert.equal(app.linkTitle(url), title, url);
});

test('a seed is empty or a whole number that fits 64 bits', () => {
  const cases = [
    ['', true], ['  ', true], ['7', true], [' 42 ', true], ['-3', true], ['+007', true],
    ['9223372036854775807', true], ['-9223372036854775808', true], ['0009223372036854775807', true],
    ['9223372036854775808', false], ['-9223372036854775809', false], ['12345678901234567890', false],
    ['abc', false], ['1.5', false], ['1e3', false], ['0x10', false], ['- 3', false], ['+', false], [null, true],
  ];
  for (const [text, ok] of cases) assert.equal(app.seedOk(text), ok, String(text));
});

test('a streaming reply drawn in two parts renders as it would whole, at every length', () => {
  const samples = [
    '# Plan\n\nFirst **bold** line\nsecond line\n\n- a\n- b\n\n1. one\n2. two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote\n\nend',
    'Code:\n\n```py\ndef f():\n\n    return 1\n```\n\nAfter the code\n\n```\nunclosed\n\nstill code',
    'Text with ``` ticks\n\ninside\n\n```js\nx\n```\n\n````\nfour\n````\n\ntail *em*',
    '  \n\n\n\nspaced\n \t\nout\n\n',
  ];
  for (const text of samples) {
    let last = 0;
    for (let n = 0; n <= text.length; n++) {
      const prefix = text.slice(0, n);
      const cut = app.settledEnd(prefix);
      assert.ok(cut >= last, `settled part shrank at ${n} of ${JSON.stringify(text)}`);
      // what was settled before and what settled since are drawn one after the other
      assert.equal(app.md(prefix.slice(0, last)) + app.md(prefix.slice(last, cut)), app.md(prefix.slice(0, cut)));
      last = cut;
      assert.equal(app.md(prefix.slice(0, cut)) + app.md(prefix.slice(cut)), app.md(prefix), `at ${n} of ${JSON.stringify(text)}`);
    }
  }
});

test('chat search matches titles and message text without regard to case, and sees later changes', () => {
  const chats = [
    { id: 'a', title: 'Paris trip', msgs: [{ role: 'user', content: 'Where to eat?' }, { role: 'assistant', content: 'Try the BOUILLON.' }] },
    { id: 'b', title: 'Code help', msgs: [{ role: 'user', content: 'A palindrome in Python' }] },
    { id: 'c', title: '', msgs: [] },
  ];
  const ids = (/** @type {string} */ q) => app.matchChats(chats, q).map((/** @type {any} */ c) => c.id);
  const cases = [['', ['a', 'b', 'c']], ['   ', ['a', 'b', 'c']], ['paris', ['a']], ['bouillon', ['a']], ['PYTHON', ['b']],
    [' help ', ['b']], ['o', ['a', 'b']], ['nothing here', []]];
  for (const [q, want] of cases) assert.deepEqual(ids(q), want, JSON.stringify(q));
  chats[1].msgs.push({ role: 'assistant', content: 'Here is a bouillon recipe' });
  assert.deepEqual(ids('bouillon'), ['a', 'b'], 'a message added since the last search is found');
  chats[2].title = 'Bouillon';
  assert.deepEqual(ids('bouillon'), ['a', 'b', 'c'], 'so is a new title');
});

test('a chat as Markdown: title, each message under its role, reasoning quoted, figures and errors', () => {
  const chat = {
    title: 'Soup',
    msgs: [
      { role: 'user', content: 'Make *soup*' },
      { role: 'assistant', model: 'qwen', content: '<think>Hot\n\nwater first</think>Boil it.', stats: { tps: 12.345, gen_n: 40 } },
      { role: 'assistant', content: '', error: 'engine stopped', stats: { finish: 'error' } },
      { role: 'assistant', content: 'Odd <|im', stats: { tps: 2, gen_n: 3, note: 'as written' } },
    ],
  };
  assert.equal(app.chatMarkdown(chat), [
    '# Soup', '', '## You', '', 'Make *soup*', '',
    '## qwen', '', '> Hot\n>\n> water first', '', 'Boil it.', '', '_12.3 tok/s · 40 tokens_', '',
    '## Cuvara', '', '_engine stopped_', '',
    '## Cuvara', '', 'Odd <|im', '', '_2.0 tok/s · 3 tokens · as written_', '',
  ].join('\n'));
  assert.equal(app.chatMarkdown({ title: '', msgs: [] }), '# New tasting\n');
});

test('export file names keep the title readable and safe', () => {
  const cases = [
    ['Plan my week', 'Cuvara - Plan my week.md'],
    ['../../etc/passwd', 'Cuvara - etc passwd.md'],
    ['a/b\\c:d*e?f"g<h>i|j\u0007k', 'Cuvara - a b c d e f g h i j k.md'],
    ['', 'Cuvara - chat.md'],
    ['...', 'Cuvara - chat.md'],
    ['x'.repeat(80), 'Cuvara - ' + 'x'.repeat(60) + '.md'],
    ['🍷'.repeat(61), 'Cuvara - ' + '🍷'.repeat(60) + '.md'],
  ];
  for (const [title, want] of cases) assert.equal(app.exportName(title), want, JSON.stringify(title));
});

test('reading an export: the envelope, each record, ids already here', () => {
  const env = (/** @type {any} */ chats, extra = {}) => JSON.stringify({ format: 'cuvara-chats', version: 1, chats, ...extra });
  const good = { id: 'k1', title: 'One', persona: 'coder', sys: null, at: 5, msgs: [{ role: 'user', content: 'hi', junk: 1 }, { role: 'assistant', content: 'yo', model: 'm', stats: { tps: 1 } }] };
  const got = app.readChatExport(env([good, { ...good, id: 'k2' }, { ...good, id: 'k1' }, { id: 7, msgs: [] }]), new Set(['k2']));
  assert.deepEqual(got.chats.map((/** @type {any} */ c) => c.id), ['k1', '7']);
  assert.equal(got.skipped, 2, 'one already here, one twice in the file');
  assert.deepEqual(got.chats[0].msgs[0], { role: 'user', content: 'hi' }, 'unknown fields are left behind');
  assert.deepEqual(got.chats[1], { id: '7', title: '', persona: 'default', sys: null, msgs: [], at: 0 });

  const refused = [
    ['not json {', /not JSON/],
    ['[]', /not a Cuvara chat export/],
    [JSON.stringify({ format: 'other', version: 1, chats: [] }), /not a Cuvara chat export/],
    [JSON.stringify({ format: 'cuvara-chats', version: 1 }), /not a Cuvara chat export/],
    [JSON.stringify({ format: 'cuvara-chats', chats: [] }), /not a Cuvara chat export/],
    [env([], { version: 2 }), /newer Cuvara/],
    [env([good, 'text']), /: Chat 2 in that file is not a chat; nothing was imported\.$/],
    [env([{ title: 'x', msgs: [] }]), /Chat 1 .* has no id/],
    [env([{ id: 'z', msgs: {} }]), /Chat 1 .* has no messages/],
    [env([{ id: 'z', title: 3, msgs: [] }]), /title that is not text/],
    [env([{ id: 'z', msgs: [{ role: 'system', content: 'x' }] }]), /message without a role and text/],
    [env([{ id: 'z', msgs: [{ role: 'user', content: 5 }] }]), /message without a role and text/],
  ];
  for (const [text, why] of refused) assert.throws(() => app.readChatExport(text, new Set()), why, text);
});

test('context use: the last reply with figures against the poured context', () => {
  const chat = (/** @type {any[]} */ stats) => ({ msgs: stats.map((st) => ({ role: 'assistant', content: 'x', stats: st })) });
  const cases = [
    [chat([{ prompt_n: 100, gen_n: 50 }]), 1000, { used: 150, ctx: 1000, pct: 15, level: 'ok' }],
    [chat([{ prompt_n: 700, gen_n: 99 }]), 1000, { used: 799, ctx: 1000, pct: 80, level: 'ok' }],
    [chat([{ prompt_n: 700, gen_n: 100 }]), 1000, { used: 800, ctx: 1000, pct: 80, level: 'warn' }],
    [chat([{ prompt_n: 950, gen_n: 0 }]), 1000, { used: 950, ctx: 1000, pct: 95, level: 'full' }],
    [chat([{ prompt_n: 1200, gen_n: 10 }]), 1000, { used: 1210, ctx: 1000, pct: 100, level: 'full' }],
    [chat([{ prompt_n: 10, gen_n: 5 }, { finish: 'error' }]), 1000, { used: 15, ctx: 1000, pct: 2, level: 'ok' }],
    [chat([{ finish: 'error' }]), 1000, null],
    [chat([{ prompt_n: 10, gen_n: 5 }]), 0, null],
    [null, 1000, null],
  ];
  for (const [c, ctx, want] of cases) assert.deepEqual(app.contextUse(c, ctx), want, JSON.stringify(c));
});

test('an engine refusal for a full context reads in plain words; other errors stay as they are', () => {
  assert.equal(app.plainError('request (812 tokens) exceeds the available context size (512 tokens), try increasing it'),
    'This chat needs 812 tokens but the bottle was poured with room for 512. Start a new chat, or pour it again with a larger context in Tune.');
  assert.match(app.plainError('HTTP 400: the request exceeds the available context size, try increasing it'), /^This chat no longer fits/);
  assert.equal(app.plainError('engine stopped'), 'engine stopped');
  assert.equal(app.plainError(undefined), '');
  // when the bottle's trained context is the limit, a larger context in Tune would not help
  assert.equal(app.plainError('request (3000 tokens) exceeds the available context size (2048 tokens), try increasing it', 2048),
    'This chat needs 3000 tokens but the bottle holds at most 2048, the context it was trained for. Start a new chat.');
  assert.equal(app.plainError('the request exceeds the available context size, try increasing it', 2048),
    'This chat no longer fits in the 2048 tokens the bottle was trained for. Start a new chat.');
  assert.equal(app.plainError('engine stopped', 2048), 'engine stopped');
});

test("a save's merged list: the host's records, this page's where they are newer or streaming, deletions made since", () => {
  const chat = (/** @type {string} */ id, /** @type {number} */ at, /** @type {number} */ changed, /** @type {string} */ who) =>
    ({ id, at, changed, title: who + ' ' + id, msgs: [] });
  const local = [chat('b', 20, 25, 'here'), chat('a', 10, 10, 'here'), chat('new', 30, 30, 'here'), chat('del', 5, 5, 'here')];
  const merged = [chat('c', 40, 40, 'there'), chat('b', 20, 21, 'there'), chat('a', 10, 10, 'there'), chat('del', 5, 5, 'there'),
    { id: 'junk' }, null];
  const cases = [
    // nothing kept: the host's list; an unchanged record stays this page's object; no record without messages
    { keep: [], gone: [], want: ['there c', 'there b', 'here a', 'here del'] },
    // changed here since the save (or streaming): this page's record, and a chat the host has not seen yet
    { keep: ['b', 'new'], gone: [], want: ['there c', 'here new', 'here b', 'here a', 'here del'] },
    // deleted here since the save: left out though the host still has it
    { keep: [], gone: ['del'], want: ['there c', 'there b', 'here a'] },
    // a chat deleted by another page is gone here too, unless this page still changes it
    { keep: ['x'], gone: [], local: [chat('x', 1, 1, 'here')], want: ['there c', 'there b', 'there a', 'there del', 'here x'] },
  ];
  for (const c of cases) {
    const mine = c.local || local;
    const out = app.adoptChats(mine, merged, new Set(c.keep), new Set(c.gone));
    assert.deepEqual(out.map((/** @type {any} */ x) => x.title), c.want, JSON.stringify(c));
    for (const x of out) if (x.title.startsWith('here')) assert.ok(mine.includes(x), 'the same object: ' + x.title);
  }
});

test('the engine state an event tells', () => {
  const cases = [
    [{ state: 'loading', model: '/c/a.gguf' }, { state: 'loading', model: '/c/a.gguf', info: null, opts: {}, error: '' }],
    [{ state: 'ready', model: '/c/a.gguf', info: { ctx: 512 }, opts: { turbo: true } },
      { state: 'ready', model: '/c/a.gguf', info: { ctx: 512 }, opts: { turbo: true }, error: '' }],
    [{ state: 'error', error: 'the engine stopped unexpectedly' },
      { state: 'error', model: '', info: null, opts: {}, error: 'the engine stopped unexpectedly' }],
    [{ state: 'idle' }, { state: 'idle', model: '', info: null, opts: {} }],  // the last error is kept
  ];
  for (const [event, want] of cases) assert.deepEqual(app.engineStatus(event), want, JSON.stringify(event));
});

test('percent: done of total, clamped to 0..100, the given figure while the total is unknown', () => {
  const cases = [
    [[50, 200], 25],
    [[1, 3], 100 / 3],
    [['50', '100'], 50],
    [[300, 200], 100],
    [[-5, 100], 0],
    [[undefined, 100], 0],
    [[5, 0], 0],
    [[5, undefined], 0],
    [[5, -1, 2], 2],
    [[5, 'lots', 2], 2],
  ];
  for (const [args, want] of cases) assert.equal(app.percent(...args), want, JSON.stringify(args));
});

test('progressHtml: one decimal for width and value, the label and filling id escaped', () => {
  assert.equal(app.progressHtml('Blending', app.percent(1, 3)),
    '<div class="progress" role="progressbar" aria-label="Blending" aria-valuemin="0" aria-valuemax="100" aria-valuenow="33.3"><i style="width:33.3%"></i></div>');
  const hostile = app.progressHtml('Downloading "x" <b>', 100, 'vb-"1"');
  assert.match(hostile, /aria-label="Downloading &quot;x&quot; &lt;b&gt;"/);
  assert.match(hostile, /<i id="vb-&quot;1&quot;" style="width:100.0%">/);
});

test('optionList keeps a current value that is not offered, in number order among numbers', () => {
  const sizes = [[2048, '2K'], [8192, '8K'], [16384, '16K']];
  const label = (/** @type {any} */ v) => 'had ' + v;
  const cases = [
    // [pairs, current, keep, want as "value:label" with * on the chosen one]
    [sizes, 8192, label, ['2048:2K', '*8192:8K', '16384:16K']],
    [sizes, '8192', label, ['2048:2K', '*8192:8K', '16384:16K']],
    [sizes, 12000, label, ['2048:2K', '8192:8K', '*12000:had 12000', '16384:16K']],
    [sizes, 1024, label, ['*1024:had 1024', '2048:2K', '8192:8K', '16384:16K']],
    [sizes, 99999, label, ['2048:2K', '8192:8K', '16384:16K', '*99999:had 99999']],
    [sizes, 12000, undefined, ['2048:2K', '8192:8K', '16384:16K']],
    [sizes, null, label, ['2048:2K', '8192:8K', '16384:16K']],
    [[['default', 'Corvello'], ['tutor', 'Study tutor']], 'custom', () => 'Custom', ['default:Corvello', 'tutor:Study tutor', '*custom:Custom']],
    [[['', 'Pick a bottle…'], ['/c/a.gguf', 'a']], null, undefined, [':Pick a bottle…', '/c/a.gguf:a']],
    [[], 'x', undefined, []],
  ];
  for (const [pairs, current, keep, want] of cases) {
    const got = app.optionList(pairs, current, keep).map((/** @type {any} */ o) => (o.on ? '*' : '') + o.value + ':' + o.label);
    assert.deepEqual(got, want, JSON.stringify([pairs, current, !!keep]));
  }
});

test('optionsHtml escapes values and labels', () => {
  assert.equal(app.optionsHtml([['a"b', '<i>x</i> & y'], ['c', 'C']], 'a"b'),
    '<option value="a&quot;b" selected>&lt;i&gt;x&lt;/i&gt; &amp; y</option><option value="c">C</option>');
});

test('iconBtn: the label names and titles it, every input escaped', () => {
  const cases = [
    [['newchat', 'New chat (Ctrl+N)', 'plus'],
      '<button class="btn icon sm ghost" type="button" data-act="newchat" title="New chat (Ctrl+N)" aria-label="New chat (Ctrl+N)">' +
      '<span class="i sm" style="--i:url(../../sdk/icons/plus.svg)" aria-hidden="true"></span></button>'],
    [['send', 'Send', 'send', { look: 'primary send', disabled: true }],
      '<button class="btn icon primary send" type="button" data-act="send" title="Send" aria-label="Send" disabled>' +
      '<span class="i sm" style="--i:url(../../sdk/icons/send.svg)" aria-hidden="true"></span></button>'],
    [['reveal', 'Open', 'folder-open', { look: '' }],
      '<button class="btn icon" type="button" data-act="reveal" title="Open" aria-label="Open">' +
      '<span class="i sm" style="--i:url(../../sdk/icons/folder-open.svg)" aria-hidden="true"></span></button>'],
    [['workerdel', 'Remove worker "a"<b>', 'x', { cls: 'chat-del', data: { addr: 'a"<b>', gone: null }, title: false }],
      '<button class="chat-del btn icon sm ghost" type="button" data-act="workerdel" data-addr="a&quot;&lt;b&gt;" aria-label="Remove worker &quot;a&quot;&lt;b&gt;">' +
      '<span class="i sm" style="--i:url(../../sdk/icons/x.svg)" aria-hidden="true"></span></button>'],
  ];
  for (const [args, want] of cases) assert.equal(app.iconBtn(...args), want, JSON.stringify(args));
});

test('factsHtml escapes text values and takes built markup as it is', () => {
  assert.equal(app.factsHtml([['A & B', '<x>'], ['Engine', { html: '<code>bin</code> ✓' }], ['Count', 3]]),
    '<div><dt>A &amp; B</dt><dd>&lt;x&gt;</dd></div><div><dt>Engine</dt><dd><code>bin</code> ✓</dd></div><div><dt>Count</dt><dd>3</dd></div>');
});
