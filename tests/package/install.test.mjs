// The Debian package on a real machine: installed with apt-get over the last release, its
// metadata validated, the installed shell started under Xvfb up to its revealed home page, the
// backend unit answering, then removed and purged without a trace, and installed afresh and
// purged. It installs and removes system packages, so scripts/test runs it only as root with CI
// set (a disposable machine). MIRELO_PACKAGE names the .deb; MIRELO_BUILD_DIR the build folder
// whose shell port the installed shell's service uses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { freePort, waitFor } from '../support.mjs';

const deb = process.env.MIRELO_PACKAGE;
const folder = '/usr/lib/mirelo';
const unitFile = '/lib/systemd/system/mirelo-backend.service';
const backendData = '/var/lib/mirelo-backend';
const autostart = '/etc/xdg/autostart/org.mirelo.Mirelo-kiosk.desktop';

// Where a package puts things, and what else writes there meanwhile: logs, caches and the package
// managers' own books, and the caches other packages' triggers rebuild for whatever desktop
// entries and icons are installed.
const watched = ['/etc', '/usr', '/var', '/opt', '/srv'];
const churn = /^\/var\/(log|cache|lib\/apt|lib\/dpkg|tmp|backups|mail|spool)\/|\/(icon-theme|mimeinfo|ld\.so)\.cache$/;

// apt-get waits for a package manager that another process is running rather than failing.
const apt = (...args) => run('apt-get', ['-o', 'DPkg::Lock::Timeout=300', ...args]);

function run(command, args, options = {}) {
  return execFileSync(command, args, {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 512 * 1024 * 1024,
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' }, ...options,
  });
}

/** dpkg's word for the package's state: installed, config-files, not-installed (or none when purged). */
const state = () => {
  try {
    return run('dpkg-query', ['-W', '-f=${db:Status-Status}', 'mirelo']).trim();
  } catch {
    return 'not-installed';
  }
};
const present = () => state() !== 'not-installed';

/** Every file and link under the watched folders, less the churn. */
function fileList() {
  const out = run('find', [...watched, '-xdev', '(', '-type', 'f', '-o', '-type', 'l', ')', '-print0']);
  return new Set(out.split('\0').filter((file) => file && !churn.test(file)));
}

/** Of `files`, those no installed package owns (dpkg knows merged-/usr files by their /lib name too). */
function unowned(files) {
  const left = new Set(files);
  const ask = (paths, rename) => {
    for (let i = 0; i < paths.length; i += 200) {
      let out = '';
      try {
        out = run('dpkg-query', ['-S', ...paths.slice(i, i + 200).map(rename)]);
      } catch (error) {
        out = error.stdout || '';  // some had no owner
      }
      for (const line of out.split('\n')) {
        const owned = line.slice(line.indexOf(': ') + 2);
        for (const file of paths.slice(i, i + 200)) if (rename(file) === owned) left.delete(file);
      }
    }
  };
  ask([...left], (file) => file);
  ask([...left].filter((file) => /^\/usr\/(lib|bin|sbin)\//.test(file)), (file) => file.slice(4));
  return [...left].sort();
}

/** Files and links below `root`, with their link targets. */
function tree(root) {
  const out = {};
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(full);
      else out[full] = entry.isSymbolicLink() ? `-> ${fs.readlinkSync(full)}` : fs.statSync(full).size;
    }
  };
  visit(root);
  return out;
}

let before_;
let packaged = [];
let conffiles = [];

before(() => {
  assert.ok(deb && fs.existsSync(deb), `MIRELO_PACKAGE names the package (${deb})`);
  // A disposable machine: whatever an earlier run left goes first.
  if (present()) apt('purge', '-y', 'mirelo');
  before_ = fileList();
});

after(() => {
  // Never leave the package behind, whatever failed.
  if (present()) apt('purge', '-y', 'mirelo');
});

/**
 * The last release's package: today's files under release 1.0.0's control files and maintainer
 * scripts (tests/package/release-1.0.0), which made the camera tool's folder in place where this
 * release ships a link.
 */
function lastRelease() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-release-'));
  const root = path.join(work, 'root');
  run('dpkg-deb', ['-R', deb, root]);
  fs.rmSync(path.join(root, 'usr/lib/mirelo/USB'));
  const control = path.join(root, 'DEBIAN');
  for (const name of fs.readdirSync(control)) {
    if (!['control', 'md5sums', 'conffiles'].includes(name)) fs.rmSync(path.join(control, name));
  }
  const multiarch = run('dpkg-architecture', ['-qDEB_HOST_MULTIARCH']).trim();
  const release = new URL('./release-1.0.0/', import.meta.url);
  for (const name of fs.readdirSync(release)) {
    const text = fs.readFileSync(new URL(name, release), 'utf8').replaceAll('@MULTIARCH@', multiarch);
    fs.writeFileSync(path.join(control, name), text, { mode: name === 'triggers' ? 0o644 : 0o755 });
  }
  const fields = fs.readFileSync(path.join(control, 'control'), 'utf8').replace(/^Version: .*$/m, 'Version: 1.0.0');
  fs.writeFileSync(path.join(control, 'control'), fields);
  const file = path.join(work, 'mirelo_1.0.0.deb');
  run('dpkg-deb', ['--root-owner-group', '--build', root, file]);
  return file;
}

