'use strict';
// The Lumetta Node module against sharp as a server runs them: each side at
// its defaults (sharp's concurrency and cache as they come, libuv's thread
// pool of 4), the process held to a few cores (taskset), working through a
// mixed folder: every distinct JPEG (baseline and progressive), PNG and WebP
// of Debian's wallpaper and background packages (bench/setup.sh installs
// them), thumbnails at 256 and resizes to 1280 at quality 75. Two loads:
// one request at a time, and a queue with twice the cores in flight. Every
// run is a fresh process; the sides are interleaved and their order turned
// every round; medians over the rounds. Peak memory is the process's peak
// resident set, and above it what the work added to the idle, warmed-up
// process.
//
//   cd bench/sharp && npm install && \
//     LUMETTA_LIBRARY=$PWD/../../build/liblumetta.so.1 node server.js [--rounds N] [--cores N] \
//       [--ext .jpg,.png] [thumbnail|resize ...]
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const args = process.argv.slice(2);
let rounds = 3;
let cores = 4;
let extensions = ['.jpg', '.jpeg', '.png', '.webp'];
const picked = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--rounds') rounds = Number(args[++i]);
  else if (args[i] === '--cores') cores = Number(args[++i]);
  else if (args[i] === '--ext') extensions = args[++i].split(',');
  else picked.push(args[i]);
}
const ROOTS = ['/usr/share/wallpapers', '/usr/share/backgrounds'];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Every distinct picture under the roots, in a fixed order.
function corpus() {
  const seen = new Set();
  const out = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && extensions.includes(path.extname(e.name).toLowerCase())) {
        const digest = crypto.createHash('sha1').update(fs.readFileSync(p)).digest('hex');
        if (!seen.has(digest)) {
          seen.add(digest);
          out.push(p);
        }
      }
    }
  };
  ROOTS.forEach(walk);
  return out;
}

const files = corpus();
if (!files.length) throw new Error(`no pictures under ${ROOTS.join(' ')}: run bench/setup.sh`);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumetta-server-'));
const list = path.join(work, 'files.txt');
fs.writeFileSync(list, files.join('\n') + '\n');
const warm = path.join(work, 'warm.png');
// A 32 x 32 grey PNG, made once for the warm-up of both sides.
execFileSync(process.execPath, ['-e', `require('sharp')({ create: { width: 32, height: 32, channels: 3,
  background: '#808080' } }).png().toFile(${JSON.stringify(warm)})`], { cwd: __dirname });
const cpuList = `0-${cores - 1}`;
const totalMb = files.reduce((s, f) => s + fs.statSync(f).size, 0) / 1e6;
console.log(`${files.length} files, ${totalMb.toFixed(0)} MB, on cores ${cpuList}, ${rounds} rounds, ` +
  `load average ${os.loadavg()[0].toFixed(1)}`);

function measure(side, op, mode) {
  const out = fs.mkdtempSync(path.join(work, `${side}-`));
  try {
    const text = execFileSync('taskset', ['-c', cpuList, process.execPath, '--expose-gc',
      path.join(__dirname, 'server-one.js'), side, op, mode, String(2 * cores), list, out, warm],
    { encoding: 'utf8', cwd: __dirname });
    return JSON.parse(text);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

for (const op of picked.length ? picked : ['thumbnail', 'resize']) {
  for (const mode of ['serial', 'queue']) {
    const got = { lumetta: [], sharp: [] };
    for (let r = 0; r < rounds; r++) {
      for (const side of r % 2 ? ['sharp', 'lumetta'] : ['lumetta', 'sharp']) got[side].push(measure(side, op, mode));
    }
    const t = (side) => median(got[side].map((x) => x.ms));
    const peak = (side) => median(got[side].map((x) => x.peakKb)) / 1024;
    const added = (side) => median(got[side].map((x) => Math.max(0, x.peakKb - x.idleKb))) / 1024;
    const failed = (side) => Math.max(...got[side].map((x) => x.failed));
    const label = `${op} ${mode === 'serial' ? 'one at a time' : `${2 * cores} in flight`}`;
    console.log(`${label.padEnd(24)} lumetta ${t('lumetta').toFixed(0).padStart(6)} ms ` +
      `peak ${peak('lumetta').toFixed(1)} MB (+${added('lumetta').toFixed(1)})   ` +
      `sharp ${t('sharp').toFixed(0).padStart(6)} ms peak ${peak('sharp').toFixed(1)} MB (+${added('sharp').toFixed(1)})` +
      `   ratio time ${(t('lumetta') / t('sharp')).toFixed(2)} peak ${(peak('lumetta') / peak('sharp')).toFixed(2)}` +
      ` added ${(added('lumetta') / Math.max(added('sharp'), 0.1)).toFixed(2)}` +
      `   failed ${failed('lumetta')}/${failed('sharp')}`);
  }
}
fs.rmSync(work, { recursive: true, force: true });
