// Measures what an entry point costs: start-up (spawn to the first
// initialize answer, a fresh process each time, against the sample server)
// and the memory of the whole process tree it makes once initialized (the
// sum of every process's resident size, read with ps, so a launcher's own
// processes count). Prints a table; asserts nothing, since timings belong in
// a report and not in a verdict.
//
//   node measure.mjs RUNS LABEL=JSON_COMMAND...
//
// JSON_COMMAND is a JSON array: the program and its arguments.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { startServer } from '../interop/sample-server.mjs';

const kAnswerTimeoutMs = 30_000;
const [runsText, ...entries] = process.argv.slice(2);
const runs = Number(runsText);
if (!(runs > 0) || entries.length === 0) {
  console.error('usage: node measure.mjs RUNS LABEL=JSON_COMMAND...');
  process.exit(2);
}

const initialize = `${JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'measure', version: '1' } },
})}\n`;

// Resident kilobytes and names of the processes rooted at pid.
function treeMemory(pid) {
  const rows = execFileSync('ps', ['-A', '-o', 'pid=,ppid=,rss=,comm='], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => {
      const [child, parent, rss, ...name] = line.trim().split(/\s+/);
      return [Number(child), Number(parent), Number(rss), path.basename(name.join(' '))];
    });
  const tree = new Set([pid]);
  for (let grown = true; grown; ) {
    grown = false;
    for (const [child, parent] of rows) {
      if (tree.has(parent) && !tree.has(child)) {
        tree.add(child);
        grown = true;
      }
    }
  }
  const members = rows.filter(([child]) => tree.has(child));
  const kilobytes = members.reduce((sum, [, , rss]) => sum + rss, 0);
  return { kilobytes, processes: members.map(([, , , name]) => name).join(' + ') };
}

async function once(command, env) {
  const started = process.hrtime.bigint();
  const child = spawn(command[0], command.slice(1), { env, stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = readline.createInterface({ input: child.stdout });
  child.stdin.write(initialize);
  const answered = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command.join(' ')}: no answer`)), kAnswerTimeoutMs);
    lines.once('line', () => {
      clearTimeout(timer);
      resolve(process.hrtime.bigint());
    });
    child.once('error', reject);
  });
  const memory = treeMemory(child.pid);
  child.stdin.end();
  await exited;
  return { ms: Number(answered - started) / 1e6, ...memory };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const dataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'tessaril-measure-'));
const server = await startServer({ dataDir });
try {
  const env = { ...process.env, TESSARIL_DATA_DIR: path.dirname(server.configPath) };
  for (const name of ['TESSARIL_MCP_URL', 'TESSARIL_MCP_TOKEN', 'TESSARIL_MCP_CONFIG']) delete env[name];
  const results = entries.map((entry) => {
    const at = entry.indexOf('=');
    return { label: entry.slice(0, at), command: JSON.parse(entry.slice(at + 1)), samples: [] };
  });
  // Alternating, so that whatever else the machine does falls on all alike.
  for (let run = 0; run < runs; run++) {
    for (const result of results) result.samples.push(await once(result.command, env));
  }
  console.log(`| entry | start-up to the initialize answer, ms (median of ${runs}) | process tree after initialize: processes | resident MB (median) |`);
  console.log('|---|---|---|---|');
  for (const { label, samples } of results) {
    const ms = median(samples.map((s) => s.ms)).toFixed(1);
    const megabytes = (median(samples.map((s) => s.kilobytes)) / 1024).toFixed(1);
    console.log(`| ${label} | ${ms} | ${samples[samples.length - 1].processes} | ${megabytes} |`);
  }
} finally {
  await server.stop();
  await fs.rm(dataDir, { recursive: true, force: true });
}