test('apt-get upgrades the last release; the camera tool, the backend user and its data folder are made', () => {
  apt('install', '-y', '--no-install-recommends', lastRelease());
  assert.equal(run('dpkg-query', ['-W', '-f=${Version}', 'mirelo']), '1.0.0');
  assert.ok(fs.lstatSync(`${folder}/USB`).isDirectory(), "1.0.0's camera tool folder, made in place");

  apt('install', '-y', '--no-install-recommends', path.resolve(deb));
  assert.equal(state(), 'installed');
  assert.notEqual(run('dpkg-query', ['-W', '-f=${Version}', 'mirelo']), '1.0.0');
  assert.ok(fs.lstatSync(`${folder}/USB`).isSymbolicLink(), 'the camera tool folder is the packaged link now');
  conffiles = run('dpkg-query', ['-W', '-f=${Conffiles}', 'mirelo']).split('\n').map((line) => line.trim().split(' ')[0]).filter(Boolean);
  assert.equal(fs.realpathSync(`${folder}/USB`), '/var/lib/mirelo/USB');
  packaged = run('dpkg-query', ['-L', 'mirelo']).split('\n').filter((file) => file && !fs.statSync(file).isDirectory());
  for (const file of ['/usr/bin/mirelo', `${folder}/Mirelo`, `${folder}/Mirelo-Service`, `${folder}/Mirelo-Service-backend`,
    `${folder}/Mirelo-White.svg`, `${folder}/web-extensions/libmirelo-frames.so`, unitFile]) {
    assert.ok(packaged.includes(file), `${file} in the package`);
  }
  assert.equal(fs.realpathSync('/usr/bin/mirelo'), `${folder}/Mirelo`);
  assert.equal(fs.realpathSync(`${folder}/USB/gphoto2`), fs.realpathSync('/usr/bin/gphoto2'));
  for (const drivers of ['camlibs', 'iolibs']) {
    assert.match(fs.readlinkSync(`${folder}/USB/${drivers}`), /\/libgphoto2(_port)?\/[0-9][^/]*$/);
    assert.ok(fs.readdirSync(`${folder}/USB/${drivers}`).some((name) => name.endsWith('.so')), `${drivers} holds drivers`);
  }
  const user = run('getent', ['passwd', 'mirelo-backend']).split(':');
  const data = fs.statSync(backendData);
  assert.equal(data.uid, Number(user[2]), `${backendData} belongs to mirelo-backend`);
  assert.equal(data.mode & 0o777, 0o750);
});

test('the desktop entries and the AppStream metadata validate; icons and manuals are there', () => {
  run('desktop-file-validate', ['/usr/share/applications/org.mirelo.Mirelo.desktop', autostart]);
  assert.match(fs.readFileSync(autostart, 'utf8'), /^Exec=mirelo --kiosk$/m);
  assert.match(fs.readFileSync(autostart, 'utf8'), /^X-GNOME-Autostart-enabled=false$/m, 'installed turned off');
  assert.ok(conffiles.includes(autostart), 'the autostart entry is a conffile an administrator may change');
  run('appstreamcli', ['validate', '--no-net', '/usr/share/metainfo/org.mirelo.Mirelo.metainfo.xml']);
  for (const icon of ['scalable/apps/org.mirelo.Mirelo.svg', '48x48/apps/org.mirelo.Mirelo.png', '256x256/apps/org.mirelo.Mirelo.png']) {
    assert.ok(packaged.includes(`/usr/share/icons/hicolor/${icon}`), icon);
  }
  for (const manual of ['/usr/share/man/man1/mirelo.1.gz', '/usr/share/man/man8/mirelo-backend.8.gz']) {
    assert.match(zlib.gunzipSync(fs.readFileSync(manual)).toString('utf8'), /^\.TH .*\n\.SH NAME\n/, manual);
  }
});

