// The Debian source package agrees with the rest of the tree: what it builds with is what
// scripts/setup installs, and its version is the one the programs carry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

const read = (file) => fs.readFileSync(new URL(`../../${file}`, import.meta.url), 'utf8');

test('every build dependency is a package scripts/setup installs', () => {
  const setup = read('scripts/setup');
  const list = setup.slice(setup.indexOf('packages=('), setup.indexOf('\n)', setup.indexOf('packages=(')));
  const installed = new Set(list.split('\n').map((line) => line.replace(/#.*/, '')).join(' ').split(/\s+/));
  const control = read('debian/control');
  const field = control.match(/^Build-Depends:((?:.*\n)(?:[ \t].*\n)*)/m)[1];
  const names = field.split(',').map((entry) => entry.trim().split(/[\s(]/)[0]).filter(Boolean);
  assert.ok(names.length > 10, 'Build-Depends parsed');
  const missing = names.filter((name) => !name.startsWith('debhelper-compat') && !installed.has(name));
  assert.deepEqual(missing, []);
  assert.ok(installed.has('debhelper'), 'debhelper itself');
});

test('debian/changelog carries the version of the top CMakeLists.txt', () => {
  const cmake = read('CMakeLists.txt').match(/project\(Mirelo VERSION ([0-9.]+)/)[1];
  const changelog = read('debian/changelog').match(/^mirelo \(([^)]+)\)/)[1];
  assert.equal(changelog, cmake);
});
