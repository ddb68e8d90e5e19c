// Reads a tessary-route answer from standard input and checks its body against the OpenAPI 3.1 schema.
// Usage: tessary-route GET /api-docs/openapi.json | node validate_openapi.mjs NPM_DIR
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const npmDir = process.argv[2];
const { Validator } = await import(
  pathToFileURL(`${npmDir}/@seriousme/openapi-schema-validator/index.js`).href
);

const answer = readFileSync(0, "utf8");
const split = answer.indexOf("\n\n");
if (!answer.startsWith("HTTP/1.1 200 ") || split < 0) {
  console.error(`unexpected answer:\n${answer.slice(0, 500)}`);
  process.exit(1);
}
const document = JSON.parse(answer.slice(split + 2));
const validator = new Validator();
const result = await validator.validate(document);
if (!result.valid || validator.version !== "3.1") {
  console.error(`version ${validator.version}`, JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
console.log(`valid OpenAPI ${validator.version} document with ${Object.keys(document.paths).length} paths`);
