// The real bridge between the SDK's stdio client (as an agent would start it)
// and the SDK's Streamable HTTP server (standing in for the browser). Each test
// gets its own data folder, server and bridge process; the bridge finds the
// server only through TESSARIL_DATA_DIR, as it would in the field.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LATEST_PROTOCOL_VERSION, ListResourcesResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

import { imageBytes, startServer } from './sample-server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.TESSARIL_BINARY
  ? path.resolve(process.env.TESSARIL_BINARY)
  : path.resolve(here, '../../build/tessaril-mcp');
// TESSARIL_COMMAND, a JSON array of a program and its first arguments,
// starts the bridge another way, as an installed package's command does.
const command = process.env.TESSARIL_COMMAND ? JSON.parse(process.env.TESSARIL_COMMAND) : null;

function bridgeCommand(...args) {
  if (command) return { command: command[0], args: [...command.slice(1), ...args] };
  assert.ok(existsSync(binary), `no bridge binary at ${binary}; build it or set TESSARIL_BINARY`);
  return { command: binary, args };
}

// Every test is bounded; requests get a shorter limit than their test so a
// hang shows up as the SDK's own time-out error, which the assertions reject.
const kTestTimeout = { timeout: 60_000 };
const kRequest = { timeout: 20_000 };
const kImageBytes = 5 * 1024 * 1024;
// The version the project keeps in one place, its build description.
const kVersion = readFileSync(path.resolve(here, '../../CMakeLists.txt'), 'utf8')
  .match(/project\(tessaril-mcp VERSION ([0-9.]+)/)[1];
const kUserAgent = `tessaril-mcp/${kVersion}`;

// The SDK keeps its child process private; holding on to it is the only way
// to learn the bridge's exit status, which close() otherwise hides.
class ObservedStdioTransport extends StdioClientTransport {
  async start() {
    await super.start();
    this.child = this._process;
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => resolve({ code, signal }));
    });
  }
}

function bridgeEnvironment(dataDir) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.startsWith('TESSARIL_')) env[name] = value;
  }
  env.TESSARIL_DATA_DIR = dataDir;
  return env;
}

async function newServer(t, options = {}) {
  const dataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'tessaril-interop-'));
  const server = await startServer({ dataDir, ...options });
  t.after(async () => {
    await server.stop();
    await fs.rm(dataDir, { recursive: true, force: true });
  });
  return server;
}

// Starts the bridge; with connect (the default) also runs initialize and the
// initialized notification through it.
async function openBridge(t, server, { connect = true } = {}) {
  const transport = new ObservedStdioTransport({
    ...bridgeCommand(),
    env: bridgeEnvironment(path.dirname(server.configPath)),
    stderr: 'pipe',
  });
  const bridge = { transport, stderr: '', errors: [], client: null };
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => {
    bridge.stderr += chunk;
  });
  const client = new Client({ name: 'tessaril-interop', version: '0.2.0' });
  // Lines that aren't JSON-RPC and answers nobody asked for end up here.
  client.onerror = (error) => bridge.errors.push(error);
  bridge.client = client;
  t.after(() => client.close());
  if (connect) await client.connect(transport, kRequest);
  return bridge;
}

// Ends stdin the way an agent does and checks what every test must hold.
async function closeBridge(bridge, server) {
  await bridge.client.close();
  const { code, signal } = await bridge.transport.exited;
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, `bridge exit; stderr:\n${bridge.stderr}`);
  assertNoTokenLeak(bridge, server);
  assert.deepEqual(bridge.errors.map(String), [], 'client saw malformed or unexpected lines');
}

function assertNoTokenLeak(bridge, server) {
  for (const token of server.issuedTokens) {
    assert.ok(!bridge.stderr.includes(token), `stderr shows a token:\n${bridge.stderr}`);
  }
}

// The SDK reports its own failures with the same codes (-32000 when the
// child's stdout closes, -32001 on time-out), so an answer only counts as the
// bridge's own if the bridge is still running and the message isn't the SDK's.
async function assertBridgeError(promise, code, bridge) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `not a JSON-RPC error: ${error}`);
    assert.equal(error.code, code, error.message);
    assert.doesNotMatch(error.message, /Connection closed|Request timed out/);
    return true;
  });
  assert.equal(bridge.transport.child.exitCode, null, 'bridge exited');
}

