// Plays a short MCP session through the bridge the way an agent would, and
// shows the wire: "> " for each line written to the bridge's stdin, "< " for
// each line it answers with. The bridge finds the server the usual way, so
// the caller sets TESSARIL_DATA_DIR (or TESSARIL_MCP_URL/TOKEN).
//
//   node demo-session.mjs [path/to/tessaril-mcp]
//
// Exits non-zero if an answer is missing, is an error, or the bridge does not
// exit cleanly at the end of its input.

import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? process.env.TESSARIL_BINARY ?? path.join(here, '../../build/tessaril-mcp'));
const kAnswerTimeoutMs = 15_000;
const kExitTimeoutMs = 10_000;

const script = [
  {
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: {
      protocolVersion: '2025-11-25',
      capabilities: {},
      clientInfo: { name: 'tessaril-demo', version: '0.2.0' },
    },
  },
  { jsonrpc: '2.0', method: 'notifications/initialized' },
  { jsonrpc: '2.0', id: 2, method: 'tools/list' },
  {
    jsonrpc: '2.0',
    id: 3,
    method: 'tools/call',
    params: { name: 'echo', arguments: { text: 'Hello from the tessaril-mcp demo' } },
  },
];

const bridge = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const exited = new Promise((resolve) => bridge.once('exit', (code, signal) => resolve({ code, signal })));
bridge.once('error', (error) => {
  console.error(`demo: cannot start ${binary}: ${error.message}`);
  process.exit(1);
});

const waiting = new Map();
readline.createInterface({ input: bridge.stdout }).on('line', (line) => {
  console.log(`< ${line}`);
  let id;
  try {
    id = JSON.parse(line).id;
  } catch {
    return;
  }
  waiting.get(id)?.(JSON.parse(line));
});

function answerTo(id) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to request ${id} within ${kAnswerTimeoutMs} ms`)), kAnswerTimeoutMs);
    waiting.set(id, (message) => {
      clearTimeout(timer);
      resolve(message);
    });
  });
}

function timeout(ms, what) {
  return new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms).unref());
}

async function play() {
  for (const message of script) {
    // Registered before writing, so an answer can't slip past unseen.
    const answer = 'id' in message ? answerTo(message.id) : null;
    const line = JSON.stringify(message);
    console.log(`> ${line}`);
    bridge.stdin.write(`${line}\n`);
    if (answer) {
      const reply = await answer;
      if (reply.error) throw new Error(`${message.method} failed: ${reply.error.message} (${reply.error.code})`);
    }
  }
  bridge.stdin.end();
  const { code, signal } = await Promise.race([exited, timeout(kExitTimeoutMs, 'the bridge did not exit at the end of its input')]);
  if (code !== 0) throw new Error(`the bridge exited with ${signal ?? `status ${code}`}`);
}

play().then(
  () => process.exit(0),
  (error) => {
    console.error(`demo: ${error.message}`);
    if (bridge.exitCode === null) bridge.kill('SIGTERM');
    process.exit(1);
  },
);
