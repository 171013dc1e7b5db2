'use strict';
// The module against the exports called directly (UTF-16 buffers built
// here, unit for unit): the same results and files, sync and promise
// variants; paths of every kind; bad arguments; the event loop running
// while a slow call works.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const koffi = require('koffi');

const ROOT = path.resolve(__dirname, '..', '..');
process.env.LUMETTA_LIBRARY ??= path.join(ROOT, 'build', 'liblumetta.so');
const lumetta = require('..');

const SAMPLE = path.join(ROOT, 'samples', 'sample.jpg'); // 1200 x 800
const PHOTO = path.join(ROOT, 'tests', 'data', 'raster', 'photo.jpg'); // 480 x 320

// The exports through koffi with plain pointers: the caller hands over the
// UTF-16 bytes itself.
const raw = koffi.load(process.env.LUMETTA_LIBRARY);
const P = 'const void *';
const direct = {
  CreateThumbnail: raw.func('CreateThumbnail', 'int32_t', [P, P, 'int32_t', 'int32_t']),
  ResizeImage: raw.func('ResizeImage', 'int32_t', [P, P, 'int32_t', 'int32_t', 'int32_t']),
  CopyImageEx: raw.func('CopyImageEx', 'int32_t', [P, P]),
  RotateImage: raw.func('RotateImage', 'int32_t', [P, 'int32_t']),
  WriteImage: raw.func('WriteImage', 'int32_t', [P, P, 'int32_t', 'int32_t', 'int32_t']),
  ReadImage: raw.func('ReadImage', 'int32_t', [P, P, 'int32_t', 'int32_t', 'int32_t', 'int32_t']),
  CreateImage: raw.func('CreateImage', 'int32_t', [P, 'int32_t', 'int32_t']),
  GetCaptchaImage: raw.func('GetCaptchaImage', 'int32_t', [P, P, 'int32_t', P]),
  GetImageInfo: raw.func('GetImageInfo', 'int32_t', [P, 'int32_t *', 'int32_t *', 'int32_t *']),
};
const units = (s) => Buffer.from(s + '\0', 'utf16le');
const callDirect = (name, args) => direct[name](...args.map((a) => (typeof a === 'string' ? units(a) : a)));

function directInfo(file) {
  const w = new Int32Array(1), h = new Int32Array(1), r = new Int32Array(1);
  return direct.GetImageInfo(units(file), w, h, r) === 1 ? { width: w[0], height: h[0], resolution: r[0] } : null;
}

const NAMES = {
  CreateThumbnail: 'createThumbnail', ResizeImage: 'resizeImage', CopyImageEx: 'copyImage',
  RotateImage: 'rotateImage', WriteImage: 'writeImage', ReadImage: 'readImage',
  CreateImage: 'createImage', GetCaptchaImage: 'captchaImage',
};

// [export, ...arguments]; '@name' is the file `name` in the case's folder.
const CASES = [
  ['CreateThumbnail', '@sample.jpg', '@tn.jpg', 64, 64],
  ['CreateThumbnail', '@fotó 写真.jpg', '@миниатюра.png', 100, 50],
  ['CreateThumbnail', '@missing.jpg', '@tn.jpg', 64, 64],
  ['CreateThumbnail', '@text.png', '@tn.jpg', 64, 64],
  ['ResizeImage', '@sample.jpg', '@r.jpg', 90, 90, 30],
  ['ResizeImage', '@sample.jpg', '@r.png', 90, 90, 150], // only a JPEG or WebP target refuses it
  ['CreateThumbnail', '@sample.jpg', '@tn.png', 64, 0], // the longer side takes the box's
  ['CopyImageEx', '@fotó 写真.jpg', '@copy.bmp'],
  ['CopyImageEx', '@sample.jpg', '@copy.xyz'],
  ['RotateImage', '@fotó 写真.jpg', 5],
  ['WriteImage', '@sample.jpg', '@fotó 写真.jpg', 700, 500, 1],
  ['ReadImage', '@sample.jpg', '@crop.gif', -20, -20, 100, 60],
  ['CreateImage', '@blank ☃.png', 16, 8],
  ['CreateImage', '@bad \ud800.png', 4, 4],
  ['GetCaptchaImage', 'Wörter 42', 'DejaVu Sans', 24, '@captcha.png'],
];

