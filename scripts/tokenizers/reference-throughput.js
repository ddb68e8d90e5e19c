#!/usr/bin/env node
// Token counting throughput of the reference implementation (npm package tokenizers, native build) on the
// text bench/utils_bench.cpp measures: the corpus file repeated until it reaches 1 MiB.
//
// Usage: reference-throughput.js NPM_NODE_MODULES DEFINITIONS_DIR CORPUS [ROUNDS]
"use strict";
const fs = require("fs");
const { loadReference, KINDS } = require("./corpus.js");

async function main() {
  const [nodeModules, definitions, corpus, rounds = "10"] = process.argv.slice(2);
  if (!corpus) {
    console.error("usage: reference-throughput.js NPM_NODE_MODULES DEFINITIONS_DIR CORPUS [ROUNDS]");
    process.exit(2);
  }
  const raw = fs.readFileSync(corpus, "utf8");
  let text = "";
  while (Buffer.byteLength(text, "utf8") < 1 << 20) text += raw;
  const bytes = Buffer.byteLength(text, "utf8");
  const tokenizers = loadReference(nodeModules, definitions);
  for (const kind of KINDS) {
    const tokenizer = tokenizers[kind];
    const tokens = (await tokenizer.encode(text)).getIds().length;  // warm-up
    const times = [];
    for (let i = 0; i < Number(rounds); i++) {
      const start = process.hrtime.bigint();
      await tokenizer.encode(text);
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    console.log(`${kind}\t${bytes} bytes\t${tokens} tokens\tmedian ${median.toFixed(1)} ms\t` +
                `${(bytes / 1048576 / (median / 1000)).toFixed(2)} MiB/s`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
