// @ts-check
// The Blend screen as a person uses it: the real host with a throw-away HOME, the real cuvara-fuse and
// llama-server, Debian's Chromium. One host and one page go through the story in order: an empty cellar,
// grapes picked in order with the recipe book following them, a hand edit that stays, Corvello's pick, a
// blend compiled with a chosen precision and seed and poured from its result card, a cancelled blend, and
// an error from the host.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { tinyModel, snap, axeProblems } from './harness.mjs';
import { openStory, snapShowing, spyCalls, callsOf, watchToasts, toastCount, nextToast } from './page-helpers.mjs';

/** @type {import('./page-helpers.mjs').Host} */ let host;
/** @type {import('playwright-core').Page} */ let page;
let close = async () => {};
/** @type {string[]} */ const pageErrors = [];
let cellar = '', staging = '', later = '';

// wide enough that a blend takes a few seconds: its progress can be watched and it can be cancelled
const GRAPE = ['--embd', '512', '--ff', '1536', '--heads', '8', '--kv-heads', '4', '--type', 'f16'];
const today = () => new Date().toISOString().slice(5, 10);

before(async () => {
  ({ host, page, close } = await openStory({
    host: { setup: (h) => {
      cellar = join(h, 'Cuvara/Cellar');
      staging = join(h, 'staging');
      later = join(h, 'later');
      tinyModel(join(staging, 'merlot.gguf'), [...GRAPE, '--layers', '12', '--seed', '1', '--meta', 'general.size_label=1.2B']);
      tinyModel(join(staging, 'cabernet.gguf'), [...GRAPE, '--layers', '10', '--seed', '2']);
      tinyModel(join(staging, 'syrah.gguf'), [...GRAPE, '--layers', '12', '--seed', '3']);
      // narrower than the others: no tensor of it fits theirs; brought in for the last story
      tinyModel(join(h, 'later/rosé.gguf'), ['--type', 'f16', '--layers', '12', '--seed', '4']);
      tinyModel(join(h, 'later/blush.gguf'), ['--type', 'f16', '--layers', '12', '--seed', '5']);
    } },
    at: '#blend', errors: pageErrors, toasts: true, calls: true,
  }));
});
after(() => close());

/** Records the page's kit calls and toasts (again after each reload). */
async function wrapKit() {
  await watchToasts(page);
  await spyCalls(page);
}
/** @param {string} method */
const calls = (method) => callsOf(page, method);

const main = () => page.locator('#main');
/** @param {string} text */
const re = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
/** A grape by its bottle name (its accessible name is "grape N" when picked, the name, then its size line). @param {string} name */
const grape = (name) => main().getByRole('button', { name: new RegExp('^(grape \\d+ )?' + re(name) + ' (\\d+|\\?)L · ') });
/** A recipe card by its display name (the blurb follows it in the accessible name). @param {string} name */
const recipe = (name) => main().getByRole('button', { name: new RegExp('^' + re(name) + ' ') });
const script = () => main().getByRole('textbox', { name: 'Fusion script' });
const compileBtn = () => main().getByRole('button', { name: 'Compile blend' });
const jobArea = () => page.locator('#blendJob');
/** Position numbers shown on the grapes, by bottle name. */
const positions = () => page.$$eval('.grape', (els) => Object.fromEntries(els.map((el) =>
  [/** @type {HTMLElement} */ (el.querySelector('.grape-name')).textContent, /** @type {HTMLElement} */ (el.querySelector('.grape-pos')).textContent])));
/** The body of the script, header line left out. */
const scriptBody = async () => (await script().inputValue()).split('\n').slice(1).filter(Boolean);

test('an empty cellar says where the grapes come from; every recipe card is open', async () => {
  await main().getByRole('heading', { name: 'Blending room' }).waitFor();
  await main().getByText('No bottles to blend yet').waitFor();
  await main().getByRole('tab', { name: 'Classics', selected: true }).waitFor();
  assert.equal((await main().getByRole('heading', { name: /Recipe book/ }).innerText()).replace(/\s+/g, ' ').trim(), 'Recipe book 39 recipes');
  assert.equal(await main().locator('.recipe:disabled').count(), 0);
  assert.equal(await compileBtn().isDisabled(), true);
  await snap(page, 'blend-empty');
  await main().getByRole('button', { name: 'Go to the Cellar' }).click();
  await page.getByRole('heading', { name: 'The Cellar', exact: true }).waitFor();
  assert.deepEqual(pageErrors, []);
});