// Arguments the library refuses whatever the files hold: a RangeError (a
// rejection) before the call.
const REFUSED = [
  ['ResizeImage', '@sample.jpg', '@r.jpg', 90, 90, 101],
  ['ResizeImage', '@sample.jpg', '@r.webp', 90, 90, 130],
  ['ResizeImage', '@sample.jpg', '@r.jpg', 0, -5, 30],
  ['CreateThumbnail', '@sample.jpg', '@tn.jpg', -5, -5],
  ['RotateImage', '@sample.jpg', 8],
  ['RotateImage', '@sample.jpg', -1],
  ['ReadImage', '@sample.jpg', '@crop.png', 0, 0, 0, 10],
  ['CreateImage', '@blank.png', 8, -1],
  ['GetCaptchaImage', '', 'DejaVu Sans', 24, '@captcha.png'],
  ['GetCaptchaImage', 'abc', 'DejaVu Sans', 0, '@captcha.png'],
];

const made = [];
process.on('exit', () => made.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

function tempDir() {
  made.push(fs.mkdtempSync(path.join(os.tmpdir(), 'lumetta-node-')));
  return made[made.length - 1];
}

function inputs() {
  const dir = tempDir();
  fs.copyFileSync(SAMPLE, path.join(dir, 'sample.jpg'));
  fs.copyFileSync(PHOTO, path.join(dir, 'fotó 写真.jpg'));
  fs.writeFileSync(path.join(dir, 'text.png'), 'not an image\n');
  return dir;
}

const resolve = (dir, args) => args.map((a) => (typeof a === 'string' && a.startsWith('@') ? path.join(dir, a.slice(1)) : a));

function filesBelow(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir, { encoding: 'buffer' })) out[name.toString('hex')] = fs.readFileSync(path.join(dir, name.toString()));
  return out;
}

for (const variant of ['sync', 'promise']) {
  test(`${variant} functions give the results and files of the exports`, async () => {
    for (const [name, ...args] of CASES) {
      const a = inputs(), b = inputs();
      const fn = variant === 'sync' ? lumetta[NAMES[name]] : lumetta.promises[NAMES[name]];
      const got = await fn(...resolve(a, args));
      const want = callDirect(name, resolve(b, args));
      assert.equal(got, want === 1, `${name} ${args}`);
      assert.deepEqual(filesBelow(a), filesBelow(b), `${name} ${args}`);
    }
  });
}

test('arguments the exports refuse throw or reject with a RangeError, in every form', async () => {
  for (const [name, ...args] of REFUSED) {
    const a = inputs(), b = inputs();
    const before = filesBelow(a);
    const fn = NAMES[name];
    assert.throws(() => lumetta[fn](...resolve(a, args)), RangeError, `${name} ${args}`);
    assert.throws(() => lumetta.strict[fn](...resolve(a, args)), RangeError, `${name} ${args}`);
    await assert.rejects(lumetta.promises[fn](...resolve(a, args)), RangeError, `${name} ${args}`);
    await assert.rejects(lumetta.strict.promises[fn](...resolve(a, args)), RangeError, `${name} ${args}`);
    assert.equal(callDirect(name, resolve(b, args)), 0, `${name} ${args}`);
    assert.deepEqual(filesBelow(a), before);
    assert.deepEqual(filesBelow(b), before);
  }
});

test('the strict form says why, from the diagnosis of a source or what a target lacks', async () => {
  const dir = inputs();
  const jpeg = fs.readFileSync(SAMPLE);
  fs.writeFileSync(path.join(dir, 'cut-in-pixels.jpg'), jpeg.subarray(0, Math.floor(jpeg.length * 0.6)));
  fs.writeFileSync(path.join(dir, 'cut-in-header.jpg'), jpeg.subarray(0, 300));
  fs.mkdirSync(path.join(dir, 'folder.jpg'));
  const at = (name) => path.join(dir, name);
  // [source, target, the error's code and path, or null where it writes]
  const cases = [
    ['sample.jpg', 'tn.png', null],
    ['cut-in-pixels.jpg', 'tn.png', null], // written, its missing rows grey
    ['cut-in-header.jpg', 'tn.png', ['LUMETTA_CUT_SHORT', 'cut-in-header.jpg']],
    ['text.png', 'tn.png', ['LUMETTA_UNKNOWN_FORMAT', 'text.png']],
    ['folder.jpg', 'tn.png', ['LUMETTA_DIRECTORY', 'folder.jpg']],
    ['missing.jpg', 'tn.png', ['LUMETTA_MISSING', 'missing.jpg']],
    ['sample.jpg', 'tn.xyz', ['LUMETTA_TARGET', 'tn.xyz']],
    ['sample.jpg', 'no/tn.png', ['LUMETTA_TARGET', 'no/tn.png']],
  ];
  for (const [source, target, want] of cases) {
    const args = [at(source), at(target), 32, 32];
    const diagnosis = lumetta.diagnose(at(source));
    assert.deepEqual(await lumetta.promises.diagnose(at(source)), diagnosis);
    if (!want) {
      assert.equal(lumetta.strict.createThumbnail(...args), undefined);
      assert.equal(await lumetta.strict.promises.createThumbnail(...args), undefined);
      continue;
    }
    const check = (e) => {
      assert.ok(e instanceof lumetta.LumettaError, String(e));
      assert.equal(e.code, want[0]);
      assert.equal(e.path, at(want[1]));
      assert.equal(e.function, 'CreateThumbnail');
      if (e.reason) assert.equal(e.message, `CreateThumbnail: ${at(want[1])}: ${diagnosis.text}`);
      return true;
    };
    assert.throws(() => lumetta.strict.createThumbnail(...args), check, source);
    await assert.rejects(lumetta.strict.promises.createThumbnail(...args), check, source);
  }
  assert.equal(lumetta.diagnose(at('cut-in-pixels.jpg')).reason, 'ROWS_MISSING');
  assert.equal(lumetta.diagnose(at('cut-in-pixels.jpg'), { pixels: false }).reason, 'READS');
  assert.deepEqual(lumetta.strict.imageInfo(SAMPLE), { width: 1200, height: 800, resolution: 96 });
  await assert.rejects(lumetta.strict.promises.imageInfo(at('text.png')), { code: 'LUMETTA_UNKNOWN_FORMAT' });
});

