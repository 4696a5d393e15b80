// The shell's options as its code takes them, as `--help` lists them and as its manual page
// describes them: one list, so a new option cannot be left out of either.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BUILD_DIR } from '../support.mjs';

const read = (file) => fs.readFileSync(new URL(`../../${file}`, import.meta.url), 'utf8');
const shell = path.join(BUILD_DIR, 'desktop', 'Mirelo');

test('--help and the manual page list exactly the options the shell takes', () => {
  const source = read('desktop/gtk/main.cc');
  const table = source.slice(source.indexOf('kOptions[] = {'), source.indexOf('};', source.indexOf('kOptions[] = {')));
  const declared = [...table.matchAll(/\{"(--[a-z-]+)"/g)].map((match) => match[1]).sort();
  // Every option the argument loop compares against is in the table.
  const compared = [...new Set([...source.matchAll(/strcmp\(argv\[i\], "(--[a-z-]+)"\)/g)].map((match) => match[1]))].sort();
  assert.deepEqual(compared, declared);

  // Answered without a display: --help comes before GTK starts.
  const environment = { ...process.env };
  delete environment.DISPLAY;
  delete environment.WAYLAND_DISPLAY;
  const help = execFileSync(shell, ['--help'], { encoding: 'utf8', env: environment });
  const helped = [...help.matchAll(/^\s+(--[a-z-]+)\s/gm)].map((match) => match[1]).sort();
  assert.deepEqual(helped, declared);
  assert.ok(!help.includes('?'.repeat(3)), 'printed as UTF-8');

  const manual = read('package/mirelo.1.in');
  const options = manual.slice(manual.indexOf('.SH OPTIONS'), manual.indexOf('.SH', manual.indexOf('.SH OPTIONS') + 1));
  const described = [...options.matchAll(/^\.B (\\-\\-[a-z\\-]+)$/gm)].map((match) => match[1].replaceAll('\\-', '-')).sort();
  assert.deepEqual(described, declared);
});
