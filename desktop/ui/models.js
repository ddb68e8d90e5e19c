// The Models dialog: which model names files and which sorts them (a local file or Online), the
// catalogue of local models with download and removal, and the state of the local model servers.
import { $, backend, element, invoke, reason, services, text } from "./invoke.js";

const ROLES = [
  { role: "Rename", mode: "Rename", key: "rename", label: "Naming model", select: "model-rename" },
  { role: "Embedding", mode: "Embedding", key: "embedding", label: "Sorting model", select: "model-embedding" },
];

let selection = null;   // the answer of get_model
let installed = [];     // the installed model files
const downloading = new Map();  // file name -> {bar, note}

const fileName = (name) => (name.endsWith(".gguf") ? name : name + ".gguf");
const choiceKey = (choice) => (choice.type === "Local" ? "local:" + choice.data.name : "online");
const sizeText = (bytes) => (bytes >= 1 << 30 ? (bytes / (1 << 30)).toFixed(1) + " GB"
  : Math.round(bytes / (1 << 20)) + " MB");

function envelopeData(answer) {
  return answer && typeof answer === "object" && !Array.isArray(answer) && "data" in answer ? answer.data : answer;
}

function installedOf(role) {
  return installed.filter((f) => String(f.type).toLowerCase() === role.toLowerCase());
}

function isInstalled(entry) {
  return installedOf(entry.type).some((f) => fileName(f.name) === fileName(entry.name));
}

function fillSelect(spec) {
  const select = $(spec.select);
  const current = selection ? selection[spec.key] : { type: "Online" };
  const options = [{ key: "online", label: "Online (endpoints and keys from the environment)", choice: { type: "Online" } }];
  for (const file of installedOf(spec.role)) {
    options.push({ key: "local:" + file.name, label: file.name + " (this computer)", choice: { type: "Local", data: file } });
  }
  if (current.type === "Local" && !options.some((o) => o.key === choiceKey(current))) {
    options.push({ key: choiceKey(current), label: current.data.name + " (this computer, not found)", choice: current });
  }
  const kept = select.value;
  select.replaceChildren();
  for (const o of options) {
    const option = element("option", { value: o.key, textContent: o.label });
    option.choice = o.choice;
    select.append(option);
  }
  select.value = select.dataset.touched && options.some((o) => o.key === kept) ? kept : choiceKey(current);
}

async function loadInstalled() {
  const listed = await services("/api/v1/models/installed/list", "GET");
  const data = envelopeData(listed.answer);
  installed = listed.ok && Array.isArray(data) ? data : [];
}

async function loadCatalogue(spec) {
  const body = $("catalogue-" + spec.key).tBodies[0];
  const listed = await services("/api/v1/models/list", "POST", [spec.role]);
  const data = envelopeData(listed.answer);
  if (!listed.ok || !Array.isArray(data)) {
    body.replaceChildren(element("tr", {}, [element("td", { colSpan: 4, className: "bad",
      textContent: "The catalogue is not available: " + reason(listed.answer) })]));
    return;
  }
  body.replaceChildren();
  for (const entry of data) {
    const file = fileName(entry.full_name || entry.name);
    const have = isInstalled(entry);
    const action = element("button", { type: "button", className: "small",
      textContent: have ? "Remove" : "Download" });
    action.dataset.model = file;
    const bar = element("progress", { max: 1, value: 0, hidden: true });
    const note = element("span", { className: "note" });
    const running = downloading.get(file);
    if (running) {
      bar.hidden = false;
      bar.max = running.bar.max;
      bar.value = running.bar.value;
      action.disabled = true;
      downloading.set(file, { bar, note });
    }
    action.addEventListener("click", () => (have ? remove(entry, action, note) : download(entry, file, action, bar, note)));
    const tr = element("tr", {}, [
      element("td", { textContent: file }),
      element("td", { textContent: sizeText(entry.size) }),
      element("td", { className: have ? "ok" : "", textContent: have ? "Installed" : "Not installed" }),
      element("td", {}, [action, bar, note]),
    ]);
    tr.dataset.model = file;
    body.append(tr);
  }
}

// The statuses of a progress stream's events: {uuid: {type, content}}.
function statuses(chunk) {
  const out = {};
  for (const line of String(chunk).split("\n")) {
    if (!line.startsWith("data:")) { continue; }
    try {
      for (const [id, item] of Object.entries(JSON.parse(line.slice(5)))) { out[id] = item.status; }
    } catch (_) { /* a keep-alive or a partial line */ }
  }
  return out;
}

