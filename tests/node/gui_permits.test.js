'use strict';
// Devices, sockets and permitted requests in a runtime host: the runtime-host
// stand-in serves a home of its own, and the C++ GUI peer client pairs with it
// and asks for permits on loopback connections it opens to the stand-in.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { modulePath, sanitizerEnv } = require('./bridge_host.js');

const CODE = 'runtime.bootstrap_unavailable';
const UNAVAILABLE = 'Verified native runtime is unavailable.';
const generic = (op) => `${UNAVAILABLE} [op=${op} class=runtime.unknown kind=PermissionDenied]`;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const BODY = '{"session":"ab"}';
const SHA = crypto.createHash('sha256').update(BODY).digest('hex');
const DEVICE = {
  device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', sign_pub: `${'A'.repeat(43)}=`, kx_pub: `${'E'.repeat(43)}=`,
  hw_hash: 'c'.repeat(64), platform: 'linux', app_version: '1.2.3',
};
const skip = !process.env.VORN_GUI_PEER_FIXTURE && 'needs the GUI peer fixture';

// Every child started, killed at the end even when a test failed half-way.
const started = [];

// A child that answers one line for each line it is sent.
class LineChild {
  constructor(program, args, env) {
    this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    started.push(this);
    this.lines = [];
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.wake();
    });
    this.child.on('exit', () => {
      this.exited = true;
      this.wake();
    });
  }

  wake() {
    for (const w of this.waiting.splice(0)) w();
  }

  // The next line that `accept` takes, passing over the others.
  async next(accept = () => true) {
    for (;;) {
      const at = this.lines.findIndex(accept);
      if (at >= 0) return this.lines.splice(0, at + 1).pop();
      if (this.exited) throw new Error('child exited');
      await new Promise((resolve) => this.waiting.push(resolve));
    }
  }

  async ask(line, accept) {
    this.child.stdin.write(`${line}\n`);
    return this.next(accept);
  }

  exit() {
    if (this.exited) return Promise.resolve();
    return new Promise((resolve) => this.child.on('exit', resolve));
  }
}

let top;
let run;
let fixture;
let env;
let daemon;
let port;
let socketPath;
let prepared;

// A bridge call on the stand-in: {value} or {code, message}.
async function call(name, argument) {
  const line = argument === undefined ? name : `${name} ${typeof argument === 'string' ? argument : JSON.stringify(argument)}`;
  return JSON.parse(await daemon.ask(line, (l) => l.startsWith('{"value"') || l.startsWith('{"code"')));
}
// `source` run in the stand-in as a function body with `bridge` and `sockets`.
const script = (source) => call('script', source.replace(/\n\s*/g, ' '));

async function peer() {
  const client = new LineChild(fixture.client, [socketPath, fixture.hello], env);
  assert.strictEqual(await client.ask('connect'), 'connected');
  assert.strictEqual(await client.ask('send'), 'sent');
  assert.match(await client.ask('read'), /^ack /);
  return client;
}

// A permit on connection `index` of the peer for BODY.
async function permit(client, index = 0) {
  const answer = await client.ask(`permit ${index} ${BODY.length} ${SHA}`);
  assert.match(answer, /^permit /);
  return answer.slice(7);
}

// The peer's new connection: its registered handle.
async function connection(client) {
  const opened = await client.ask(`tcp ${port}`);
  const local = Number(opened.split(' ')[2]);
  for (;;) {
    const { value } = await script(`return sockets.get(${local}) ?? null;`);
    if (value) return value;
  }
}

const admit = (socket, handle, extra = {}) => JSON.stringify({
  socket, permit: handle, method: 'POST', path: '/v1/licence/session', contentLength: String(BODY.length), ...extra,
});

