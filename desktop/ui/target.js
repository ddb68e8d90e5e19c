// Section 3: the target folder. Choosing one asks profile sync to watch it, so that documents moved in
// later improve the sorting, and prepares its subfolders' profiles with a progress bar.
import { $, backend, channel, invoke, reason, text } from "./invoke.js";
import { missingModel } from "./models.js";

let current = null;
let preparation = 0;  // the number of the latest preparation; older ones no longer report
let unprepared = { path: null, dirs: new Set() };  // the folders the latest preparation gave up on
let waiting = false;  // the latest preparation did not run or gave up on every folder: the models may be back

export const target = () => current;
// How many subfolders of `path` its latest preparation could not prepare.
export const unpreparedFolders = (path) => (path !== null && unprepared.path === path ? unprepared.dirs.size : 0);

// A folder that could not be prepared counts as done for the bar, but not as ready.
function showProgress(done, total, failed) {
  $("target-progress").hidden = false;
  $("target-bar").max = Math.max(total, 1);
  $("target-bar").value = total ? done : 1;
  $("target-progress-text").textContent = Math.max(done - failed, 0) + " of " + total + " folders ready";
}

function failureText(failed) {
  const reasons = [...new Set(failed.map((f) => f.reason))];
  const count = failed.length === 1 ? "1 folder" : failed.length + " folders";
  return count + " could not be prepared (" + failed.map((f) => f.dir.split("/").pop()).join(", ") + "): " +
    reasons.join("; ");
}

async function watch(path) {
  const watched = await backend("//profile/watch", "POST", [path]);
  if (!watched.ok) {
    $("target-watch").textContent = "Documents added to this folder later are not taken into account: " +
      reason(watched.answer);
  } else {
    $("target-watch").textContent = "";
  }
}

// The documents the embedding endpoint refused: their folders are ready without them.
function refusedText(refused) {
  const reasons = [...new Set(refused.map((f) => f.reason))];
  const count = refused.length === 1 ? "1 document" : refused.length + " documents";
  return count + " could not be read for sorting (" + refused.map((f) => f.file.split("/").pop()).join(", ") +
    "): " + reasons.join("; ");
}

async function prepare(path) {
  const mine = ++preparation;
  const failed = [];
  const refused = [];
  unprepared = { path, dirs: new Set() };
  let last = null;
  $("target-progress").hidden = false;
  $("target-bar").removeAttribute("value");
  $("target-progress-text").textContent = "Reading the folders…";
  // Without its chosen model the sorting does nothing, so the folders are not prepared.
  const missing = await missingModel("embedding");
  if (mine !== preparation) { return; }
  if (missing) {
    $("target-progress").hidden = true;
    $("target-error").textContent = "The folders are not prepared. " + missing;
    waiting = true;
    return;
  }
  waiting = false;
  $("target-error").textContent = "";
  const events = channel((event) => {
    if (mine !== preparation) { return; }
    const data = event.data || {};
    if (event.event === "classifyProcess") {
      last = data;
      showProgress(data.src, data.total, failed.length);
    } else if (event.event === "dirFailed") {
      failed.push({ dir: String(data.dir), reason: String(data.reason) });
      unprepared.dirs.add(String(data.dir));
      $("target-error").textContent = failureText(failed);
    } else if (event.event === "docFailed") {
      refused.push({ file: String(data.file), reason: String(data.reason) });
      if (!failed.length) { $("target-error").textContent = refusedText(refused); }
    }
  });
  try {
    await invoke("embedding_dirs", { target: path, onEvent: events });
    if (mine !== preparation) { return; }
    if (failed.length) {
      $("target-progress").hidden = true;
      $("target-error").textContent = failureText(failed) + (refused.length ? ". " + refusedText(refused) : "");
      waiting = last !== null && failed.length >= last.total;
    } else {
      if (!last) { showProgress(0, 0, 0); }
      $("target-progress-text").textContent = "Folders ready";
      $("target-error").textContent = refused.length ? refusedText(refused) : "";
    }
  } catch (error) {
    if (mine !== preparation) { return; }
    $("target-progress").hidden = true;
    $("target-error").textContent = "The folders could not be prepared: " + text(error);
    waiting = true;
  }
}

export function setTarget(path) {
  $("target-error").textContent = "";
  path = (path || "").trim().replace(/(.)\/+$/, "$1");
  if (!path) {
    current = null;
    preparation++;
    $("target-progress").hidden = true;
    $("target-watch").textContent = "";
    return;
  }
  if (!path.startsWith("/")) {
    $("target-error").textContent = "Type a full path, starting with /.";
    return;
  }
  current = path;
  $("target-path").value = path;
  watch(path);
  prepare(path);
}

export function startTarget() {
  $("choose-target").addEventListener("click", async () => {
    const folder = await invoke("plugin:dialog|open", { directory: true, title: "Choose the target folder" })
      .catch(() => null);
    if (typeof folder === "string") { setTarget(folder); }
  });
  $("set-target").addEventListener("click", () => setTarget($("target-path").value));
  $("target-path").addEventListener("keydown", (e) => { if (e.key === "Enter") { setTarget($("target-path").value); } });
  // Models now in use: a target left unprepared for want of them is prepared without a further click.
  document.addEventListener("models-ready", () => {
    if (current !== null && waiting) { $("target-error").textContent = ""; prepare(current); }
  });
}
