// @ts-check
// Compared chats and blind tasting, as pure functions under Node: the Elo ranking from known vote sequences,
// what each glass is told of a compared chat, and a compared chat through Markdown and the export file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const ui = join(import.meta.dirname, '../../ui');
/** @type {any} */ (globalThis).kessa = require(join(ui, 'sdk/kessa.js'));
const app = require(join(ui, 'apps/cuvara/app.js'));

/** A vote as the page stores it: the bottle shown as A, the one shown as B, the vote. */
const v = (/** @type {string} */ a, /** @type {string} */ b, /** @type {string} */ vote) => ({ a: '/c/' + a + '.gguf', b: '/c/' + b + '.gguf', vote, at: 1 });

test('the blind ranking: known vote sequences give known ratings, with the votes behind each', () => {
  /** @type {[string, any[], [string, number, number][]][]} */
  const cases = [
    ['nothing voted', [], []],
    ['a win between equals moves each by 16', [v('a', 'b', 'a')], [['a', 1016, 1], ['b', 984, 1]]],
    ['"B is better" is a win for the bottle shown as B', [v('a', 'b', 'b')], [['b', 1016, 1], ['a', 984, 1]]],
    ['a second win against a weaker bottle moves less', [v('a', 'b', 'a'), v('a', 'b', 'a')], [['a', 1031, 2], ['b', 969, 2]]],
    ['a tie between equals moves nobody', [v('a', 'b', 'tie')], [['a', 1000, 1], ['b', 1000, 1]]],
    ['a tie pulls the two together', [v('a', 'b', 'a'), v('a', 'b', 'tie')], [['a', 1015, 2], ['b', 985, 2]]],
    ['"Both bad" is a loss for each against 1000', [v('a', 'b', 'bad')], [['a', 984, 1], ['b', 984, 1]]],
    ['"Both bad" costs a weaker bottle less', [v('a', 'b', 'a'), v('a', 'b', 'bad')], [['a', 999, 2], ['b', 969, 2]]],
    ['an upset against a stronger bottle pays more', [v('a', 'b', 'a'), v('c', 'a', 'a')], [['c', 1017, 1], ['a', 999, 2], ['b', 984, 1]]],
    ['a win, a loss, a tie, then both bad', [v('white', 'red', 'a'), v('white', 'red', 'b'), v('red', 'white', 'tie'), v('red', 'white', 'bad')],
      [['red', 985, 4], ['white', 983, 4]]],
    ['equal ratings: more votes first, then by name', [v('b', 'a', 'tie'), v('c', 'd', 'tie'), v('c', 'd', 'tie')],
      [['c', 1000, 2], ['d', 1000, 2], ['a', 1000, 1], ['b', 1000, 1]]],
    ['records that are no vote are left out', [
      v('a', 'a', 'a'), v('a', 'b', 'maybe'), { a: '/c/a.gguf', vote: 'a' }, null, 'a>b', v('a', 'b', 'a'),
    ], [['a', 1016, 1], ['b', 984, 1]]],
  ];
  for (const [name, votes, want] of cases) {
    assert.deepEqual(app.rateBottles(votes).map((/** @type {any} */ r) => [r.name, r.rating, r.votes]), want, name);
  }
  assert.deepEqual(app.rateBottles('not a list'), []);
  assert.equal(app.rateBottles([v('a', 'b', 'a')])[0].path, '/c/a.gguf', 'a bottle is known by its path');
});

/** A compared chat: one plain turn, then two compared turns (the second blind, drawn B-first, and voted). */
function comparedChat() {
  const pair = (/** @type {string} */ one, /** @type {string} */ two, extra = {}) => ({
    role: 'assistant', content: '', sides: [0, 1], blind: false,
    replies: [{ content: one, model: 'red', path: '/c/red.gguf', stats: { tps: 10, gen_n: 3 } },
      { content: two, model: 'white', path: '/c/white.gguf', stats: { tps: 20, gen_n: 4 } }],
    ...extra,
  });
  return {
    id: 'k1', title: 'Pairs', persona: 'none', sys: null, at: 5, compare: true, blind: true,
    msgs: [
      { role: 'user', content: 'one' }, { role: 'assistant', content: 'plain', model: 'red' },
      { role: 'user', content: 'two' }, pair('red two', 'white two'),
      { role: 'user', content: 'three' }, pair('red three', 'white three', { sides: [1, 0], blind: true, vote: 'a' }),
      { role: 'user', content: 'four' }, pair('', 'white four', { sides: [1, 0], blind: true }),
    ],
  };
}

