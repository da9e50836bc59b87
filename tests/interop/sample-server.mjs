// A stand-in for the browser's built-in MCP server, made from the SDK's own
// server classes so that the bridge meets the reference Streamable HTTP
// transport (JSON-response mode, stateful sessions) rather than our idea of it.
//
// Like the browser it binds 127.0.0.1, insists on `Authorization: Bearer`,
// answers a request that names no session, writes mcp.json (and optionally
// mcp-bridge.json) into a data folder, and can rotate its token while running.
// Every HTTP request is logged with its headers, final status and (up to a
// size) the body of its answer, so tests can assert what the bridge sent and
// compare what it wrote with what it was given.
//
// As a module: `startServer({dataDir, ...})`. As a command:
//   node sample-server.mjs --data-dir DIR [--bridge-token NAME]
// prints the URL once listening and stops on SIGTERM/SIGINT, or when its
// stdin is a pipe and that pipe closes (so it never outlives its parent).

import { randomBytes, randomUUID } from 'node:crypto';
import { EventEmitter } from 'node:events';
import { fstatSync } from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const kMcpPath = '/mcp';
const kMaxImageBytes = 64 * 1024 * 1024;
const kMaxWaitMs = 120_000;
const kMaxRecordedAnswer = 64 * 1024;

const kPngSignature = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

// Deterministic so that a test can rebuild the exact bytes and compare: a
// truncated or re-encoded image must not pass a length check by luck.
export function imageBytes(count) {
  const out = Buffer.alloc(count);
  for (let i = 0; i < count; i++) {
    out[i] = i < kPngSignature.length ? kPngSignature[i] : (i * 131 + 7) & 0xff;
  }
  return out;
}

function newToken() {
  return randomBytes(24).toString('hex');
}

// Written whole then renamed, as the browser does, so a reader never sees
// half a file.
async function writeJsonAtomically(file, value) {
  const tmp = `${file}.${process.pid}.${randomUUID()}.tmp`;
  await fs.writeFile(tmp, JSON.stringify(value, null, 2) + '\n', { mode: 0o600 });
  await fs.rename(tmp, file);
}

function jsonRpcError(res, status, code, message, extraHeaders = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...extraHeaders });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Copies what is written to res into entry.answer. Bodies past
// kMaxRecordedAnswer (the images) are not kept.
function recordAnswer(res, entry) {
  const chunks = [];
  let size = 0;
  const keep = (chunk, encoding) => {
    if (chunk === undefined || chunk === null || typeof chunk === 'function') return;
    const bytes =
      typeof chunk === 'string'
        ? Buffer.from(chunk, typeof encoding === 'string' ? encoding : 'utf8')
        : Buffer.from(chunk);
    size += bytes.length;
    if (size <= kMaxRecordedAnswer) chunks.push(bytes);
  };
  const write = res.write;
  const end = res.end;
  res.write = function (...args) {
    keep(...args);
    return write.apply(this, args);
  };
  res.end = function (...args) {
    keep(...args);
    return end.apply(this, args);
  };
  res.on('finish', () => {
    entry.answer = size <= kMaxRecordedAnswer ? Buffer.concat(chunks).toString('utf8') : null;
  });
}

function rpcMethods(body) {
  const messages = Array.isArray(body) ? body : [body];
  return messages.map((m) => (m && typeof m === 'object' && 'method' in m ? m.method : 'response'));
}

// Waits, unless either signal aborts first. AbortSignal.any would do, but
// Debian 12's Node 18 lacks it; the listeners are removed so that the
// server-wide signal doesn't collect one per call.
async function waitUnlessAborted(ms, signals) {
  const controller = new AbortController();
  const abort = () => controller.abort();
  for (const signal of signals) signal.addEventListener('abort', abort, { once: true });
  try {
    if (signals.some((signal) => signal.aborted)) abort();
    await delay(ms, undefined, { signal: controller.signal });
  } finally {
    for (const signal of signals) signal.removeEventListener('abort', abort);
  }
}