// The bridge as a bare child process, for what the SDK client can't show:
// lines are written and read as they are.
function spawnBridge(t, server) {
  const started = bridgeCommand();
  const child = spawn(started.command, started.args, {
    env: bridgeEnvironment(path.dirname(server.configPath)),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const bridge = {
    child,
    stderr: '',
    lines: [], // Written by the bridge and not yet taken by nextLine().
    waiting: null,
    exited: new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))),
    send(message) {
      child.stdin.write(`${JSON.stringify(message)}\n`);
    },
    nextLine(ms = kRequest.timeout) {
      if (bridge.lines.length > 0) return Promise.resolve(bridge.lines.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          bridge.waiting = null;
          reject(new Error(`no line from the bridge within ${ms} ms; stderr:\n${bridge.stderr}`));
        }, ms);
        bridge.waiting = (line) => {
          clearTimeout(timer);
          bridge.waiting = null;
          resolve(line);
        };
      });
    },
  };
  child.stderr.setEncoding('utf8').on('data', (chunk) => (bridge.stderr += chunk));
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (bridge.waiting) bridge.waiting(line);
    else bridge.lines.push(line);
  });
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await bridge.exited;
    }
  });
  return bridge;
}

const bearer = (entry) => entry.headers.authorization?.replace(/^Bearer /, '');
const echo = (client, text) => client.callTool({ name: 'echo', arguments: { text } }, undefined, kRequest);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

