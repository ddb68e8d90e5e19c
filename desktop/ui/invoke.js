// The page's side of the program: commands, channels, request forwarding and error texts.
const bridge = window.__TESSARY__;

export const invoke = (cmd, args) => bridge.invoke(cmd, args || {});

export const channel = (onmessage) => {
  const made = new bridge.Channel();
  made.onmessage = onmessage;
  return made;
};

// The text of a rejection: commands reject with strings, forwarded requests with the answer's body.
export const text = (value) => {
  if (typeof value === "string") { return value; }
  if (value instanceof Error) { return value.message; }
  return JSON.stringify(value);
};

// The answer of a forwarded request, as JSON where it is JSON. A refusal that comes as an error status
// still carries the service's envelope, so it is parsed the same way.
function parsed(body) {
  try { return JSON.parse(body); } catch (_) { return body; }
}

async function forward(command, path, method, body, onChunk) {
  const request = { path, method, headers: {} };
  if (body !== undefined) {
    request.headers["content-type"] = "application/json";
    request.body = JSON.stringify(body);
  }
  const args = { request };
  if (onChunk) { args.onChunk = channel(onChunk); }
  try {
    return { ok: true, answer: parsed(await invoke(command, args)) };
  } catch (error) {
    return { ok: false, answer: typeof error === "string" ? parsed(error) : text(error) };
  }
}

// One request into the backend (`/file`, `/profile`, `/api/health`).
export const backend = (path, method, body) => forward("tessary", path, method, body);
// One request into the service manager (`/api/v1`); `onChunk` gets a streamed body as it comes.
export const services = (path, method, body, onChunk) => forward("services", path, method, body, onChunk);

// The reason a service-manager envelope gives for a failure, else the text of the answer.
export function reason(answer) {
  if (answer && typeof answer === "object") {
    if (typeof answer.message === "string" && answer.message) { return answer.message; }
    if (answer.error && answer.error.message) { return answer.error.message; }
  }
  return text(answer);
}

export function usage(event, props) {
  invoke("ui_event", { event, props: props === undefined ? null : props }).catch(() => {});
}

export const $ = (id) => document.getElementById(id);

export function element(tag, props, children) {
  const made = document.createElement(tag);
  Object.assign(made, props || {});
  for (const child of children || []) { made.append(child); }
  return made;
}

export const baseName = (path) => path.split("/").pop();
export const parentOf = (path) => path.slice(0, Math.max(path.lastIndexOf("/"), 1));
// The text after the last dot of the file name, as written; "" without one.
export const extension = (path) => {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? "" : name.slice(dot + 1);
};
