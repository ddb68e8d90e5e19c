#!/usr/bin/env node
// Golden token counts of the corpus from the reference tokenizer (npm package tokenizers, its native build),
// one line per corpus line: the counts for qwen25, qwen3 and bgem3, tab-separated, special tokens added.
//
// Usage: golden-counts.js NPM_NODE_MODULES DEFINITIONS_DIR CORPUS OUT
"use strict";
const fs = require("fs");
const { readCorpus, loadReference, KINDS } = require("./corpus.js");

async function main() {
  const [nodeModules, definitions, corpus, out] = process.argv.slice(2);
  if (!out) {
    console.error("usage: golden-counts.js NPM_NODE_MODULES DEFINITIONS_DIR CORPUS OUT");
    process.exit(2);
  }
  const tokenizers = loadReference(nodeModules, definitions);
  const rows = [];
  for (const text of readCorpus(corpus)) {
    const counts = [];
    for (const kind of KINDS) counts.push((await tokenizers[kind].encode(text)).getIds().length);
    rows.push(counts.join("\t"));
  }
  fs.writeFileSync(out + ".tmp", `# ${KINDS.join("\t")}\n` + rows.join("\n") + "\n");
  fs.renameSync(out + ".tmp", out);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
