// The bridge between the MCP SDK's stdio client and a server nobody here
// wrote: the MCP project's "everything" server as shipped, in its
// Streamable HTTP mode, which answers with event streams. One session goes
// through tools, resources, prompts, progress during a call, the server's
// own elicitation request, a cancelled call, a restart of the server, and a
// SIGTERM during a call.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';

import { connectThroughBridge, freePort, kRequest, startServer, until } from './third-party.mjs';

const kSuite = { timeout: 120_000 };

function startEverything(port) {
  return startServer('everything-server.mjs', { PORT: String(port) }, 'listening on port');
}

describe('a session with a server nobody here wrote', kSuite, () => {
  let port;
  let server;
  let bridge;
  let client;
  const progress = [];
  const elicited = [];

  before(async () => {
    port = await freePort();
    server = await startEverything(port);
    bridge = await connectThroughBridge(port, {
      capabilities: { elicitation: {} },
      setUp: (c) =>
        c.setRequestHandler(ElicitRequestSchema, async (request) => {
          elicited.push(request.params.message);
          return { action: 'decline' };
        }),
    });
    client = bridge.client;
  });

  after(async () => {
    await bridge?.close();
    await server?.stop();
  });

  test('tools, resources and prompts come through the event streams', async () => {
    const { tools } = await client.listTools(undefined, kRequest);
    const names = tools.map((t) => t.name);
    for (const name of ['echo', 'get-tiny-image', 'trigger-long-running-operation']) {
      assert.ok(names.includes(name), `no ${name} among ${names}`);
    }
    const echoed = await client.callTool({ name: 'echo', arguments: { message: 'through the bridge' } }, undefined, kRequest);
    assert.match(echoed.content[0].text, /through the bridge/);
    const image = await client.callTool({ name: 'get-tiny-image', arguments: {} }, undefined, kRequest);
    assert.ok(image.content.some((c) => c.type === 'image' && c.data.length > 0));
    const { resources } = await client.listResources(undefined, kRequest);
    assert.ok(resources.length > 0);
    const read = await client.readResource({ uri: resources[0].uri }, kRequest);
    assert.ok(read.contents.length > 0);
    const { prompts } = await client.listPrompts(undefined, kRequest);
    assert.ok(prompts.some((p) => p.name === 'simple-prompt'));
    const prompt = await client.getPrompt({ name: 'simple-prompt' }, kRequest);
    assert.ok(prompt.messages.length > 0);
  });

  test('progress reaches the agent while the call runs', async () => {
    const result = await client.callTool(
      { name: 'trigger-long-running-operation', arguments: { duration: 1, steps: 3 } },
      undefined,
      { ...kRequest, onprogress: (p) => progress.push(p.progress) },
    );
    // The client may drop the last one, which comes just before the result.
    assert.deepEqual(progress.slice(0, 2), [1, 2]);
    assert.match(result.content[0].text, /completed/);
  });

  test("the server's own request is answered by the agent", async () => {
    const result = await client.callTool({ name: 'trigger-elicitation-request', arguments: {} }, undefined, kRequest);
    assert.equal(elicited.length, 1);
    assert.match(JSON.stringify(result.content), /decline/i);
  });

  test('a cancelled call gets no answer, and the session goes on', async () => {
    const abort = new AbortController();
    const started = [];
    const call = client.callTool(
      { name: 'trigger-long-running-operation', arguments: { duration: 10, steps: 10 } },
      undefined,
      { ...kRequest, signal: abort.signal, onprogress: (p) => started.push(p.progress) },
    );
    await until('the first progress notification', () => started.length > 0);
    abort.abort('the user stopped it');
    await assert.rejects(call);
    const echoed = await client.callTool({ name: 'echo', arguments: { message: 'after' } }, undefined, kRequest);
    assert.match(echoed.content[0].text, /after/);
  });

  test('after the server restarts, the next call succeeds', async () => {
    await server.stop();
    server = await startEverything(port);
    const echoed = await client.callTool({ name: 'echo', arguments: { message: 'again' } }, undefined, kRequest);
    assert.match(echoed.content[0].text, /again/);
    assert.match(bridge.stderr, /tessaril-mcp: Tessaril's MCP session ended/);
  });

  test('SIGTERM during a call ends the session and the bridge', async () => {
    const call = client
      .callTool({ name: 'trigger-long-running-operation', arguments: { duration: 10, steps: 2 } }, undefined, kRequest)
      .catch((error) => error);
    await until('the call to reach the server', () => server.said.includes('Received MCP POST request'));
    const child = bridge.transport._process;
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    child.kill('SIGTERM');
    const { code } = await exited;
    assert.equal(code, 128 + 15);
    await until('the DELETE', () => server.said.includes('Received session termination request'));
    await call;
  });
});
