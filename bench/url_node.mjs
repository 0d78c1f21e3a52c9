// Parses bench/url_corpus.txt with node's WHATWG URL parser (new URL()) and prints URLs per second.
// Usage: node bench/url_node.mjs [corpus] [--raw]   (--raw prints only the two numbers: wall-clock, CPU time)
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const raw = args.includes("--raw");
const path = args.find((a) => a !== "--raw") ?? fileURLToPath(new URL("url_corpus.txt", import.meta.url));
const urls = readFileSync(path, "utf8").split("\n").filter((line) => line.length > 0);

let sink = 0;
function pass() {
  for (const text of urls) sink += new URL(text).href.length;
}

// Warm-up lets the JIT settle; then the best of five half-second windows, by wall-clock and by the CPU time of the
// whole process (which counts the garbage collector's helper threads too). url_compare.sh takes the best of five
// repetitions of the C++ benchmark the same two ways.
for (let i = 0; i < 20; ++i) pass();
let wall = 0;
let cpu = 0;
for (let window = 0; window < 5; ++window) {
  let passes = 0;
  let elapsed = 0;
  const start = process.hrtime.bigint();
  const cpuStart = process.cpuUsage();
  while (elapsed < 0.5) {
    pass();
    ++passes;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  const used = process.cpuUsage(cpuStart);
  wall = Math.max(wall, (passes * urls.length) / elapsed);
  cpu = Math.max(cpu, (passes * urls.length) / ((used.user + used.system) / 1e6));
}
if (sink === 0) throw new Error("nothing parsed");
console.log(raw ? `${Math.round(wall)} ${Math.round(cpu)}`
                : `node ${process.version} new URL(): ${Math.round(wall)} URLs/s (wall-clock), ` +
                  `${Math.round(cpu)} URLs/s (CPU time)`);
