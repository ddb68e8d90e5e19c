// The script injected into every page of the app at document start: the page's side of commands,
// channels and events.
#pragma once

namespace host::detail {

// A call is entered in pending before it is posted, so its answer finds it, and settle removes it,
// so a second answer for that id does nothing. Channel messages carry an index counted from 0 and
// wait in _held until their turn: if 1 arrives before 0, nothing runs until 0 comes, then both run
// in order. Errors thrown by callbacks are logged so that later messages and listeners still get
// their turn. The ready message must stay last, because the host may run scripts that use settle
// and deliver as soon as it arrives.
inline constexpr const char* kBridgeScript = R"JS((function () {
  if (window.__TESSARY_IPC__) { return; }
  const post = (message) => window.webkit.messageHandlers.tessary.postMessage(JSON.stringify(message));
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextChannel = 1;

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      this._next = 0;
      this._held = new Map();
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        post({ cmd: String(cmd), id, args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function settle(id, ok, payload) {
    const call = pending.get(id);
    if (!call) { return; }
    pending.delete(id);
    (ok ? call.resolve : call.reject)(payload);
  }

  function deliver(id, index, message) {
    const channel = channels.get(id);
    if (!channel) { return; }
    channel._held.set(index, message);
    while (channel._held.has(channel._next)) {
      const m = channel._held.get(channel._next);
      channel._held.delete(channel._next);
      channel._next++;
      try { channel.onmessage(m); } catch (e) { console.error(e); }
    }
  }

  function emit(name, payload) {
    for (const callback of listeners.get(name) || []) {
      try { callback({ event: name, payload }); } catch (e) { console.error(e); }
    }
  }

  function listen(name, callback) {
    if (!listeners.has(name)) { listeners.set(name, new Set()); }
    listeners.get(name).add(callback);
    return Promise.resolve(() => listeners.get(name).delete(callback));
  }

  Object.defineProperty(window, "__TESSARY_IPC__", {
    value: Object.freeze({ settle, deliver, emit }), writable: false, configurable: false });
  Object.defineProperty(window, "__TESSARY__", {
    value: Object.freeze({ invoke, Channel, listen }), writable: false, configurable: false });
  post({ ready: true });
})();)JS";

}  // namespace host::detail
