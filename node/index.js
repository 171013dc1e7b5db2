'use strict';
// Image-file functions over the Lumetta library, through koffi.
//
// Each function does one job on files and returns true when its output was
// written, false otherwise; a TypeError says that an argument has the wrong
// type, a RangeError that it does not fit in 32 bits or is one the library
// refuses whatever the files hold. `lumetta.promises` has the same functions
// returning promises: their calls run on libuv's thread pool, so the event
// loop goes on while an image is decoded and encoded. `lumetta.strict` (and
// `lumetta.strict.promises`) throw (reject with) a LumettaError that says
// why, where the plain functions give false.
//
// Paths are strings, Buffers (the bytes of a file name, as
// fs.readdirSync(dir, { encoding: 'buffer' }) gives them; never the image's
// own bytes) or file: URLs.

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

/** Where the library is looked for, in order: beside this module, then the
 * file named by LUMETTA_LIBRARY when it is set (which must name a file),
 * else the system's own search. */
function candidates() {
  const out = NAMES.map((n) => path.join(__dirname, n)).filter((p) => fs.existsSync(p));
  out.push(process.env.LUMETTA_LIBRARY || NAMES[0]);
  return out;
}

// The diagnosis this system's library has beside the exports (Lumetta.dll
// has none): why a source can't be read, as a code and its sentence.
const DIAGNOSIS = {
  diagnose: 'int32_t LumettaDiagnoseFile(const char16_t *path, int32_t pixels)',
  text: 'const char *LumettaDiagnosisText(int32_t diagnosis)',
};
// The codes' names (LUMETTA_FILE_... in lumetta.h), by code.
const REASONS = ['READS', 'ROWS_MISSING', 'MISSING', 'UNREADABLE', 'DIRECTORY', 'NOT_REGULAR', 'BAD_NAME', 'EMPTY',
  'UNKNOWN_FORMAT', 'BAD_HEADER', 'CUT_SHORT', 'DAMAGED', 'OVERSTATED', 'BEYOND_LIMITS', 'UNSUPPORTED', 'NO_MEMORY'];

let exports_ = null;
let diagnosis = null;
let loadedFrom = null;

