'use strict';
// One server run in a fresh process: one side (the Lumetta Node module's
// promise calls or sharp, each at its defaults) works through a list of
// files as a server would, and prints {ms, peakKb, idleKb, failed}: the wall
// time of the whole list, the process's peak resident memory and its
// resident memory when warmed up and idle before the list started.
//
//   node server-one.js lumetta|sharp thumbnail|resize serial|queue IN_FLIGHT LIST OUTDIR WARM
//
// serial: one request at a time, each awaited before the next starts.
// queue: IN_FLIGHT requests in flight at once, a new one started as each
// ends (libuv's thread pool, 4 threads unless UV_THREADPOOL_SIZE says
// otherwise, takes them in turn on both sides; sharp's calls also use
// libvips' own threads, as many as the cores the process may run on).
const fs = require('node:fs');
const path = require('node:path');

const [side, op, mode, inFlightText, list, outDir, warmFile] = process.argv.slice(2);
const files = fs.readFileSync(list, 'utf8').split('\n').filter(Boolean);
const inFlight = mode === 'serial' ? 1 : Number(inFlightText);

function requests() {
  if (side === 'lumetta') {
    const l = require('lumetta').promises;
    // CreateThumbnail 256 (an image already smaller is written at its
    // size), ResizeImage 1280 onto white at quality 75.
    return {
      warm: (f, out) => l.createThumbnail(f, out, 16, 16),
      thumbnail: (f, out) => l.createThumbnail(f, out, 256, 256),
      resize: (f, out) => l.resizeImage(f, out, 1280, 1280, 25),
    };
  }
  const sharp = require('sharp');
  // The same work as sharp's users ask for it, at sharp's defaults
  // (concurrency, cache, JPEG settings other than the quality).
  return {
    warm: (f, out) => sharp(f).resize(16, 16, { fit: 'inside' }).toFile(out).then(() => true),
    thumbnail: (f, out) => sharp(f).resize(256, 256, { fit: 'inside', withoutEnlargement: true }).jpeg()
      .toFile(out).then(() => true),
    resize: (f, out) => sharp(f).resize(1280, 1280, { fit: 'inside' }).flatten({ background: '#ffffff' })
      .jpeg({ quality: 75 }).toFile(out).then(() => true),
  };
}

(async () => {
  const table = requests();
  // A small picture (WARM) warms both sides up: libraries loaded, pools
  // started.
  await table.warm(warmFile, path.join(outDir, 'warm.jpg'));
  if (global.gc) global.gc();
  const idleKb = process.memoryUsage.rss() / 1024;
  let next = 0;
  let failed = 0;
  const start = process.hrtime.bigint();
  const worker = async () => {
    while (next < files.length) {
      const i = next++;
      const out = path.join(outDir, `${i}.jpg`);
      try {
        if (!(await table[op](files[i], out))) failed++;
      } catch (e) {
        failed++;
      }
    }
  };
  await Promise.all(Array.from({ length: inFlight }, worker));
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  const peakKb = process.resourceUsage().maxRSS;
  process.stdout.write(JSON.stringify({ ms, peakKb, idleKb, failed }) + '\n');
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
