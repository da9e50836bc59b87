// What the tests against servers nobody here wrote share: a free port on
// 127.0.0.1, such a server as a child process, and an SDK client that
// reaches it through the bridge.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const kRequest = { timeout: 20_000 };
const binary = process.env.TESSARIL_BINARY ?? path.join(here, '..', '..', 'build', 'tessaril-mcp');

export async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// `script` (in this folder) with `env`, once its stderr says `ready`;
// `said` gathers its stdout, stop() ends it.
export async function startServer(script, env, ready) {
  const child = spawn(process.execPath, [path.join(here, script)], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { child, said: '' };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    server.said += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    let heard = '';
    const timer = setTimeout(() => reject(new Error(`${script} did not start: ${heard}`)), 20_000);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      heard += chunk;
      if (heard.includes(ready)) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  server.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  return server;
}

// An SDK client connected through the bridge to http://127.0.0.1:<port>/mcp.
export async function connectThroughBridge(port, { capabilities = {}, setUp = () => {} } = {}) {
  const dataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'tessaril-third-party-'));
  await fs.writeFile(
    path.join(dataDir, 'mcp.json'),
    JSON.stringify({ url: `http://127.0.0.1:${port}/mcp`, token: 'third-party-token' }),
  );
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!name.startsWith('TESSARIL_')) env[name] = value;
  }
  env.TESSARIL_DATA_DIR = dataDir;
  const transport = new StdioClientTransport({ command: binary, args: [], env, stderr: 'pipe' });
  const bridge = { transport, stderr: '', errors: [] };
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => {
    bridge.stderr += chunk;
  });
  bridge.client = new Client({ name: 'tessaril-third-party', version: '0.2.0' }, { capabilities });
  bridge.client.onerror = (error) => bridge.errors.push(error);
  setUp(bridge.client);
  await bridge.client.connect(transport, kRequest);
  bridge.close = async () => {
    await bridge.client.close();
    await fs.rm(dataDir, { recursive: true, force: true });
    assert.doesNotMatch(bridge.stderr, /third-party-token/);
  };
  return bridge;
}

export async function until(what, condition) {
  for (let i = 0; i < 200; ++i) {
    if (condition()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`waited 10 s for ${what}`);
}
