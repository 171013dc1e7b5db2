'use strict';
// One measurement in a fresh process: loads one side (the Lumetta Node
// module or sharp), warms it up on a small image so that libraries and
// start-up are paid before the clock starts, then runs one case once and
// prints {ms, addedKb}: the wall time of the call and the peak resident
// memory it added above the warmed, idle process.
//
//   node one.js lumetta|sharp CASE WORKDIR
const fs = require('node:fs');
const path = require('node:path');

const [side, name, work] = process.argv.slice(2);
const f = (n) => path.join(work, n);
const out = (ext) => f(`out-${side}-${process.pid}${ext}`);

const cases = {
  lumetta: () => {
    const l = require('lumetta');
    return {
      warm: () => l.createThumbnail(f('watermark.png'), out('.jpg'), 16, 16),
      'thumb-jpeg': () => l.createThumbnail(f('kleiber.jpg'), out('.jpg'), 120, 120),
      'thumb-png': () => l.createThumbnail(f('kleiber.png'), out('.jpg'), 120, 120),
      'resize-1280': () => l.resizeImage(f('kleiber.jpg'), out('.jpg'), 1280, 1280, 25),
      'copy-png': () => l.copyImage(f('kleiber.jpg'), out('.png')),
      'copy-jpg': () => l.copyImage(f('kleiber.jpg'), out('.jpg')),
      'region-1000': () => l.readImage(f('kleiber.jpg'), out('.jpg'), 2000, 1000, 1000, 1000),
      'rotate-90': () => l.rotateImage(f('base.jpg'), 1),
      'watermark': () => l.writeImage(f('base.jpg'), f('watermark.png'), 100, 100, 0),
    };
  },
  sharp: () => {
    const sharp = require('sharp');
    sharp.concurrency(1);
    sharp.cache(false);
    const s = (file) => sharp(f(file));
    // In-place rewrites go through a new file renamed over the old, as a
    // careful caller does.
    const inPlace = async (image, file) => {
      const tmp = out('.tmp.jpg');
      await image.toFile(tmp);
      fs.renameSync(tmp, f(file));
    };
    return {
      warm: () => s('watermark.png').resize(16, 16).toFile(out('.jpg')),
      'thumb-jpeg': () => s('kleiber.jpg').resize(120, 120, { fit: 'inside' }).toFile(out('.jpg')),
      'thumb-png': () => s('kleiber.png').resize(120, 120, { fit: 'inside' }).toFile(out('.jpg')),
      'resize-1280': () => s('kleiber.jpg').resize(1280, 1280, { fit: 'inside' }).flatten({ background: '#ffffff' })
        .jpeg({ quality: 75 }).toFile(out('.jpg')),
      'copy-png': () => s('kleiber.jpg').png().toFile(out('.png')),
      'copy-jpg': () => s('kleiber.jpg').jpeg({ quality: 75 }).toFile(out('.jpg')),
      'region-1000': () => s('kleiber.jpg').extract({ left: 2000, top: 1000, width: 1000, height: 1000 })
        .jpeg({ quality: 75 }).toFile(out('.jpg')),
      'rotate-90': () => inPlace(s('base.jpg').rotate(90).jpeg({ quality: 75 }), 'base.jpg'),
      'watermark': () => inPlace(s('base.jpg').composite([{ input: f('watermark.png'), left: 100, top: 100 }])
        .jpeg({ quality: 75 }), 'base.jpg'),
    };
  },
};

(async () => {
  const table = cases[side]();
  await table.warm();
  if (global.gc) global.gc();
  const idleKb = process.memoryUsage.rss() / 1024;
  const start = process.hrtime.bigint();
  const ok = await table[name]();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const peakKb = process.resourceUsage().maxRSS;
  for (const ext of ['.jpg', '.png']) fs.rmSync(out(ext), { force: true });
  if (ok === false) throw new Error(`${side} ${name} failed`);
  process.stdout.write(JSON.stringify({ ms, addedKb: Math.max(0, peakKb - idleKb) }) + '\n');
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