test('each glass is told its own replies of the compared turns', () => {
  const chat = comparedChat();
  chat.msgs[7].replies[0].error = 'engine stopped';
  const said = (/** @type {number} */ k) => app.historyFor(chat, k).map((/** @type {any} */ m) => m.role[0] + ':' + m.content);
  assert.deepEqual(said(0), ['u:one', 'a:plain', 'u:two', 'a:red two', 'u:three', 'a:red three', 'u:four'], 'a failed reply is left out');
  assert.deepEqual(said(1), ['u:one', 'a:plain', 'u:two', 'a:white two', 'u:three', 'a:white three', 'u:four', 'a:white four']);
});

test('a compared chat as Markdown: both replies named, Glass A first, a blind turn named only once voted', () => {
  assert.equal(app.chatMarkdown(comparedChat()), [
    '# Pairs', '', '## You', '', 'one', '', '## red', '', 'plain', '',
    '## You', '', 'two', '',
    '## red', '', 'red two', '', '_10.0 tok/s · 3 tokens_', '',
    '## white', '', 'white two', '', '_20.0 tok/s · 4 tokens_', '',
    '## You', '', 'three', '',
    '## Glass A · white', '', 'white three', '', '_20.0 tok/s · 4 tokens_', '',
    '## Glass B · red', '', 'red three', '', '_10.0 tok/s · 3 tokens_', '',
    '_You voted: A is better_', '',
    '## You', '', 'four', '',
    '## Glass A', '', 'white four', '', '_20.0 tok/s · 4 tokens_', '',
    '## Glass B', '', '_10.0 tok/s · 3 tokens_', '',
  ].join('\n'));
});

test('a compared chat comes back whole from an export file; a compared turn without two replies is refused', () => {
  const env = (/** @type {any} */ chats) => JSON.stringify({ format: 'cuvara-chats', version: 1, chats });
  const chat = comparedChat();
  const got = app.readChatExport(env([chat]), new Set());
  assert.deepEqual(got.chats, [chat]);

  const broken = [
    { role: 'assistant', content: '', replies: [{ content: 'only one' }] },
    { role: 'assistant', content: '', replies: [{ content: 'one' }, { text: 'two' }] },
    { role: 'assistant', content: '', replies: 'both' },
  ];
  for (const m of broken) {
    assert.throws(() => app.readChatExport(env([{ id: 'x', msgs: [m] }]), new Set()),
      { message: 'Chat 1 in that file has a compared turn without its two replies; nothing was imported.' }, JSON.stringify(m));
  }
  // sides other than the two orders and votes other than the four are not kept
  const odd = { id: 'y', msgs: [{ ...chat.msgs[5], sides: [1, 1], vote: 'maybe' }] };
  const back = app.readChatExport(env([odd]), new Set()).chats[0].msgs[0];
  assert.deepEqual([back.sides, 'vote' in back], [[0, 1], false]);
});

test("the context meter reads a compared turn's fuller glass: it warns of either, and tells no blind column by glass 1's figures", () => {
  const chat = comparedChat();
  for (const [one, two, used] of [[400, 1000, 1000], [1000, 400, 1000]]) {
    chat.msgs[7].replies[0].stats = { prompt_n: one - 100, gen_n: 100 };
    chat.msgs[7].replies[1].stats = { prompt_n: two - 100, gen_n: 100 };
    assert.deepEqual(app.contextUse(chat, 1000), { used, ctx: 1000, pct: 100, level: 'full' });
  }
  delete chat.msgs[7].replies[1].stats;
  assert.deepEqual(app.contextUse(chat, 1000), { used: 1000, ctx: 1000, pct: 100, level: 'full' }, 'a reply without figures is passed over');
});
