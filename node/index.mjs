// The module for `import`: the same functions as named exports.
import lumetta from './index.js';

export const {
  imageInfo, createThumbnail, resizeImage, copyImage, rotateImage, writeImage, readImage, createImage, captchaImage,
  promises, strict, diagnose, LumettaError, RotateFlip, libraryPath, candidates, decodeFileName,
} = lumetta;
export default lumetta;