async function download(entry, file, action, bar, note) {
  action.disabled = true;
  note.textContent = "Starting…";
  note.className = "note";
  const asked = await services("/api/v1/models/download", "POST", [{ name: entry.name, type: entry.type }]);
  const answer = asked.answer;
  const data = envelopeData(answer);
  const refused = answer && answer.success === false;
  if (!asked.ok || refused) {
    const mine = Array.isArray(data) ? data.filter((d) => d && d.reason) : [];
    note.textContent = "Not downloaded: " + (mine.length ? mine.map((d) => d.reason).join("; ") : reason(answer));
    note.className = "note bad";
    action.disabled = false;
    return;
  }
  const jobs = Array.isArray(data) ? data : [];
  if (!jobs.length) {
    note.textContent = "Not downloaded: the service started no download.";
    note.className = "note bad";
    action.disabled = false;
    return;
  }
  const job = jobs[0];
  bar.hidden = false;
  bar.max = Math.max(job.total || 0, 1);
  bar.value = 0;
  note.textContent = "Downloading…";
  downloading.set(file, { bar, note });
  let last = null;
  const follow = (chunk) => {
    const status = statuses(chunk)[job.uuid];
    if (!status) { return; }
    last = status;
    const shown = downloading.get(file) || { bar, note };
    if (status.type === "Processing") {
      shown.bar.value = Math.min(Number(status.content) || 0, shown.bar.max);
      shown.note.textContent = job.total ? Math.floor((100 * shown.bar.value) / shown.bar.max) + " %" : "Downloading…";
    }
  };
  const progress = await services("/api/v1/models/process", "POST", [job.uuid], follow);
  if (progress.ok && typeof progress.answer === "string") { follow(progress.answer); }
  const shown = downloading.get(file) || { bar, note };
  downloading.delete(file);
  if (last && last.type === "Error") {
    shown.note.textContent = "Download failed: " + last.content;
    shown.note.className = "note bad";
    shown.bar.hidden = true;
    await refresh();
    return;
  }
  if (!progress.ok) {
    shown.note.textContent = "Progress not available: " + reason(progress.answer);
    shown.note.className = "note bad";
  }
  shown.bar.value = shown.bar.max;
  // The file is put in place once the download has been checked.
  for (let tries = 0; tries < 20; tries++) {
    await loadInstalled();
    if (isInstalled(entry)) { break; }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  await refresh();
  if (!isInstalled(entry)) {
    const row = $("catalogue-" + ROLES.find((r) => r.role.toLowerCase() === String(entry.type).toLowerCase()).key)
      .querySelector('tr[data-model="' + CSS.escape(file) + '"] .note');
    if (row) { row.textContent = "Downloaded, but not installed: see the log."; row.className = "note bad"; }
  }
}

async function remove(entry, action, note) {
  action.disabled = true;
  const removed = await services("/api/v1/models/remove", "POST",
    { models: [{ name: entry.name, type: entry.type }], remove_cache: false });
  const answer = removed.answer;
  if (!removed.ok || (answer && answer.success === false)) {
    note.textContent = "Not removed: " + reason(answer);
    note.className = "note bad";
    action.disabled = false;
    return;
  }
  await refresh();
}

function pill(id, label, state, detail) {
  const shown = $(id);
  shown.textContent = label + ": " + detail;
  shown.className = "pill" + (state ? " " + state : "");
}

// The pills and the Start offer: a chosen local server that is not running can be started again.
async function refreshServers() {
  const health = await backend("/api/health", "GET");
  pill("backend-state", "Backend", health.ok ? "ok" : "bad", health.ok ? String(health.answer) : reason(health.answer));
  let stopped = [];
  for (const spec of ROLES) {
    const id = spec.key + "-state";
    if (!selection) { pill(id, spec.label, "bad", "not available"); continue; }
    if (selection[spec.key].type === "Online") { pill(id, spec.label, "", "online"); continue; }
    const alive = await invoke("embedding_alive", { llamaMode: spec.mode }).catch(() => false);
    pill(id, spec.label, alive ? "ok" : "bad", alive ? "running here" : "stopped");
    if (!alive) { stopped.push(spec.label.toLowerCase()); }
  }
  $("model-start").hidden = stopped.length === 0 || $("model-start").dataset.busy === "1";
  $("model-stopped").textContent = stopped.length ? "The " + stopped.join(" and the ") + " server is not running." : "";
}

export async function refresh() {
  try {
    selection = await invoke("get_model");
  } catch (error) {
    $("model-state").textContent = "Models not available yet: " + text(error);
  }
  await loadInstalled();
  for (const spec of ROLES) { fillSelect(spec); }
  if ($("models").open) {
    await Promise.all(ROLES.map(loadCatalogue));
  }
  await refreshServers();
}

async function use(modelType, forceRestart) {
  $("model-apply").disabled = true;
  $("model-start").dataset.busy = "1";
  $("model-start").hidden = true;
  $("model-state").textContent = "Starting the model servers…";
  try {
    await invoke("set_model", { modelType, forceRestart });
    $("model-state").textContent = "In use.";
  } catch (error) {
    $("model-state").textContent = text(error);
  } finally {
    $("model-apply").disabled = false;
    delete $("model-start").dataset.busy;
    for (const spec of ROLES) { delete $(spec.select).dataset.touched; }
    await refresh();
  }
}

export function startModels() {
  const pick = (id) => $(id).selectedOptions[0] && $(id).selectedOptions[0].choice;
  $("model-apply").addEventListener("click", () => {
    const modelType = { rename: pick("model-rename"), embedding: pick("model-embedding") };
    if (modelType.rename && modelType.embedding) { use(modelType, false); }
  });
  $("model-start").addEventListener("click", () => { if (selection) { use(selection, true); } });
  for (const spec of ROLES) {
    $(spec.select).addEventListener("change", () => { $(spec.select).dataset.touched = "1"; });
  }
  $("models").addEventListener("toggle", () => { if ($("models").open) { refresh(); } });
  refresh();
  // Once a model server has had time to load, its state again.
  setTimeout(refreshServers, 15000);
}
