// What tests/agents/run.mjs needs around the agents it runs: commands with
// a time limit in process groups of their own, the probe's record
// (tests/agents/probe.mjs), files that hold a string, and a pool of tasks.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// Runs a shell line in the agent's home and project with a time limit, in a
// process group of its own so that whatever it leaves behind can be ended.
export function sh(line, { cwd, env, limit }) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn('sh', ['-c', line], { cwd, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (out += chunk));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }, limit);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ line, code, signal, timedOut, ms: Date.now() - started, out, pgid: child.pid });
    });
  });
}

// Ends what a command left running in its process group, once it had time to
// end by itself (an agent's servers may outlive it by a few seconds).
export async function endGroup(pgid, graceMs) {
  const deadline = Date.now() + graceMs;
  const alive = () => {
    try {
      process.kill(-pgid, 0);
      return true;
    } catch {
      return false;
    }
  };
  while (alive() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  if (!alive()) return false;
  try {
    process.kill(-pgid, 'SIGKILL');
  } catch {}
  return true;
}

export function readProbe(log) {
  if (!fs.existsSync(log)) return null;
  const events = fs
    .readFileSync(log, 'utf8')
    .trim()
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
  const beat = fs.existsSync(`${log}.beat`) ? Number(fs.readFileSync(`${log}.beat`, 'utf8')) : null;
  return { events, beat };
}

// Waits until the probe of LOG has ended (by itself, or killed: its beat
// stops), at most limit ms.
export async function probeEnded(log, limit) {
  const deadline = Date.now() + limit;
  while (Date.now() < deadline) {
    const seen = readProbe(log);
    if (seen?.events.some((e) => e.event === 'exit-by-itself')) return;
    if (seen?.beat && Date.now() - seen.beat > 500) return;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What the probe saw after its last message: how its input ended, which
// signals came when (ms after the first end event), and whether something
// killed it before it ended itself.
export function ending(seen) {
  if (!seen) return null;
  const last = seen.events.filter((e) => e.event === 'message').at(-1);
  const after = seen.events.filter((e) => ['stdin-end', 'signal'].includes(e.event) && (!last || e.at >= last.at));
  const first = after[0]?.at ?? null;
  const steps = after.map((e) => `${e.event === 'signal' ? e.signal : 'stdin closed'} +${e.at - first} ms`);
  const byItself = seen.events.some((e) => e.event === 'exit-by-itself');
  if (!first && !byItself) return 'killed (SIGKILL) before any other sign';
  if (!byItself && seen.beat && first) steps.push(`killed (SIGKILL) +${Math.max(0, seen.beat - first)} ms`);
  if (byItself) steps.push('nothing more (the probe ended itself 15 s later)');
  return steps.join(', ');
}

export function grepFiles(root, needle, found = []) {
  let entries = [];
  try {
    entries = fs.readdirSync(root, { withFileTypes: true });
  } catch {
    return found;
  }
  for (const entry of entries) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      if (!['node_modules', '_cacache', '_npx'].includes(entry.name)) grepFiles(full, needle, found);
    } else if (entry.isFile()) {
      try {
        if (fs.statSync(full).size < 64 << 20 && fs.readFileSync(full).includes(needle)) found.push(full);
      } catch {}
    }
  }
  return found;
}

// Runs the tasks, size of them at a time; their results in the order they end.
export async function pool(tasks, size) {
  const results = [];
  let next = 0;
  const worker = async () => {
    while (next < tasks.length) {
      const task = tasks[next++];
      results.push(await task());
    }
  };
  await Promise.all(Array.from({ length: Math.min(size, tasks.length) }, worker));
  return results;
}
