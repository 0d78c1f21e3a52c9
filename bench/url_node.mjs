// Parses bench/url_corpus.txt with node's WHATWG URL parser (new URL()) and prints URLs per second.
// Usage: node bench/url_node.mjs [corpus] [--raw]   (--raw prints only the number)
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

// Warm-up lets the JIT settle; then the best of five half-second windows (wall-clock), as url_compare.sh takes
// the best of five repetitions of the C++ benchmark.
for (let i = 0; i < 20; ++i) pass();
let rate = 0;
for (let window = 0; window < 5; ++window) {
  let passes = 0;
  let elapsed = 0;
  const start = process.hrtime.bigint();
  while (elapsed < 0.5) {
    pass();
    ++passes;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  rate = Math.max(rate, (passes * urls.length) / elapsed);
}
if (sink === 0) throw new Error("nothing parsed");
console.log(raw ? String(Math.round(rate)) : `node ${process.version} new URL(): ${Math.round(rate)} URLs/s`);
