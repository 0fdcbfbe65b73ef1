'use strict';
// The runtime-host stand-in: run by a copy of node placed as "vornd" in a signed
// payload, with this script as its first argument. It loads the payload's bridge
// module as the runtime host does and plays the daemon's part.
//
//   vornd runtime_host.js --runtime-setup --lifecycle desktop --home H
//       runtimeSetup; prints the result and exits 0, or 6 (home registered
//       elsewhere), 7 (home repair denied), 8 (home repair failed), 1 (else)
//   vornd runtime_host.js --home H --port P --host 127.0.0.1 --quiet
//       runtimePrepare (its result printed), listens on the host and port (0: any
//       free port), runtimePublishReady, writes vornd.token through
//       runtimeWriteToken and vornd.pid, prints "listening PORT" and serves
//         GET  /v1/health               {"ok":true,"pid":..,"version":..}
//         POST /v1/runtime/handshake    runtimeHandshake with the body's nonce
//         POST /v1/daemon/shutdown      with the bearer token: 202 {"stopping":0},
//                                       then runtimeClose and exit 0; else 401
//       It sets the fixture device (runtimeSetDevice) before it listens, registers
//       every connection while it is open (runtimeRegisterSocket, runtimeCloseSocket)
//       and answers a POST to one of the four permitted paths that carries
//       "x-vorn-native-permit": runtimeAdmitRequest, the body read,
//       runtimeAuthorizeBody with its SHA-256, the handling inside
//       runtimeWithRequest (printing {"permitted":PERMIT,"sha256":DIGEST}),
//       runtimeCloseRequest; a refusal answers 403 {"error":"auth.native.denied",..},
//       and with VORN_TEST_KX_CONFLICT set a handled request 409
//       {"error":"device.kx_conflict",..}. (A test build of the bridge records the
//       permit request frames in VORN_TEST_PERMIT_FRAMES, or ends the session on
//       each one with VORN_TEST_CLOSE_ON_PERMIT_REQUEST set.)
//       SIGTERM ends it the same way. Each line of standard input "NAME [ARGUMENT]"
//       calls that bridge function and prints {"value":..} or {"code":..,"message":..};
//       "script SOURCE" runs SOURCE as a function body with `bridge` and `sockets`
//       (each connection's handle by its client's port) and prints the same for its
//       return value.
//   vornd runtime_host.js --vorn-internal=service-start-v1 --home H --port P --host 127.0.0.1
//       the same run as the home's system service: runtimeServiceBegin after the
//       prepare, runtimeServicePublish once listening, then runtimeServiceShouldStop
//       every 20 ms (the service manager's stop arrives as SIGTERM, which the bridge
//       takes in this mode); its first "true" is printed as {"shouldStop":"true"}
//       before runtimeServiceClose, runtimeClose and exit 0.
//
// A refusal is printed to standard error as the bridge's failure line, as the
// daemon does.
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');

const payload = path.dirname(process.execPath);
const bridge = require(path.join(payload, 'vorn_runtime_bridge.node'));
const version = JSON.parse(fs.readFileSync(path.join(payload, 'runtime-manifest.json'), 'utf8')).app_version;

function option(args, name) {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : undefined;
}

function field(message, key) {
  const found = new RegExp(`[ \\[]${key}=([^ \\]]+)`).exec(message || '');
  return found ? found[1] : undefined;
}

function setupExitCode(error) {
  const failureClass = field(error.message, 'class');
  if (failureClass === 'runtime.home_registered_elsewhere') return 6;
  if (failureClass === 'runtime.home_repair_failed') return field(error.message, 'reason') === 'repair_denied' ? 7 : 8;
  return 1;
}

function runSetup(home, lifecycle) {
  try {
    process.stdout.write(`${bridge.runtimeSetup(JSON.stringify({ home, lifecycle, allow_downgrade: false }))}\n`);
    process.exit(0);
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(setupExitCode(error));
  }
}

// vornd.pid replaced whole, readable by this user alone.
function writePidFile(home, port, host) {
  const instance = JSON.parse(fs.readFileSync(path.join(home, 'local', 'runtime-instance.json'), 'utf8'));
  const record = { pid: process.pid, port, host, version, started_at: instance.started_at,
    process_start: instance.process_start };
  const staged = path.join(home, `.vornd.pid.${process.pid}`);
  fs.writeFileSync(staged, JSON.stringify(record), { mode: 0o600 });
  fs.renameSync(staged, path.join(home, 'vornd.pid'));
}

const PERMITTED_PATHS = ['/v1/licence/session', '/v1/licence/native/install', '/v1/licence/native/finalize',
  '/v1/licence/native/cancellation-complete'];
const FIXTURE_DEVICE = { device_id: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', sign_pub: `${'A'.repeat(43)}=`,
  kx_pub: `${'E'.repeat(43)}=`, hw_hash: 'c'.repeat(64), platform: 'linux', app_version: version };
// Each open connection's registered handle, by its client's port.
const sockets = new Map();

function registerConnection(socket) {
  const ends = {
    local: { host: socket.localAddress, port: socket.localPort },
    remote: { host: socket.remoteAddress, port: socket.remotePort },
  };
  const port = socket.remotePort;
  try {
    const handle = bridge.runtimeRegisterSocket(JSON.stringify(ends));
    socket.vornHandle = handle;
    sockets.set(port, handle);
    socket.on('close', () => {
      sockets.delete(port);
      bridge.runtimeCloseSocket(handle);
    });
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
  }
}