test('mirelo reveals its home page, with its service from the install folder and its data in the XDG folders', async () => {
  const untouched = tree(folder);
  process.env.MIRELO_SHELL_BINARY = '/usr/bin/mirelo';
  const shell = await import('../e2e/shell-harness.mjs');
  assert.equal(shell.serviceBinary, `${folder}/Mirelo-Service`);
  assert.equal(await shell.listening(shell.shellPort), false, `port ${shell.shellPort} is free for the shell's service`);
  const driver = await shell.startDriver();
  try {
    const session = await driver.startShell();
    await waitFor(() => session.url().then((url) => url === shell.base), 'the home page in the web view');
    await waitFor(async () => (await session.post({ action: 'homeReady' })).value?.reveal === true, 'the splash to go');
    assert.ok(await session.run('return document.querySelector(".reveal-entry") !== null'), 'the home page revealed itself');
    assert.equal(shell.processesOf(shell.serviceBinary, `MIRELO_PORT=${shell.shellPort}`).length, 1, 'its service runs');
    assert.ok(fs.statSync(path.join(driver.home, 'config', 'Mirelo', 'client')).isDirectory(), 'the service data in XDG_CONFIG_HOME');
    assert.match(fs.readFileSync(path.join(driver.home, 'state', 'Mirelo', 'client-desktop.log'), 'utf8'), /Mirelo client http:/);
    await shell.sleep(1000);
    await session.saveScreenshot('package-home.png');
    await session.end();
  } finally {
    await driver.stop();
  }
  assert.deepEqual(tree(folder), untouched, 'nothing written into the install folder');
});

test('the backend unit starts as its own user and answers /api/ready', async () => {
  const unit = Object.fromEntries(fs.readFileSync(unitFile, 'utf8').split('\n')
    .filter((line) => /^\w+=/.test(line)).map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
  const ready = async (port) => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/api/ready`)).status === 204;
    } catch {
      return false;
    }
  };
  if (fs.existsSync('/run/systemd/system')) {
    run('systemctl', ['start', 'mirelo-backend.service']);
    try {
      await waitFor(() => ready(8767), 'the backend on 127.0.0.1:8767');
    } finally {
      run('systemctl', ['stop', 'mirelo-backend.service']);
    }
  } else {
    // No systemd here: the unit's own command line, user and environment, run by hand.
    const port = await freePort();
    const environment = [...unit.Environment.split(/\s+/), `MIRELO_PORT=${port}`, 'PATH=/usr/bin:/bin'];
    const child = spawn('setpriv', [`--reuid=${unit.User}`, `--regid=${unit.Group}`, '--clear-groups', '--',
      'env', '-i', ...environment, ...unit.ExecStart.split(/\s+/)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let log = '';
    child.stdout.on('data', (chunk) => { log += chunk; });
    child.stderr.on('data', (chunk) => { log += chunk; });
    try {
      await waitFor(async () => {
        if (child.exitCode !== null) throw new Error(`the backend exited ${child.exitCode}: ${log}`);
        return ready(port);
      }, 'the backend answering /api/ready');
    } finally {
      child.kill('SIGTERM');
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    }
  }
  const token = fs.statSync(path.join(backendData, 'token'));
  assert.equal(token.uid, Number(run('id', ['-u', 'mirelo-backend']).trim()), 'the sync key written by the backend user');
});

test('apt-get remove leaves only the backend data; purge leaves nothing of ours', () => {
  apt('remove', '-y', 'mirelo');
  assert.deepEqual(packaged.filter((file) => fs.existsSync(file) && !conffiles.includes(file)), [], "no file of the package's list");
  assert.equal(fs.existsSync(folder), false, `${folder} is gone`);
  const added = (list) => unowned([...list].filter((file) => !before_.has(file)));
  // What Debian keeps until purge: the configuration files, and deb-systemd-helper's record of
  // whether the administrator enabled the unit.
  const keptUntilPurge = (file) => file.startsWith(`${backendData}/`) || conffiles.includes(file) ||
    file.startsWith('/var/lib/systemd/deb-systemd-helper-');
  assert.deepEqual(added(fileList()).filter((file) => !keptUntilPurge(file)), [],
    'nothing new but the backend data and what Debian keeps until purge after remove');

  apt('purge', '-y', 'mirelo');
  assert.equal(present(), false);
  assert.deepEqual(added(fileList()), [], 'nothing new after purge');
  assert.equal(fs.existsSync(backendData), false);
  assert.throws(() => run('getent', ['passwd', 'mirelo-backend']), 'the backend user is gone');
});

test('a fresh install and a purge leave nothing of ours', () => {
  apt('install', '-y', '--no-install-recommends', path.resolve(deb));
  assert.equal(fs.realpathSync(`${folder}/USB/gphoto2`), fs.realpathSync('/usr/bin/gphoto2'));
  apt('purge', '-y', 'mirelo');
  assert.equal(present(), false);
  assert.deepEqual(unowned([...fileList()].filter((file) => !before_.has(file))), [], 'nothing new after purge');
});
