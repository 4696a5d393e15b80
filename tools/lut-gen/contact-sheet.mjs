// Grades photos with every built-in film look and lays them out as one contact sheet, for
// judging a look while tuning its settings in lut_gen.cc.
//
// Usage: node tools/lut-gen/contact-sheet.mjs [--luts DIR] [--out FILE] PHOTO.png...
//   e.g. the portrait /usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png
//   and chelsea.png beside it (Debian python3-imageio).
//   DIR defaults to build/service/web/luts, FILE to test-output/film-looks.png.
// Columns: the original, then the looks in the order printed; one row per photo, and a last row
// of colour charts (hues at two saturations over a grey ramp).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { PNG } = require('pngjs');
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const MireloLUT = require(path.join(root, 'service/web/lut.js'));

const LOOKS = ['portra-160', 'pro-400h', 'astia-100f', 'kodachrome-64', 'ektachrome-100', 'hp5-400', 'tri-x-400'];
const TILE = 320;
const GAP = 6;

const args = process.argv.slice(2);
let lutDir = path.join(root, 'build/service/web/luts');
let out = path.join(root, 'test-output/film-looks.png');
const photos = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--luts') lutDir = args[++i];
  else if (args[i] === '--out') out = args[++i];
  else photos.push(args[i]);
}

/** Resamples an RGBA image to a square tile, cropping the longer side (area average). */
function tile(image) {
  const side = Math.min(image.width, image.height);
  const left = (image.width - side) / 2;
  const top = (image.height - side) / 2;
  const data = new Uint8ClampedArray(TILE * TILE * 4);
  const scale = side / TILE;
  for (let y = 0; y < TILE; y++) {
    for (let x = 0; x < TILE; x++) {
      const sum = [0, 0, 0];
      let n = 0;
      const y0 = Math.floor(top + y * scale);
      const x0 = Math.floor(left + x * scale);
      const y1 = Math.max(y0 + 1, Math.floor(top + (y + 1) * scale));
      const x1 = Math.max(x0 + 1, Math.floor(left + (x + 1) * scale));
      for (let sy = y0; sy < y1; sy++) {
        for (let sx = x0; sx < x1; sx++) {
          const p = (sy * image.width + sx) * 4;
          for (let c = 0; c < 3; c++) sum[c] += image.data[p + c];
          n++;
        }
      }
      data.set([sum[0] / n, sum[1] / n, sum[2] / n, 255], (y * TILE + x) * 4);
    }
  }
  return { data, width: TILE, height: TILE };
}

/** Hue sweeps at full and half saturation above a grey ramp and a skin-tone ramp. */
function chart() {
  const data = new Uint8ClampedArray(TILE * TILE * 4);
  const band = TILE / 4;
  for (let y = 0; y < TILE; y++) {
    for (let x = 0; x < TILE; x++) {
      const u = x / (TILE - 1);
      let rgb;
      if (y < 2 * band) {
        const saturation = y < band ? 1 : 0.5;
        const v = y % band / band;
        const light = 0.25 + 0.6 * v;
        const h = u * 6;
        const k = (n) => (n + h) % 6;
        const f = (n) => light - light * saturation * Math.max(0, Math.min(k(n), 4 - k(n), 1));
        rgb = [f(5), f(3), f(1)];
      } else if (y < 3 * band) {
        rgb = [u, u, u];
      } else {
        rgb = [0.98 * u + 0.02, 0.72 * u + 0.01, 0.6 * u + 0.01];
      }
      data.set([...rgb.map((v) => v * 255), 255], (y * TILE + x) * 4);
    }
  }
  return { data, width: TILE, height: TILE };
}

const rows = photos.map((file) => {
  const png = PNG.sync.read(fs.readFileSync(file));
  return tile({ data: new Uint8ClampedArray(png.data), width: png.width, height: png.height });
});
rows.push(chart());

const luts = LOOKS.map((name) => {
  const png = PNG.sync.read(fs.readFileSync(path.join(lutDir, `${name}.png`)));
  return MireloLUT.fromHald(png.data, png.width, png.height);
});

const columns = LOOKS.length + 1;
const sheet = new PNG({ width: columns * (TILE + GAP) - GAP, height: rows.length * (TILE + GAP) - GAP });
sheet.data.fill(255);
rows.forEach((source, row) => {
  for (let column = 0; column < columns; column++) {
    const data = new Uint8ClampedArray(source.data);
    if (column > 0) MireloLUT.apply(data, luts[column - 1], 1);
    for (let y = 0; y < TILE; y++) {
      const at = ((row * (TILE + GAP) + y) * sheet.width + column * (TILE + GAP)) * 4;
      sheet.data.set(data.subarray(y * TILE * 4, (y + 1) * TILE * 4), at);
    }
  }
});
fs.mkdirSync(path.dirname(out), { recursive: true });
fs.writeFileSync(out, PNG.sync.write(sheet));
console.log(`${out}: original, ${LOOKS.join(', ')}`);
