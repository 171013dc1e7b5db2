'use strict';
// Image-file functions over the Lumetta library, through koffi.
//
// Each function does one job on files and returns true when its output was
// written, false otherwise; a TypeError or RangeError says that an argument
// has the wrong type or does not fit in 32 bits. `lumetta.promises` has the
// same functions returning promises: their calls run on libuv's thread pool,
// so the event loop goes on while an image is decoded and encoded.
//
// Paths are strings, Buffers (the bytes of a file name, as
// fs.readdirSync(dir, { encoding: 'buffer' }) gives them) or file: URLs.

const fs = require('node:fs');
const path = require('node:path');
const { fileURLToPath } = require('node:url');
const koffi = require('koffi');

const WINDOWS = process.platform === 'win32';
const NAMES = WINDOWS ? ['Lumetta.dll'] : ['liblumetta.so.1', 'liblumetta.so'];
const CALL = WINDOWS ? '__stdcall ' : '';

// The exports with their arguments; all return int32_t.
const PROTOTYPES = {
  GetImageInfo: 'GetImageInfo(const char16_t *sourcePath, _Out_ int32_t *widthOut, _Out_ int32_t *heightOut, _Out_ int32_t *resolutionOut)',
  CreateThumbnail: 'CreateThumbnail(const char16_t *sourcePath, const char16_t *targetPath, int32_t maxWidth, int32_t maxHeight)',
  RotateImage: 'RotateImage(const char16_t *imagePath, int32_t rotateFlipType)',
  ResizeImage: 'ResizeImage(const char16_t *sourcePath, const char16_t *targetPath, int32_t maxWidth, int32_t maxHeight, int32_t compression)',
  CopyImageEx: 'CopyImageEx(const char16_t *sourcePath, const char16_t *targetPath)',
  WriteImage: 'WriteImage(const char16_t *imagePath, const char16_t *overlayPath, int32_t left, int32_t top, int32_t fillBehind)',
  ReadImage: 'ReadImage(const char16_t *sourcePath, const char16_t *targetPath, int32_t left, int32_t top, int32_t width, int32_t height)',
  CreateImage: 'CreateImage(const char16_t *imagePath, int32_t width, int32_t height)',
  GetCaptchaImage: 'GetCaptchaImage(const char16_t *text, const char16_t *fontName, int32_t fontSize, const char16_t *targetPath)',
};

// Calls on the thread pool run on a stack koffi allocates for them, by
// default smaller than the library's text layout needs with a margin; it
// can only be set before koffi loads its first library, so it is set here,
// when the module is loaded.
const ASYNC_STACK = 1024 * 1024;
try {
  if (koffi.config().async_stack_size < ASYNC_STACK) koffi.config({ async_stack_size: ASYNC_STACK });
} catch {
  // Another module loaded a library through koffi first: the calls run on
  // the stack size it chose, which is said once.
  process.emitWarning(`koffi loaded a library before lumetta was loaded, so promise calls run on a ` +
    `${koffi.config().async_stack_size >> 10} KiB stack (lumetta asks for ${ASYNC_STACK >> 10} KiB). ` +
    'Require lumetta first, or set koffi.config({ async_stack_size }) yourself.', { code: 'LUMETTA_KOFFI_STACK' });
}

/** Where the library is looked for, in order: beside this module, the file
 * named by LUMETTA_LIBRARY, then the system's own search. */
function candidates() {
  const out = NAMES.map((n) => path.join(__dirname, n)).filter((p) => fs.existsSync(p));
  if (process.env.LUMETTA_LIBRARY) out.push(process.env.LUMETTA_LIBRARY);
  out.push(NAMES[0]);
  return out;
}

let exports_ = null;
let loadedFrom = null;

function load() {
  if (exports_) return exports_;
  const errors = [];
  for (const file of candidates()) {
    let lib;
    try {
      lib = koffi.load(file);
    } catch (e) {
      errors.push(`${file}: ${e.message}`);
      continue;
    }
    const fns = {};
    for (const [name, proto] of Object.entries(PROTOTYPES)) fns[name] = lib.func(`int32_t ${CALL}${proto}`);
    exports_ = fns;
    loadedFrom = file;
    return fns;
  }
  throw new Error('lumetta: the Lumetta library could not be loaded; install it (liblumetta.so.1) ' +
    `or set LUMETTA_LIBRARY to its path. Tried: ${errors.join('; ')}`);
}

/** The bytes of a file name as a string of UTF-16 units: UTF-8 sequences
 * become their characters, and every byte that is not part of one becomes
 * the lone surrogate U+DC00 + byte, which the library turns back into that
 * byte (the convention Python's os.fsdecode follows). */
