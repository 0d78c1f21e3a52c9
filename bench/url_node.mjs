// Parses bench/url_corpus.txt with node's WHATWG URL parser (new URL()) and prints URLs per second; then the two
// 1 MiB URLs that bench/url_bench.cpp also parses (a host of "\u00E4." labels, a path of "a/../").
// Usage: node bench/url_node.mjs [corpus] [--raw]
//   --raw prints three lines of two numbers (wall-clock and CPU-time rates, parses per second): the corpus, the
//   long host, the long path.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2);
const raw = args.includes("--raw");
const path = args.find((a) => a !== "--raw") ?? fileURLToPath(new URL("url_corpus.txt", import.meta.url));
const urls = readFileSync(path, "utf8").split("\n").filter((line) => line.length > 0);

// The same strings as long_input() in url_bench.cpp: units are added while the UTF-8 length is below 1 MiB.
function longInput(host) {
  const prefix = host ? "https://" : "https://example.com/";
  const unit = host ? "\u00E4." : "a/../";
  const count = Math.ceil(((1 << 20) - Buffer.byteLength(prefix)) / Buffer.byteLength(unit));
  return prefix + unit.repeat(Math.max(count, 0)) + "/x";
}

let sink = 0;

// Warm-up lets the JIT settle; then the best of five half-second windows, by wall-clock and by the CPU time of the
// whole process (which counts the garbage collector's helper threads too). url_compare.sh takes the best of five
// repetitions of the C++ benchmark the same two ways.
function measure(pass, perPass, warmups) {
  for (let i = 0; i < warmups; ++i) pass();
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
    wall = Math.max(wall, (passes * perPass) / elapsed);
    cpu = Math.max(cpu, (passes * perPass) / ((used.user + used.system) / 1e6));
  }
  return [wall, cpu];
}

const corpus = measure(() => {
  for (const text of urls) sink += new URL(text).href.length;
}, urls.length, 20);
const long = [true, false].map((host) => {
  const text = longInput(host);
  return measure(() => {
    sink += new URL(text).href.length;
  }, 1, 3);
});
if (sink === 0) throw new Error("nothing parsed");

if (raw) {
  console.log(corpus.map(Math.round).join(" "));
  for (const [wall, cpu] of long) console.log(`${wall.toFixed(3)} ${cpu.toFixed(3)}`);
} else {
  console.log(`node ${process.version} new URL(): ${Math.round(corpus[0])} URLs/s (wall-clock), ` +
              `${Math.round(corpus[1])} URLs/s (CPU time)`);
  const names = ["1 MiB non-ASCII host", "1 MiB path of a/../"];
  long.forEach(([wall, cpu], i) => {
    console.log(`${names[i]}: ${(1000 / wall).toFixed(2)} ms (wall-clock), ${(1000 / cpu).toFixed(2)} ms (CPU time)`);
  });
}
