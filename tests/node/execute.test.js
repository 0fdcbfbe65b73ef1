'use strict';
// `execute` in a host: what it refuses to start, how its completion settles, the
// objects' cancel and release, their collection, and that the JavaScript thread
// runs on while a request waits on the daemon (vorn_node_daemon serves that home).
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { runInHost } = require('./bridge_host.js');

const NONCE = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const request = (home) => JSON.stringify({
  schema: 'vorn-runtime-client/v1', nonce: NONCE, operation: 'resolve-direct-engine',
  binding: { mode: 'v1', descriptor_path: null, home, endpoint: null }, engine_version: null,
});
const failure = (error, message, next, status) => JSON.stringify({
  failure: { details: { next_action: next }, error, message },
  nonce: NONCE, ok: false, operation: 'resolve-direct-engine', schema: 'vorn-runtime-client/v1', status,
});
const NOT_RUNNING = failure('runtime.not_running', 'Verified native runtime is not running.', 'start', 503);

// Runs `source` with `REQUEST` (the bytes of a request for a fresh, empty home)
// and `settle(promise)`, which reports how it settled.
function withRequest(source, options = {}, home = null) {
  const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-empty-home-'));
  try {
    return runInHost(`
      const REQUEST = new Uint8Array(Buffer.from(${JSON.stringify(request(home ?? empty))}));
      const text = (bytes) => Buffer.from(bytes).toString();
      const settle = (p) => p.then((r) => ({ resolved: text(r.bytes) }), (e) => ({ code: e.code, message: e.message }));
      ${source}`, options);
  } finally {
    fs.rmSync(empty, { recursive: true, force: true });
  }
}

test('execute refuses to start without exactly one Uint8Array of 1 to 16384 bytes', () => {
  const seen = withRequest(`
    report([
      thrown(() => bridge.execute(new Int8Array(REQUEST.buffer))),
      thrown(() => bridge.execute(new Uint8Array(0))),
      thrown(() => bridge.execute(new Uint8Array(16385))),
      thrown(() => bridge.execute(REQUEST, REQUEST)),
      thrown(() => bridge.execute()),
    ]);`);
  const refused = { code: 'runtime.bootstrap_unavailable', message: 'Native runtime SDK binding failed.' };
  assert.deepStrictEqual(seen, [refused, refused, refused, refused, refused]);
});

test('an invalid request rejects; a home without a runtime resolves with the not-running envelope', () => {
  const seen = withRequest(`
    const invalid = new Uint8Array(Buffer.from('{"schema":"vorn-runtime-client/v1"}'));
    const started = bridge.execute(REQUEST);
    Promise.all([settle(bridge.execute(invalid).completion), settle(started.completion)])
      .then((all) => report({ keys: Object.keys(started).sort(), all }));`);
  assert.deepStrictEqual(seen.keys, ['cancel', 'completion']);
  assert.deepStrictEqual(seen.all, [
    { code: 'runtime.invalid_request', message: 'Native SDK request is invalid.' },
    { resolved: NOT_RUNNING },
  ]);
});

test('release frees once and leaves the bytes; cancel after settling changes nothing', () => {
  const seen = withRequest(`
    const started = bridge.execute(REQUEST);
    started.completion.then((r) => {
      const first = r.release();
      const second = r.release();
      const cancelled = started.cancel();
      report({ keys: Object.keys(r).sort(), first, second, cancelled, after: text(r.bytes) });
    });`);
  assert.deepStrictEqual(seen, { keys: ['bytes', 'release'], after: NOT_RUNNING });
});

test('results and return objects dropped unreleased are collected without a crash or a leak', () => {
  const seen = withRequest(`
    (async () => {
      for (let i = 0; i < 16; ++i) {
        const result = await bridge.execute(REQUEST).completion;
        if (i % 2 === 0) result.release();
      }
      global.gc();
      await new Promise((resolve) => setImmediate(resolve));
      global.gc();
      report('collected');
    })();`, { args: ['--expose-gc'], env: { ASAN_OPTIONS: 'detect_leaks=1' } });
  assert.strictEqual(seen, 'collected');
});

// A daemon test program serving a home whose GET /v1/browsers answers after
// `delay` ms; `body(served)` runs while it serves.
async function withServedHome(delay, body) {
  const daemon = spawn(process.env.VORN_NODE_DAEMON, [String(delay)], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const line = await new Promise((resolve, reject) => {
      readline.createInterface({ input: daemon.stdout }).once('line', resolve);
      daemon.once('exit', (code) => reject(new Error(`vorn_node_daemon exited ${code}`)));
    });
    return body(JSON.parse(line));
  } finally {
    daemon.stdin.end();
    await new Promise((resolve) => (daemon.exitCode === null ? daemon.once('exit', resolve) : resolve()));
  }
}
const servedEnv = (served) => ({
  VORN_TEST_RUNTIME_RELEASE_KEY: served.key, VORN_TEST_REQUEST_WINDOW_MS: '60000', VORN_TEST_PEER_WINDOW_MS: '60000',
});

// Each `this` that is not the function's own kind of object (the other kind, a
// plain object, null, a primitive) has nothing attached: the call does nothing,
// and the real objects keep working. The request left waiting on the daemon (an
// answer ten minutes away) ends only by its own cancel.
test('cancel and release called on anything but their own object do nothing', async () => {
  await withServedHome(600000, (served) => {
    const seen = withRequest(`
      const waiting = bridge.execute(new Uint8Array(Buffer.from(${JSON.stringify(request(served.home))})));
      bridge.execute(REQUEST).completion.then((result) => {
        const strangers = [waiting, {}, null, undefined, 7, 'text'];
        const calls = [
          ...strangers.map((s) => result.release.call(s)),
          ...[result, ...strangers.slice(1)].map((s) => waiting.cancel.call(s)),
        ];
        const intact = text(result.bytes);
        const released = [result.release(), result.release()];
        waiting.cancel();
        settle(waiting.completion).then((cancelled) => report({
          calls: calls.map((c) => c === undefined), intact, released: released.map((r) => r === undefined),
          after: text(result.bytes), cancelled: JSON.parse(cancelled.resolved).failure.error,
        }));
      });`, { env: servedEnv(served) });
    assert.deepStrictEqual(seen, {
      calls: Array(12).fill(true), intact: NOT_RUNNING, released: [true, true], after: NOT_RUNNING,
      cancelled: 'runtime.cancelled',
    });
  });
});

test('the JavaScript thread keeps running while a request waits on the daemon', async () => {
  await withServedHome(1000, (served) => {
    const seen = withRequest(`
      let ticks = 0;
      const timer = setInterval(() => { ticks += 1; }, 50);
      settle(bridge.execute(REQUEST).completion).then((settled) => {
        clearInterval(timer);
        report({ settled, ticks });
      });`, { env: servedEnv(served) }, served.home);
    assert.deepStrictEqual(seen.settled, {
      resolved: failure('browser.not_installed', 'Requested browser is not installed.', 'install_engine', 404),
    });
    // The answer came a second after the request: a blocked thread would have seen
    // no tick at all.
    assert.ok(seen.ticks >= 5, `${seen.ticks} ticks`);
  });
});
