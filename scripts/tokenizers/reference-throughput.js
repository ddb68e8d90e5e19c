#!/usr/bin/env node
// Token counting throughput of the reference implementation (npm package tokenizers, native build) on the
// text bench/utils_bench.cpp measures: the corpus file repeated until it reaches 1 MiB. Each line also gives
// the time the reference takes to load the kind's definition file.
//
// Usage: reference-throughput.js NPM_NODE_MODULES DEFINITIONS_DIR CORPUS [ROUNDS]
//        reference-throughput.js NPM_NODE_MODULES DEFINITIONS_DIR CORPUS --serve
// With --serve it loads the three kinds (a line "load KIND MS" each), says "ready BYTES", and then encodes the
// text once for each kind named on a line of its standard input, answering "KIND MS TOKENS": so that
// bench/utils_bench can take its rounds and the reference's in turn.
"use strict";
const fs = require("fs");
const path = require("path");
const { KINDS } = require("./corpus.js");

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
  const { Tokenizer } = require(path.join(nodeModules, "tokenizers"));
  if (rounds === "--serve") return serve(Tokenizer, definitions, text, bytes);
  for (const kind of KINDS) {
    const loadStart = process.hrtime.bigint();
    const tokenizer = Tokenizer.fromFile(`${definitions}/${kind}_tokenizer.json`);
    const load = Number(process.hrtime.bigint() - loadStart) / 1e6;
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
                `${(bytes / 1048576 / (median / 1000)).toFixed(2)} MiB/s\tload ${load.toFixed(1)} ms`);
  }
}

async function serve(Tokenizer, definitions, text, bytes) {
  const tokenizers = {};
  for (const kind of KINDS) {
    const start = process.hrtime.bigint();
    tokenizers[kind] = Tokenizer.fromFile(`${definitions}/${kind}_tokenizer.json`);
    console.log(`load ${kind} ${(Number(process.hrtime.bigint() - start) / 1e6).toFixed(2)}`);
  }
  console.log(`ready ${bytes}`);
  const lines = require("readline").createInterface({ input: process.stdin });
  for await (const line of lines) {
    const kind = line.trim();
    if (!tokenizers[kind]) {
      console.log(`unknown ${kind}`);
      continue;
    }
    const start = process.hrtime.bigint();
    const tokens = (await tokenizers[kind].encode(text)).getIds().length;
    console.log(`${kind} ${(Number(process.hrtime.bigint() - start) / 1e6).toFixed(3)} ${tokens}`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
