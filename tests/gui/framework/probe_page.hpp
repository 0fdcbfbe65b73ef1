/*
 * Holds the test page as three string constants, which the probe's serve() hands out by path. The
 * script runs its steps one after another, gathers each outcome under a key of one results object
 * and sends that object with "report"; the GUI test searches the JSON for those keys and values,
 * so a renamed key or command has to change on every side. The drag listeners are set up before
 * the report, because the probe prints READY after it and the test then starts dragging. If a step
 * throws, a report with only a "failure" text is sent, so the test fails on its content instead of
 * waiting in vain.
 */
#pragma once

// The test page that the probe program serves under its scheme.

#include <string_view>

namespace vorn::fw::test {

// The script is a file of its own because the policy sent with this page forbids inline ones. As a
// module it runs after the document has been parsed, so the list with the id "log" is there when
// the script's show() adds its first entry. The two absolute paths must match keys in the probe's
// file table, or the request ends in a 404 and no report arrives.
inline constexpr std::string_view kIndexHtml = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<link rel="stylesheet" href="/style.css">
<script type="module" src="/assets/app.js" crossorigin></script></head>
<body><h1>Framework probe</h1><ul id="log"></ul></body></html>
)HTML";

// The script's show() gives each entry the class "ok" or "fail", and these rules put a coloured
// mark in front of it, so the outcome can be read from the screenshot. In the raw literal the
// backslashes reach the browser unchanged, where CSS reads "\2714" as the code point of the mark.
// The colours are fixed and do not follow the preferred colour scheme; the script checks that
// scheme with matchMedia, not by how the page looks.
inline constexpr std::string_view kStyleCss = R"CSS(
body { font: 20px sans-serif; background: #1e2430; color: #e8ecf4; margin: 32px; }
h1 { color: #7fb3ff; }
li.ok::before { content: "\2714  "; color: #6fd08c; }
li.fail::before { content: "\2718  "; color: #ff6b6b; }
)CSS";

// Runs each step, shows it in the page and reports the whole outcome to the host
// through the "report" command.
inline constexpr std::string_view kAppJs = R"JS(
const ipc = window.__VORN_IPC__;
const results = {};
function show(name, ok, detail) {
  const li = document.createElement("li");
  li.className = ok ? "ok" : "fail";
  li.textContent = name + ": " + detail;
  document.getElementById("log").appendChild(li);
}
async function settle(promise) {
  try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, value: e }; }
}
async function main() {
  results.secure = window.isSecureContext;
  results.echo = await settle(ipc.invoke("echo", { text: "hello \u2028 </script>", n: 3 }));
  show("echo", results.echo.ok, JSON.stringify(results.echo.value));
  results.echo_task = await settle(ipc.invoke("echo_task", { k: [1, 2] }));
  results.unknown = await settle(ipc.invoke("no_such_command", {}));
  results.dropped = await settle(ipc.invoke("drop_reply", {}));
  results.refused = await settle(ipc.invoke("plugin:shell|open", { path: "/" }));
  results.version = await settle(ipc.invoke("plugin:app|version", {}));
  results.raw = await settle(ipc.invoke("raw_length", new Uint8Array([0, 1, 2, 255]), { headers: { path: "%2Ftmp%2Fx" } }));
  const bytes = await settle(ipc.invoke("bytes_reply", {}));
  results.bytes = bytes.ok && bytes.value instanceof ArrayBuffer ? Array.from(new Uint8Array(bytes.value)) : bytes;
  results.bad_utf8 = await settle(ipc.invoke("bad_utf8", {}));
  results.log = await settle(ipc.invoke("plugin:log|log", { level: 4, message: "page warning", location: "main@app.js:1:1" }));

  const seen = [];
  let done;
  const allSeen = new Promise((resolve) => { done = resolve; });
  const handler = ipc.transformCallback((event) => {
    if (seen.length === 0) results.tick_text = event.payload.text;
    seen.push(event.payload.seq);
    if (seen.length === 5) done();
  });
  const listened = await settle(ipc.invoke("plugin:event|listen", { event: "probe:tick", target: { kind: "Any" }, handler }));
  results.listen = listened;
  // A route change of the page (its address fragment) keeps its subscriptions.
  location.hash = "#/settings";
  await new Promise((r) => setTimeout(r, 200));
  results.emit = await settle(ipc.invoke("emit_ticks", { count: 5 }));
  await Promise.race([allSeen, new Promise((r) => setTimeout(r, 5000))]);
  results.events = seen;
  show("events", seen.join(",") === "1,2,3,4,5", seen.join(","));
  if (listened.ok) {
    ipc.event.unregisterListener("probe:tick", listened.value);
    results.unlisten = await settle(ipc.invoke("plugin:event|unlisten", { event: "probe:tick", eventId: listened.value }));
    // Stopping a listener releases its handler: listening again with the old id calls nothing.
    await settle(ipc.invoke("plugin:event|listen", { event: "probe:tick", target: { kind: "Any" }, handler }));
    await settle(ipc.invoke("emit_ticks", { count: 5 }));
    await new Promise((r) => setTimeout(r, 300));
    results.after_stop = seen.length;
  }
  // An event that the program's own listener answers with another reaches the page first.
  const order = [];
  const orderHandler = ipc.transformCallback((event) => order.push(event.event));
  await settle(ipc.invoke("plugin:event|listen", { event: "probe:outer", target: { kind: "Any" }, handler: orderHandler }));
  await settle(ipc.invoke("plugin:event|listen", { event: "probe:inner", target: { kind: "Any" }, handler: orderHandler }));
  await settle(ipc.invoke("emit_nested", {}));
  await new Promise((r) => setTimeout(r, 300));
  results.order = order;
  // A dark window frame must not turn the page's own "system" colour scheme dark.
  const scheme = () => window.matchMedia("(prefers-color-scheme: dark)").matches;
  results.scheme_before = scheme();
  results.theme = await settle(ipc.invoke("theme_dark", {}));
  await new Promise((r) => setTimeout(r, 300));
  results.scheme_after = scheme();
  show("theme", results.scheme_before === results.scheme_after, "page scheme unchanged by the window theme");
  // Files dragged onto the window: every event is passed back as it comes, with the
  // page's address at that moment.
  for (const name of ["vorn://drag-enter", "vorn://drag-over", "vorn://drag-drop", "vorn://drag-leave"]) {
    const dragHandler = ipc.transformCallback((event) => {
      ipc.invoke("drag_seen", { event: event.event, payload: event.payload, href: location.href });
    });
    await settle(ipc.invoke("plugin:event|listen", { event: name, target: { kind: "Any" }, handler: dragHandler }));
  }
  show("report", true, "sent");
  await ipc.invoke("report", results);
  // The run is over: the address (with the route set above) stays as it is now.
  document.documentElement.dataset.state = "reported";
}
main().catch((e) => ipc.invoke("report", { failure: String(e) }));
)JS";

}  // namespace vorn::fw::test
