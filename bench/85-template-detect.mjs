// Window detection on the largest paper the page accepts: 25,000,000 pixels with six windows.
// Goal: under 400 ms a detection. Prints the median and the worst of the timed runs, in wall
// time and in the process's own CPU time (which a busy machine disturbs less).
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';

const { detect } = createRequire(import.meta.url)('../service/web/template.js');

const width = 6250;
const height = 4000;
const data = new Uint8Array(width * height * 4).fill(255);
// Two rows of three windows covering about 60 % of the paper, as a two-up print would.
const windowWidth = 1900;
const windowHeight = 1600;
for (let row = 0; row < 2; row++) {
  for (let column = 0; column < 3; column++) {
    const left = 100 + column * 2050;
    const top = 250 + row * 1900;
    for (let y = top; y < top + windowHeight; y++) {
      data.fill(0, (y * width + left) * 4, (y * width + left + windowWidth) * 4);
    }
  }
}

const runs = Number(process.env.MIRELO_BENCH_RUNS || 9);
const wall = [];
const cpu = [];
let slots = [];
detect(data, width, height); // warm-up, so the figures are of optimised code
for (let i = 0; i < runs; i++) {
  const started = performance.now();
  const usage = process.cpuUsage();
  slots = detect(data, width, height);
  const used = process.cpuUsage(usage);
  wall.push(performance.now() - started);
  cpu.push((used.user + used.system) / 1000);
}
if (slots.length !== 6) throw new Error(`expected 6 windows, found ${slots.length}`);
const summary = (times) => {
  times.sort((a, b) => a - b);
  return `median ${times[Math.floor(times.length / 2)].toFixed(1)} ms, worst ${times[times.length - 1].toFixed(1)} ms`;
};
console.log(`template detect, ${width}×${height} (${(width * height / 1e6).toFixed(0)} Mpx), 6 windows, ${runs} runs ` +
  `(goal < 400 ms): wall ${summary(wall)}; cpu ${summary(cpu)}`);
