// Section 4: "Rename and sort" proposes a name and a folder for every document as the answers come in;
// "Apply" renames the ticked rows and then moves them.
import { $, baseName, channel, element, extension, invoke, parentOf, text, usage } from "./invoke.js";
import { documents, lockDocuments, replaceDocument } from "./documents.js";
import { missingModel, serverProblem } from "./models.js";
import { fileNameFor } from "./names.js";
import { renameTags, sortOnly } from "./naming.js";
import { setTarget, target, unpreparedFolders } from "./target.js";

const rows = new Map();  // source path -> row
let running = false;
let applying = false;
const sortFailures = new Map();  // source path -> the reason it could not be sorted
let sortedInto = null;           // the target folder of the last run
const REASONS_SHOWN = 3;         // distinct reasons listed above the table; the rest are counted

function refreshButtons() {
  const busy = running || applying;
  $("run").disabled = busy || documents().length === 0;
  $("apply").disabled = busy || ![...rows.values()].some((r) => r.tick.checked && !r.tick.disabled);
  lockDocuments(busy);
}

const documentsText = (n) => n + (n === 1 ? " document" : " documents");

// One line for the count, then one per distinct reason, the most frequent first. Once the run is over
// and no row has a folder to move into, it says that nothing will be moved.
function showSortFailures(finished) {
  const box = $("sort-error");
  box.replaceChildren();
  if (!sortFailures.size) { return; }
  const counted = sortFailures.size + " of " + documentsText(rows.size) + " could not be sorted";
  const none = finished && ![...rows.values()].some((r) => r.folder !== null);
  box.append(element("span", { className: "headline",
    textContent: none ? "Sorting failed, so no document will be moved: " + counted + "." : counted + "." }));
  const byReason = new Map();
  for (const reason of sortFailures.values()) { byReason.set(reason, (byReason.get(reason) || 0) + 1); }
  const reasons = [...byReason.entries()].sort((a, b) => b[1] - a[1]);
  const lines = reasons.slice(0, REASONS_SHOWN).map(([reason, n]) =>
    element("li", { textContent: reason + (n > 1 ? " (" + documentsText(n) + ")" : "") }));
  const rest = reasons.length - REASONS_SHOWN;
  if (rest > 0) { lines.push(element("li", { textContent: "and " + rest + " other " + (rest === 1 ? "reason" : "reasons") })); }
  box.append(element("ul", { className: "reasons" }, lines));
}

function rowFor(src) {
  let row = rows.get(src);
  if (row) { return row; }
  const tick = element("input", { type: "checkbox", disabled: true });
  tick.setAttribute("aria-label", "Apply to " + baseName(src));
  tick.addEventListener("change", () => { tick.dataset.touched = "1"; refreshButtons(); });
  const tr = element("tr");
  tr.dataset.src = src;
  const cells = ["tick", "doc", "proposal", "folder", "final", "actions"].map((name) => {
    const td = element("td", { className: name });
    tr.append(td);
    return td;
  });
  cells[0].append(tick);
  cells[1].textContent = baseName(src);
  cells[1].title = src;
  const report = element("button", { type: "button", className: "small report-open", textContent: "Report",
    title: "Report a problem with this row" });
  report.addEventListener("click", () => openReport(row));
  cells[5].append(report);
  $("results").tBodies[0].append(tr);
  row = { src, path: src, tr, tick, cells, name: null, folder: null, done: false };
  rows.set(src, row);
  $("results-empty").hidden = true;
  return row;
}

// A row can be applied when it has a new name, or a folder to move into.
function updateTick(row) {
  row.tick.disabled = row.done || (row.name === null && row.folder === null);
  if (row.tick.disabled) {
    row.tick.checked = false;
  } else if (!row.tick.dataset.touched) {
    row.tick.checked = true;
  }
  refreshButtons();
}

// Folders the target's preparation could not prepare are done for the bar, but not ready.
function showProgress(data) {
  $("classify-progress").hidden = false;
  $("classify-bar").max = Math.max(data.total, 1);
  $("classify-bar").value = data.total ? data.src : 1;
  const ready = Math.max(Math.min(data.src, data.total - unpreparedFolders(sortedInto)), 0);
  $("classify-progress-text").textContent = ready + " of " + data.total + " folders ready";
}

// Why the run cannot go as asked: a chosen local model it needs is not installed.
// Why the run cannot go as asked: a chosen local model it needs is not installed, is damaged, or its
// server does not run.
async function missingModels(withTarget) {
  const missing = [];
  for (const [key, needed] of [["rename", !sortOnly()], ["embedding", withTarget]]) {
    if (needed) { missing.push((await missingModel(key)) || (await serverProblem(key))); }
  }
  return missing.filter((m) => m);
}

