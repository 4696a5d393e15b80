// A private CUPS scheduler for tests: the configuration in tests/cupsd/ filled in for a temporary
// folder, reached over loopback TCP (with the socket path, lpoptions finds no PPD and lists no
// paper), never /etc/cups.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitFor } from './support.mjs';

export class CupsServer {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-cups-'));
    for (const sub of ['run', 'cache', 'state', 'spool', 'tmp', 'log', 'ppd', 'out']) fs.mkdirSync(path.join(dir, sub));
    CupsServer.placeServerBin(dir);
    const port = await freePort();
    // The one configuration of the test schedulers (the C++ tests fill in the same files).
    for (const name of ['cupsd.conf', 'cups-files.conf']) {
      const template = fs.readFileSync(new URL(`cupsd/${name}`, import.meta.url), 'utf8');
      fs.writeFileSync(path.join(dir, name), template.replaceAll('@DIR@', dir).replaceAll('@PORT@', String(port)));
    }
    const child = spawn('/usr/sbin/cupsd', ['-f', '-c', path.join(dir, 'cupsd.conf'), '-s', path.join(dir, 'cups-files.conf')],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let log = '';
    child.stderr.on('data', (chunk) => { log += chunk; });
    const server = new CupsServer(child, dir, port);
    await waitFor(() => {
      if (child.exitCode !== null) throw new Error(`cupsd exited ${child.exitCode}: ${log}`);
      return new Promise((resolve) => {
        const socket = net.connect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
        socket.once('error', () => resolve(false));
      });
    }, 'cupsd', 20_000);
    return server;
  }

  /**
   * The scheduler's own program folder: links to the system's filters, drivers and backends, and
   * the test backend `mirelo-test`, copied so that it is this user's and runs as this user.
   */
  static placeServerBin(dir) {
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(path.join(bin, 'backend'), { recursive: true });
    for (const name of fs.readdirSync('/usr/lib/cups')) {
      if (name !== 'backend') fs.symlinkSync(path.join('/usr/lib/cups', name), path.join(bin, name));
    }
    for (const name of fs.readdirSync('/usr/lib/cups/backend')) {
      fs.symlinkSync(path.join('/usr/lib/cups/backend', name), path.join(bin, 'backend', name));
    }
    fs.copyFileSync(new URL('cupsd/test-backend', import.meta.url), path.join(bin, 'backend', 'mirelo-test'));
    fs.chmodSync(path.join(bin, 'backend', 'mirelo-test'), 0o700);
  }

  constructor(child, dir, port) {
    this.child = child;
    this.dir = dir;
    /** The environment that points the CUPS tools and library at this scheduler. */
    this.env = { CUPS_SERVER: `127.0.0.1:${port}` };
  }

  /** Runs a CUPS tool against this scheduler; resolves with its standard output. */
  tool(program, args) {
    return execFileSync(program, args, {
      encoding: 'utf8', env: { ...process.env, ...this.env, LC_ALL: 'C', LANG: 'C' }, stdio: ['ignore', 'pipe', 'pipe'],
    });
  }

  /**
   * A queue with the generic raster driver (4x6, 5x7, A6, A4, Letter, …) printing into the file
   * `outputFile(name)`.
   */
  addQueue(name) {
    this.tool('/usr/sbin/lpadmin', ['-p', name, '-E', '-v', `file://${this.outputFile(name)}`, '-m', 'drv:///cupsfilters.drv/pwgrast.ppd']);
  }

  outputFile(name) { return path.join(this.dir, 'out', `${name}.pwg`); }

  /**
   * The pages the queue `name` printed into its file: CUPS raster, version 3 (uncompressed), as
   * the generic raster driver writes it. Each page: its size in points, pixels and resolution.
   */
  printedPages(name) {
    const file = fs.readFileSync(this.outputFile(name));
    const sync = file.subarray(0, 4).toString('latin1');
    if (sync !== 'RaS3' && sync !== '3SaR') throw new Error(`not CUPS raster 3: ${JSON.stringify(sync)}`);
    const read = sync === '3SaR' ? (at) => file.readUInt32LE(at) : (at) => file.readUInt32BE(at);
    const pages = [];
    // A page: the 1796-byte header (256 bytes of texts, then numbers), then its lines.
    for (let at = 4; at < file.length;) {
      const field = (index) => read(at + 256 + index * 4);
      const page = {
        points: [field(24), field(25)], pixels: [field(29), field(30)], resolution: [field(5), field(6)],
      };
      pages.push(page);
      at += 1796 + field(34) * page.pixels[1];
    }
    return pages;
  }

  /** Stops the queue as a printer out of paper does; jobs wait in it. */
  pause(name, reason) { this.tool('/usr/sbin/cupsdisable', ['-r', reason, name]); }

  async stop() {
    if (this.child.exitCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