before(async () => {
  if (skip) return;
  fs.mkdirSync(process.env.VORN_ARTIFACT_DIR, { recursive: true });
  // Below the build tree, whose folders pass the install rules the client's must.
  top = fs.mkdtempSync(path.join(process.env.VORN_ARTIFACT_DIR, 'gui-permits-'));
  const made = spawnSync(process.env.VORN_GUI_PEER_FIXTURE,
    [top, process.execPath, modulePath, process.env.VORN_GUI_PEER_CLIENT], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`vorn_gui_peer_fixture exited ${made.status}: ${made.stderr}`);
  fixture = JSON.parse(made.stdout);
  // A short path: the native peer socket's name must fit in 108 bytes.
  run = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-run-'));
  fs.mkdirSync(path.join(top, 'data'), { mode: 0o700 });
  env = sanitizerEnv({
    HOME: top, XDG_DATA_HOME: path.join(top, 'data'), XDG_RUNTIME_DIR: run,
    VORN_TEST_RUNTIME_RELEASE_KEY: fixture.key,
    // No case here times a check: a loaded machine identifying the sanitized node
    // may need more than the 3-second window of each exchange.
    VORN_TEST_PEER_WINDOW_MS: '30000',
    VORN_TEST_PERMIT_HOLD: path.join(top, 'hold'),
  });
  fs.mkdirSync(env.VORN_TEST_PERMIT_HOLD);
  for (const fifo of ['held', 'release']) {
    const made = spawnSync('mkfifo', ['-m', '600', path.join(env.VORN_TEST_PERMIT_HOLD, fifo)]);
    if (made.status !== 0) throw new Error(`mkfifo exited ${made.status}`);
  }
  const home = path.join(top, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  const vornd = path.join(fixture.payload, 'vornd');
  const script = process.env.VORN_RUNTIME_HOST_SCRIPT;
  const setup = spawnSync(vornd, [script, '--runtime-setup', '--lifecycle', 'desktop', '--home', home],
    { env, encoding: 'utf8' });
  if (setup.status !== 0) throw new Error(`set-up exited ${setup.status}: ${setup.stderr}`);
  daemon = new LineChild(vornd, [script, '--home', home, '--port', '0', '--host', '127.0.0.1', '--quiet'], env);
  prepared = JSON.parse(await daemon.next());
  port = Number((await daemon.next((l) => l.startsWith('listening '))).slice(10));
  socketPath = path.join(run, 'vorn', `vorn-native-${prepared.generation}`);
});

after(async () => {
  for (const child of started) {
    child.child.kill('SIGKILL');
    await child.exit();
  }
  for (const folder of [top, run]) if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

test('a device out of form is thrown; the same device keeps the permits, another one empties them',
  { skip }, async () => {
    const device = (extra) => ({ ...DEVICE, ...extra });
    const refused = [
      device({ device_id: 'aBCDEFGHIJKLMNOPQRSTUVWXYZ' }),
      ...['0', '1', '8', '9'].map((d) => device({ device_id: `${d}BCDEFGHIJKLMNOPQRSTUVWXYZ` })),
      device({ device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXY' }),
      device({ device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXYZA' }),
      device({ sign_pub: `${'A'.repeat(42)}B=` }),
      device({ platform: 'windows' }),
    ];
    for (const d of refused) {
      assert.deepStrictEqual(await call('runtimeSetDevice', d), { code: CODE, message: generic('runtimeSetDevice') },
        JSON.stringify(d));
    }
    const client = await peer();
    const socket = await connection(client);
    const kept = await permit(client);
    assert.deepStrictEqual(await call('runtimeSetDevice', DEVICE), { value: null });
    assert.match((await call('runtimeAdmitRequest', admit(socket, kept))).value, /^\{"handle"/);
    const dropped = await permit(client);
    assert.deepStrictEqual(await call('runtimeSetDevice', device({ hw_hash: 'd'.repeat(64) })), { value: null });
    assert.deepStrictEqual(await call('runtimeAdmitRequest', admit(socket, dropped)),
      { code: CODE, message: generic('runtimeAdmitRequest') });
    assert.deepStrictEqual(await call('runtimeSetDevice', DEVICE), { value: null });
    client.child.kill();
    await client.exit();
  });

// The exchange is held just before its permit is made, after every check of the
// device, while the daemon's device is replaced: the session ends without a permit.
test('a permit whose device was replaced while it was being issued is refused', {
  skip: skip || (process.env.VORN_TEST_HOOKS !== '1' && 'needs the test hooks'),
}, async () => {
  const hold = env.VORN_TEST_PERMIT_HOLD;
  const client = await peer();
  await connection(client);
  fs.writeFileSync(path.join(hold, 'arm'), '');
  const answer = client.ask(`permit 0 ${BODY.length} ${SHA}`);
  assert.strictEqual(await fs.promises.readFile(path.join(hold, 'held'), 'utf8'), 'held\n');
  assert.deepStrictEqual(await call('runtimeSetDevice', { ...DEVICE, hw_hash: 'e'.repeat(64) }), { value: null });
  await fs.promises.writeFile(path.join(hold, 'release'), '');
  assert.match(await answer, /^(eof|reset) /);
  assert.deepStrictEqual(await call('runtimeSetDevice', DEVICE), { value: null });
  client.child.kill();
  await client.exit();
});

test('sockets out of rule, twice open or beyond 1024 are thrown', { skip }, async () => {
  const ends = (lh, lp, rh, rp) => ({ local: { host: lh, port: lp }, remote: { host: rh, port: rp } });
  for (const e of [ends('127.0.0.1', 5000, '127.0.0.1', 5000), ends('::1', 5000, '127.0.0.1', 5001)]) {
    assert.deepStrictEqual(await call('runtimeRegisterSocket', e),
      { code: CODE, message: generic('runtimeRegisterSocket') });
  }
  const { value } = await script(`
    const made = [];
    let refused = null;
    for (let p = 1; !refused; ++p) {
      try {
        made.push(bridge.runtimeRegisterSocket(JSON.stringify(
          { local: { host: '127.0.0.1', port: 6000 }, remote: { host: '127.0.0.1', port: p } })));
      } catch (e) { refused = e.message; }
    }
    const held = made.length + sockets.size;
    for (const h of made) bridge.runtimeCloseSocket(h);
    return { held, refused };`);
  // The stand-in's own open connections count with the ones made here.
  assert.deepStrictEqual(value, { held: 1024, refused: generic('runtimeRegisterSocket') });
  const pair = ends('127.0.0.1', 8000, '127.0.0.1', 8001);
  const first = await call('runtimeRegisterSocket', pair);
  assert.match(first.value, UUID);
  assert.deepStrictEqual(await call('runtimeRegisterSocket', pair),
    { code: CODE, message: generic('runtimeRegisterSocket') });
  assert.deepStrictEqual(await call('runtimeCloseSocket', first.value), { value: null });
});

test('a permit admits its request once, proves its body and holds it while the handling runs', { skip }, async () => {
  const client = await peer();
  const socket = await connection(client);
  const throws = (op) => ({ code: CODE, message: generic(op) });

  const first = await permit(client);
  assert.deepStrictEqual(await call('runtimeAuthorizeBody', { handle: first, sha: SHA }), throws('runtimeAuthorizeBody'));
  for (const extra of [{ contentLength: '016' }, { transferEncoding: 'chunked' }]) {
    assert.deepStrictEqual(await call('runtimeAdmitRequest', admit(socket, first, extra)), throws('runtimeAdmitRequest'));
  }
  const admitted = await call('runtimeAdmitRequest', admit(socket, first));
  assert.strictEqual(admitted.value, JSON.stringify({
    handle: first, generation: prepared.generation, installId: prepared.installId,
    canonicalHome: prepared.canonicalHome, device: DEVICE,
  }));
  assert.deepStrictEqual(await call('runtimeAdmitRequest', admit(socket, first)), throws('runtimeAdmitRequest'));
  assert.deepStrictEqual(await call('runtimeAssertRequest', first), { value: null });
  const { value: before } = await script(`
    let ran = false;
    let outcome;
    try { bridge.runtimeWithRequest('${first}', () => { ran = true; }); } catch (e) { outcome = e.message; }
    return { ran, outcome };`);
  assert.deepStrictEqual(before, { ran: false, outcome: generic('runtimeWithRequest') });
  assert.deepStrictEqual(await call('runtimeAuthorizeBody', { handle: first, sha: SHA.toUpperCase() }),
    throws('runtimeAuthorizeBody'));
  assert.deepStrictEqual(await call('runtimeAuthorizeBody', { handle: first, sha: SHA }), { value: null });
  const { value: held } = await script(`
    const own = new Error('handler failed');
    let same = false;
    try { bridge.runtimeWithRequest('${first}', () => { throw own; }); } catch (e) { same = e === own; }
    let nested;
    const value = bridge.runtimeWithRequest('${first}', () => {
      try { bridge.runtimeWithRequest('${first}', () => 1); } catch (e) { nested = e.message; }
      return 'answered';
    });
    return { same, nested, value };`);
  assert.deepStrictEqual(held, { same: true, nested: generic('runtimeWithRequest'), value: 'answered' });
  assert.deepStrictEqual(await call('runtimeCloseRequest', first), { value: null });
  assert.deepStrictEqual(await call('runtimeCloseRequest', first), { value: null });
  assert.deepStrictEqual(await call('runtimeAssertRequest', first), throws('runtimeAssertRequest'));

  // Closing the socket takes its permits with it.
  const other = await connection(client);
  const bound = await permit(client, 1);
  assert.deepStrictEqual(await call('runtimeCloseSocket', other), { value: null });
  assert.deepStrictEqual(await call('runtimeAdmitRequest', admit(other, bound)), throws('runtimeAdmitRequest'));

  // A held section left by a C++ exception poisons the permit's lock.
  if (process.env.VORN_TEST_HOOKS === '1') {
    const poisoned = await permit(client);
    await call('runtimeAdmitRequest', admit(socket, poisoned));
    await call('runtimeAuthorizeBody', { handle: poisoned, sha: SHA });
    const { value } = await script(`
      process.env.VORN_TEST_THROW_IN_HELD_REQUEST = '1';
      let left;
      try { bridge.runtimeWithRequest('${poisoned}', () => 1); } catch (e) { left = e.message; }
      delete process.env.VORN_TEST_THROW_IN_HELD_REQUEST;
      let after;
      try { bridge.runtimeWithRequest('${poisoned}', () => 1); } catch (e) { after = e.message; }
      return { left, after };`);
    assert.deepStrictEqual(value, { left: generic('runtimeWithRequest'), after: generic('runtimeWithRequest') });
  }

  // The client goes while a process of its own keeps the connection registered.
  const last = await permit(client);
  assert.match((await call('runtimeAdmitRequest', admit(socket, last))).value, /^\{"handle"/);
  assert.deepStrictEqual(await call('runtimeAssertRequest', last), { value: null });
  const holder = Number((await client.ask('hold 0')).slice(5));
  await client.exit();
  try {
    const gone = await call('runtimeAssertRequest', last);
    assert.strictEqual(gone.code, CODE);
    assert.ok((await script('return [...sockets.values()];')).value.includes(socket), 'still registered');
  } finally {
    process.kill(holder, 'SIGKILL');
  }
});

test("a permitted POST sent with its permit reaches the stand-in's handler", { skip }, async () => {
  const client = await peer();
  await connection(client);
  const granted = await permit(client);
  const handled = daemon.next((l) => l.startsWith('{"permitted"'));
  assert.strictEqual(await client.ask(`post 0 ${granted} ${BODY}`), 'status 200 {"ok":true}');
  assert.deepStrictEqual(JSON.parse(await handled), { permitted: granted, sha256: SHA });
  client.child.kill();
  await client.exit();
});
