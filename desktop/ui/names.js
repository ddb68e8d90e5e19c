// The file name Apply asks for: the proposal without surrounding white space or leading dots (no hidden
// file) and with the source's extension once, whatever the case of a copy it already ends with; "" when
// nothing is left of it. The rename command cleans a name by the same rules; one table of cases holds both
// to them.
export function fileNameFor(proposal, ext) {
  let stem = String(proposal);
  for (let before = null; stem !== before;) {
    before = stem;
    stem = stem.trim().replace(/^\.+/, "");
    if (ext && stem.toLowerCase().endsWith("." + ext.toLowerCase())) { stem = stem.slice(0, -(ext.length + 1)); }
  }
  return stem && ext ? stem + "." + ext : stem;
}