test('grapes picked in order carry their numbers, and the recipe follows them', async () => {
  mkdirSync(cellar, { recursive: true });
  for (const f of readdirSync(staging)) renameSync(join(staging, f), join(cellar, f));
  await page.goto(host.url.replace(/#.*$/, '') + '#blend');
  await page.reload();
  await wrapKit();
  await grape('merlot').waitFor();
  assert.equal(await grape('merlot').innerText().then((t) => t.replace(/\s+/g, ' ').trim()), 'merlot 12L · 1.2B');
  assert.equal(await main().locator('.recipe:disabled').count(), 0, 'with no grape every card is open');
  assert.deepEqual(await axeProblems(page), []);
  await snap(page, 'blend-idle');

  // one grape: the base alone; recipes that need two are dimmed and refuse clicks, and the screen says what
  // one grape is good for while "Compile blend" offers it
  await grape('merlot').click();
  assert.match(await main().locator('.screen-head p').innerText(), /^Pick grapes — grape 1 is the base — then a recipe\. Blending takes two or more; one grape can be re-bottled or stacked\. /);
  assert.equal(await compileBtn().isDisabled(), false);
  assert.deepEqual(await positions(), { merlot: '1', cabernet: '', syrah: '' });
  assert.equal(await recipe('SLERP').isDisabled(), true);
  assert.equal(await recipe('Model soup').isDisabled(), false);
  assert.match(await script().inputValue(), /^# 🏆 Corvello's reserve — the house recipe: TIES over every grape, norms averaged\ndefault ties 0\.6 1\.0\ntensor \*norm\* linear\n$/);
  assert.equal(await main().getByLabel('Name', { exact: true }).inputValue(), "Corvello's reserve " + today());
  await snap(page, 'blend-one-grape');

  // two grapes in click order: cabernet is grape 2 whatever the list order
  await grape('cabernet').click();
  assert.deepEqual(await positions(), { merlot: '1', cabernet: '2', syrah: '' });
  assert.equal(await recipe('SLERP').isDisabled(), false);
  await main().getByRole('tab', { name: 'Gradients' }).click();
  await recipe('V-curve').click();
  assert.equal(await recipe('V-curve').getAttribute('aria-pressed'), 'true');
  assert.equal((await script().inputValue()).split('\n')[0], '# ✌️ V-curve — grape 1 peaks mid-depth');
  assert.deepEqual(await scriptBody(), ['default slerp 0.5', 'layers 0-5 slerp 0.1>0.8', 'layers 6-11 slerp 0.8>0.1', 'tensor *norm* linear']);
  assert.equal(await main().getByLabel('Name', { exact: true }).inputValue(), 'V-curve ' + today());

  // the shelf tabs answer the arrow keys
  await main().getByRole('tab', { name: 'Gradients' }).press('ArrowRight');
  await main().getByRole('tab', { name: 'Surgery', selected: true }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Surgery');
  await main().getByRole('tab', { name: 'Classics' }).click();

  // a third grape: the soup is shared three ways
  await recipe('Model soup').click();
  assert.deepEqual(await scriptBody(), ['default linear 0.50,0.50']);
  await grape('syrah').click();
  assert.deepEqual(await positions(), { merlot: '1', cabernet: '2', syrah: '3' });
  assert.deepEqual(await scriptBody(), ['default linear 0.33,0.33,0.33']);
  assert.equal(await main().getByLabel('Name', { exact: true }).inputValue(), 'Model soup ' + today());
  await snapShowing(page, 'blend-three-grapes', '.grapes');

  // taking grape 2 away renumbers the rest
  await grape('cabernet').click();
  assert.deepEqual(await positions(), { merlot: '1', cabernet: '', syrah: '2' });
  assert.deepEqual(await scriptBody(), ['default linear 0.50,0.50']);
  assert.deepEqual(pageErrors, []);
});

test('a hand edit survives grape changes until a recipe card is chosen again; a typed name survives recipes', async () => {
  await script().click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('tensor output* pick 1\n');
  await grape('cabernet').click();
  assert.deepEqual(await scriptBody(), ['default linear 0.50,0.50', 'tensor output* pick 1']);
  await snap(page, 'blend-edited');

  await main().getByLabel('Name', { exact: true }).fill('Left bank');
  await recipe('Model soup').click();
  assert.deepEqual(await scriptBody(), ['default linear 0.33,0.33,0.33']);
  assert.equal(await main().getByLabel('Name', { exact: true }).inputValue(), 'Left bank');
  await main().getByLabel('Name', { exact: true }).fill('');
  await recipe('TIES').click();
  assert.equal(await main().getByLabel('Name', { exact: true }).inputValue(), 'TIES ' + today(), 'an emptied name is filled again');
  await grape('cabernet').click(); // back to merlot and syrah
});

test("Corvello's pick wants two grapes, then writes a seeded recipe without name or out lines", async () => {
  await grape('syrah').click();
  assert.deepEqual(await positions(), { merlot: '1', cabernet: '', syrah: '' });
  const before = await toastCount(page);
  await main().getByRole('button', { name: "Corvello's pick" }).click();
  assert.equal(await nextToast(page, before), 'Pick at least two grapes first');
  assert.deepEqual(await calls('cuvara.random'), []);

  await grape('cabernet').click();
  await main().getByRole('button', { name: "Corvello's pick" }).click();
  await page.waitForFunction(() => /** @type {HTMLTextAreaElement} */ (document.getElementById('blendScript')).value.startsWith('# 🎲'));
  const [call] = await calls('cuvara.random');
  assert.equal(call.a.sources.length, 2);
  assert.equal(call.a.type, 'q8_0');
  const seed = call.a.seed;
  assert.ok(Number.isInteger(seed) && seed >= 0 && seed < 1e6);
  const text = await script().inputValue();
  assert.equal(text.split('\n')[0], "# 🎲 Corvello's pick #" + seed);
  assert.ok(!/^\s*(name|out)\s/m.test(text), text);
  assert.match(text, /^default /m);
  assert.equal(await main().getByLabel('Name', { exact: true }).inputValue(), 'Corvello ' + seed);
  assert.equal(await main().getByLabel('Seed', { exact: true }).inputValue(), String(seed));
  await snap(page, 'blend-corvello');

  // the pick counts as a hand edit: a grape change keeps it
  await grape('syrah').click();
  assert.equal(await script().inputValue(), text);
  await grape('syrah').click();
});

test('a blend compiles with its precision and seed, shows its progress and result, and pours from the card', async () => {
  await grape('cabernet').click();
  await grape('syrah').click(); // as deep as the base: nothing to align, so the tool's verdict is a plain "ok"
  await main().getByRole('tab', { name: 'Modern' }).click();
  await recipe("Corvello's reserve").click();
  await main().getByLabel('Precision').selectOption('q4_0');
  await main().getByLabel('Seed', { exact: true }).fill('7');
  await main().getByLabel('Name', { exact: true }).fill('Sunset Reserve');
  const before = await toastCount(page);
  await compileBtn().click();

  const [call] = await calls('cuvara.blend');
  assert.equal(call.a.type, 'q4_0');
  assert.equal(call.a.seed, '7');
  assert.equal(call.a.name, 'Sunset Reserve');
  assert.deepEqual(call.a.sources.map((/** @type {string} */ p) => p.split('/').pop()), ['merlot.gguf', 'syrah.gguf']);
  assert.match(call.a.recipe, /^default ties 0\.6 1\.0,1\.0$/m);

  // running: the bar, the stage, Cancel; no job card while the Blend screen shows it
  await jobArea().getByRole('button', { name: 'Cancel' }).waitFor();
  assert.equal(await compileBtn().isDisabled(), true);
  await jobArea().getByText(/^\d+% · Blending /).waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#jobs [data-job]').count(), 0);
  await snapShowing(page, 'blend-running', '.bottling');

  await jobArea().getByRole('heading', { name: '🍇 Bottled!' }).waitFor({ timeout: 120000 });
  assert.equal(await nextToast(page, before), '🍇 Sunset Reserve is bottled');
  const counts = await jobArea().locator('.blend-counts').innerText();
  assert.match(counts, /^\d+M params · 12 layers · \d+ MB · [\d.]+s$/, 'no fallback phrase when nothing fell back');
  assert.equal(await jobArea().locator('.blend-message').count(), 0, 'an "ok" verdict is not shown');
  assert.equal(await jobArea().locator('.blend-name').innerText(), 'Bottled as Sunset Reserve.');
  assert.equal(await compileBtn().isDisabled(), false);

  // the new bottle is in the cellar: quantised as chosen, its recipe carrying the seed
  const listing = await host.call('cuvara.cellar');
  const made = listing.value.bottles.find((/** @type {any} */ b) => /Sunset/i.test(b.name));
  assert.ok(made, JSON.stringify(listing.value.bottles.map((/** @type {any} */ b) => b.name)));
  assert.equal(String(made.ftype), '2', 'Q4_0');
  assert.match(made.cuvara_recipe, /^seed 7$/m);
  await grape(made.name).waitFor();
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'blend-result', '.bottling');

  await jobArea().getByRole('button', { name: 'Pour & taste' }).click();
  assert.equal(page.url().endsWith('#chat'), true);
  await page.locator('#pour.ready').waitFor({ timeout: 120000 });
  assert.equal(await page.locator('#pourName').innerText(), made.name);
  const st = await host.call('cuvara.status');
  assert.equal(st.value.model, made.path);
  assert.deepEqual(pageErrors, []);
});

test('a cancelled blend leaves no file and says so', async () => {
  await page.keyboard.press('Control+3');
  await main().getByLabel('Name', { exact: true }).fill('Never Bottled');
  await compileBtn().click();
  const cancel = jobArea().getByRole('button', { name: 'Cancel' });
  await cancel.waitFor();
  const [, second] = await calls('cuvara.blend');
  assert.ok(second);
  await jobArea().getByText(/^\d+% · /).waitFor();
  await cancel.click();
  await jobArea().getByRole('heading', { name: 'Blend failed' }).waitFor({ timeout: 60000 });
  assert.equal(await jobArea().locator('.blend-message').innerText(), 'cancelled');
  await snapShowing(page, 'blend-cancelled', '.bottling');
  const jobs = await host.call('cuvara.jobs');
  const rec = jobs.value.find((/** @type {any} */ j) => j.kind === 'blend' && j.title === 'Never Bottled');
  assert.equal(rec.state, 'cancelled');
  assert.equal(existsSync(rec.out), false);
  assert.deepEqual(readdirSync(cellar).filter((f) => /Never/i.test(f)), []);
});

test('an error from the host is a toast, with no job shown', async () => {
  // a request changed on its way out: the host refuses the precision
  await page.route('**/api/call', async (route) => {
    const body = route.request().postDataJSON();
    if (body && body.method === 'cuvara.blend') body.args.type = 'q3_k';
    await route.continue({ postData: JSON.stringify(body) });
  });
  const before = await toastCount(page);
  await main().getByLabel('Name', { exact: true }).fill('Refused');
  await compileBtn().click();
  assert.equal(await nextToast(page, before), 'unknown precision');
  await page.unroute('**/api/call');
  assert.equal(await jobArea().getByRole('button', { name: 'Cancel' }).count(), 0);
  assert.equal(await jobArea().getByRole('heading', { name: 'Blend failed' }).count(), 1, 'the last result stays');
  assert.equal(await compileBtn().isDisabled(), false);
  const jobs = await host.call('cuvara.jobs');
  assert.equal(jobs.value.filter((/** @type {any} */ j) => j.title === 'Refused').length, 0);
  assert.deepEqual(pageErrors, []);
});

test('a fault in the script is told by the line the person wrote it on', async () => {
  await main().getByLabel('Name', { exact: true }).fill('Typo');
  // the host drops the script's own name and out lines and puts its name, out and seed lines in front:
  // the tool sees this third line as its fourth
  await script().fill('name mine\nout f16\nlayers 0-3 frobnicate 3\ndefault linear 0.5,0.5');
  const before = await toastCount(page);
  await compileBtn().click();
  const toast = await nextToast(page, before);
  assert.match(toast, /^Typo: script line 3: /);
  await jobArea().getByRole('heading', { name: 'Blend failed' }).waitFor();
  assert.equal(await jobArea().locator('.blend-message').innerText(), toast.slice('Typo: '.length));
  assert.match(toast, /frobnicate/);
  await snapShowing(page, 'blend-script-line', '.bottling');
});

test('a seed that is not a whole number is refused in the field', async () => {
  const seed = main().getByLabel('Seed', { exact: true });
  await recipe("Corvello's reserve").click();
  await seed.fill('abc');
  assert.equal(await seed.getAttribute('aria-invalid'), 'true');
  await main().getByText('Whole numbers only: leave it empty for a random seed.').waitFor();
  assert.equal(await compileBtn().isDisabled(), true);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'blend-seed-refused', '.bottling');
  for (const ok of ['', '-12', '9223372036854775807']) {
    await seed.fill(ok);
    assert.equal(await seed.getAttribute('aria-invalid'), 'false', ok);
    assert.equal(await compileBtn().isDisabled(), false, ok);
  }
  await seed.fill('9223372036854775808');
  assert.equal(await compileBtn().isDisabled(), true, 'past 64 bits');
  await seed.fill('7');
});

test('a name that is taken is told with the name the blend was written as', async () => {
  await main().getByLabel('Name', { exact: true }).fill('Sunset Reserve');
  const before = await toastCount(page);
  await compileBtn().click();
  assert.equal(await nextToast(page, before), '🍇 Sunset Reserve-2 is bottled (Sunset Reserve was taken)');
  await jobArea().getByRole('heading', { name: '🍇 Bottled!' }).waitFor();
  assert.equal(await jobArea().locator('.blend-name').innerText(), 'Bottled as Sunset Reserve-2: Sunset Reserve was taken.');
  assert.equal(existsSync(join(cellar, 'Sunset Reserve-2.gguf')), true);
  await snapShowing(page, 'blend-name-taken', '.bottling');
});

test('grapes of different widths blend nothing, and the result says so', async () => {
  renameSync(join(later, 'rosé.gguf'), join(cellar, 'rosé.gguf'));
  await page.reload();
  await wrapKit();
  await grape('rosé').waitFor();
  for (const name of ['merlot', 'rosé']) await grape(name).click();
  assert.deepEqual(Object.fromEntries(Object.entries(await positions()).filter(([, p]) => p)), { merlot: '1', 'rosé': '2' });
  await main().getByLabel('Name', { exact: true }).fill('Odd pair');
  const before = await toastCount(page);
  await compileBtn().click();
  assert.equal(await nextToast(page, before), '🍇 Odd pair: nothing was blended');
  await jobArea().getByRole('heading', { name: 'Nothing was blended' }).waitFor();
  assert.match(await jobArea().locator('.blend-why').innerText(), /^No tensor of grape 2 has the base's name and shape/);
  assert.match(await jobArea().locator('.blend-counts').innerText(), / · (\d+) tensors kept from the base$/);
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'blend-nothing-blended', '.bottling');
  assert.deepEqual(pageErrors, []);
});

test('with three grapes too, a blend says so when no grape but the base had a tensor to give', async () => {
  renameSync(join(later, 'blush.gguf'), join(cellar, 'blush.gguf'));
  await page.reload();
  await wrapKit();
  await grape('blush').waitFor();
  // rosé fits none of merlot's tensors, but syrah fits them all: that is a blend; rosé and blush together fit none
  const cases = [
    { grapes: ['merlot', 'syrah', 'rosé'], name: 'Three with one', heading: '🍇 Bottled!', toast: '🍇 Three with one is bottled' },
    { grapes: ['merlot', 'rosé', 'blush'], name: 'Three odd', heading: 'Nothing was blended', toast: '🍇 Three odd: nothing was blended' },
  ];
  for (const c of cases) {
    for (const b of ['merlot', 'syrah', 'rosé', 'blush']) if (await grape(b).getAttribute('aria-pressed') === 'true') await grape(b).click();
    for (const name of c.grapes) await grape(name).click();
    await main().getByLabel('Name', { exact: true }).fill(c.name);
    const before = await toastCount(page);
    await compileBtn().click();
    assert.equal(await nextToast(page, before), c.toast, c.name);
    await jobArea().getByRole('heading', { name: c.heading }).waitFor();
  }
  assert.equal(await jobArea().locator('.blend-why').innerText(),
    "No tensor of grapes 2 to 3 has the base's name and shape (a different width or family), so every tensor was kept from grape 1: the new bottle is a copy of the base.");
  assert.deepEqual(await axeProblems(page), []);
  await snapShowing(page, 'blend-nothing-blended-three', '.bottling');
  assert.deepEqual(pageErrors, []);
});
