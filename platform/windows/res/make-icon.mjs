// Renders share/cuvara.svg (the Linux window icon) at the sizes a Windows icon group carries and packs them
// into cuvara.ico beside this script, each size as a PNG entry. Run by hand when the artwork changes:
//   node platform/windows/res/make-icon.mjs
// The .ico is kept in the tree, so a build never needs a browser.
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const top = join(here, '../../..');
const require = createRequire(import.meta.url);
const { chromium } = require(join(top, 'deps/node_modules/playwright-core'));
const svg = readFileSync(join(top, 'platform/linux/share/cuvara.svg'), 'utf8');
const sizes = [256, 64, 48, 32, 24, 16];

const browser = await chromium.launch({ executablePath: process.env.CUVARA_CHROMIUM || '/usr/bin/chromium' });
const pngs = [];
for (const size of sizes) {
  const page = await browser.newPage({ viewport: { width: size, height: size } });
  const url = 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64');
  await page.setContent(`<html><body style="margin:0;background:transparent">` +
                        `<img src="${url}" width="${size}" height="${size}" style="display:block"></body></html>`);
  pngs.push(await page.screenshot({ omitBackground: true, type: 'png' }));
  await page.close();
}
await browser.close();

// ICONDIR, then one ICONDIRENTRY per image (0 stands for 256), then the images
const head = Buffer.alloc(6 + 16 * sizes.length);
head.writeUInt16LE(0, 0);
head.writeUInt16LE(1, 2);
head.writeUInt16LE(sizes.length, 4);
let offset = head.length;
sizes.forEach((size, i) => {
  const e = 6 + 16 * i;
  head.writeUInt8(size >= 256 ? 0 : size, e);
  head.writeUInt8(size >= 256 ? 0 : size, e + 1);
  head.writeUInt8(0, e + 2);
  head.writeUInt8(0, e + 3);
  head.writeUInt16LE(1, e + 4);
  head.writeUInt16LE(32, e + 6);
  head.writeUInt32LE(pngs[i].length, e + 8);
  head.writeUInt32LE(offset, e + 12);
  offset += pngs[i].length;
});
writeFileSync(join(here, 'cuvara.ico'), Buffer.concat([head, ...pngs]));
console.log(`cuvara.ico: ${sizes.join(', ')} px`);
