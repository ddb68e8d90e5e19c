// The page of the desktop program: picks documents, a naming pattern and a target folder, shows the
// proposals of "rename_and_classify" and applies the ticked ones with "file_rename" and "mv_file".
"use strict";

(function () {
  const bridge = window.__TESSARY__;
  const invoke = (cmd, args) => bridge.invoke(cmd, args || {});
  const $ = (id) => document.getElementById(id);

  const KINDS = ["pdf", "docx", "png", "jpg", "jpeg", "gif", "bmp"];
  const TAGS = [
    { tag: "title", en: "Article Title", zh: "文章标题" },
    { tag: "shortName", en: "Article Short Title", zh: "文章简称" },
    { tag: "author", en: "Author", zh: "作者" },
    { tag: "date", en: "Time", zh: "时间" },
    { tag: "companyName", en: "Company Name", zh: "公司名" },
    { tag: "conferenceName", en: "Conference Name", zh: "会议名" },
    { tag: "version", en: "Version Number", zh: "版本号" },
  ];

  const state = {
    docs: [],          // full paths, in the order added
    pattern: [],       // {tag, zhCn}, in the order picked
    target: null,      // folder path or null
    rows: new Map(),   // path -> row record
    running: false,
    note: "",          // what stopped the last run, kept beside later messages
  };

  const text = (value) => (typeof value === "string" ? value : JSON.stringify(value));
  const extension = (path) => {
    const name = path.split("/").pop();
    const dot = name.lastIndexOf(".");
    return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
  };
  const baseName = (path) => path.split("/").pop();
  const parentOf = (path) => path.slice(0, Math.max(path.lastIndexOf("/"), 1));

  function usage(event, props) {
    invoke("ui_event", { event, props: props === undefined ? null : props }).catch(() => {});
  }

  // ---- documents

  function renderDocs() {
    const list = $("docs");
    list.replaceChildren();
    for (const path of state.docs) {
      const item = document.createElement("li");
      const label = document.createElement("span");
      label.textContent = path;
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "small";
      remove.textContent = "Remove";
      remove.setAttribute("aria-label", "Remove " + baseName(path));
      remove.addEventListener("click", () => {
        state.docs = state.docs.filter((p) => p !== path);
        renderDocs();
      });
      item.append(label, remove);
      list.append(item);
    }
    $("run").disabled = state.running || state.docs.length === 0;
  }

  function addDocs(paths) {
    let skipped = 0;
    for (const path of paths) {
      if (!KINDS.includes(extension(path))) {
        skipped += 1;
      } else if (!state.docs.includes(path)) {
        state.docs.push(path);
      }
    }
    $("docs-error").textContent = skipped ? skipped + " file(s) of another kind were left out." : "";
    renderDocs();
  }

  async function addFolder(folder) {
    const entries = await invoke("plugin:fs|read_dir", { path: folder });
    const files = entries.filter((e) => e.isFile).map((e) => folder.replace(/\/+$/, "") + "/" + e.name);
    files.sort();
    addDocs(files);
  }

  async function addTypedPath() {
    const path = $("doc-path").value.trim();
    $("docs-error").textContent = "";
    if (!path.startsWith("/")) {
      $("docs-error").textContent = "Type a full path, starting with /.";
      return;
    }
    try {
      await addFolder(path);
      $("doc-path").value = "";
    } catch (_) {
      const exists = await invoke("plugin:fs|exists", { path }).catch(() => false);
      if (!exists) {
        $("docs-error").textContent = "Nothing is at " + path + ".";
        return;
      }
      addDocs([path]);
      if (state.docs.includes(path)) { $("doc-path").value = ""; }
    }
  }

  // ---- naming pattern

  function labelOf(element) {
    const tag = TAGS.find((t) => t.tag === element.tag);
    return element.zhCn ? tag.zh : tag.en;
  }

  function renderPattern() {
    const chips = $("tags");
    chips.replaceChildren();
    for (const tag of TAGS) {
      const index = state.pattern.findIndex((p) => p.tag === tag.tag);
      const chip = document.createElement("span");
      chip.className = "chip" + (index >= 0 ? " on" : "");
      const pick = document.createElement("button");
      pick.type = "button";
      pick.className = "small";
      pick.dataset.tag = tag.tag;
      pick.setAttribute("aria-pressed", index >= 0 ? "true" : "false");
      pick.textContent = index >= 0 ? labelOf(state.pattern[index]) : tag.en;
      pick.addEventListener("click", () => {
        if (index >= 0) {
          state.pattern.splice(index, 1);
        } else {
          state.pattern.push({ tag: tag.tag, zhCn: false });
        }
        renderPattern();
      });
      if (index >= 0) {
        const order = document.createElement("span");
        order.className = "order";
        order.textContent = String(index + 1);
        const lang = document.createElement("button");
        lang.type = "button";
        lang.className = "lang small";
        lang.dataset.lang = tag.tag;
        lang.textContent = state.pattern[index].zhCn ? "中文" : "English";
        lang.title = "Switch the language of this part";
        lang.addEventListener("click", () => {
          state.pattern[index].zhCn = !state.pattern[index].zhCn;
          renderPattern();
        });
        chip.append(order, pick, lang);
      } else {
        chip.append(pick);
      }
      chips.append(chip);
    }
    const labels = state.pattern.length ? state.pattern.map(labelOf).join("-") : "文章标题 (the title)";
    $("preview").textContent = labels + ".pdf";
  }

  // ---- target folder

  function setTarget(path) {
    $("target-error").textContent = "";
    path = (path || "").trim();
    if (!path) {
      state.target = null;
      return;
    }
    if (!path.startsWith("/")) {
      $("target-error").textContent = "Type a full path, starting with /.";
      return;
    }
    state.target = path;
    $("target-path").value = path;
    prepareTarget(path);
  }

  function progressHandler(bar, label, box) {
    return (event) => {
      if (event.event !== "classifyProcess") { return false; }
      box.hidden = false;
      bar.max = Math.max(event.data.total, 1);
      bar.value = event.data.total ? event.data.src : 1;
      label.textContent = event.data.src + " of " + event.data.total + " folders ready";
      return true;
    };
  }

  async function prepareTarget(path) {
    const channel = new bridge.Channel();
    const show = progressHandler($("target-bar"), $("target-progress-text"), $("target-progress"));
    channel.onmessage = show;
    $("target-progress").hidden = false;
    $("target-progress-text").textContent = "Reading the folders…";
    try {
      await invoke("embedding_dirs", { target: path, onEvent: channel });
      $("target-progress-text").textContent = "Folders ready";
    } catch (error) {
      $("target-progress").hidden = true;
      $("target-error").textContent = "The folders could not be prepared: " + text(error);
    }
  }

  // ---- proposals

  function rowFor(src) {
    let row = state.rows.get(src);
    if (row) { return row; }
    const tr = document.createElement("tr");
    tr.dataset.src = src;
    const tick = document.createElement("input");
    tick.type = "checkbox";
    tick.disabled = true;
    tick.setAttribute("aria-label", "Apply to " + baseName(src));
    const cells = ["tick", "doc", "proposal", "folder", "final", "actions"].map((name) => {
      const td = document.createElement("td");
      td.className = name;
      tr.append(td);
      return td;
    });
    cells[0].append(tick);
    cells[1].textContent = baseName(src);
    cells[1].title = src;
    const report = document.createElement("button");
    report.type = "button";
    report.className = "small report-open";
    report.textContent = "Report";
    report.title = "Report a problem with this row";
    report.addEventListener("click", () => openReport(row));
    cells[5].append(report);
    $("results").tBodies[0].append(tr);
    row = { src, tr, tick, cells, name: null, folder: null, done: false };
    state.rows.set(src, row);
    $("results-empty").hidden = true;
    return row;
  }

  function updateTick(row) {
    row.tick.disabled = row.done || (row.name === null && row.folder === null);
    if (!row.tick.disabled && !row.tick.dataset.touched) { row.tick.checked = true; }
    $("apply").disabled = ![...state.rows.values()].some((r) => !r.tick.disabled);
  }

  function onEvent(event) {
    const data = event.data || {};
    if (progressHandler($("classify-bar"), $("classify-progress-text"), $("classify-progress"))(event)) {
      return;
    }
    const row = rowFor(data.src);
    switch (event.event) {
      case "rename":
        row.name = data.target;
        row.cells[2].textContent = data.target;
        row.cells[2].className = "proposal ok";
        break;
      case "renameError":
        row.cells[2].textContent = data.errMsg;
        row.cells[2].className = "proposal bad";
        break;
      case "classify":
        row.folder = data.target;
        row.cells[3].textContent = data.target === state.target ? "(the target itself)" : baseName(data.target);
        row.cells[3].title = data.target;
        row.cells[3].className = "folder ok";
        break;
      case "classifyError":
        row.cells[3].textContent = data.errMsg;
        row.cells[3].className = "folder bad";
        break;
      default:
        return;
    }
    updateTick(row);
  }

  async function run() {
    if (state.running || state.docs.length === 0) { return; }
    const typed = $("target-path").value.trim();
    if ((typed || null) !== state.target) { setTarget(typed); }
    state.running = true;
    $("run").disabled = true;
    $("apply").disabled = true;
    $("run-state").textContent = "Working…";
    state.note = "";
    $("classify-progress").hidden = true;
    state.rows.clear();
    $("results").tBodies[0].replaceChildren();
    for (const src of state.docs) { rowFor(src); }
    const channel = new bridge.Channel();
    channel.onmessage = onEvent;
    const args = {
      source: state.docs.slice(),
      target: state.target,
      onlyClassify: $("sort-only").checked,
      renameTags: state.pattern.map((p) => ({ tag: p.tag, zhCn: p.zhCn })),
      onEvent: channel,
    };
    try {
      await invoke("rename_and_classify", args);
      $("run-state").textContent = "Done. Tick what you want and press Apply.";
    } catch (error) {
      state.note = "Sorting stopped: " + text(error);
      $("run-state").textContent = state.note;
    } finally {
      state.running = false;
      renderDocs();
    }
  }

  async function applyRow(row) {
    let path = row.src;
    if (row.name !== null) {
      path = await invoke("file_rename", { src: path, newName: row.name });
    }
    if (row.folder !== null && row.folder !== parentOf(path)) {
      path = await invoke("mv_file", { src: path, target: row.folder });
    }
    return path;
  }

  async function apply() {
    $("apply").disabled = true;
    $("run").disabled = true;
    for (const row of state.rows.values()) {
      if (row.tick.disabled || !row.tick.checked) { continue; }
      try {
        const path = await applyRow(row);
        row.cells[4].textContent = path;
        row.cells[4].className = "final ok";
        state.docs = state.docs.map((p) => (p === row.src ? path : p));
      } catch (error) {
        row.cells[4].textContent = text(error);
        row.cells[4].className = "final bad";
      }
      row.done = true;
      row.tick.checked = false;
      updateTick(row);
    }
    $("run-state").textContent = "Applied." + (state.note ? " " + state.note : "");
    renderDocs();
  }

  // ---- issue reports

  function openReport(row) {
    if (row.report) { return; }
    const form = $("report-template").content.firstElementChild.cloneNode(true);
    row.report = form;
    row.tr.after(form);
    const close = () => { form.remove(); row.report = null; };
    form.querySelector(".report-cancel").addEventListener("click", close);
    form.querySelector(".report-send").addEventListener("click", async () => {
      const status = form.querySelector(".report-state");
      const issueKind = form.querySelector(".report-kind").value;
      const email = form.querySelector(".report-email").value.trim();
      status.textContent = "Sending…";
      try {
        const collection = await invoke("create_collection", { issueKind });
        await invoke("upload_file", { sourcePath: row.src, collection, issueKind, email: email || null });
        status.textContent = "Sent. Thank you.";
      } catch (error) {
        status.textContent = "Not sent: " + text(error);
      }
    });
  }

  // ---- models and state

  function choiceKey(choice) {
    return choice.type === "Local" ? "local:" + choice.data.name : "online";
  }

  function fillModels(select, files, current) {
    select.replaceChildren();
    const options = [{ key: "online", label: "Online", choice: { type: "Online" } }];
    for (const file of files) {
      options.push({ key: "local:" + file.name, label: file.name + " (this computer)", choice: { type: "Local", data: file } });
    }
    if (current.type === "Local" && !options.some((o) => o.key === choiceKey(current))) {
      options.push({ key: choiceKey(current), label: current.data.name + " (this computer)", choice: current });
    }
    for (const o of options) {
      const option = document.createElement("option");
      option.value = o.key;
      option.textContent = o.label;
      option.choice = o.choice;
      select.append(option);
    }
    select.value = choiceKey(current);
  }

  async function installedModels() {
    try {
      const answer = JSON.parse(await invoke("services", {
        request: { path: "/api/v1/models/installed/list", method: "GET", headers: {} } }));
      const data = answer && Object.prototype.hasOwnProperty.call(answer, "data") ? answer.data : answer;
      return Array.isArray(data) ? data : (data && Array.isArray(data.models) ? data.models : []);
    } catch (_) {
      return [];
    }
  }

  async function loadModels() {
    try {
      const [current, installed] = await Promise.all([invoke("get_model"), installedModels()]);
      const role = (name) => installed.filter((f) => String(f.type).toLowerCase() === name);
      fillModels($("model-rename"), role("rename"), current.rename);
      fillModels($("model-embedding"), role("embedding"), current.embedding);
      if ($("model-state").dataset.failed) {
        $("model-state").textContent = "";
        delete $("model-state").dataset.failed;
      }
    } catch (error) {
      $("model-state").textContent = "Models not available yet: " + text(error);
      $("model-state").dataset.failed = "1";
    }
  }

  async function applyModels() {
    const pick = (select) => select.selectedOptions[0] && select.selectedOptions[0].choice;
    const modelType = { rename: pick($("model-rename")), embedding: pick($("model-embedding")) };
    if (!modelType.rename || !modelType.embedding) { return; }
    $("model-state").textContent = "Switching…";
    try {
      await invoke("set_model", { modelType, forceRestart: false });
      $("model-state").textContent = "In use.";
    } catch (error) {
      $("model-state").textContent = text(error);
    }
    refreshStates();
  }

  function pill(id, label, ok, detail) {
    const element = $(id);
    element.textContent = label + ": " + detail;
    element.className = "pill " + (ok ? "ok" : "bad");
  }

  async function refreshStates() {
    try {
      const health = await invoke("tessary", { request: { path: "/api/health", method: "GET", headers: {} } });
      pill("backend-state", "Backend", true, health);
    } catch (error) {
      pill("backend-state", "Backend", false, text(error));
    }
    let current = null;
    try { current = await invoke("get_model"); } catch (_) { /* shown by the model list */ }
    for (const [id, label, mode, role] of [["rename-state", "Naming model", "Rename", "rename"],
                                            ["embedding-state", "Sorting model", "Embedding", "embedding"]]) {
      if (!current) { pill(id, label, false, "starting"); continue; }
      if (current[role].type === "Online") { pill(id, label, true, "online"); continue; }
      const alive = await invoke("embedding_alive", { llamaMode: mode }).catch(() => false);
      pill(id, label, alive, alive ? "running here" : "stopped");
    }
  }

  // ---- settings

  async function loadSettings() {
    try {
      const config = await invoke("get_kel_config");
      $("fly-mode").checked = !!config.fly_mode;
      $("fly-mode").config = config;
    } catch (error) {
      $("fly-mode").disabled = true;
      $("settings-state").textContent = text(error);
    }
  }

  async function saveFlyMode() {
    const config = Object.assign({}, $("fly-mode").config, { fly_mode: $("fly-mode").checked });
    try {
      await invoke("update_kel_config", { newConfig: config });
      $("fly-mode").config = config;
      $("settings-state").textContent = config.fly_mode ? "Fly mode on." : "Fly mode off.";
    } catch (error) {
      $("settings-state").textContent = "Not saved: " + text(error);
      $("fly-mode").checked = !config.fly_mode;
    }
  }

  async function exportLogs() {
    $("settings-state").textContent = "Exporting…";
    try {
      $("settings-state").textContent = "Saved as " + (await invoke("export_logs"));
    } catch (error) {
      $("settings-state").textContent = "Export failed: " + text(error);
    }
  }

  // ---- wiring

  function start() {
    $("add-files").addEventListener("click", async () => {
      const picked = await invoke("plugin:dialog|open", {
        directory: false, multiple: true, title: "Add documents",
        filters: [{ name: "Documents", extensions: KINDS }] }).catch(() => null);
      if (Array.isArray(picked)) { addDocs(picked); }
    });
    $("add-folder").addEventListener("click", async () => {
      const folder = await invoke("plugin:dialog|open", { directory: true, title: "Add the documents of a folder" })
        .catch(() => null);
      if (typeof folder === "string") {
        addFolder(folder).catch((error) => { $("docs-error").textContent = text(error); });
      }
    });
    $("add-path").addEventListener("click", addTypedPath);
    $("doc-path").addEventListener("keydown", (e) => { if (e.key === "Enter") { addTypedPath(); } });
    $("choose-target").addEventListener("click", async () => {
      const folder = await invoke("plugin:dialog|open", { directory: true, title: "Choose the target folder" })
        .catch(() => null);
      if (typeof folder === "string") { setTarget(folder); }
    });
    $("set-target").addEventListener("click", () => setTarget($("target-path").value));
    $("target-path").addEventListener("keydown", (e) => { if (e.key === "Enter") { setTarget($("target-path").value); } });
    $("run").addEventListener("click", () => { usage("click_rename_and_sort", { count: state.docs.length }); run(); });
    $("apply").addEventListener("click", apply);
    $("results").addEventListener("change", (e) => { if (e.target.type === "checkbox") { e.target.dataset.touched = "1"; } });
    $("model-apply").addEventListener("click", applyModels);
    $("models").addEventListener("toggle", () => { if ($("models").open) { loadModels(); } });
    $("fly-mode").addEventListener("change", saveFlyMode);
    $("export-logs").addEventListener("click", exportLogs);
    renderDocs();
    renderPattern();
    loadModels();
    loadSettings();
    refreshStates();
    // The servers' states again once a started model server has had time to load.
    setTimeout(refreshStates, 15000);
    document.documentElement.dataset.ready = "1";
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
