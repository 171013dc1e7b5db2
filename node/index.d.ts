// Types of the lumetta module.
/// <reference types="node" />

/** A path: a string, the bytes of a file name, or a file: URL. */
export type PathLike = string | Buffer | Uint8Array | URL;

export interface ImageInfo {
  width: number;
  height: number;
  /** Horizontal resolution in dots per inch, truncated. */
  resolution: number;
}

export interface Functions<R> {
  createThumbnail(source: PathLike, target: PathLike, maxWidth: number, maxHeight: number): R;
  resizeImage(source: PathLike, target: PathLike, maxWidth: number, maxHeight: number, compression?: number): R;
  copyImage(source: PathLike, target: PathLike): R;
  rotateImage(path: PathLike, rotateFlip: number): R;
  writeImage(image: PathLike, overlay: PathLike, left: number, top: number, fillBehind?: boolean | number): R;
  readImage(source: PathLike, target: PathLike, left: number, top: number, width: number, height: number): R;
  createImage(path: PathLike, width: number, height: number): R;
  captchaImage(text: string, fontName: string, fontSize: number, target: PathLike): R;
}

export declare const createThumbnail: Functions<boolean>['createThumbnail'];
export declare const resizeImage: Functions<boolean>['resizeImage'];
export declare const copyImage: Functions<boolean>['copyImage'];
export declare const rotateImage: Functions<boolean>['rotateImage'];
export declare const writeImage: Functions<boolean>['writeImage'];
export declare const readImage: Functions<boolean>['readImage'];
export declare const createImage: Functions<boolean>['createImage'];
export declare const captchaImage: Functions<boolean>['captchaImage'];
export declare function imageInfo(path: PathLike): ImageInfo | null;

export declare const promises: Functions<Promise<boolean>> & {
  imageInfo(path: PathLike): Promise<ImageInfo | null>;
  diagnose(path: PathLike, options?: { pixels?: boolean }): Promise<Diagnosis | null>;
};

/** The library's diagnosis codes (LUMETTA_FILE_... in lumetta.h). */
export type Reason =
  | 'READS' | 'ROWS_MISSING' | 'MISSING' | 'UNREADABLE' | 'DIRECTORY' | 'NOT_REGULAR' | 'BAD_NAME' | 'EMPTY'
  | 'UNKNOWN_FORMAT' | 'BAD_HEADER' | 'CUT_SHORT' | 'DAMAGED' | 'OVERSTATED' | 'BEYOND_LIMITS' | 'UNSUPPORTED'
  | 'NO_MEMORY';

export interface Diagnosis {
  reason: Reason;
  code: number;
  /** The library's sentence for it. */
  text: string;
}

/** What the library makes of a file read as a source (its header, and with
 * pixels, the default, its pixel data); null where the library has no
 * diagnosis (Lumetta.dll). */
export declare function diagnose(path: PathLike, options?: { pixels?: boolean }): Diagnosis | null;

/** Thrown (rejected) by the strict form where the plain functions give false. */
export declare class LumettaError extends Error {
  name: 'LumettaError';
  /** The library export that gave 0. */
  function: string;
  /** The file the reason is about; null when no file shows one. */
  path: string | null;
  /** The diagnosis of a source; null when a target is to blame. */
  reason: Reason | null;
  text: string;
  /** 'LUMETTA_' + reason, or 'LUMETTA_TARGET', or 'LUMETTA_FAILED' when the files show no reason. */
  code: string;
}

/** The functions returning nothing (imageInfo its ImageInfo) and throwing
 * LumettaError where the plain ones give false; `strict.promises` rejects. */
export declare const strict: Functions<void> & {
  imageInfo(path: PathLike): ImageInfo;
  promises: Functions<Promise<void>> & { imageInfo(path: PathLike): Promise<ImageInfo> };
};

export declare const RotateFlip: Readonly<{
  NONE: 0; ROTATE_90: 1; ROTATE_180: 2; ROTATE_270: 3;
  FLIP_X: 4; ROTATE_90_FLIP_X: 5; ROTATE_180_FLIP_X: 6; ROTATE_270_FLIP_X: 7;
}>;

/** The path the library was loaded from. */
export declare function libraryPath(): string;
/** Where the library is looked for, in order. */
export declare function candidates(): string[];
/** The bytes of a file name as the string of UTF-16 units the library takes. */
export declare function decodeFileName(bytes: Uint8Array): string;
