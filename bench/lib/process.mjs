// What the benchmarks read of the processes they run, from /proc, and the pinning they run under.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';

/**
 * Runs this script again on two processors (taskset -c 0,1), as a small booth computer has them,
 * and exits with its status; returns at once in the pinned run.
 */
export function pinToTwoCores() {
  if (process.env.MIRELO_BENCH_PINNED) return;
  const pinned = spawnSync('taskset', ['-c', '0,1', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, MIRELO_BENCH_PINNED: '1' } });
  process.exit(pinned.status ?? 1);
}

/** The cores this process may run on, from its affinity. */
export function allowedCores() {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))?.[1] ?? '';
  let count = 0;
  for (const part of list.split(',')) {
    const [from, to = from] = part.split('-').map(Number);
    if (Number.isFinite(from) && Number.isFinite(to)) count += to - from + 1;
  }
  return { list, count: count || os.availableParallelism() };
}

/** Processor seconds of a process and its reaped children. */
export function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return fields.slice(11, 15).reduce((sum, value) => sum + Number(value), 0) / 100;
}

export function rssKiB(pid) {
  const match = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) : 0;
}

export const percentile = (sorted, share) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
