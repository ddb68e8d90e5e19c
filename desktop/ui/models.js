// The Models dialog: which model names files and which sorts them (a local file or Online), the
// catalogue of local models with download and removal, and the state of the local model servers.
import { $, backend, element, invoke, reason, services, text } from "./invoke.js";

const ROLES = [
  { role: "Rename", mode: "Rename", key: "rename", label: "Naming model", select: "model-rename" },
  { role: "Embedding", mode: "Embedding", key: "embedding", label: "Sorting model", select: "model-embedding" },
];

let selection = null;   // the answer of get_model
let installed = [];     // the installed model files
const downloading = new Set();  // file names being downloaded
let firstLoad = null;   // the first refresh, which the other sections wait for
let starting = false;   // a set_model call is under way
const damaged = new Map();  // role key -> what the server said of the chosen file it could not load
const damagedFiles = new Map();  // role key -> the name of that file
const serverState = new Map();  // role key -> "running", "stopped" or "" (online, missing, unknown)

const fileName = (name) => (name.endsWith(".gguf") ? name : name + ".gguf");
const choiceKey = (choice) => (choice.type === "Local" ? "local:" + fileName(choice.data.name) : "online");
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

// The chosen local file of a role when it is not installed, else null.
function missingFile(spec) {
  const choice = selection && selection[spec.key];
  if (!choice || choice.type !== "Local") { return null; }
  const present = installedOf(spec.role).some((f) => fileName(f.name) === fileName(choice.data.name));
  return present ? null : fileName(choice.data.name);
}

const missingText = (spec, file) => spec.label + " " + file +
  " is not installed: download it or choose another model.";

// What a role cannot do because its chosen local model is not installed: null for a role that can work.
// The role does nothing meanwhile; nothing falls back to Online. The installed files are read again, so
// that a file put in place since is seen.
export async function missingModel(key) {
  await (firstLoad || refresh());
  await loadInstalled();
  const spec = ROLES.find((r) => r.key === key);
  const file = missingFile(spec);
  return file ? missingText(spec, file) : null;
}

// Why a role's chosen local server cannot do the work now (damaged file, or not running), else null. A
// server that is being started is waited for by the backend, so it counts as able.
export async function serverProblem(key) {
  await (firstLoad || refresh());
  const spec = ROLES.find((r) => r.key === key);
  const choice = selection && selection[spec.key];
  if (!choice || choice.type !== "Local" || missingFile(spec) || starting) { return null; }
  if (damaged.has(key)) { return damaged.get(key); }
  const alive = await invoke("embedding_alive", { llamaMode: spec.mode }).catch(() => false);
  return alive ? null : "The " + spec.label.toLowerCase() + " server is not running: press Start.";
}

// The file and the server's reason of each "… model file NAME is damaged: …" part of a set_model error.
function damagedParts(message) {
  const out = new Map();
  for (const part of String(message).split("; the ")) {
    const match = /(naming|sorting) model file (\S+\.gguf) is damaged/.exec(part);
    if (match) {
      const key = match[1] === "naming" ? "rename" : "embedding";
      const spec = ROLES.find((r) => r.key === key);
      out.set(key, { file: match[2], text: spec.label + " " + match[2] + " is damaged" +
        part.slice(match.index + match[0].length) + "." });
    }
  }
  return out;
}

function isDamaged(entry) {
  const file = fileName(entry.full_name || entry.name);
  return [...damaged.keys()].some((key) => damagedFiles.get(key) === file &&
    String(entry.type).toLowerCase() === ROLES.find((r) => r.key === key).role.toLowerCase());
}

// The role the catalogue entry is in use for ("naming" or "sorting"), or null.
function inUseFor(entry) {
  for (const spec of ROLES) {
    const choice = selection && selection[spec.key];
    if (choice && choice.type === "Local" && String(entry.type).toLowerCase() === spec.role.toLowerCase() &&
        fileName(choice.data.name) === fileName(entry.full_name || entry.name)) {
      return spec.label.split(" ")[0].toLowerCase();
    }
  }
  return null;
}

