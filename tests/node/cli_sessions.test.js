'use strict';
// The CLI lease operations through the module: a host that is not a payload's
// "vorn" gets no lease, and handles it never gave out are released as no error
// but never pass an assert.
const { test } = require('node:test');
const assert = require('node:assert');
const { runInHost } = require('./bridge_host.js');

const CODE = 'runtime.bootstrap_unavailable';
const generic = (op) => `Verified native runtime is unavailable. [op=${op} class=runtime.unknown kind=PermissionDenied]`;

test('plain node gets no CLI lease, and an unknown handle is released as null but never asserted', () => {
  const handle = '0b5e6d1c-3f2a-4c8e-9d7b-1a2b3c4d5e6f';
  const seen = runInHost(`report([
    thrown(() => bridge.runtimeCliPrepare()),
    thrown(() => bridge.runtimeCliRelease(${JSON.stringify(handle)})),
    thrown(() => bridge.runtimeCliAssert(${JSON.stringify(handle)})),
  ]);`);
  assert.deepStrictEqual(seen, [
    { code: CODE, message: generic('runtimeCliPrepare') },
    { value: null },
    { code: CODE, message: generic('runtimeCliAssert') },
  ]);
});