function buildMcpServer(events, stopSignal) {
  const mcp = new McpServer({ name: 'tessaril-sample', version: '0.2.0' });

  // Each tool call is recorded with its wall-clock span so a test can tell
  // whether calls were really in flight together.
  const record = async (name, work) => {
    const entry = { name, startedAt: performance.now(), endedAt: null };
    events.emit('toolStarted', entry);
    try {
      return await work();
    } finally {
      entry.endedAt = performance.now();
      events.emit('toolEnded', entry);
    }
  };

  mcp.registerTool(
    'echo',
    { description: 'Returns its text argument unchanged.', inputSchema: { text: z.string() } },
    async ({ text }) => record('echo', async () => ({ content: [{ type: 'text', text }] })),
  );

  mcp.registerTool(
    'wait',
    {
      description: 'Waits the given number of milliseconds, then answers.',
      inputSchema: { ms: z.number().int().min(0).max(kMaxWaitMs) },
    },
    async ({ ms }, extra) =>
      record('wait', async () => {
        // Stopping the server must not leave timers holding the process open.
        await waitUnlessAborted(ms, [stopSignal, extra.signal]);
        return { content: [{ type: 'text', text: `waited ${ms} ms` }] };
      }),
  );

  mcp.registerTool(
    'image',
    {
      description: 'Returns a PNG-typed image content item of the given size in bytes.',
      inputSchema: { bytes: z.number().int().min(0).max(kMaxImageBytes) },
    },
    async ({ bytes }) =>
      record('image', async () => ({
        content: [{ type: 'image', data: imageBytes(bytes).toString('base64'), mimeType: 'image/png' }],
      })),
  );

  return mcp;
}

