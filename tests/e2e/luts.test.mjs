// The built-in film LUTs as the page loads them: served by the service, decoded by chromium's
// image engine (16-bit samples reduced to 8 bits) and read back through MireloLUT.loadHald.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { PNG } from 'pngjs';
import { BUILD_DIR, openPage, pageSuite } from '../support.mjs';

const MireloLUT = createRequire(import.meta.url)('../../service/web/lut.js');
const NAMES = ['astia-100f', 'portra-160', 'pro-400h', 'kodachrome-64', 'ektachrome-100', 'hp5-400', 'tri-x-400'];

const { service, browser } = await pageSuite();

test('every built-in LUT loads in the page as the generator wrote it', async () => {
  const { page, errors } = await openPage(browser, service, '/', { expectErrors: [/ 404 .*\(\/assets\/luts\/missing\.png\)$/] });
  for (const script of ['looks.js', 'lut.js', 'film.js', 'faces.js']) await page.addScriptTag({ url: `/assets/${script}` });
  const loaded = await page.evaluate(async (names) => {
    const out = {};
    for (const name of names) {
      const lut = await window.MireloLUT.loadHald(`/assets/luts/${name}.png`);
      // Every 97th value: enough to catch a wrong entry order or decoding, cheap to send back.
      out[name] = { size: lut.size, kind: lut.table.constructor.name, table: Array.from(lut.table.filter((_, i) => i % 97 === 0)) };
    }
    const failures = [];
    for (const url of ['/assets/luts/missing.png', '/assets/mirelo.svg']) {
      try {
        await window.MireloLUT.loadHald(url);
      } catch (error) {
        failures.push(error.message);
      }
    }
    return { out, failures, globals: ['MireloLooks', 'MireloLUT', 'MireloFilm', 'MireloFaces'].filter((g) => g in window) };
  }, NAMES);

  assert.deepEqual(loaded.globals, ['MireloLooks', 'MireloLUT', 'MireloFilm', 'MireloFaces']);
  assert.deepEqual(loaded.failures, ['无法读取滤镜', 'LUT 文件格式无效或数据不完整']);
  for (const name of NAMES) {
    const png = PNG.sync.read(fs.readFileSync(path.join(BUILD_DIR, 'service/web/luts', `${name}.png`)));
    assert.equal(png.depth, 16, name);
    const expected = MireloLUT.fromHald(png.data, png.width, png.height).table;
    const { size, kind, table } = loaded.out[name];
    assert.equal(size, 64, name);
    assert.equal(kind, 'Uint8Array', name);
    // Chromium may truncate where pngjs rounds.
    let largest = 0;
    assert.equal(table.length, Math.ceil(expected.length / 97), name);
    for (let i = 0; i < table.length; i++) largest = Math.max(largest, Math.abs(table[i] - expected[i * 97]));
    assert.ok(largest <= 1, `${name}: differs by ${largest}`);
  }
  assert.deepEqual(errors, []);
});
