// The page side of the host bridge, injected before any page script runs.
//
// window.__VORN_IPC__ gives the page:
//   invoke(cmd, args = {}, options)  -> Promise of the command's JSON reply (an
//       ArrayBuffer for a raw reply, such as a file's bytes); it rejects with the
//       host's error value unchanged. args may be an ArrayBuffer or
//       a typed array: the bytes go as the call's raw body, with options.headers
//       (a plain object or Headers) as the call's headers.
//   transformCallback(fn, once = false) -> callback id; unregisterCallback(id).
//   event.unregisterListener(event, eventId): stops delivery to a listener, and
//       releases its handler, before "plugin:event|unlisten" reaches the host.
// Listening: id = transformCallback(handler); eventId = await invoke(
//   "plugin:event|listen", {event, target, handler: id}); the handler then gets
//   {event, id: eventId, payload} for every host event of that name.

#include "framework/core.hpp"

namespace vorn::fw::detail {

std::string_view bridge_script() {
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__VORN_IPC__) return;
  const channel = window.webkit.messageHandlers.vorn;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, { callback: callback, once: once === true });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.callback(data);
  }
  function registerListener(event, eventId, handler) {
    let byId = listeners.get(event);
    if (!byId) { byId = new Map(); listeners.set(event, byId); }
    byId.set(eventId, handler);
  }
  // Stopping a listener also releases its handler, which listening registered for
  // it alone: pages subscribe and stop as their views come and go.
  function unregisterListener(event, eventId) {
    const byId = listeners.get(event);
    if (!byId || !byId.has(eventId)) return;
    callbacks.delete(byId.get(eventId));
    byId.delete(eventId);
    if (byId.size === 0) listeners.delete(event);
  }
  function headersOf(options) {
    const out = {};
    const given = options && options.headers;
    if (!given) return out;
    const entries = typeof Headers !== "undefined" && given instanceof Headers
      ? Array.from(given.entries()) : Object.entries(given);
    for (const [name, value] of entries) out[String(name)] = String(value);
    return out;
  }
  function base64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  async function invoke(cmd, args, options) {
    const message = { cmd: String(cmd), headers: headersOf(options) };
    if (args instanceof ArrayBuffer) {
      message.raw = base64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.raw = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.args = JSON.stringify(args === undefined ? {} : args);
    }
    const answer = await post(message);
    const kind = answer.charAt(0);
    if (kind === "2") {
      const text = atob(answer.slice(1));
      const bytes = new Uint8Array(text.length);
      for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
      return bytes.buffer;
    }
    const value = JSON.parse(answer.slice(1));
    if (kind !== "1") throw value;
    if (message.cmd === "plugin:event|listen" && args && typeof args.event === "string") {
      registerListener(args.event, value, args.handler);
    }
    return value;
  }
  function deliverEvent(event, payloadText, eventIds) {
    const byId = listeners.get(event);
    if (!byId) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const eventId of eventIds) {
      const handler = byId.get(eventId);
      if (handler === undefined) continue;
      try { runCallback(handler, { event: event, id: eventId, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    }
  }
  Object.defineProperty(window, "__VORN_IPC__", {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterCallback: unregisterCallback,
      event: Object.freeze({ unregisterListener: unregisterListener }),
      __event: deliverEvent,
    }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  return kScript;
}

}  // namespace vorn::fw::detail
