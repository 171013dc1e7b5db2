'use strict';
// The Lumetta Node module against sharp, in process, on the photograph of
// bench/compare.py (its work directory holds the inputs: run that once
// first). Every figure is the median over fresh processes, the two sides
// interleaved and their order turned every round; memory is what the call
// added above an idle process of its side. sharp runs on one thread
// (sharp.concurrency(1)), like Lumetta's calls.
//
//   cd bench/sharp && npm install && node compare.js [--rounds N] [--work DIR] [CASE...]
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
let rounds = 7;
let work = '/tmp/lumetta-bench';
const picked = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--rounds') rounds = Number(args[++i]);
  else if (args[i] === '--work') work = args[++i];
  else picked.push(args[i]);
}
const CASES = ['thumb-jpeg', 'thumb-png', 'resize-1280', 'copy-png', 'copy-jpg', 'region-1000', 'rotate-90',
  'watermark'];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function measure(side, name) {
  // The rewrites start from a fresh copy of the photograph each time.
  fs.copyFileSync(path.join(work, 'kleiber.jpg'), path.join(work, 'base.jpg'));
  const text = execFileSync(process.execPath, ['--expose-gc', path.join(__dirname, 'one.js'), side, name, work],
    { encoding: 'utf8', env: { ...process.env, UV_THREADPOOL_SIZE: '1' } });
  return JSON.parse(text);
}

for (const name of picked.length ? picked : CASES) {
  const got = { lumetta: [], sharp: [] };
  for (let r = 0; r < rounds; r++) {
    for (const side of r % 2 ? ['sharp', 'lumetta'] : ['lumetta', 'sharp']) got[side].push(measure(side, name));
  }
  const t = (side) => median(got[side].map((x) => x.ms));
  const m = (side) => median(got[side].map((x) => x.addedKb)) / 1024;
  console.log(`${name.padEnd(12)} lumetta ${t('lumetta').toFixed(0).padStart(6)} ms +${m('lumetta').toFixed(1)} MB` +
    `   sharp ${t('sharp').toFixed(0).padStart(6)} ms +${m('sharp').toFixed(1)} MB` +
    `   ratio time ${(t('lumetta') / t('sharp')).toFixed(2)} memory ${(m('lumetta') / Math.max(m('sharp'), 0.1)).toFixed(2)}`);
}
