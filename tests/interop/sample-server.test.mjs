// The sample server is itself checked against the SDK's own HTTP client, so
// that a failure in the bridge tests can be blamed on the bridge and not on
// the stand-in it talks to.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

import { imageBytes, startServer } from './sample-server.mjs';

const kTestTimeout = { timeout: 30_000 };

async function withServer(t, options = {}) {
  const dataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'tessaril-sample-'));
  const server = await startServer({ dataDir, ...options });
  t.after(async () => {
    await server.stop();
    await fs.rm(dataDir, { recursive: true, force: true });
  });
  return server;
}

async function connectHttp(server, token) {
  const client = new Client({ name: 'sample-check', version: '0.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(server.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  await client.connect(transport);
  return { client, transport };
}

function post(server, token, message, headers = {}) {
  return fetch(server.url, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
      ...headers,
    },
    body: JSON.stringify(message),
  });
}

const initialize = {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: {
    protocolVersion: LATEST_PROTOCOL_VERSION,
    capabilities: {},
    clientInfo: { name: 'raw', version: '0.0.0' },
  },
};

describe('sample server', kTestTimeout, () => {
  test('writes mcp.json as the browser does', async (t) => {
    const server = await withServer(t);
    const config = JSON.parse(await fs.readFile(server.configPath, 'utf8'));
    assert.deepEqual(config, { url: server.url, token: server.token });
    await assert.rejects(fs.access(server.bridgeConfigPath));
  });

  test('serves the SDK client its tools, ping and session end', async (t) => {
    const server = await withServer(t);
    const { client, transport } = await connectHttp(server, server.token);

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name).sort(), ['echo', 'image', 'wait']);
    const echoed = await client.callTool({ name: 'echo', arguments: { text: 'héllo "x"\n' } });
    assert.deepEqual(echoed.content, [{ type: 'text', text: 'héllo "x"\n' }]);
    const waited = await client.callTool({ name: 'wait', arguments: { ms: 5 } });
    assert.equal(waited.content[0].text, 'waited 5 ms');
    const image = await client.callTool({ name: 'image', arguments: { bytes: 1000 } });
    assert.equal(image.content[0].mimeType, 'image/png');
    const digest = (b) => createHash('sha256').update(b).digest('hex');
    assert.equal(digest(Buffer.from(image.content[0].data, 'base64')), digest(imageBytes(1000)));
    assert.deepEqual(await client.ping(), {});

    const sessionID = transport.sessionId;
    assert.ok(sessionID);
    await transport.terminateSession();
    await client.close();

    const deletes = server.log.filter((e) => e.method === 'DELETE');
    assert.equal(deletes.length, 1);
    assert.equal(deletes[0].status, 200);
    const notification = server.log.find((e) => e.rpc.includes('notifications/initialized'));
    assert.equal(notification.status, 202);
    for (const entry of server.log.slice(1)) {
      assert.equal(entry.headers['mcp-session-id'], sessionID, `${entry.method} ${entry.rpc}`);
    }
  });

  // What the reference transport demands of any client, the bridge included.
  const refusals = [
    { name: 'no token', headers: { Authorization: '' }, status: 401 },
    { name: 'wrong token', headers: { Authorization: 'Bearer nope' }, status: 401 },
    { name: 'Accept without event-stream', headers: { Accept: 'application/json' }, status: 406 },
    { name: 'Accept without json', headers: { Accept: 'text/event-stream' }, status: 406 },
    { name: 'text Content-Type', headers: { 'Content-Type': 'text/plain' }, status: 415 },
  ];
  for (const { name, headers, status } of refusals) {
    test(`refuses initialize with ${name} (${status})`, async (t) => {
      const server = await withServer(t);
      const reply = await post(server, server.token, initialize, headers);
      assert.equal(reply.status, status);
      const body = await reply.json();
      assert.equal(body.jsonrpc, '2.0');
      assert.equal(typeof body.error.code, 'number');
    });
  }

  test('answers JSON, issues a session id and checks it afterwards', async (t) => {
    const server = await withServer(t);
    const init = await post(server, server.token, initialize);
    assert.equal(init.status, 200);
    assert.match(init.headers.get('content-type'), /^application\/json/);
    const sessionID = init.headers.get('mcp-session-id');
    assert.ok(sessionID);
    assert.equal((await init.json()).result.protocolVersion, LATEST_PROTOCOL_VERSION);

    const session = { 'Mcp-Session-Id': sessionID, 'MCP-Protocol-Version': LATEST_PROTOCOL_VERSION };
    const note = await post(server, server.token, { jsonrpc: '2.0', method: 'notifications/initialized' }, session);
    assert.equal(note.status, 202);
    assert.equal(await note.text(), '');

    const otherSession = await post(server, server.token, { jsonrpc: '2.0', id: 3, method: 'ping' }, {
      ...session,
      'Mcp-Session-Id': 'not-a-session',
    });
    assert.equal(otherSession.status, 404);
    const badVersion = await post(server, server.token, { jsonrpc: '2.0', id: 4, method: 'ping' }, {
      ...session,
      'MCP-Protocol-Version': '1999-01-01',
    });
    assert.equal(badVersion.status, 400);

    const end = await fetch(server.url, {
      method: 'DELETE',
      headers: { Authorization: `Bearer ${server.token}`, ...session },
    });
    assert.equal(end.status, 200);
    const afterEnd = await post(server, server.token, { jsonrpc: '2.0', id: 5, method: 'ping' }, session);
    assert.equal(afterEnd.status, 404);
  });

  // The way the browser is probed: no initialize, no session.
  test('answers requests that name no session, each on its own', async (t) => {
    const server = await withServer(t);
    for (const id of [1, 2]) {
      const reply = await post(server, server.token, { jsonrpc: '2.0', id, method: 'tools/list' });
      assert.equal(reply.status, 200);
      assert.equal(reply.headers.get('mcp-session-id'), null);
      const body = await reply.json();
      assert.equal(body.id, id);
      assert.deepEqual(body.result.tools.map((tool) => tool.name).sort(), ['echo', 'image', 'wait']);
    }
    const call = await post(server, server.token, {
      jsonrpc: '2.0',
      id: 3,
      method: 'tools/call',
      params: { name: 'echo', arguments: { text: 'no session' } },
    });
    assert.deepEqual((await call.json()).result.content, [{ type: 'text', text: 'no session' }]);
    const end = await fetch(server.url, { method: 'DELETE', headers: { Authorization: `Bearer ${server.token}` } });
    assert.equal(end.status, 400);
  });

  test('logs the body of each answer as sent', async (t) => {
    const server = await withServer(t);
    const reply = await post(server, server.token, { jsonrpc: '2.0', id: 7, method: 'ping' }, {
      'Mcp-Session-Id': 'not-a-session',
    });
    assert.equal(reply.status, 404);
    const text = await reply.text();
    assert.deepEqual(JSON.parse(text), { jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null });
    const [entry] = server.log;
    assert.equal(entry.answer, text);
  });

  test('rotating the token refuses the old one and rewrites mcp.json', async (t) => {
    const server = await withServer(t);
    const old = server.token;
    const fresh = await server.rotateToken();
    assert.notEqual(fresh, old);
    assert.equal((await post(server, old, initialize)).status, 401);
    assert.equal((await post(server, fresh, initialize)).status, 200);
    const config = JSON.parse(await fs.readFile(server.configPath, 'utf8'));
    assert.equal(config.token, fresh);
  });

  test('an exclusive bridge token is the only one accepted', async (t) => {
    const server = await withServer(t, { bridgeTokenName: 'interop', exclusiveBridgeToken: true });
    const named = JSON.parse(await fs.readFile(server.bridgeConfigPath, 'utf8'));
    assert.deepEqual(named, { token: server.bridgeToken, name: 'interop' });
    assert.equal((await post(server, server.token, initialize)).status, 401);
    const { client } = await connectHttp(server, server.bridgeToken);
    await client.close();
  });
});
