'use strict';
// The runtime host loads the bridge with require(); so does this test.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');
const { modulePath, sanitizerEnv } = require('./bridge_host.js');

test('the bridge module loads in node', () => {
  assert.ok(modulePath, 'VORN_BRIDGE_MODULE names the built module');
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(modulePath)})`], {
    env: sanitizerEnv(),
    encoding: 'utf8',
  });
  assert.strictEqual(r.status, 0, r.stderr);
});
