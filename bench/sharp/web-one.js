'use strict';
// One run of WebP or AVIF output in a fresh process, for bench/web_formats.py:
// one side (the Lumetta Node module or sharp, sharp on one thread with its
// cache off) warms up by writing a small picture in the same format, then
// writes each file of a list in turn, and prints {ms, peakKb, idleKb,
// failed}: each file's wall time, the process's peak resident memory and its
// resident memory when warmed up and idle before the list started.
//
//   node web-one.js lumetta|sharp thumbnail|resize webp|avif|png default|QUALITY LIST OUTDIR WARM
//
// thumbnail: CreateThumbnail 256 x 256 (at a QUALITY, ResizeImage into the
// same box, the same pixels for an opaque picture) / sharp resize(256, 256,
// inside, without enlargement). resize: ResizeImage 1280 x 1280 onto white /
// sharp resize(1280, 1280, inside) flattened onto white. "default" leaves
// the encoder's settings as each side has them (Lumetta: the choices the
// library makes; sharp: webp() or avif() with no options); a QUALITY sets
// the lossy quality (Lumetta: ResizeImage's compression 100 - QUALITY). png
// writes the pixels the encoder would be given, losslessly.
const fs = require('node:fs');
const path = require('node:path');

const [side, op, format, quality, list, outDir, warmFile] = process.argv.slice(2);
const files = fs.readFileSync(list, 'utf8').split('\n').filter(Boolean);
const side_ = op === 'thumbnail' ? 256 : 1280;

function writer() {
  if (side === 'lumetta') {
    const l = require('lumetta');
    return (f, out, box) => {
      if (op === 'thumbnail' && quality === 'default') return l.createThumbnail(f, out, box, box);
      return l.resizeImage(f, out, box, box, quality === 'default' ? -1 : 100 - Number(quality));
    };
  }
  const sharp = require('sharp');
  sharp.concurrency(1);
  sharp.cache(false);
  const options = quality === 'default' ? {} : { quality: Number(quality) };
  return async (f, out, box) => {
    let image = sharp(f);
    image = op === 'thumbnail'
      ? image.resize(box, box, { fit: 'inside', withoutEnlargement: true })
      : image.resize(box, box, { fit: 'inside' }).flatten({ background: '#ffffff' });
    image = format === 'png' ? image.png() : image[format](options);
    await image.toFile(out);
    return true;
  };
}

// The process's peak resident set since it was started (VmHWM). Not
// getrusage's maxRSS: Linux carries that over exec from the forked parent,
// so a child of a larger process would report the parent's size.
function highWaterKb() {
  const m = /VmHWM:\s*(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return m ? Number(m[1]) : process.resourceUsage().maxRSS;
}

(async () => {
  const write = writer();
  await write(warmFile, path.join(outDir, `warm.${format}`), 16);
  if (global.gc) global.gc();
  const idleKb = process.memoryUsage.rss() / 1024;
  const ms = [];
  let failed = 0;
  for (let i = 0; i < files.length; i++) {
    const start = process.hrtime.bigint();
    let ok = false;
    try {
      ok = await write(files[i], path.join(outDir, `${i}.${format}`), side_);
    } catch {
      ok = false;
    }
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (!ok) failed++;
  }
  const peakKb = highWaterKb();
  process.stdout.write(JSON.stringify({ ms, peakKb, idleKb, failed }) + '\n');
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