// Options:
//   dataDir          folder that receives mcp.json (required)
//   bridgeTokenName  also issue a named token and write mcp-bridge.json
//   exclusiveBridgeToken  accept only the named token (mcp.json's is refused)
//   writeConfig      write mcp.json at start (default true)
export async function startServer({
  dataDir,
  bridgeTokenName = null,
  exclusiveBridgeToken = false,
  writeConfig = true,
} = {}) {
  if (!dataDir) throw new Error('startServer needs a dataDir');
  await fs.mkdir(dataDir, { recursive: true });

  const events = new EventEmitter();
  const stopController = new AbortController();
  const sessions = new Map();
  const log = [];
  const toolCalls = [];
  const issuedTokens = [];
  events.on('toolStarted', (entry) => toolCalls.push(entry));

  let token = newToken();
  issuedTokens.push(token);
  const bridgeToken = bridgeTokenName ? newToken() : null;
  if (bridgeToken) issuedTokens.push(bridgeToken);

  const acceptedTokens = () => {
    const accepted = [];
    if (!(bridgeToken && exclusiveBridgeToken)) accepted.push(token);
    if (bridgeToken) accepted.push(bridgeToken);
    return accepted;
  };

  const isAuthorised = (header) =>
    typeof header === 'string' && acceptedTokens().some((t) => header === `Bearer ${t}`);

  // The browser answers a request that names no session (that is how it is
  // probed), while the SDK's stateful transport would refuse it with 400. So
  // such a request gets a stateless transport and a server of its own, both
  // dropped once the answer is out: a stateless transport serves one request.
  const serveOutsideSession = async (req, res, body) => {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const mcp = buildMcpServer(events, stopController.signal);
    res.on('close', () => {
      mcp.close().catch(() => {});
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, body);
  };

  const handle = async (req, res, entry) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname !== kMcpPath) {
      jsonRpcError(res, 404, -32000, 'Not found');
      return;
    }
    // Read before the token check so refused requests are logged with their
    // JSON-RPC method too.
    let body;
    let parseFailed = false;
    if (req.method === 'POST') {
      try {
        body = JSON.parse(await readBody(req));
        entry.rpc = rpcMethods(body);
      } catch {
        parseFailed = true;
      }
    }
    if (!isAuthorised(req.headers.authorization)) {
      jsonRpcError(res, 401, -32001, 'Unauthorized: missing or invalid bearer token', {
        'WWW-Authenticate': 'Bearer',
      });
      return;
    }
    if (req.method !== 'POST' && req.method !== 'DELETE') {
      // A JSON-response server offers no server-initiated stream on GET.
      jsonRpcError(res, 405, -32000, 'Method not allowed.', { Allow: 'POST, DELETE' });
      return;
    }
    if (parseFailed) {
      jsonRpcError(res, 400, -32700, 'Parse error: Invalid JSON');
      return;
    }

    const sessionID = req.headers['mcp-session-id'];
    let transport = sessionID ? sessions.get(sessionID) : undefined;
    if (!transport) {
      if (sessionID) {
        jsonRpcError(res, 404, -32001, 'Session not found');
        return;
      }
      if (req.method === 'POST' && !isInitializeRequest(body)) {
        await serveOutsideSession(req, res, body);
        return;
      }
      if (req.method !== 'POST') {
        jsonRpcError(res, 400, -32000, 'Bad Request: No valid session ID provided');
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) sessions.delete(transport.sessionId);
      };
      await buildMcpServer(events, stopController.signal).connect(transport);
    }
    await transport.handleRequest(req, res, body);
    entry.sessionID = transport.sessionId ?? null;
  };

  const server = http.createServer((req, res) => {
    const entry = {
      method: req.method,
      path: req.url,
      headers: { ...req.headers },
      rpc: [],
      status: null,
      answer: null, // The body as sent, once finished, unless it was large.
      sessionID: null, // The session this request was handled in, once known.
      startedAt: performance.now(),
    };
    log.push(entry);
    recordAnswer(res, entry);
    res.on('finish', () => {
      entry.status = res.statusCode;
      events.emit('request', entry);
    });
    handle(req, res, entry).catch((error) => {
      if (!res.headersSent) jsonRpcError(res, 500, -32603, `Internal error: ${error.message}`);
      else res.destroy(error);
    });
  });
  // The bridge keeps connections alive between messages; don't let a quiet
  // connection be dropped while a test pauses between calls.
  server.keepAliveTimeout = 60_000;

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const url = `http://127.0.0.1:${port}${kMcpPath}`;
  const configPath = path.join(dataDir, 'mcp.json');
  const bridgeConfigPath = path.join(dataDir, 'mcp-bridge.json');

  const writeMainConfig = () => writeJsonAtomically(configPath, { url, token });
  if (writeConfig) await writeMainConfig();
  if (bridgeToken) await writeJsonAtomically(bridgeConfigPath, { token: bridgeToken, name: bridgeTokenName });

  let stopped = null;
  const handleObject = {
    url,
    port,
    get token() {
      return token;
    },
    bridgeToken,
    bridgeTokenName,
    configPath,
    bridgeConfigPath,
    log,
    toolCalls,
    issuedTokens,
    events,

    // Only the new token is accepted from now on. With writeConfig false the
    // file keeps the stale token until writeConfig() is called, which is how a
    // test provokes a refusal.
    async rotateToken({ writeConfig: rewrite = true } = {}) {
      token = newToken();
      issuedTokens.push(token);
      if (rewrite) await writeMainConfig();
      return token;
    },

    writeConfig: writeMainConfig,

    // Resolves with the first finished request (past or future) that matches,
    // since the bridge may still be sending when the client's call returns.
    requestSeen(predicate) {
      const seen = log.find((e) => e.status !== null && predicate(e));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => {
        const onRequest = (entry) => {
          if (!predicate(entry)) return;
          events.off('request', onRequest);
          resolve(entry);
        };
        events.on('request', onRequest);
      });
    },

    // Resolves with the first tool call (past or future) that matches.
    toolCallStarted(name) {
      const seen = toolCalls.find((c) => c.name === name);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => {
        const onStart = (entry) => {
          if (entry.name !== name) return;
          events.off('toolStarted', onStart);
          resolve(entry);
        };
        events.on('toolStarted', onStart);
      });
    },

    // Forgets every session while staying up, as a browser restarted on the
    // same port would: later requests with an old session id get 404.
    async endSessions() {
      for (const transport of [...sessions.values()]) await transport.close();
      sessions.clear();
    },

    // Drops open connections at once, the way a browser that quits would.
    stop() {
      if (stopped) return stopped;
      stopController.abort();
      stopped = (async () => {
        const closed = new Promise((resolve) => server.close(() => resolve()));
        server.closeAllConnections();
        for (const transport of sessions.values()) await transport.close().catch(() => {});
        sessions.clear();
        await closed;
      })();
      return stopped;
    },
  };
  return handleObject;
}

function parseArgs(argv) {
  const options = { dataDir: null, bridgeTokenName: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--data-dir') options.dataDir = value();
    else if (arg === '--bridge-token') options.bridgeTokenName = value();
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (!options.dataDir) throw new Error('--data-dir DIR is required');
  return options;
}

// Only a pipe or socket says anything by closing: /dev/null ends at once and
// a terminal ends only on ^D, and neither means the parent went away.
function stdinIsPipe() {
  try {
    const stat = fstatSync(0);
    return stat.isFIFO() || stat.isSocket();
  } catch {
    return false;
  }
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`sample-server: ${error.message}\n`);
    process.stderr.write('usage: node sample-server.mjs --data-dir DIR [--bridge-token NAME]\n');
    process.exit(2);
  }
  const server = await startServer(options);
  const shutdown = () => {
    server.stop().then(() => process.exit(0));
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  if (stdinIsPipe()) {
    process.stdin.on('end', shutdown);
    process.stdin.on('close', shutdown);
    process.stdin.resume();
  }
  process.stdout.write(`${server.url}\n`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    process.stderr.write(`sample-server: ${error.stack ?? error}\n`);
    process.exit(1);
  });
}
