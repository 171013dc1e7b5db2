// The module through `import`: named exports and the default one are the
// functions `require` gives.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import lumetta, { imageInfo, promises, RotateFlip } from 'lumetta';

const require = createRequire(import.meta.url);

test('import gives the functions require gives', async () => {
  const cjs = require('lumetta');
  assert.equal(lumetta, cjs);
  assert.equal(imageInfo, cjs.imageInfo);
  assert.equal(promises, cjs.promises);
  assert.equal(RotateFlip.ROTATE_90, 1);
  assert.equal(await promises.imageInfo('/nonexistent/x.png'), null);
});
