// Imported first, re-runs the benchmark on two processors (taskset -c 0,1), as a small booth
// computer has them, and exits with its status; the pinned run carries MIRELO_BENCH_PINNED.
import { spawnSync } from 'node:child_process';

if (!process.env.MIRELO_BENCH_PINNED) {
  const pinned = spawnSync('taskset', ['-c', '0,1', process.execPath, ...process.argv.slice(1)],
    { stdio: 'inherit', env: { ...process.env, MIRELO_BENCH_PINNED: '1' } });
  process.exit(pinned.status ?? 1);
}