function onEvent(event) {
  const data = event.data || {};
  if (event.event === "classifyProcess") {
    showProgress(data);
    return;
  }
  if (!rows.has(data.src)) { return; }
  const row = rowFor(data.src);
  switch (event.event) {
    case "rename": {
      // The source's extension goes with the proposal, so that a name with dots keeps them all.
      const name = fileNameFor(data.target, extension(row.src));
      row.name = name || null;
      row.cells[2].textContent = name || "No file name is left of the proposal \u201c" + data.target + "\u201d";
      row.cells[2].className = name ? "proposal ok" : "proposal bad";
      break;
    }
    case "renameError":
      row.cells[2].textContent = data.errMsg;
      row.cells[2].className = "proposal bad";
      // Why the model gave no new name, below the message.
      if (data.detail) { row.cells[2].append(element("span", { className: "detail", textContent: data.detail })); }
      break;
    case "classify":
      if (!data.target) {
        // No folder: none fits, or the document could not be sorted (the reasons are above the table).
        row.folder = null;
        row.cells[3].textContent = data.error ? "Not sorted" : "No matching folder";
        row.cells[3].title = "";
        row.cells[3].className = data.error ? "folder bad" : "folder none";
        if (data.error) { sortFailures.set(row.src, String(data.error)); showSortFailures(false); }
      } else {
        row.folder = data.target;
        row.cells[3].textContent = data.target === sortedInto ? "(the target itself)" : baseName(data.target);
        row.cells[3].title = data.target;
        row.cells[3].className = "folder ok";
      }
      break;
    case "classifyError":
      row.folder = null;
      row.cells[3].textContent = "Not sorted";
      row.cells[3].className = "folder bad";
      sortFailures.set(row.src, String(data.errMsg));
      showSortFailures(false);
      break;
    default:
      return;
  }
  updateTick(row);
}

async function run() {
  if (running || applying || documents().length === 0) { return; }
  const typed = $("target-path").value.trim();
  if ((typed || null) !== target()) { setTarget(typed); }
  running = true;
  refreshButtons();
  const missing = await missingModels(target() !== null);
  if (missing.length) {
    $("run-state").textContent = "Nothing was done. " + missing.join(" ");
    running = false;
    refreshButtons();
    return;
  }
  $("run-state").textContent = "Working…";
  $("classify-progress").hidden = true;
  sortFailures.clear();
  showSortFailures(false);
  rows.clear();
  $("results").tBodies[0].replaceChildren();
  const source = documents();
  for (const src of source) { rowFor(src); }
  sortedInto = target();
  const args = { source, target: sortedInto, onlyClassify: sortOnly(), renameTags: renameTags(),
    onEvent: channel(onEvent) };
  try {
    await invoke("rename_and_classify", args);
    const tickable = [...rows.values()].some((r) => !r.tick.disabled);
    $("run-state").textContent = tickable ? "Done. Tick what you want and press Apply." : "Done. Nothing can be applied.";
    showSortFailures(true);
  } catch (error) {
    $("run-state").textContent = "Sorting stopped: " + text(error);
  } finally {
    $("classify-progress").hidden = true;
    running = false;
    refreshButtons();
  }
}

function showFinal(row, path, error) {
  row.cells[4].replaceChildren();
  if (path) { row.cells[4].append(element("span", { className: "path", textContent: path })); }
  if (error) { row.cells[4].append(element("span", { className: "reason", textContent: error })); }
  row.cells[4].className = "final " + (error ? "bad" : "ok");
}

async function applyRow(row) {
  let path = row.src;
  if (row.name !== null) {
    try {
      path = await invoke("file_rename", { src: path, newName: row.name });
    } catch (error) {
      showFinal(row, null, text(error));
      return;
    }
    replaceDocument(row.src, path);
    row.path = path;
  }
  if (row.folder !== null && row.folder !== parentOf(path)) {
    try {
      const moved = await invoke("mv_file", { src: path, target: row.folder });
      replaceDocument(path, moved);
      path = moved;
      row.path = path;
    } catch (error) {
      // The rename stays: the row says where the file is now and why it did not move.
      showFinal(row, path, "Not moved: " + text(error));
      return;
    }
  }
  showFinal(row, path, null);
}

async function apply() {
  if (running || applying) { return; }
  applying = true;
  refreshButtons();
  $("run-state").textContent = "Applying…";
  for (const row of rows.values()) {
    if (row.tick.disabled || !row.tick.checked) { continue; }
    await applyRow(row);
    row.done = true;
    updateTick(row);
  }
  applying = false;
  $("run-state").textContent = "Applied.";
  refreshButtons();
}

function openReport(row) {
  if (row.report) { return; }
  const form = $("report-template").content.firstElementChild.cloneNode(true);
  row.report = form;
  row.tr.after(form);
  form.querySelector(".report-cancel").addEventListener("click", () => { form.remove(); row.report = null; });
  form.querySelector(".report-send").addEventListener("click", async () => {
    const status = form.querySelector(".report-state");
    const issueKind = form.querySelector(".report-kind").value;
    const email = form.querySelector(".report-email").value.trim();
    status.textContent = "Sending…";
    try {
      const collection = await invoke("create_collection", { issueKind });
      // The document is reported where it is now, after Apply renamed or moved it.
      await invoke("upload_file", { sourcePath: row.path, collection, issueKind, email: email || null });
      status.textContent = "Sent. Thank you.";
    } catch (error) {
      status.textContent = "Not sent: " + text(error);
    }
  });
}

export function startProposals(onDocumentsChange) {
  onDocumentsChange(refreshButtons);
  $("run").addEventListener("click", () => { usage("click_rename_and_sort", { count: documents().length }); run(); });
  $("apply").addEventListener("click", apply);
  refreshButtons();
}
