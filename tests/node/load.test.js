'use strict';
// The runtime host loads the bridge with require(); so does this test.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');

const modulePath = process.env.VORN_BRIDGE_MODULE;

test('the bridge module loads in node', () => {
  assert.ok(modulePath, 'VORN_BRIDGE_MODULE names the built module');
  const r = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(modulePath)})`], {
    env: sanitizerEnv(),
    encoding: 'utf8',
  });
  assert.strictEqual(r.status, 0, r.stderr);
});

// A sanitized module needs the sanitizer runtime in the host process.
function sanitizerEnv() {
  const env = { ...process.env };
  if (env.VORN_SANITIZE === '1') {
    const asan = spawnSync('g++', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).stdout.trim();
    const ubsan = spawnSync('g++', ['-print-file-name=libubsan.so'], { encoding: 'utf8' }).stdout.trim();
    env.LD_PRELOAD = `${asan} ${ubsan}`;
    env.ASAN_OPTIONS = 'detect_leaks=0';
  }
  return env;
}
module.exports = { sanitizerEnv };
