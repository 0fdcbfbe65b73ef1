'use strict';
// CLI leases of a runtime host run as the "vorn" of signed payloads whose cli and
// daemon are copies of node, each session a fresh host loading the payload's module.
// One set of payloads, made once by vorn_node_payloads, serves every case.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { modulePath, runInHost } = require('./bridge_host.js');

const CODE = 'runtime.bootstrap_unavailable';
const generic = (op) => `Verified native runtime is unavailable. [op=${op} class=runtime.unknown kind=PermissionDenied]`;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const UNKNOWN = '0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f';

let top;
let made;
before(() => {
  top = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-cli-node-'));
  const r = spawnSync(process.env.VORN_NODE_PAYLOADS, [top, process.execPath, modulePath], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`vorn_node_payloads exited ${r.status} (${r.error}): ${r.stderr}`);
  made = JSON.parse(r.stdout);
});
after(() => fs.rmSync(top, { recursive: true, force: true }));

// `source` run by `program` (the payload's vorn unless given) with the payload's
// bridge module loaded as `bridge`, the fixture's key trusted.
function inPayload(payload, source, program = path.join(payload, 'vorn')) {
  const module = JSON.stringify(path.join(payload, 'vorn_runtime_bridge.node'));
  return runInHost(`const bridge = require(${module});\n${source}`,
    { load: false, program, env: { VORN_TEST_RUNTIME_RELEASE_KEY: made.key } });
}

test("the payload's vorn gets up to sixteen leases naming its vornd; one release makes room for the next", () => {
  const seen = inPayload(made.lease, `
    const texts = [];
    for (let i = 0; i < 16; ++i) texts.push(bridge.runtimeCliPrepare());
    const handles = texts.map((t) => JSON.parse(t).handle);
    report({
      texts,
      asserted: handles.map((h) => thrown(() => bridge.runtimeCliAssert(h))),
      seventeenth: thrown(() => bridge.runtimeCliPrepare()),
      released: thrown(() => bridge.runtimeCliRelease(handles[0])),
      next: thrown(() => JSON.parse(bridge.runtimeCliPrepare()).daemon),
    });`);
  const handles = seen.texts.map((t) => JSON.parse(t).handle);
  for (const [i, text] of seen.texts.entries()) {
    assert.match(handles[i], UUID);
    assert.strictEqual(text, `{"daemon":${JSON.stringify(path.join(made.lease, 'vornd'))},"handle":"${handles[i]}"}`);
  }
  assert.strictEqual(new Set(handles).size, 16);
  assert.deepStrictEqual(seen.asserted, handles.map(() => ({ value: null })));
  assert.deepStrictEqual(seen.seventeenth, { code: CODE, message: generic('runtimeCliPrepare') });
  assert.deepStrictEqual(seen.released, { value: null });
  assert.deepStrictEqual(seen.next, { value: path.join(made.lease, 'vornd') });
});

test('two prepares give two handles; a released or unknown handle is released as null but never asserted', () => {
  const seen = inPayload(made.lease, `
    const [a, b] = [bridge.runtimeCliPrepare(), bridge.runtimeCliPrepare()].map((t) => JSON.parse(t).handle);
    report({
      distinct: a !== b,
      steps: [
        thrown(() => bridge.runtimeCliRelease(a)),
        thrown(() => bridge.runtimeCliAssert(a)),
        thrown(() => bridge.runtimeCliRelease(a)),
        thrown(() => bridge.runtimeCliAssert(b)),
        thrown(() => bridge.runtimeCliRelease('${UNKNOWN}')),
        thrown(() => bridge.runtimeCliAssert('${UNKNOWN}')),
      ],
    });`);
  const refused = { code: CODE, message: generic('runtimeCliAssert') };
  assert.deepStrictEqual(seen, {
    distinct: true,
    steps: [{ value: null }, refused, { value: null }, { value: null }, { value: null }, refused],
  });
});

test("a host that is not the payload's vorn, or a module listed empty or in another case, gets no lease", () => {
  const cases = [
    ['plain node', made.lease, process.execPath],
    ['a copy of vorn named Vorn', made.named, path.join(made.named, 'Vorn')],
    ['vorn_cli_bridge.node listed with size 0', made.empty, undefined],
    ['only Vorn_cli_bridge.node listed', made.cased, undefined],
  ];
  for (const [label, payload, program] of cases) {
    const seen = inPayload(payload, 'report(thrown(() => bridge.runtimeCliPrepare()));', program);
    assert.deepStrictEqual(seen, { code: CODE, message: generic('runtimeCliPrepare') }, label);
  }
});

test('a payload file changed after prepare fails every assert of that lease until it is released', () => {
  const sqlite = JSON.stringify(path.join(made.changed, 'better_sqlite3.node'));
  const seen = inPayload(made.changed, `
    const handle = JSON.parse(bridge.runtimeCliPrepare()).handle;
    const before = thrown(() => bridge.runtimeCliAssert(handle));
    require('node:fs').writeFileSync(${sqlite}, 'sqlite modulE');
    report({
      before,
      changed: [1, 2, 3].map(() => thrown(() => bridge.runtimeCliAssert(handle))),
      released: thrown(() => bridge.runtimeCliRelease(handle)),
      after: thrown(() => bridge.runtimeCliAssert(handle)),
    });`);
  assert.deepStrictEqual(seen.before, { value: null });
  for (const failed of seen.changed) {
    assert.strictEqual(failed.code, CODE);
    assert.deepStrictEqual(failed, seen.changed[0]);
  }
  assert.deepStrictEqual(seen.released, { value: null });
  assert.deepStrictEqual(seen.after, { code: CODE, message: generic('runtimeCliAssert') });
});
