'use strict';
// Runs a piece of script in a fresh node process that loads the bridge module, as
// the runtime host does: the module's process-wide state (the lease) starts empty
// each time. The script's `report(value)` prints the value as the child's answer.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.env.VORN_BRIDGE_MODULE;

// A sanitized module needs the sanitizer runtime in the host process.
function sanitizerEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  if (env.VORN_SANITIZE === '1') {
    const asan = spawnSync('g++', ['-print-file-name=libasan.so'], { encoding: 'utf8' }).stdout.trim();
    const ubsan = spawnSync('g++', ['-print-file-name=libubsan.so'], { encoding: 'utf8' }).stdout.trim();
    env.LD_PRELOAD = `${asan} ${ubsan}`;
    env.ASAN_OPTIONS = extra.ASAN_OPTIONS ?? 'detect_leaks=0';
  }
  return env;
}

const prelude = `
const report = (value) => process.stdout.write(JSON.stringify(value));
const thrown = (f) => { try { return { value: f() }; } catch (e) { return { code: e.code, message: e.message }; } };
`;

// The value the script reported. The script sees the loaded module as `bridge`
// unless `load` is false; `env` adds variables (HOME and XDG_DATA_HOME are always
// a folder of the call's own, so nothing reaches the user's real homes); `program`
// is the node that runs it (this one unless given), with `args` before the script.
function runInHost(source, { env = {}, load = true, program = process.execPath, args = [] } = {}) {
  const own = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-node-'));
  try {
    // A file, not -e: a script may carry arguments larger than one command-line
    // argument can be.
    const script = path.join(own, 'host.js');
    const loading = load ? 'const bridge = require(process.env.VORN_BRIDGE_MODULE);' : '';
    fs.writeFileSync(script, prelude + loading + source);
    const r = spawnSync(program, [...args, script], {
      env: sanitizerEnv({ HOME: own, XDG_DATA_HOME: path.join(own, 'data'), ...env }),
      encoding: 'utf8',
      maxBuffer: 64 * 1024 * 1024,
    });
    if (r.status !== 0) throw new Error(`host exited ${r.status} (${r.error}): ${r.stderr}`);
    return JSON.parse(r.stdout);
  } finally {
    fs.rmSync(own, { recursive: true, force: true });
  }
}

module.exports = { modulePath, sanitizerEnv, runInHost };
