'use strict';
// The package as an application takes it in: the tarball the build makes
// (npm pack) installed by its path into a fresh application, then another
// package installed beside it and the application installed again from its
// lock file with `npm ci`; after each step the module loads from the
// application's node_modules, finds koffi and calls the library.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..');
const LIBRARY = process.env.LUMETTA_LIBRARY ?? path.join(ROOT, 'build', 'liblumetta.so');
const VERSION = require('../package.json').version;
const PACKAGE = process.env.LUMETTA_NODE_PACKAGE ?? path.join(path.dirname(LIBRARY), `lumetta-${VERSION}.tgz`);

function npm(app, ...args) {
  const run = spawnSync('npm', [...args, '--prefer-offline', '--ignore-scripts', '--no-audit', '--no-fund',
    '--loglevel=error'], { cwd: app, encoding: 'utf8', timeout: 180000 });
  assert.equal(run.status, 0, `npm ${args.join(' ')}: ${run.stdout}${run.stderr}`);
}

function callFrom(app) {
  const script = "const l = require('lumetta'); console.log(require.resolve('lumetta'));" +
    `console.log(JSON.stringify([l.createThumbnail(${JSON.stringify(path.join(ROOT, 'samples', 'sample.jpg'))}, 'tn ✓.png', 60, 60), l.imageInfo('tn ✓.png')]));`;
  const run = spawnSync(process.execPath, ['-e', script], { cwd: app, encoding: 'utf8', env: { ...process.env, LUMETTA_LIBRARY: LIBRARY } });
  assert.equal(run.status, 0, run.stderr);
  const [where, result] = run.stdout.trim().split('\n');
  assert.ok(where.startsWith(path.join(app, 'node_modules', 'lumetta')), where);
  assert.ok(!fs.lstatSync(path.join(app, 'node_modules', 'lumetta')).isSymbolicLink());
  assert.equal(result, '[true,{"width":60,"height":40,"resolution":96}]');
}

test('the packed package survives later installs and npm ci', (t) => {
  assert.ok(fs.existsSync(PACKAGE), `${PACKAGE} is missing: the build makes it with npm pack`);
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'lumetta-app-'));
  t.after(() => fs.rmSync(app, { recursive: true, force: true }));
  fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  // As the README says: the tarball copied into the application, so that
  // the lock file names a file that travels with it.
  fs.mkdirSync(path.join(app, 'vendor'));
  fs.copyFileSync(PACKAGE, path.join(app, 'vendor', path.basename(PACKAGE)));
  npm(app, 'install', `./vendor/${path.basename(PACKAGE)}`);
  callFrom(app);

  // Another dependency from the registry (a tiny one, with none of its
  // own): npm lays out the whole tree again.
  npm(app, 'install', 'is-number@7.0.0');
  callFrom(app);

  // From the lock file alone, as a deployment installs it.
  npm(app, 'ci');
  callFrom(app);
  const manifest = JSON.parse(fs.readFileSync(path.join(app, 'package.json'), 'utf8'));
  assert.equal(manifest.dependencies.lumetta, `file:vendor/${path.basename(PACKAGE)}`);
});
