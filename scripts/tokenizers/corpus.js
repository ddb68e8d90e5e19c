// Reading the token-count corpus the way tessary-tokens does: one text a line, with the escapes \n, \r,
// \t and \\ standing for those characters.
"use strict";
const fs = require("fs");

function decodeEscapes(line) {
  return line.replace(/\\([nrt\\])/g, (_, c) => ({ n: "\n", r: "\r", t: "\t", "\\": "\\" })[c]);
}

function readCorpus(path) {
  const text = fs.readFileSync(path, "utf8");
  const lines = text.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return lines.map(decodeEscapes);
}

// The benchmark text: the corpus texts joined by line feeds, over and over, until it reaches 1 MiB.
function benchmarkText(path) {
  const texts = readCorpus(path);
  const parts = [];
  let size = 0;
  for (let i = 0; size < 1 << 20; i = (i + 1) % texts.length) {
    parts.push(texts[i]);
    size += Buffer.byteLength(texts[i], "utf8") + 1;
  }
  return parts.join("\n") + "\n";
}

const KINDS = ["qwen25", "qwen3", "bgem3"];

function loadReference(nodeModules, definitions) {
  const { Tokenizer } = require(require("path").join(nodeModules, "tokenizers"));
  const out = {};
  for (const kind of KINDS) out[kind] = Tokenizer.fromFile(`${definitions}/${kind}_tokenizer.json`);
  return out;
}

module.exports = { decodeEscapes, readCorpus, benchmarkText, loadReference, KINDS };
