#!/usr/bin/env node
'use strict';
// Per-call cost of the Node module against the same export called directly
// through koffi with the UTF-16 bytes built by the caller, and the cost of a
// promise call (one at a time, and 64 in flight).
//
//   (cd node && npm ci --ignore-scripts)
//   LUMETTA_LIBRARY=build/liblumetta.so node bench/bindings_overhead.js
//
// Rounds interleave the variants; figures are medians of the per-call means
// of the rounds, in microseconds.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const lumetta = require('../node');
const koffi = require('../node/node_modules/koffi');

const ROUNDS = 15;
const CALLS = 2000;

const raw = koffi.load(lumetta.libraryPath());
const GetImageInfo = raw.func('GetImageInfo', 'int32_t', ['const void *', 'int32_t *', 'int32_t *', 'int32_t *']);
function directInfo(file) {
  const w = new Int32Array(1), h = new Int32Array(1), r = new Int32Array(1);
  return GetImageInfo(Buffer.from(file + '\0', 'utf16le'), w, h, r) === 1 ? { width: w[0], height: h[0], resolution: r[0] } : null;
}

function directInfoAsync(file) {
  const w = new Int32Array(1), h = new Int32Array(1), r = new Int32Array(1);
  return new Promise((resolve, reject) => GetImageInfo.async(Buffer.from(file + '\0', 'utf16le'), w, h, r, (err, ok) =>
    err ? reject(err) : resolve(ok === 1 ? { width: w[0], height: h[0], resolution: r[0] } : null)));
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1];

async function perCall(fn, arg, inFlight) {
  const start = process.hrtime.bigint();
  if (inFlight === 0) for (let i = 0; i < CALLS; i++) fn(arg);
  else if (inFlight === 1) for (let i = 0; i < CALLS; i++) await fn(arg);
  else {
    for (let i = 0; i < CALLS; i += inFlight) await Promise.all(Array.from({ length: inFlight }, () => fn(arg)));
  }
  return Number(process.hrtime.bigint() - start) / 1e3 / CALLS;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumetta-overhead-'));
  const png = path.join(dir, 'small.png');
  lumetta.createImage(png, 64, 64);
  for (const [title, file] of [['missing file', path.join(dir, 'missing.png')], ['64 x 64 PNG', png]]) {
    const variants = [
      ['koffi, direct', directInfo, 0],
      ['lumetta.imageInfo', lumetta.imageInfo, 0],
      ['koffi .async, direct, 1 at a time', directInfoAsync, 1],
      ['promises.imageInfo, 1 at a time', lumetta.promises.imageInfo, 1],
      ['promises.imageInfo, 64 in flight', lumetta.promises.imageInfo, 64],
    ];
    const times = new Map(variants.map(([name]) => [name, []]));
    for (let r = 0; r < ROUNDS; r++) {
      for (const [name, fn, n] of r % 2 ? variants.slice().reverse() : variants) times.get(name).push(await perCall(fn, file, n));
    }
    const base = median(times.get('koffi, direct'));
    console.log(`GetImageInfo, ${title}:`);
    for (const [name, xs] of times) {
      const m = median(xs);
      console.log(`  ${name.padEnd(34)} ${m.toFixed(2).padStart(8)} us/call  ${(m / base).toFixed(2).padStart(5)} x direct`);
    }
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main();
