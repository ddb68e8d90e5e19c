// Section 1: the documents to rename and sort, added by picker, folder or typed path.
import { $, baseName, element, extension, invoke, text } from "./invoke.js";

export const KINDS = ["pdf", "docx", "png", "jpg", "jpeg", "gif", "bmp"];

const paths = [];
const listeners = [];
let locked = false;

export const documents = () => paths.slice();
export const onDocumentsChange = (listener) => listeners.push(listener);

function changed() {
  render();
  for (const listener of listeners) { listener(documents()); }
}

// While a run or an apply is going the list stays as it is.
export function lockDocuments(on) {
  locked = on;
  render();
}

// The documents list follows a file that was renamed or moved.
export function replaceDocument(from, to) {
  const at = paths.indexOf(from);
  if (at >= 0 && from !== to) {
    paths[at] = to;
    changed();
  }
}

function render() {
  const list = $("docs");
  list.replaceChildren();
  for (const path of paths) {
    const remove = element("button", { type: "button", className: "small", textContent: "Remove", disabled: locked });
    remove.setAttribute("aria-label", "Remove " + baseName(path));
    remove.addEventListener("click", () => {
      paths.splice(paths.indexOf(path), 1);
      changed();
    });
    list.append(element("li", {}, [element("span", { textContent: path }), remove]));
  }
}

function addDocs(added) {
  let skipped = 0;
  for (const path of added) {
    if (!KINDS.includes(extension(path).toLowerCase())) {
      skipped += 1;
    } else if (!paths.includes(path)) {
      paths.push(path);
    }
  }
  $("docs-error").textContent = skipped ? skipped + " file(s) of another kind were left out." : "";
  changed();
}

async function addFolder(folder) {
  const entries = await invoke("plugin:fs|read_dir", { path: folder });
  // Hidden files (a name starting with a dot) are not the user's documents: editors' locks, caches.
  const files = entries.filter((e) => e.isFile && !e.name.startsWith("."))
    .map((e) => folder.replace(/\/+$/, "") + "/" + e.name);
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
    if (paths.includes(path)) { $("doc-path").value = ""; }
  }
}

export function startDocuments() {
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
  render();
}
