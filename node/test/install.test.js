'use strict';
// `npm install --install-links` of this folder into a fresh application,
// then the installed module called from there: what the package's files
// list holds is enough, and koffi comes along as its dependency.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const LIBRARY = process.env.LUMETTA_LIBRARY ?? path.join(ROOT, 'build', 'liblumetta.so');

test('the package installs into an application and calls the library', () => {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'lumetta-app-'));
  try {
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
    const npm = spawnSync('npm', ['install', '--install-links', '--prefer-offline', '--ignore-scripts', '--no-audit',
      '--no-fund', '--loglevel=error', path.join(__dirname, '..')], { cwd: app, encoding: 'utf8', timeout: 180000 });
    assert.equal(npm.status, 0, npm.stdout + npm.stderr);
    assert.ok(!fs.lstatSync(path.join(app, 'node_modules', 'lumetta')).isSymbolicLink());
    const script = "const l = require('lumetta'); console.log(require.resolve('lumetta'));" +
      `console.log(JSON.stringify([l.createThumbnail(${JSON.stringify(path.join(ROOT, 'samples', 'sample.jpg'))}, 'tn ✓.png', 60, 60), l.imageInfo('tn ✓.png')]));`;
    const run = spawnSync(process.execPath, ['-e', script], { cwd: app, encoding: 'utf8', env: { ...process.env, LUMETTA_LIBRARY: LIBRARY } });
    assert.equal(run.status, 0, run.stderr);
    const [where, result] = run.stdout.trim().split('\n');
    assert.ok(where.startsWith(path.join(app, 'node_modules', 'lumetta')), where);
    assert.equal(result, '[true,{"width":60,"height":40,"resolution":96}]');
  } finally {
    fs.rmSync(app, { recursive: true, force: true });
  }
});