describe('a session through the bridge', kTestTimeout, () => {
  // One server and bridge for the whole suite, so the session's history can
  // be checked as a whole at the end.
  let server;
  let bridge;
  let client;
  const cleanups = [];

  before(async () => {
    const ctx = { after: (fn) => cleanups.push(fn) };
    server = await newServer(ctx);
    bridge = await openBridge(ctx, server);
    client = bridge.client;
  });
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  test('initialize and the initialized notification reach the server', async () => {
    assert.equal(client.getServerVersion()?.name, 'tessaril-sample');
    assert.ok(client.getServerCapabilities()?.tools);
    // connect() returns once the notification is written to the bridge.
    const initialized = await server.requestSeen((e) => e.rpc.includes('notifications/initialized'));
    assert.equal(server.log.indexOf(initialized), 1);
    const [init] = server.log;
    assert.deepEqual(init.rpc, ['initialize']);
    assert.equal(init.status, 200);
    assert.equal(init.headers['mcp-session-id'], undefined);
    assert.equal(initialized.status, 202);
  });

  test('lists the tools with their input schemas', async () => {
    const { tools } = await client.listTools(undefined, kRequest);
    const schemas = Object.fromEntries(tools.map((tool) => [tool.name, tool.inputSchema.properties]));
    assert.deepEqual(Object.keys(schemas).sort(), ['echo', 'image', 'wait']);
    assert.equal(schemas.echo.text.type, 'string');
    assert.equal(schemas.wait.ms.type, 'integer');
    assert.equal(schemas.image.bytes.type, 'integer');
  });

  // Text that breaks naive line framing or re-encoding on the way through.
  const texts = [
    { name: 'plain', text: 'hello' },
    { name: 'empty', text: '' },
    { name: 'newlines and tabs', text: 'one\ntwo\r\nthree\tfour' },
    { name: 'quotes and backslashes', text: '"quoted" \\ back\\\\slash \\n not a newline' },
    { name: 'non-ASCII', text: 'Grüße, 東京, emoji 🧪, RTL שלום' },
    { name: 'line and paragraph separators', text: 'a\u2028b\u2029c' },
    { name: 'control characters', text: '\u0000\u0001\u001b[31m\u007f' },
    { name: 'large', text: 'x'.repeat(256 * 1024) },
  ];
  for (const { name, text } of texts) {
    test(`echo returns ${name} text unchanged`, async () => {
      const result = await echo(client, text);
      assert.deepEqual(result.content, [{ type: 'text', text }]);
    });
  }

  test('wait answers after its delay', async () => {
    const result = await client.callTool({ name: 'wait', arguments: { ms: 250 } }, undefined, kRequest);
    assert.deepEqual(result.content, [{ type: 'text', text: 'waited 250 ms' }]);
  });

  test('a 5 MB image arrives whole', async () => {
    const result = await client.callTool({ name: 'image', arguments: { bytes: kImageBytes } }, undefined, kRequest);
    assert.equal(result.content.length, 1);
    const [item] = result.content;
    assert.equal(item.type, 'image');
    assert.equal(item.mimeType, 'image/png');
    const bytes = Buffer.from(item.data, 'base64');
    assert.equal(bytes.length, kImageBytes);
    assert.equal(sha256(bytes), sha256(imageBytes(kImageBytes)));
  });

  test('five calls at once are in flight together', async () => {
    const ms = 1500;
    const firstNew = server.toolCalls.length;
    const results = await Promise.all(
      Array.from({ length: 5 }, () => client.callTool({ name: 'wait', arguments: { ms } }, undefined, kRequest)),
    );
    for (const result of results) assert.deepEqual(result.content, [{ type: 'text', text: `waited ${ms} ms` }]);
    const calls = server.toolCalls.slice(firstNew).filter((c) => c.name === 'wait');
    assert.equal(calls.length, 5);
    // Overlap, not speed: had the bridge sent them one after another, the
    // last would have started only after the first had ended.
    const lastStart = Math.max(...calls.map((c) => c.startedAt));
    const firstEnd = Math.min(...calls.map((c) => c.endedAt));
    assert.ok(lastStart < firstEnd, 'the five calls never were all pending at the same time');
  });

  test('ping is answered', async () => {
    assert.deepEqual(await client.ping(kRequest), {});
  });

  test("the server's JSON-RPC errors come through unchanged", async () => {
    await assert.rejects(client.request({ method: 'resources/list' }, ListResourcesResultSchema, kRequest), (error) => {
      assert.equal(error.code, -32601);
      return true;
    });
    assert.equal(bridge.transport.child.exitCode, null);
  });

  test('close ends the session with one DELETE and exit status 0', async () => {
    await closeBridge(bridge, server);
    const deletes = server.log.filter((e) => e.method === 'DELETE');
    assert.equal(deletes.length, 1);
    assert.equal(server.log.at(-1), deletes[0], 'DELETE was not the last request');
    assert.equal(deletes[0].status, 200);
  });

  test('every request carried the expected headers', () => {
    const [init, ...rest] = server.log;
    const sessionID = init.sessionID;
    assert.ok(sessionID, 'the server issued no session id');
    for (const entry of server.log) {
      const what = `${entry.method} ${entry.rpc.join(',')}`;
      assert.equal(bearer(entry), server.token, what);
      assert.equal(entry.headers['user-agent'], kUserAgent, what);
      if (entry.method === 'POST') {
        assert.match(entry.headers['content-type'] ?? '', /^application\/json\b/, what);
        assert.match(entry.headers.accept ?? '', /application\/json/, what);
        assert.match(entry.headers.accept ?? '', /text\/event-stream/, what);
      }
    }
    for (const entry of rest) {
      const what = `${entry.method} ${entry.rpc.join(',')}`;
      assert.equal(entry.headers['mcp-session-id'], sessionID, what);
      assert.equal(entry.headers['mcp-protocol-version'], LATEST_PROTOCOL_VERSION, what);
    }
  });
});

