// A fake input device for the service's buttons: a named pipe moved into the folder that the
// test programs (Mirelo-Service-sim with MIRELO_TEST_INPUT_FOLDER) read instead of /dev/input,
// written with the kernel's own event records. The device is named after its file.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const EV_SYN = 0;
const EV_KEY = 1;
// struct input_event on a 64-bit machine: struct timeval (two 64-bit fields), type, code, value.
const RECORD = 24;

export const KEY_ENTER = 28;
export const KEY_B = 48;
export const KEY_LEFT = 105;
export const KEY_RIGHT = 106;

export class FakeInputDevice {
  /** Plugs a device named `name` into `folder` (made when missing). */
  constructor(folder, name) {
    fs.mkdirSync(folder, { recursive: true });
    const staging = path.join(path.dirname(folder), `staging-${name}`);
    execFileSync('mkfifo', ['-m', '600', staging]);
    // Read and write, so that opening waits for no reader; presses wait in the pipe until the
    // service opens it.
    this.fd = fs.openSync(staging, fs.constants.O_RDWR);
    this.path = path.join(folder, name);
    fs.renameSync(staging, this.path);
    this.clock = 1000;
  }

  /** A press and release of `code`, `after` ms on the device's clock after the last one. */
  press(code, after = 1000) {
    this.clock += after;
    const records = Buffer.alloc(RECORD * 4);
    const put = (at, type, key, value) => {
      records.writeBigInt64LE(BigInt(Math.floor(this.clock / 1000)), at);
      records.writeBigInt64LE(BigInt((this.clock % 1000) * 1000), at + 8);
      records.writeUInt16LE(type, at + 16);
      records.writeUInt16LE(key, at + 18);
      records.writeInt32LE(value, at + 20);
    };
    put(0, EV_KEY, code, 1);
    put(RECORD, EV_SYN, 0, 0);
    put(RECORD * 2, EV_KEY, code, 0);
    put(RECORD * 3, EV_SYN, 0, 0);
    fs.writeSync(this.fd, records);
  }

  unplug() {
    if (this.fd === null) return;
    fs.rmSync(this.path, { force: true });
    fs.closeSync(this.fd);
    this.fd = null;
  }
}
