// Type-checks every booth page script with TypeScript (tsc --checkJs, no output files):
//   1. the sources under service/web (tsconfig.json), each file where it is written, and the
//      shooting page's features and the pure modules once more with `strict` (tsconfig.strict.json);
//   2. what the browser runs: the camera.js the build concatenates from service/web/camera/, the
//      other page scripts beside it, and any inline script of an HTML page (only the USB
//      reference page, which stays self-contained, has one).
// Usage: node scripts/typecheck.mjs [build directory]; exits non-zero on any error.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = path.resolve(process.argv[2] || process.env.MIRELO_BUILD_DIR || path.join(root, 'build'));
const web = path.join(root, 'service/web');
const tsc = path.join(root, 'node_modules/.bin/tsc');

function check(title, project) {
  const run = spawnSync(tsc, ['-p', project, '--pretty', 'false'], { cwd: root, encoding: 'utf8' });
  process.stdout.write(run.stdout + run.stderr);
  console.log(`tsc: ${title}: ${run.status === 0 ? 'no errors' : 'FAILED'}`);
  return run.status === 0;
}

// Inline scripts go into files of their own, padded so that tsc reports the page's line numbers.
// Each is made a module, so that two pages' scripts do not share one global scope in the check;
// what a page's inline script defines for its other scripts is declared in types/pages.d.ts.
const out = path.join(buildDir, 'page-check');
fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const inline = [];
for (const name of fs.readdirSync(web).filter((file) => file.endsWith('.html')).sort()) {
  const html = fs.readFileSync(path.join(web, name), 'utf8');
  let index = 0;
  for (const match of html.matchAll(/<script>([\s\S]*?)<\/script>/g)) {
    const line = html.slice(0, match.index).split('\n').length;
    const file = path.join(out, `${name}.${++index}.js`);
    fs.writeFileSync(file, '\n'.repeat(line - 1) + match[1] + '\nexport {};\n');
    inline.push(file);
  }
}
const built = path.join(buildDir, 'service/web/camera.js');
if (!fs.existsSync(built)) {
  console.error(`tsc: ${built} is missing; build first`);
  process.exit(1);
}
fs.writeFileSync(path.join(out, 'tsconfig.json'), JSON.stringify({
  extends: path.join(root, 'tsconfig.json'),
  // An inline script's constants are read by the page's other scripts.
  compilerOptions: { noUnusedLocals: false },
  files: [built, ...inline],
  include: [path.join(web, '*.js'), path.join(web, 'types/*.d.ts')],
}, null, 2));

const sources = check('page sources (service/web)', path.join(root, 'tsconfig.json'));
const strict = check('strict: the shooting page\'s features and the pure modules', path.join(root, 'tsconfig.strict.json'));
const served = check(`served scripts (built camera.js, ${inline.length} inline scripts)`, path.join(out, 'tsconfig.json'));
process.exit(sources && strict && served ? 0 : 1);
