// The Settings section: fly mode (no usage statistics) and the export of the logs.
import { $, invoke, text } from "./invoke.js";

let config = null;

async function load() {
  try {
    config = await invoke("get_kel_config");
    $("fly-mode").checked = !!config.fly_mode;
  } catch (error) {
    $("fly-mode").disabled = true;
    $("settings-state").textContent = text(error);
  }
}

async function saveFlyMode() {
  const wanted = Object.assign({}, config, { fly_mode: $("fly-mode").checked });
  try {
    await invoke("update_kel_config", { newConfig: wanted });
    config = wanted;
    $("settings-state").textContent = wanted.fly_mode ? "Fly mode on." : "Fly mode off.";
  } catch (error) {
    $("settings-state").textContent = "Not saved: " + text(error);
    $("fly-mode").checked = !wanted.fly_mode;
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

export function startSettings() {
  $("fly-mode").addEventListener("change", saveFlyMode);
  $("export-logs").addEventListener("click", exportLogs);
  load();
}