function decodeFileName(bytes) {
  let out = '';
  let i = 0;
  const n = bytes.length;
  const cont = (k, lo = 0x80, hi = 0xbf) => k < n && bytes[k] >= lo && bytes[k] <= hi;
  while (i < n) {
    const b = bytes[i];
    let len = 0;
    if (b < 0x80) len = 1;
    else if (b >= 0xc2 && b <= 0xdf) len = cont(i + 1) ? 2 : 0;
    else if (b >= 0xe0 && b <= 0xef) {
      const lo = b === 0xe0 ? 0xa0 : 0x80;
      const hi = b === 0xed ? 0x9f : 0xbf;
      len = cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    } else if (b >= 0xf0 && b <= 0xf4) {
      const lo = b === 0xf0 ? 0x90 : 0x80;
      const hi = b === 0xf4 ? 0x8f : 0xbf;
      len = cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    if (len === 0) {
      out += String.fromCharCode(0xdc00 + b);
      i += 1;
    } else {
      out += Buffer.from(bytes.subarray(i, i + len)).toString('utf8');
      i += len;
    }
  }
  return out;
}

function pathArg(value, what) {
  if (typeof value === 'string') return value;
  if (value instanceof Uint8Array) return decodeFileName(value);
  if (value instanceof URL) return fileURLToPath(value);
  throw new TypeError(`${what} must be a string, a Buffer or a file: URL, not ${describe(value)}`);
}

function textArg(value, what) {
  if (typeof value === 'string') return value;
  throw new TypeError(`${what} must be a string, not ${describe(value)}`);
}

function intArg(value, what) {
  if (typeof value === 'boolean') return value ? 1 : 0;
  if (typeof value !== 'number' || !Number.isInteger(value)) {
    throw new TypeError(`${what} must be an integer, not ${describe(value)}`);
  }
  if (value < -0x80000000 || value > 0x7fffffff) throw new RangeError(`${what} ${value} is outside the 32-bit signed range`);
  return value;
}

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'number') return String(value);
  return typeof value === 'object' ? value.constructor?.name ?? 'object' : typeof value;
}

// Each function: its export and how to convert its arguments ('p' path,
// 't' text, 'i' integer), with the names errors quote.
const FUNCTIONS = {
  createThumbnail: ['CreateThumbnail', 'p:source p:target i:maxWidth i:maxHeight'],
  resizeImage: ['ResizeImage', 'p:source p:target i:maxWidth i:maxHeight i:compression'],
  copyImage: ['CopyImageEx', 'p:source p:target'],
  rotateImage: ['RotateImage', 'p:path i:rotateFlip'],
  writeImage: ['WriteImage', 'p:image p:overlay i:left i:top i:fillBehind'],
  readImage: ['ReadImage', 'p:source p:target i:left i:top i:width i:height'],
  createImage: ['CreateImage', 'p:path i:width i:height'],
  captchaImage: ['GetCaptchaImage', 't:text t:fontName i:fontSize p:target'],
};
const DEFAULTS = { resizeImage: [4, -1], writeImage: [4, 0] };
const CONVERT = { p: pathArg, t: textArg, i: intArg };

/** The converted arguments, or null when a path or text holds a NUL
 * character and so names no file (the call would fail; it is not made). */
function convert(name, args) {
  const params = FUNCTIONS[name][1].split(' ');
  const given = args.slice();
  const dflt = DEFAULTS[name];
  if (dflt && given.length === dflt[0]) given.push(dflt[1]);
  if (given.length !== params.length) throw new TypeError(`${name} takes ${params.length} arguments, not ${args.length}`);
  const out = params.map((s, k) => CONVERT[s[0]](given[k], s.slice(2)));
  return out.some((v) => typeof v === 'string' && v.includes('\0')) ? null : out;
}

// The thread-pool calls in flight at once; the rest wait here, so that a
// burst of calls queues without limit and without holding a koffi stack
// each.
const MAX_IN_FLIGHT = 32;
let inFlight = 0;
const waiting = [];

function runAsync(fn, args) {
  return new Promise((resolve, reject) => {
    const done = () => {
      inFlight--;
      if (waiting.length) waiting.shift()();
    };
    const start = () => {
      inFlight++;
      try {
        fn.async(...args, (err, res) => {
          done();
          if (err) reject(err);
          else resolve(res);
        });
      } catch (e) {
        done();
        reject(e);
      }
    };
    if (inFlight < MAX_IN_FLIGHT) start();
    else waiting.push(start);
  });
}

const api = {};
const promises = {};

for (const name of Object.keys(FUNCTIONS)) {
  const exportName = FUNCTIONS[name][0];
  api[name] = (...args) => {
    const conv = convert(name, args);
    return conv !== null && load()[exportName](...conv) === 1;
  };
  promises[name] = async (...args) => {
    const conv = convert(name, args);
    return conv !== null && (await runAsync(load()[exportName], conv)) === 1;
  };
}

function infoArgs(file) {
  const p = pathArg(file, 'path');
  return p.includes('\0') ? null : [p, [0], [0], [0]];
}

function infoResult(ok, args) {
  return ok === 1 ? { width: args[1][0], height: args[2][0], resolution: args[3][0] } : null;
}

/** { width, height, resolution } of an image file, or null when it does not decode. */
api.imageInfo = (file) => {
  const args = infoArgs(file);
  return args && infoResult(load().GetImageInfo(...args), args);
};

promises.imageInfo = async (file) => {
  const args = infoArgs(file);
  return args && infoResult(await runAsync(load().GetImageInfo, args), args);
};

/** The codes of rotateImage: a clockwise turn, then for the FLIP_X codes a
 * mirror from left to right. */
api.RotateFlip = Object.freeze({
  NONE: 0, ROTATE_90: 1, ROTATE_180: 2, ROTATE_270: 3,
  FLIP_X: 4, ROTATE_90_FLIP_X: 5, ROTATE_180_FLIP_X: 6, ROTATE_270_FLIP_X: 7,
});

/** The path the library was loaded from (loading it now if need be). */
api.libraryPath = () => {
  load();
  return loadedFrom;
};

api.promises = promises;
api.candidates = candidates;
api.decodeFileName = decodeFileName;
module.exports = api;
