// The bridge between the MCP SDK's stdio client and a server made with the
// fastmcp framework, in its httpStream mode: answers as event streams, and
// as JSON.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { connectThroughBridge, freePort, kRequest, startServer } from './third-party.mjs';

for (const [mode, env] of [
  ['event streams', {}],
  ['JSON', { JSON_ANSWERS: '1' }],
]) {
  describe(`a session with a fastmcp server answering in ${mode}`, { timeout: 60_000 }, () => {
    test('tools are listed and called: a 5 MB image, progress during a call', async (t) => {
      const port = await freePort();
      const server = await startServer('fastmcp-server.mjs', { ...env, PORT: String(port) }, 'listening on port');
      t.after(() => server.stop());
      const bridge = await connectThroughBridge(port);
      const { tools } = await bridge.client.listTools(undefined, kRequest);
      assert.deepEqual(tools.map((tool) => tool.name).sort(), ['count', 'echo', 'screenshot']);
      const shot = await bridge.client.callTool({ name: 'screenshot', arguments: {} }, undefined, kRequest);
      assert.equal(shot.content[0].type, 'image');
      assert.equal(shot.content[0].data.length, 5_000_000);
      const echoed = await bridge.client.callTool({ name: 'echo', arguments: { text: 'hi' } }, undefined, kRequest);
      assert.deepEqual(echoed.content, [{ type: 'text', text: 'echo: hi' }]);
      const progress = [];
      const counted = await bridge.client.callTool({ name: 'count', arguments: {} }, undefined, {
        ...kRequest,
        onprogress: (p) => progress.push(p.progress),
      });
      assert.deepEqual(counted.content, [{ type: 'text', text: 'counted' }]);
      if (mode === 'event streams') assert.deepEqual(progress.slice(0, 2), [1, 2]);
      await bridge.close();
      assert.deepEqual(bridge.errors.map(String), []);
    });
  });
}