function load() {
  if (exports_) return exports_;
  const named = process.env.LUMETTA_LIBRARY;
  if (named && !fs.statSync(named, { throwIfNoEntry: false })?.isFile()) {
    throw new Error(`lumetta: LUMETTA_LIBRARY names no file: ${named}`);
  }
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
    try {
      diagnosis = { diagnose: lib.func(DIAGNOSIS.diagnose), text: lib.func(DIAGNOSIS.text) };
    } catch {
      diagnosis = null;
    }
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
  if (value instanceof Uint8Array) {
    // No file name holds a NUL byte; nearly every image file does.
    if (value.includes(0)) {
      throw new TypeError(`${what} is a Buffer with a NUL byte, which is no file name: lumetta reads images ` +
        'from files by path, not from their bytes (write them to a file first)');
    }
    return decodeFileName(value);
  }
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

// Whether the target's format takes a quality: JPEG, and WebP where the
// library writes it.
function takesQuality(target) {
  const dot = target.lastIndexOf('.');
  const ext = dot > 0 ? target.slice(dot).toLowerCase() : '';
  return ['.jpg', '.jpe'].includes(ext.slice(0, 4)) || (!WINDOWS && ext === '.webp');
}

// What the library refuses whatever the files hold: a RangeError before the
// call. A box side below 1 alone is taken (the picture's longer side takes
// the box's); a box with neither side at least 1 fits nothing.
const REFUSALS = {
  createThumbnail: ([, , w, h]) => w < 1 && h < 1 && `maxWidth ${w} and maxHeight ${h}: no picture fits a box without sides`,
  resizeImage: ([, t, w, h, c]) => (w < 1 && h < 1 && `maxWidth ${w} and maxHeight ${h}: no picture fits a box without sides`) ||
    (c > 100 && takesQuality(t) && `compression ${c} is above 100, which a JPEG or WebP target refuses`),
  rotateImage: ([, r]) => (r < 0 || r > 7) && `rotateFlip ${r} is no RotateFlip code (0..7; 1 turns 90 degrees clockwise)`,
  readImage: ([, , , , w, h]) => (w < 1 || h < 1) && `width ${w} and height ${h}: an image's sides are at least 1`,
  createImage: ([, w, h]) => (w < 1 || h < 1) && `width ${w} and height ${h}: an image's sides are at least 1`,
  captchaImage: ([text, , size]) => (text === '' && 'text is empty: there is nothing to draw') ||
    (size < 1 && `fontSize ${size}: a font's size is at least 1 point`),
};

/** The converted arguments, or null when a path or text holds a NUL
 * character and so names no file (the call would fail; it is not made). */
function convert(name, args) {
  const params = FUNCTIONS[name][1].split(' ');
  const given = args.slice();
  const dflt = DEFAULTS[name];
  if (dflt && given.length === dflt[0]) given.push(dflt[1]);
  if (given.length !== params.length) throw new TypeError(`${name} takes ${params.length} arguments, not ${args.length}`);
  const out = params.map((s, k) => CONVERT[s[0]](given[k], s.slice(2)));
  const refused = REFUSALS[name]?.(out);
  if (refused) throw new RangeError(`${name}: ${refused}`);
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

// ---- Why a call gave false ----------------------------------------------------

/** A call of the strict form gave 0. `path` is the file the reason is about
 * (null when none shows one), `reason` the diagnosis of a source
 * ('CUT_SHORT', ...; null for a target), `code` 'LUMETTA_' + reason, or
 * 'LUMETTA_TARGET' when a target can't be written, 'LUMETTA_FAILED' when the
 * files show nothing. */
class LumettaError extends Error {
  constructor(fn, file, reason, text, code) {
    super(`${fn}: ${file !== null ? `${file}: ` : ''}${text}`);
    this.name = 'LumettaError';
    this.function = fn;
    this.path = file;
    this.reason = reason;
    this.text = text;
    this.code = code ?? `LUMETTA_${reason}`;
  }
}

function diagnosisOf(code) {
  return { reason: REASONS[code] ?? 'DAMAGED', code, text: diagnosis.text(code) };
}

/** What the library's diagnosis says of a file read as a source: { reason,
 * code, text }, or null where the library has none (Lumetta.dll). */
function diagnose(file, { pixels = true } = {}) {
  const p = pathArg(file, 'path');
  load();
  if (!diagnosis) return null;
  if (p.includes('\0')) return { reason: 'BAD_NAME', code: 6, text: 'holds a NUL character, which no file name can' };
  return diagnosisOf(diagnosis.diagnose(p, pixels ? 1 : 0));
}

async function diagnoseAsync(file, { pixels = true } = {}) {
  const p = pathArg(file, 'path');
  load();
  if (!diagnosis || p.includes('\0')) return diagnose(p, { pixels });
  return diagnosisOf(await runAsync(diagnosis.diagnose, [p, pixels ? 1 : 0]));
}

// What the file system tells of a source where the library has no diagnosis.
function sourceFallback(p) {
  const st = fs.statSync(p, { throwIfNoEntry: false });
  if (!st) return { reason: 'MISSING', text: 'no such file' };
  if (st.isDirectory()) return { reason: 'DIRECTORY', text: 'is a directory' };
  if (!st.isFile()) return { reason: 'NOT_REGULAR', text: 'not a regular file' };
  try {
    fs.accessSync(p, fs.constants.R_OK);
  } catch (e) {
    return { reason: 'UNREADABLE', text: `can't be read: ${e.code}` };
  }
  return api.imageInfo(p) ? null
    : { reason: 'UNKNOWN_FORMAT', text: 'the library reads no image from it (not an image, or one it refuses)' };
}

function sourceProblem(found, p) {
  if (found === null) return sourceFallback(p);
  return found.reason === 'READS' || found.reason === 'ROWS_MISSING' ? null : found;
}

// The target extensions the library writes: the first six compared on their
// first four characters, the formats only liblumetta.so writes on the whole
// extension (Lumetta.dll has no encoder for them).
const WRITABLE = ['.jpg', '.jpe', '.png', '.gif', '.tif', '.bmp'];
const WRITABLE_WHOLE = WINDOWS ? [] : ['.webp', '.avif', '.jxl'];
const WRITABLE_TEXT = WINDOWS ? '.jpg/.jpeg, .png, .gif, .tif/.tiff or .bmp'
  : '.jpg/.jpeg, .png, .gif, .tif/.tiff, .bmp, .webp, .avif or .jxl';

// Why a target can't be written, as far as the files tell, or ''.
function targetProblem(t) {
  const dot = t.lastIndexOf('.');
  const ext = dot > 0 ? t.slice(dot).toLowerCase() : '';
  if (!WRITABLE.includes(ext.slice(0, 4)) && !WRITABLE_WHOLE.includes(ext)) {
    return `unsupported target extension (the library writes ${WRITABLE_TEXT})`;
  }
  if (fs.statSync(t, { throwIfNoEntry: false })?.isDirectory()) return 'the target is a directory';
  const folder = path.dirname(t);
  const st = fs.statSync(folder, { throwIfNoEntry: false });
  if (!st) return `no such directory: ${folder}`;
  if (!st.isDirectory()) return `not a directory: ${folder}`;
  try {
    fs.accessSync(folder, fs.constants.W_OK | fs.constants.X_OK);
  } catch {
    return `can't write in ${folder}`;
  }
  return '';
}

// Which converted arguments each call reads as sources and writes as targets.
const ROLES = {
  imageInfo: [[0], []], createThumbnail: [[0], [1]], resizeImage: [[0], [1]], copyImage: [[0], [1]],
  rotateImage: [[0], [0]], writeImage: [[0, 1], [0]], readImage: [[0], [1]], createImage: [[], [0]],
  captchaImage: [[], [3]],
};

function exportOf(name) {
  return name === 'imageInfo' ? 'GetImageInfo' : FUNCTIONS[name][0];
}

/** The error for a call that gave 0: the first source the library can't
 * read, else the first target that can't be written. `diagnoseFn` diagnoses
 * a path (returning a value or a promise of one). */
function failure(name, conv, diagnoseFn) {
  const fn = exportOf(name);
  if (conv === null) return new LumettaError(fn, null, 'BAD_NAME', 'a path or text holds a NUL character, which names no file');
  const [sources, targets] = ROLES[name];
  const rest = () => {
    for (const k of targets) {
      const why = targetProblem(conv[k]);
      if (why) return new LumettaError(fn, conv[k], null, why, 'LUMETTA_TARGET');
    }
    const where = targets.length ? conv[targets[0]] : null;
    return new LumettaError(fn, where, null, 'could not be written (the files show no reason)', 'LUMETTA_FAILED');
  };
  const step = (i) => {
    if (i === sources.length) return rest();
    const p = conv[sources[i]];
    const next = (found) => {
      const problem = sourceProblem(found, p);
      return problem ? new LumettaError(fn, p, problem.reason, problem.text) : step(i + 1);
    };
    const found = diagnoseFn(p);
    return found instanceof Promise ? found.then(next) : next(found);
  };
  return step(0);
}

const api = {};
const promises = {};
const strict = {};
const strictPromises = {};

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
  strict[name] = (...args) => {
    const conv = convert(name, args);
    if (conv !== null && load()[exportName](...conv) === 1) return undefined;
    throw failure(name, conv, diagnose);
  };
  strictPromises[name] = async (...args) => {
    const conv = convert(name, args);
    if (conv !== null && (await runAsync(load()[exportName], conv)) === 1) return undefined;
    throw await failure(name, conv, diagnoseAsync);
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

strict.imageInfo = (file) => {
  const info = api.imageInfo(file);
  if (info) return info;
  throw failure('imageInfo', infoArgs(file)?.slice(0, 1) ?? null, diagnose);
};

strictPromises.imageInfo = async (file) => {
  const info = await promises.imageInfo(file);
  if (info) return info;
  throw await failure('imageInfo', infoArgs(file)?.slice(0, 1) ?? null, diagnoseAsync);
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

api.diagnose = diagnose;
promises.diagnose = diagnoseAsync;
strict.promises = strictPromises;
api.strict = strict;
api.LumettaError = LumettaError;
api.promises = promises;
api.candidates = candidates;
api.decodeFileName = decodeFileName;
module.exports = api;