describe('credentials are read again for every message', kTestTimeout, () => {
  test('a token rotated in mcp.json is used for the next call', async (t) => {
    const server = await newServer(t);
    const bridge = await openBridge(t, server);
    const pid = bridge.transport.pid;
    await echo(bridge.client, 'before');
    const fresh = await server.rotateToken();
    const result = await echo(bridge.client, 'after');
    assert.deepEqual(result.content, [{ type: 'text', text: 'after' }]);
    assert.equal(bridge.transport.pid, pid);
    const calls = server.log.filter((e) => e.rpc.includes('tools/call'));
    assert.deepEqual(calls.map((e) => e.status), [200, 200]);
    assert.equal(bearer(calls[1]), fresh);
    assert.equal(server.log.filter((e) => e.rpc.includes('initialize')).length, 1);
    await closeBridge(bridge, server);
  });

  test('a refused token answers -32001 until mcp.json is rewritten', async (t) => {
    const server = await newServer(t);
    const bridge = await openBridge(t, server);
    await server.rotateToken({ writeConfig: false });
    await assertBridgeError(echo(bridge.client, 'refused'), -32001, bridge);
    const refused = server.log.filter((e) => e.rpc.includes('tools/call'));
    assert.deepEqual(refused.map((e) => e.status), [401]);
    assert.match(bridge.stderr, /^tessaril-mcp: /m);

    await server.writeConfig();
    const result = await echo(bridge.client, 'accepted');
    assert.deepEqual(result.content, [{ type: 'text', text: 'accepted' }]);
    await closeBridge(bridge, server);
  });

  test('the named token in mcp-bridge.json wins over mcp.json', async (t) => {
    const server = await newServer(t, { bridgeTokenName: 'interop-agent', exclusiveBridgeToken: true });
    const bridge = await openBridge(t, server);
    const result = await echo(bridge.client, 'named');
    assert.deepEqual(result.content, [{ type: 'text', text: 'named' }]);
    await closeBridge(bridge, server);
    // Sorted: the notification and the call may pass each other in the
    // bridge. The GET for the server's own stream comes when it comes.
    const posted = server.log.filter((e) => e.method !== 'GET');
    assert.deepEqual(posted.map((e) => [e.method, ...e.rpc].join(' ')).sort(), [
      'DELETE',
      'POST initialize',
      'POST notifications/initialized',
      'POST tools/call',
    ]);
    for (const entry of server.log) assert.equal(bearer(entry), server.bridgeToken, entry.method);
  });
});

describe('when the server goes away', kTestTimeout, () => {
  test('a pending call fails with -32000 instead of hanging', async (t) => {
    const server = await newServer(t);
    const bridge = await openBridge(t, server);
    const pending = bridge.client.callTool({ name: 'wait', arguments: { ms: 30_000 } }, undefined, kRequest);
    await server.toolCallStarted('wait');
    await server.stop();
    await assertBridgeError(pending, -32000, bridge);
    assert.match(bridge.stderr, /^tessaril-mcp: /m);
    await closeBridge(bridge, server);
  });

  test('every later request fails with -32000, notifications get no answer', async (t) => {
    const server = await newServer(t);
    const bridge = await openBridge(t, server);
    await echo(bridge.client, 'still there');
    await server.stop();
    const { client, transport } = bridge;
    // An answer to this would be an unexpected response, caught on close.
    await transport.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 999 } });
    const requests = [
      { name: 'tools/call', send: () => echo(client, 'gone') },
      { name: 'tools/list', send: () => client.listTools(undefined, kRequest) },
      { name: 'ping', send: () => client.ping(kRequest) },
    ];
    for (const { name, send } of requests) {
      await t.test(name, () => assertBridgeError(send(), -32000, bridge));
    }
    assert.match(bridge.stderr, /^tessaril-mcp: /m);
    await closeBridge(bridge, server);
  });

  // The browser restarted and forgot the session: the bridge opens a new one
  // with the agent's own initialize, and the call goes through in it.
  test('a request in a session the server forgot goes through in a new one', async (t) => {
    const server = await newServer(t);
    const bridge = spawnBridge(t, server);
    bridge.send({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: LATEST_PROTOCOL_VERSION, capabilities: {}, clientInfo: { name: 'raw', version: '0.0.0' } },
    });
    assert.equal(JSON.parse(await bridge.nextLine()).id, 1);
    bridge.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    // Forgotten only once the notification is through, or it would meet the
    // 404 as well.
    await server.requestSeen((e) => e.rpc.includes('notifications/initialized'));
    const sessionID = server.log[0].sessionID;
    await server.endSessions();

    bridge.send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'echo', arguments: { text: 'forgotten' } } });
    const answer = JSON.parse(await bridge.nextLine());
    assert.equal(answer.id, 2);
    assert.deepEqual(answer.result.content, [{ type: 'text', text: 'forgotten' }]);
    const calls = server.log.filter((e) => e.rpc.includes('tools/call'));
    assert.deepEqual(calls.map((e) => e.status), [404, 200]);
    assert.equal(calls[0].headers['mcp-session-id'], sessionID);
    const reopened = server.log.filter((e) => e.rpc.includes('initialize'));
    assert.equal(reopened.length, 2);
    assert.equal(reopened[1].headers['mcp-session-id'], undefined);
    assert.notEqual(calls[1].headers['mcp-session-id'], sessionID);
    assert.equal(calls[1].headers['mcp-session-id'], reopened[1].sessionID);
    assert.match(bridge.stderr, /^tessaril-mcp: Tessaril's MCP session ended/m);

    bridge.child.stdin.end();
    const { code, signal } = await bridge.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `bridge exit; stderr:\n${bridge.stderr}`);
    assert.equal(bridge.lines.length, 0, `unexpected lines: ${bridge.lines.join('\n')}`);
    assertNoTokenLeak(bridge, server);
  });

  test('initialize fails with -32000 when no server is listening', async (t) => {
    const server = await newServer(t);
    await server.stop();
    const bridge = await openBridge(t, server, { connect: false });
    await assert.rejects(bridge.client.connect(bridge.transport, kRequest), (error) => {
      assert.ok(error instanceof McpError, `not a JSON-RPC error: ${error}`);
      assert.equal(error.code, -32000);
      assert.doesNotMatch(error.message, /Connection closed|Request timed out/);
      return true;
    });
    // A failed connect makes the SDK close the transport itself.
    const { code, signal } = await bridge.transport.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.match(bridge.stderr, /^tessaril-mcp: /m);
    assertNoTokenLeak(bridge, server);
  });
});