function fillSelect(spec) {
  const select = $(spec.select);
  const current = selection ? selection[spec.key] : { type: "Online" };
  const options = [{ key: "online", label: "Online (endpoints and keys from the environment)", choice: { type: "Online" } }];
  for (const file of installedOf(spec.role)) {
    // The server is started on the file in the role folder, so the choice names it with its extension
    // (the service lists a downloaded model under its catalogue name).
    const data = Object.assign({}, file, { name: fileName(file.name) });
    options.push({ key: choiceKey({ type: "Local", data }), label: data.name + " (this computer)",
      choice: { type: "Local", data } });
  }
  if (current.type === "Local" && !options.some((o) => o.key === choiceKey(current))) {
    options.push({ key: choiceKey(current), label: current.data.name + " (not installed)", choice: current });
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

// The catalogue's rows stay in place across refreshes, so that a running download keeps its bar.
const catalogueRows = new Map();  // file name -> {tr, state, action, bar, note, entry}

function catalogueRow(body, entry, file) {
  let row = catalogueRows.get(file);
  if (row && row.tr.parentNode === body) { return row; }
  const action = element("button", { type: "button", className: "small" });
  action.dataset.model = file;
  const bar = element("progress", { max: 1, value: 0, hidden: true });
  const note = element("span", { className: "note" });
  const state = element("td");
  const tr = element("tr", {}, [
    element("td", { textContent: file }),
    element("td", { textContent: sizeText(entry.size) }),
    state,
    element("td", {}, [action, bar, note]),
  ]);
  tr.dataset.model = file;
  row = { tr, state, action, bar, note, entry };
  action.addEventListener("click", () => (isInstalled(row.entry) && !isDamaged(row.entry) ? remove(row)
    : download(row, file)));
  catalogueRows.set(file, row);
  return row;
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
  const shown = [];
  for (const entry of data) {
    const file = fileName(entry.full_name || entry.name);
    const row = catalogueRow(body, entry, file);
    row.entry = entry;
    const have = isInstalled(entry);
    const broken = have && isDamaged(entry);
    row.state.textContent = broken ? "Damaged" : have ? "Installed" : "Not installed";
    row.state.className = broken ? "bad" : have ? "ok" : "";
    // A damaged file is offered for download again, in use or not.
    row.action.textContent = have && !broken ? "Remove" : "Download";
    // The model in use cannot be removed: its role would be left without one.
    const use = have ? inUseFor(entry) : null;
    row.action.disabled = downloading.has(file) || (use !== null && !broken);
    row.action.title = use ? "In use for " + use + ": choose another model first" : "";
    if (use) {
      row.note.textContent = "In use for " + use + ".";
      row.note.className = "note";
    } else if (row.note.textContent.startsWith("In use for ")) {
      row.note.textContent = "";
    }
    // An installed file has nothing left to download: no bar, even while its download's stream ends.
    if (have) { row.bar.hidden = true; }
    shown.push(row.tr);
  }
  body.replaceChildren(...shown);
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

async function download(row, file) {
  const { entry, action, bar, note } = row;
  const failed = (text) => {
    note.textContent = text;
    note.className = "note bad";
    bar.hidden = true;
    downloading.delete(file);
    action.disabled = false;
  };
  downloading.add(file);
  action.disabled = true;
  note.textContent = "Starting…";
  note.className = "note";
  const asked = await services("/api/v1/models/download", "POST", [{ name: entry.name, type: entry.type }]);
  const answer = asked.answer;
  const data = envelopeData(answer);
  if (!asked.ok || (answer && answer.success === false)) {
    const mine = Array.isArray(data) ? data.filter((d) => d && d.reason) : [];
    failed("Not downloaded: " + (mine.length ? mine.map((d) => d.reason).join("; ") : reason(answer)));
    return;
  }
  const job = Array.isArray(data) && data[0];
  if (!job || !job.uuid) {
    failed("Not downloaded: the service started no download.");
    return;
  }
  bar.hidden = false;
  bar.max = Math.max(job.total || 0, 1);
  bar.value = 0;
  note.textContent = "Downloading…";
  let last = null;
  const follow = (chunk) => {
    const status = statuses(chunk)[job.uuid];
    if (!status) { return; }
    last = status;
    if (status.type === "Processing") {
      bar.value = Math.min(Number(status.content) || 0, bar.max);
      note.textContent = Math.floor((100 * bar.value) / bar.max) + " %";
    } else if (status.type === "Done") {
      // Downloaded and checked: what is left is putting the file in place, which has no bar.
      bar.hidden = true;
      note.textContent = "Installing…";
    }
  };
  const progress = await services("/api/v1/models/process", "POST", [job.uuid], follow);
  if (last === null && progress.ok) { follow(progress.answer); }
  if (last && last.type === "Error") {
    failed("Download failed: " + last.content);
    return;
  }
  if (!progress.ok) {
    failed("Download failed: " + reason(progress.answer));
    return;
  }
  bar.hidden = true;
  note.textContent = "Installing…";
  // The file is put in place once the download has been checked.
  for (let tries = 0; tries < 40 && !isInstalled(entry); tries++) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    await loadInstalled();
  }
  downloading.delete(file);
  if (isInstalled(entry)) {
    note.textContent = "";
  } else {
    failed("Downloaded, but not installed: see the log.");
  }
  for (const key of [...damagedFiles.keys()]) {
    if (damagedFiles.get(key) === file) { damaged.delete(key); damagedFiles.delete(key); }
  }
  await refresh();
  // A chosen model that has just arrived is put to use: its server starts without a further click.
  if (isInstalled(entry) && inUseFor(entry) && selection) { await use(selection, false); }
}

// The service removes installed models by their file name.
async function remove(row) {
  const { entry, action, note } = row;
  const use = inUseFor(entry);
  if (use) {
    note.textContent = "Not removed: in use for " + use + ". Choose another model first.";
    note.className = "note bad";
    return;
  }
  action.disabled = true;
  const removed = await services("/api/v1/models/remove", "POST",
    { models: [{ name: fileName(entry.full_name || entry.name), type: entry.type }], remove_cache: false });
  const answer = removed.answer;
  if (!removed.ok || (answer && answer.success === false)) {
    note.textContent = "Not removed: " + reason(answer);
    note.className = "note bad";
    action.disabled = false;
    return;
  }
  note.textContent = "";
  await refresh();
}

function pill(id, label, state, detail) {
  const shown = $(id);
  shown.textContent = label + ": " + detail;
  shown.className = "pill" + (state ? " " + state : "");
}

// The pills and the Start offer: a chosen local server that is not running can be started again.
let checking = null;
function refreshServers() {
  if (!checking) { checking = checkServers().finally(() => { checking = null; }); }
  return checking;
}

async function checkServers() {
  const health = await backend("/api/health", "GET");
  pill("backend-state", "Backend", health.ok ? "ok" : "bad", health.ok ? String(health.answer) : reason(health.answer));
  const stopped = [];
  const missing = [];
  for (const spec of ROLES) {
    const id = spec.key + "-state";
    serverState.set(spec.key, "");
    if (!selection) { pill(id, spec.label, "bad", "not available"); continue; }
    if (selection[spec.key].type === "Online") { pill(id, spec.label, "", "online"); continue; }
    const file = missingFile(spec);
    if (file) {
      pill(id, spec.label, "bad", "not installed");
      missing.push(missingText(spec, file));
      continue;
    }
    const alive = await invoke("embedding_alive", { llamaMode: spec.mode }).catch(() => false);
    serverState.set(spec.key, alive ? "running" : "stopped");
    if (damaged.has(spec.key) && !alive) {
      pill(id, spec.label, "bad", "damaged");
      missing.push(damaged.get(spec.key));
    } else if (starting) {
      pill(id, spec.label, "", "starting…");
    } else {
      pill(id, spec.label, alive ? "ok" : "bad", alive ? "running here" : "stopped");
    }
    if (!alive && !starting) { stopped.push(spec.label.toLowerCase()); }
  }
  $("model-missing").textContent = missing.join("\n");
  const hide = stopped.length === 0 || $("model-start").dataset.busy === "1";
  $("model-start").hidden = hide;
  $("servers-start").hidden = hide;
  $("model-stopped").textContent = stopped.length === 2 ? "Neither local model server is running."
    : stopped.length ? "The " + stopped[0] + " server is not running." : "";
}

// While a server of ours should run, its state is asked every two seconds, so that one that ended is
// shown stopped (and offered Start) at once.
function followServers() {
  setInterval(() => {
    const local = selection && ROLES.some((spec) => selection[spec.key] && selection[spec.key].type === "Local");
    if (local || starting) { refreshServers(); }
  }, 2000);
}

export function refresh() {
  const done = load();
  if (!firstLoad) { firstLoad = done; }
  return done;
}

async function load() {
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
  $("servers-start").hidden = true;
  $("model-state").textContent = "Starting the model servers…";
  $("model-state").className = "state";
  starting = true;
  refreshServers();
  let ready = false;
  try {
    await invoke("set_model", { modelType, forceRestart });
    $("model-state").textContent = "In use.";
    $("model-state").className = "state";
    damaged.clear();
    damagedFiles.clear();
    ready = true;
  } catch (error) {
    $("model-state").textContent = text(error);
    $("model-state").className = "state bad";
    damaged.clear();
    damagedFiles.clear();
    for (const [key, part] of damagedParts(text(error))) {
      damaged.set(key, part.text);
      damagedFiles.set(key, part.file);
    }
  } finally {
    starting = false;
    $("model-apply").disabled = false;
    delete $("model-start").dataset.busy;
    for (const spec of ROLES) { delete $(spec.select).dataset.touched; }
    await refresh();
  }
  // The sections that waited for the models (a target whose folders were not prepared) go on.
  if (ready) { document.dispatchEvent(new CustomEvent("models-ready")); }
}

export function startModels() {
  const pick = (id) => $(id).selectedOptions[0] && $(id).selectedOptions[0].choice;
  $("model-apply").addEventListener("click", () => {
    const modelType = { rename: pick("model-rename"), embedding: pick("model-embedding") };
    if (modelType.rename && modelType.embedding) { use(modelType, false); }
  });
  $("model-start").addEventListener("click", () => { if (selection) { use(selection, true); } });
  $("servers-start").addEventListener("click", () => { if (selection) { use(selection, true); } });
  for (const spec of ROLES) {
    $(spec.select).addEventListener("change", () => { $(spec.select).dataset.touched = "1"; });
  }
  $("models").addEventListener("toggle", () => { if ($("models").open) { refresh(); } });
  // The stored choice is put to use at once: the servers that run stay, one that ended or never came up
  // is started, and the page says whether each is ready (a file its server cannot load is named).
  refresh().then(() => {
    const local = selection && ROLES.some((spec) => selection[spec.key].type === "Local" && !missingFile(spec));
    if (local && !starting) { use(selection, false); }
  });
  followServers();
}
