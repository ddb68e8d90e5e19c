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

const KINDS = ["qwen25", "qwen3", "bgem3"];

function loadReference(nodeModules, definitions) {
  const { Tokenizer } = require(require("path").join(nodeModules, "tokenizers"));
  const out = {};
  for (const kind of KINDS) out[kind] = Tokenizer.fromFile(`${definitions}/${kind}_tokenizer.json`);
  return out;
}

module.exports = { decodeEscapes, readCorpus, loadReference, KINDS };