test('a Buffer of image data is refused: paths only', async () => {
  const data = fs.readFileSync(SAMPLE);
  assert.throws(() => lumetta.imageInfo(data), { name: 'TypeError', message: /paths? .*not from their bytes/ });
  await assert.rejects(lumetta.promises.imageInfo(data), TypeError);
  assert.throws(() => lumetta.createThumbnail(data, path.join(tempDir(), 't.png'), 8, 8), TypeError);
});

test('imageInfo matches GetImageInfo, sync and async', async () => {
  const dir = inputs();
  for (const name of ['sample.jpg', 'fotó 写真.jpg', 'text.png', 'missing.png']) {
    const file = path.join(dir, name);
    assert.deepEqual(lumetta.imageInfo(file), directInfo(file), name);
    assert.deepEqual(await lumetta.promises.imageInfo(file), directInfo(file), name);
  }
  assert.deepEqual(lumetta.imageInfo(SAMPLE), { width: 1200, height: 800, resolution: 96 });
});

test('paths as strings, Buffers and file: URLs reach the same file', () => {
  const dir = inputs();
  const file = path.join(dir, 'fotó 写真.jpg');
  for (const p of [file, Buffer.from(file), new URL(`file://${file}`)]) {
    assert.deepEqual(lumetta.imageInfo(p), { width: 480, height: 320, resolution: 96 });
  }
  assert.equal(lumetta.createThumbnail(Buffer.from(file), new URL(`file://${dir}/t.png`), 48, 48), true);
  assert.deepEqual(lumetta.imageInfo(path.join(dir, 't.png')), { width: 48, height: 32, resolution: 96 });
});

test('file-name bytes become the units the library maps back to them', () => {
  const table = [
    [[0x63, 0x61, 0x66, 0xc3, 0xa9], 'café'],
    [[0x63, 0xe9], 'c\udce9'],
    [[0xf0, 0x9f, 0x98, 0x80, 0xff], '😀\udcff'],
    [[0xed, 0xa0, 0x80], '\udced\udca0\udc80'], // an encoded surrogate is not UTF-8
    [[0xc0, 0xaf, 0x80], '\udcc0\udcaf\udc80'], // overlong, stray continuation
    [[0xe6, 0x97, 0x78], '\udce6\udc97x'], // cut short
    [[0xf4, 0x90, 0x80, 0x80], '\udcf4\udc90\udc80\udc80'], // above U+10FFFF
  ];
  for (const [bytes, want] of table) assert.equal(lumetta.decodeFileName(Buffer.from(bytes)), want, bytes.join(' '));
});

test('a file name that is not UTF-8, given as a Buffer', async () => {
  const dir = tempDir();
  const name = Buffer.concat([Buffer.from(dir + '/caf'), Buffer.from([0xe9, 0x20, 0xff]), Buffer.from('.png')]);
  assert.equal(lumetta.createImage(name, 12, 10), true);
  const listed = fs.readdirSync(dir, { encoding: 'buffer' });
  assert.deepEqual(listed, [Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x20, 0xff, 0x2e, 0x70, 0x6e, 0x67])]);
  const again = Buffer.concat([Buffer.from(dir + '/'), listed[0]]);
  assert.deepEqual(await lumetta.promises.imageInfo(again), { width: 12, height: 10, resolution: 96 });
});