// --check runs on its own, outside any agent, so it is started directly.
function runCheck(server) {
  const started = bridgeCommand('--check');
  const child = spawn(started.command, started.args, {
    env: bridgeEnvironment(path.dirname(server.configPath)),
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 30_000,
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (chunk) => (stdout += chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  return new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('close', (code, signal) => resolve({ code, signal, stdout, stderr }));
  });
}

describe('tessaril-mcp --check', kTestTimeout, () => {
  const cases = [
    { name: 'reports the tools with the token from mcp.json', options: {}, ok: true },
    {
      name: 'reports the tools with the named token',
      options: { bridgeTokenName: 'interop-agent', exclusiveBridgeToken: true },
      ok: true,
    },
    { name: 'fails in one line when no server is listening', prepare: (server) => server.stop(), ok: false },
    {
      name: 'fails in one line when the token is refused',
      prepare: (server) => server.rotateToken({ writeConfig: false }),
      ok: false,
    },
  ];
  for (const { name, options = {}, prepare, ok } of cases) {
    test(name, async (t) => {
      const server = await newServer(t, options);
      await prepare?.(server);
      const result = await runCheck(server);
      for (const token of server.issuedTokens) {
        assert.ok(!result.stdout.includes(token) && !result.stderr.includes(token), 'output shows a token');
      }
      if (ok) {
        assert.deepEqual({ code: result.code, stderr: result.stderr }, { code: 0, stderr: '' });
        assert.match(result.stdout, new RegExp(`^ok: 3 tools at ${server.url}, token \\S[^\\n]*\\n$`));
        // One request outside any session: the probe the browser answers.
        const seen = server.log.map((e) => ({
          request: [e.method, ...e.rpc].join(' '),
          session: e.headers['mcp-session-id'] ?? null,
          status: e.status,
        }));
        assert.deepEqual(seen, [{ request: 'POST tools/list', session: null, status: 200 }]);
      } else {
        assert.deepEqual({ code: result.code, stdout: result.stdout }, { code: 1, stdout: '' });
        assert.match(result.stderr, /^tessaril-mcp: [^\n]+\n$/);
      }
    });
  }
});
