'use strict';
// The module's surface as the runtime host sees it: its functions, the argument
// rules every runtime operation shares, and the one error convention.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { runInHost } = require('./bridge_host.js');

const OPERATIONS = [
  'runtimeSetup', 'runtimePrepare', 'runtimePublishReady', 'runtimeAssertCurrent', 'runtimeReadJournal',
  'runtimeWriteJournal', 'runtimeWriteSession', 'runtimeClose', 'runtimeSetDevice', 'runtimeRegisterSocket',
  'runtimeCloseSocket', 'runtimeAdmitRequest', 'runtimeAssertRequest', 'runtimeCloseRequest',
  'runtimeAuthorizeBody', 'runtimeWithRequest', 'runtimeWriteDeviceKeys', 'runtimeAutostartApply', 'runtimeStatus',
  'runtimeStop', 'runtimeServerStatus', 'runtimeServerInstructions', 'runtimeServiceBegin',
  'runtimeServicePublish', 'runtimeServiceShouldStop', 'runtimeServiceClose', 'runtimeHandshake',
  'runtimeCliPrepare', 'runtimeCliAssert', 'runtimeCliRelease', 'runtimeWriteToken', 'runtimeVerifyPrivate',
];
const UNAVAILABLE = 'Verified native runtime is unavailable.';
const generic = (op) => `${UNAVAILABLE} [op=${op} class=runtime.unknown kind=PermissionDenied]`;
const badCount = (op) => `${UNAVAILABLE} [op=${op} check=call.arguments class=runtime.unknown kind=PermissionDenied]`;
const CODE = 'runtime.bootstrap_unavailable';

test('the 32 runtime operations and execute are functions on the exports, in table order', () => {
  const seen = runInHost(`report(Object.keys(bridge).map((k) => [k, typeof bridge[k]]));`);
  assert.deepStrictEqual(seen, [...OPERATIONS, 'execute'].map((k) => [k, 'function']));
});

test('a wrong argument count names the operation and the call.arguments check', () => {
  const seen = runInHost(`report([
    thrown(() => bridge.runtimeSetup()),
    thrown(() => bridge.runtimeCliPrepare('x')),
    thrown(() => bridge.runtimeServiceShouldStop('x')),
    thrown(() => bridge.runtimeHandshake('a', 'b')),
    thrown(() => bridge.runtimeWithRequest('h')),
    thrown(() => bridge.runtimeWithRequest('h', () => 1, 2)),
    thrown(() => bridge.execute()),
  ]);`);
  assert.deepStrictEqual(seen, [
    { code: CODE, message: badCount('runtimeSetup') },
    { code: CODE, message: badCount('runtimeCliPrepare') },
    { code: CODE, message: badCount('runtimeServiceShouldStop') },
    { code: CODE, message: badCount('runtimeHandshake') },
    // runtimeWithRequest counts its arguments itself: the generic detail.
    { code: CODE, message: generic('runtimeWithRequest') },
    { code: CODE, message: generic('runtimeWithRequest') },
    { code: CODE, message: 'Native runtime SDK binding failed.' },
  ]);
});

test('arguments that are not the text or record the operation takes are refused before its handler runs', () => {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-args-'));
  const home = path.join(top, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  const setup = (extra) => JSON.stringify({ home, lifecycle: 'desktop', ...extra });
  const autostart = (provider, action) => JSON.stringify({ home, provider, action });
  const rows = [
    ['runtimeSetup', 42],
    ['runtimeSetup', { home, lifecycle: 'desktop' }],
    ['runtimeWriteJournal', 'x'.repeat(1048577)],
    ['runtimeWriteJournal', 'é'.repeat(524288) + 'x'],
    ['runtimeSetup', setup({ allow_downgrade: true, expect_registered: '1.0.0' })],
    ['runtimeSetup', setup({ allow_downgrade: true, expect_installed: '1.0.0' })],
    ['runtimeSetup', setup({ allow_downgrade: false, expect_installed: '1.0.0' })],
    ['runtimeSetup', setup({ allow_downgrade: false, expect_registered: '1.0.0' })],
    ['runtimeSetup', `${setup({ allow_downgrade: false })} x`],
    ['runtimeAutostartApply', autostart('Windows-task', 'enable')],
    ['runtimeAutostartApply', autostart('Systemd-user', 'enable')],
    ['runtimeAutostartApply', autostart('systemd-user', 'Enable')],
    ['runtimeAutostartApply', autostart('systemd-user', 'disable ')],
    ['runtimePublishReady', JSON.stringify({ endpoint: { host: '127.0.0.1', port: 70000 } })],
    ['runtimeHandshake', null],
  ];
  try {
    const data = path.join(top, 'data');
    const seen = runInHost(
      `report(${JSON.stringify(rows)}.map(([op, arg]) => thrown(() => bridge[op](arg))));`,
      { env: { HOME: top, XDG_DATA_HOME: data } },
    );
    assert.deepStrictEqual(seen, rows.map(([op]) => ({ code: CODE, message: generic(op) })));
    assert.deepStrictEqual(fs.readdirSync(home), []);
    assert.ok(!fs.existsSync(data), 'nothing was made in the default home');
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
});

test('an argument of exactly 1 MiB of UTF-8 reaches its handler', () => {
  const seen = runInHost(`report([
    thrown(() => bridge.runtimeWriteJournal('x'.repeat(1048576))),
    thrown(() => bridge.runtimeWriteSession('é'.repeat(524288))),
  ]);`);
  // Before any prepare the handler finds no lease.
  for (const [i, op] of ['runtimeWriteJournal', 'runtimeWriteSession'].entries()) {
    assert.strictEqual(seen[i].code, CODE);
    assert.strictEqual(seen[i].message,
      `${UNAVAILABLE} [op=${op} check=lease.absent class=runtime.unknown kind=PermissionDenied]`);
  }
});

test('a failed property set stops registration and keeps what was set before it',
  { skip: process.env.VORN_TEST_HOOKS !== '1' && 'needs the test build' }, () => {
    const load = (nth) => runInHost(`
      const m = { exports: {} };
      const r = thrown(() => process.dlopen(m, process.env.VORN_BRIDGE_MODULE));
      report({ code: r.code, message: r.message, keys: Object.keys(m.exports) });`,
    { env: { VORN_TEST_FAIL_PROPERTY_SET: String(nth) }, load: false });
    const failure = { code: CODE, message: 'Native runtime binding could not initialize.' };
    assert.deepStrictEqual(load(5), { ...failure, keys: OPERATIONS.slice(0, 4) });
    assert.deepStrictEqual(load(33), { ...failure, keys: OPERATIONS });
  });