test('bad arguments throw (sync) or reject (promises) before any call', async () => {
  const dir = tempDir();
  const t = path.join(dir, 't.png');
  const cases = [
    [() => lumetta.createImage(null, 4, 4), TypeError],
    [() => lumetta.createImage(42, 4, 4), TypeError],
    [() => lumetta.imageInfo(undefined), TypeError],
    [() => lumetta.createImage(t, 4.5, 4), TypeError],
    [() => lumetta.createImage(t, '4', 4), TypeError],
    [() => lumetta.createImage(t, 4), TypeError],
    [() => lumetta.captchaImage(Buffer.from('x'), 'DejaVu Sans', 20, t), TypeError],
    [() => lumetta.createImage(t, 2 ** 31, 4), RangeError],
    [() => lumetta.resizeImage(t, t, 4, 4, -(2 ** 31) - 1), RangeError],
  ];
  for (const [call, error] of cases) assert.throws(call, error);
  await assert.rejects(lumetta.promises.createThumbnail(SAMPLE, null, 4, 4), TypeError);
  await assert.rejects(lumetta.promises.imageInfo(7), TypeError);
  // A NUL in a path or text names no file.
  assert.equal(lumetta.createImage(path.join(dir, 'a\0b.png'), 4, 4), false);
  assert.equal(await lumetta.promises.captchaImage('a\0b', 'DejaVu Sans', 20, t), false);
  assert.equal(lumetta.imageInfo(SAMPLE + '\0x'), null);
  assert.deepEqual(fs.readdirSync(dir), []);
});

test('optional arguments: resizeImage compression, writeImage fillBehind', () => {
  const a = inputs(), b = inputs();
  assert.equal(lumetta.resizeImage(path.join(a, 'sample.jpg'), path.join(a, 'r.jpg'), 50, 50), true);
  assert.equal(lumetta.writeImage(path.join(a, 'sample.jpg'), path.join(a, 'r.jpg'), 5, 5), true);
  direct.ResizeImage(units(path.join(b, 'sample.jpg')), units(path.join(b, 'r.jpg')), 50, 50, -1);
  direct.WriteImage(units(path.join(b, 'sample.jpg')), units(path.join(b, 'r.jpg')), 5, 5, 0);
  assert.deepEqual(filesBelow(a), filesBelow(b));
});

test('the event loop runs while a slow call works on the thread pool', async () => {
  const dir = tempDir();
  const big = path.join(dir, 'big.png');
  assert.equal(lumetta.createImage(big, 4000, 4000), true);
  let ticks = 0;
  const timer = setInterval(() => ticks++, 1);
  const started = Date.now();
  const ok = await lumetta.promises.createThumbnail(big, path.join(dir, 't.png'), 100, 100);
  const elapsed = Date.now() - started;
  clearInterval(timer);
  assert.equal(ok, true);
  // A call that held the loop would let no timer fire before it returned.
  assert.ok(ticks >= 2 || elapsed < 10, `${ticks} timer ticks in ${elapsed} ms`);
});

test('a burst of promise calls larger than the pool all complete', async () => {
  const dir = tempDir();
  const n = 300; // more than koffi queues at once by default (256)
  const results = await Promise.all(
    Array.from({ length: n }, (_, i) => lumetta.promises.createImage(path.join(dir, `b${i}.png`), 3, 3)));
  assert.deepEqual(results, Array(n).fill(true));
});

test('the library is looked for beside the module, then by LUMETTA_LIBRARY, or installed', () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'text.so'), 'not a library');
  for (const [named, said] of [['/nowhere/liblumetta.so', /LUMETTA_LIBRARY names no file: \/nowhere\/liblumetta\.so/],
    [dir, /LUMETTA_LIBRARY names no file/], [path.join(dir, 'text.so'), /LUMETTA_LIBRARY.*text\.so/s]]) {
    const run = spawnSync(process.execPath, ['-e', "require('.').imageInfo('x.png')"], {
      cwd: path.join(__dirname, '..'),
      env: { ...process.env, LUMETTA_LIBRARY: named },
      encoding: 'utf8',
    });
    assert.notEqual(run.status, 0);
    assert.match(run.stderr, said);
  }
  assert.deepEqual(lumetta.candidates().slice(-1), [process.env.LUMETTA_LIBRARY]);
  assert.equal(lumetta.libraryPath(), process.env.LUMETTA_LIBRARY);
});

test('the package carries the library version', () => {
  const cmake = fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8');
  const version = cmake.match(/project\(Lumetta VERSION (\S+)/)[1];
  assert.equal(require('../package.json').version, version);
});
