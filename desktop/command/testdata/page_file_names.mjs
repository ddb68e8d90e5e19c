// The page's name rule against the table the rename command's tests read: node page_file_names.mjs
// NAMES_JS TABLE_JSON. Prints each disagreement and exits 1 when there is one.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [namesJs, tablePath] = process.argv.slice(2);
const { fileNameFor } = await import(pathToFileURL(namesJs).href);
const table = JSON.parse(readFileSync(tablePath, "utf8"));
let failed = 0;
for (const c of table) {
  const got = fileNameFor(c.proposal, c.extension);
  if (got !== c.name) {
    console.log(`fileNameFor(${JSON.stringify(c.proposal)}, ${JSON.stringify(c.extension)}) = ` +
      `${JSON.stringify(got)}, the table says ${JSON.stringify(c.name)}`);
    failed += 1;
  }
}
console.log(`${table.length - failed} of ${table.length} cases agree`);
process.exit(failed ? 1 : 0);