// A permitted request admitted, proven, handled under its permit and closed.
function answerPermitted(request, response, body) {
  const permit = request.headers['x-vorn-native-permit'];
  let handled = false;
  try {
    bridge.runtimeAdmitRequest(JSON.stringify({
      socket: request.socket.vornHandle, permit, method: request.method, path: request.url,
      contentLength: request.headers['content-length'] ?? null,
      transferEncoding: request.headers['transfer-encoding'] ?? null,
    }));
    const sha = crypto.createHash('sha256').update(body).digest('hex');
    bridge.runtimeAuthorizeBody(JSON.stringify({ handle: permit, sha }));
    bridge.runtimeWithRequest(permit, () => {
      process.stdout.write(`${JSON.stringify({ permitted: permit, sha256: sha })}\n`);
      handled = true;
    });
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
  }
  try {
    bridge.runtimeCloseRequest(permit);
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
  }
  if (handled && process.env.VORN_TEST_KX_CONFLICT) {
    answer(response, 409, { error: 'device.kx_conflict', message: 'Device key exchange conflict.' });
  } else if (handled) answer(response, 200, { ok: true });
  else answer(response, 403, { error: 'auth.native.denied', message: 'Native request denied.' });
}

function answer(response, status, body) {
  const text = JSON.stringify(body);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

function closeService() {
  try {
    bridge.runtimeServiceClose();
    bridge.runtimeClose();
    process.exit(0);
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
}

function runDaemon(home, port, host, service) {
  let prepared;
  try {
    prepared = bridge.runtimePrepare(JSON.stringify({ home }));
    if (service) bridge.runtimeServiceBegin(JSON.stringify({ home }));
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`${prepared}\n`);
  const token = crypto.randomBytes(32).toString('hex');
  let closing = false;
  const close = () => {
    if (closing) return;
    closing = true;
    try {
      bridge.runtimeClose();
      process.exit(0);
    } catch (error) {
      process.stderr.write(`${error.message}\n`);
      process.exit(1);
    }
  };

  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const raw = Buffer.concat(chunks);
      const body = raw.toString('utf8');
      if (request.method === 'POST' && PERMITTED_PATHS.includes(request.url) &&
          request.headers['x-vorn-native-permit'] !== undefined) {
        answerPermitted(request, response, raw);
      } else if (request.method === 'GET' && request.url === '/v1/health') {
        answer(response, 200, { ok: true, pid: process.pid, version });
      } else if (request.method === 'POST' && request.url === '/v1/runtime/handshake') {
        try {
          const nonce = JSON.parse(body).nonce;
          const text = bridge.runtimeHandshake(typeof nonce === 'string' ? nonce : '');
          response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
          response.end(text);
        } catch (error) {
          process.stderr.write(`${error.message}\n`);
          answer(response, 403, { error: 'runtime unavailable' });
        }
      } else if (request.method === 'POST' && request.url === '/v1/daemon/shutdown') {
        if (request.headers.authorization !== `Bearer ${token}`) {
          answer(response, 401, { error: 'unauthorized' });
          return;
        }
        response.on('finish', close);
        answer(response, 202, { stopping: 0 });
      } else {
        answer(response, 404, { error: 'not found' });
      }
    });
  });
  server.on('connection', registerConnection);
  try {
    bridge.runtimeSetDevice(JSON.stringify(FIXTURE_DEVICE));
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
  server.listen(port, host, () => {
    const bound = server.address().port;
    try {
      bridge.runtimePublishReady(JSON.stringify({ endpoint: { host, port: bound } }));
      bridge.runtimeWriteToken(token);
      writePidFile(home, bound, host);
      if (service) bridge.runtimeServicePublish();
    } catch (error) {
      process.stderr.write(`${error.message}\n`);
      process.exit(1);
    }
    process.stdout.write(`listening ${bound}\n`);
    if (service) {
      const poll = setInterval(() => {
        const stop = bridge.runtimeServiceShouldStop();
        if (stop === 'false') return;
        clearInterval(poll);
        process.stdout.write(`${JSON.stringify({ shouldStop: stop })}\n`);
        closeService();
      }, 20);
    }
  });
  if (!service) process.on('SIGTERM', close);

  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    const space = line.indexOf(' ');
    const name = space < 0 ? line : line.slice(0, space);
    const args = space < 0 ? [] : [line.slice(space + 1)];
    let outcome;
    try {
      const value = name === 'script' ? new Function('bridge', 'sockets', args[0])(bridge, sockets)
        : bridge[name](...args);
      outcome = { value };
    } catch (error) {
      outcome = { code: error.code, message: error.message };
    }
    process.stdout.write(`${JSON.stringify(outcome)}\n`);
  });
}

const args = process.argv.slice(2);
const home = option(args, '--home');
if (args[0] === '--runtime-setup') {
  runSetup(home, option(args, '--lifecycle'));
} else {
  runDaemon(home, Number(option(args, '--port')), option(args, '--host'),
    args.includes('--vorn-internal=service-start-v1'));
}
