// Stands in for the bridge when tests/agents/run.mjs measures what an agent
// does to the server it starts: a minimal stdio MCP server (one tool, echo)
// that records, as JSON lines in LOG, the folder it was started in, its
// environment's names, every message, the end of its input and each signal
// (none of which ends it), and keeps LOG.beat's time fresh so that the
// moment a SIGKILL took it is known. It writes a marker line on stderr, to
// be looked for wherever the agent keeps a server's stderr.
//
//   node probe.mjs LOG [DELAY_MS]    DELAY_MS: hold the initialize answer
//
// It ends itself 15 s after its input ends or the first signal, whichever
// comes first, so that an agent that only closes its input leaves nothing.
import fs from 'node:fs';
import readline from 'node:readline';

const [logPath, delayText] = process.argv.slice(2);
const delayMs = Number(delayText ?? 0);
const started = Date.now();
const record = (event, extra = {}) =>
  fs.appendFileSync(logPath, `${JSON.stringify({ ms: Date.now() - started, at: Date.now(), event, ...extra })}\n`);
// Written aside and renamed, so that a SIGKILL during a write never leaves
// an empty file.
const beat = () => {
  fs.writeFileSync(`${logPath}.beat.tmp`, String(Date.now()));
  fs.renameSync(`${logPath}.beat.tmp`, `${logPath}.beat`);
};
setInterval(beat, 20);
beat();

const kStderrMarker = 'tessaril-probe: a line on standard error';
process.stderr.write(`${kStderrMarker} (pid ${process.pid})\n`);
record('start', {
  pid: process.pid,
  ppid: process.ppid,
  cwd: process.cwd(),
  argv: process.argv.slice(2),
  env: Object.keys(process.env).sort(),
  tessarilEnv: Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('TESSARIL_'))),
});

let ending = null;
const endSoon = () => {
  ending ??= setTimeout(() => {
    record('exit-by-itself');
    process.exit(0);
  }, 15_000);
};
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGPIPE', 'SIGUSR1', 'SIGUSR2']) {
  process.on(signal, () => {
    record('signal', { signal });
    endSoon();
  });
}

const send = (message) => {
  try {
    process.stdout.write(`${JSON.stringify(message)}\n`);
  } catch {
    // Output closed: the agent has gone, which the log already shows.
  }
};
process.stdout.on('error', () => record('stdout-error'));

const tools = [
  {
    name: 'echo',
    description: 'Returns its text argument unchanged.',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
];

async function answer(message) {
  const { id, method, params } = message;
  if (method === 'initialize') {
    if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
    send({
      jsonrpc: '2.0',
      id,
      result: {
        protocolVersion: params?.protocolVersion ?? '2025-06-18',
        capabilities: { tools: {} },
        serverInfo: { name: 'tessaril-probe', version: '0.0.0' },
      },
    });
  } else if (method === 'tools/list') {
    send({ jsonrpc: '2.0', id, result: { tools } });
  } else if (method === 'tools/call') {
    send({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text: String(params?.arguments?.text ?? '') }] } });
  } else if (method === 'ping') {
    send({ jsonrpc: '2.0', id, result: {} });
  } else if (id !== undefined && method !== undefined) {
    send({ jsonrpc: '2.0', id, error: { code: -32601, message: `no method ${method}` } });
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    record('not-json', { line: line.slice(0, 200) });
    return;
  }
  record('message', { method: message.method ?? 'response', id: message.id });
  answer(message).catch((error) => record('error', { message: String(error) }));
});
lines.on('close', () => {
  record('stdin-end');
  endSoon();
});
