// Runs the README's "Add it to your agent" against the agents installed in
// tests/agents/node_modules, with the sample server standing in for the
// browser, and measures what each agent does to the server it starts. Meant
// to run inside a network namespace that has only loopback (run.sh sees to
// it): the agents, npx and the scripted model all stay on 127.0.0.1.
//
//   node run.mjs WORK PACKAGES [AGENT...]
//
// WORK: an empty folder for the agents' homes. PACKAGES: a JSON array of
// {folder, tarball}, the bridge's npm packages (run.sh stages them from the
// bridge under test). Each agent gets, in a home of its own for each form:
//
//   npx      the README's command with `npx -y tessaril-mcp`, npx fetching
//            it from a registry on loopback that holds only those packages;
//   binary   `npm install -g tessaril-mcp`, then the command with the
//            installed command's absolute path;
//   session  tests/agents/probe.mjs in the bridge's place, to record what
//            the agent passes and how it ends the server after a session;
//   slow     the probe holding its initialize answer, to find how long the
//            agent waits for a server to start (slowlist: started by the
//            agent's list, for one measured through its prompt);
//   stderr   the probe again, with the agent in its debug mode, to find
//            where a server's stderr shows there;
//   refused  the installed bridge after the browser rotated its token, to
//            see what the agent shows of the bridge's refusal.
//
// Prints a table of the outcomes and the measurements, and exits 1 if a
// command of the README failed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../interop/sample-server.mjs';
import { agents } from './agents.mjs';
import { startModel } from './model.mjs';
import { endGroup, ending, grepFiles, pool, probeEnded, readProbe, sh } from './processes.mjs';
import { startRegistry } from './registry.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const agentBin = path.join(here, 'node_modules', '.bin');
const probe = path.join(here, 'probe.mjs');
const kMarker = 'tessaril-agents';
const kStderrMarker = 'tessaril-probe: a line on standard error';
const kSlowStartMs = 90_000;
const limits = { install: 120_000, add: 60_000, list: 120_000, prompt: 180_000 };
const concurrency = Number(process.env.TESSARIL_AGENTS_JOBS ?? 4);

const [work, packagesJson, ...only] = process.argv.slice(2);
if (!work || !packagesJson) {
  console.error('usage: node run.mjs WORK PACKAGES_JSON [AGENT...]');
  process.exit(2);
}
const forms = (process.env.TESSARIL_AGENTS_FORMS ?? 'npx,binary,session,slow,slowlist,stderr,refused').split(',');

async function scenario(agent, givenForm, registry) {
  // slowlist: the slow probe started by the agent's list rather than its prompt.
  const form = givenForm === 'slowlist' ? 'slow' : givenForm;
  const home = path.join(work, `${agent.name}-${givenForm}`);
  const project = path.join(home, 'project');
  fs.mkdirSync(project, { recursive: true });
  fs.mkdirSync(path.join(home, 'tmp'), { recursive: true });
  // The user's npm settings: the loopback registry in place of theirs, and
  // npm's own update check off. A global install goes to a prefix in the home.
  fs.writeFileSync(
    path.join(home, '.npmrc'),
    `registry=${registry.url}/\nprefix=${path.join(home, '.npm-global')}\nupdate-notifier=false\nfund=false\naudit=false\n`,
  );
  const server = await startServer({ dataDir: path.join(home, '.local', 'share', 'Tessaril') });
  const model = await startModel({ marker: kMarker, record: path.join(home, 'model-requests.jsonl') });
  const result = { agent: agent.name, form: givenForm, steps: [] };
  try {
    const probeLog = path.join(home, 'probe.log');
    const delay = form === 'slow' ? kSlowStartMs : 0;
    const command =
      form === 'npx'
        ? ['npx', '-y', 'tessaril-mcp']
        : form === 'binary'
          ? [path.join(home, '.npm-global', 'bin', 'tessaril-mcp')]
          : form === 'refused'
            ? [path.join(home, '.npm-global', 'bin', 'tessaril-mcp')]
            : ['node', probe, probeLog, String(delay)];
    const shell =
      form === 'npx'
        ? 'npx -y tessaril-mcp'
        : form === 'binary' || form === 'refused'
          ? '"$(npm prefix -g)/bin/tessaril-mcp"'
          : command.join(' ');
    const ctx = { home, project, model: model.url, command, shell };
    const { files = {}, env: agentEnv = {} } = agent.setup(ctx);
    for (const [file, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(home, file)), { recursive: true });
      fs.writeFileSync(path.join(home, file), text);
    }
    // Nothing of the machine's own environment but the locale: no XDG
    // folders, no TESSARIL_ variables, no npm settings but the home's.
    const env = {
      HOME: home,
      PATH: `${agentBin}:${path.dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`,
      LANG: 'C.UTF-8',
      TERM: 'dumb',
      TMPDIR: path.join(home, 'tmp'),
      SHELL: '/bin/sh',
      ...agentEnv,
      // What a user may have set in the shell, to see which of it arrives.
      ...(form === 'session' ? { TESSARIL_DATA_DIR: path.join(home, 'elsewhere'), TESSARIL_MCP_TOKEN: 'named' } : {}),
    };
    const step = async (name, line, limit, check, cwd = project) => {
      const requestsBefore = server.log.length;
      const run = await sh(line, { cwd, env, limit });
      const leftOver = await endGroup(run.pgid, form === 'session' || form === 'slow' ? 20_000 : 5_000);
      const reached = server.log.slice(requestsBefore);
      const failure = run.timedOut
        ? `no end within ${limit / 1000} s`
        : run.code !== 0
          ? `exit status ${run.code ?? run.signal}`
          : check
            ? check(run, reached)
            : null;
      result.steps.push({ name, line, ms: run.ms, ok: !failure, failure, out: run.out, leftOver });
      return run;
    };

    if (form === 'binary' || form === 'refused') await step('install', 'npm install -g tessaril-mcp', limits.install);
    // The README's check before registering it, which also leaves npx's
    // download done before an agent waits for the bridge to start.
    if (form === 'npx') {
      await step('check', 'npx -y tessaril-mcp --check', limits.install, (run) =>
        /^ok: 3 tools at http:\/\/127\.0\.0\.1:\d+\/mcp, token from /m.test(run.out) ? null : 'it did not say ok',
      );
    }
    const added = agent.add(ctx);
    if (typeof added === 'string') {
      await step('add', added, limits.add);
    } else {
      fs.writeFileSync(path.join(project, added.file), added.text);
      result.steps.push({ name: 'add', line: `${added.file}: ${added.text.replace(/\s+/g, ' ')}`, ok: true, ms: 0 });
    }
    if (agent.untrusted && form !== 'session') {
      await step('untrusted', agent.list, limits.list, (run) =>
        agent.untrusted.test(run.out) ? null : `its output does not show ${agent.untrusted}`,
      );
    }
    for (const [file, text] of Object.entries(agent.trust?.(ctx) ?? {})) {
      fs.mkdirSync(path.dirname(path.join(home, file)), { recursive: true });
      fs.writeFileSync(path.join(home, file), text);
    }
    if (agent.edit) {
      const { file, after, line } = agent.edit;
      const full = path.join(home, file);
      const text = fs.readFileSync(full, 'utf8');
      const ok = text.includes(`${after}\n`);
      if (ok) fs.writeFileSync(full, text.replace(`${after}\n`, `${after}\n${line}\n`));
      result.steps.push({ name: 'edit', line: `~/${file}: ${line} in ${after}`, ok, failure: ok ? null : `no ${after} in it`, ms: 0 });
    }
    const slowBy = givenForm === 'slowlist' ? 'list' : (agent.slowBy ?? 'list');
    if (agent.list && form !== 'session' && !(form === 'slow' && slowBy !== 'list')) {
      await step('list', agent.list, limits.list, (run, reached) => {
        if (form === 'slow') return null;
        if (!agent.listShows.test(run.out)) return `its output does not show ${agent.listShows}`;
        return null;
      });
    }
    if (form === 'npx' || form === 'binary') {
      for (const extra of agent.extra?.(ctx) ?? []) {
        const folder = path.join(home, extra.folder ?? 'project');
        fs.mkdirSync(folder, { recursive: true });
        await step(
          'extra',
          extra.line,
          limits.list,
          (run) => (!extra.shows || extra.shows.test(run.out) ? null : `its output does not show ${extra.shows}`),
          folder,
        );
      }
    }
    if (form === 'refused') {
      // The browser's token changed and mcp.json still holds the old one:
      // what the agent shows of the bridge's refusal.
      await server.rotateToken({ writeConfig: false });
      const run = await step('refused', agent.list && agent.listStarts !== false ? agent.list : agent.prompt(ctx), limits.prompt);
      result.refusal = run.out.split('\n').filter((line) => /tessaril|refused|-3200/i.test(line)).slice(0, 3).join(' / ');
      return result;
    }
    if (form === 'slow' && slowBy === 'prompt') await step('prompt', agent.prompt(ctx), limits.prompt);
    if (form === 'slow') {
      await probeEnded(probeLog, 20_000);
      const seen = readProbe(probeLog);
      const start = seen?.events.find((e) => e.event === 'start');
      const end = seen?.events.find((e) => ['stdin-end', 'signal'].includes(e.event));
      result.startLimit = start
        ? end
          ? `gave up after ${((end.at - start.at) / 1000).toFixed(1)} s: ${ending(seen)}`
          : seen.beat
            ? `killed after ${((seen.beat - start.at) / 1000).toFixed(1)} s`
            : 'unknown'
        : agent.list
          ? 'the check started no server'
          : 'not measured';
      return result;
    }
    if (form === 'stderr') {
      if (agent.debugPrompt) await step('debug', agent.debugPrompt(ctx), limits.prompt);
      await probeEnded(probeLog, 25_000);
      const stderrIn = grepFiles(home, kStderrMarker).map((file) => path.relative(home, file));
      if (result.steps.some((s) => s.out?.includes(kStderrMarker))) stderrIn.push('(its own output)');
      result.stderrIn = stderrIn;
      return result;
    }
    if (agent.prompt) {
      const toolCalls = () => server.log.filter((e) => e.rpc.includes('tools/call') && e.status === 200);
      const callsBefore = toolCalls().length;
      await step('prompt', agent.prompt(ctx), limits.prompt, (run) => {
        if (form === 'session') {
          const called = readProbe(probeLog)?.events.some((e) => e.method === 'tools/call');
          return called ? null : 'the probe got no tools/call';
        }
        const calls = toolCalls().slice(callsBefore);
        if (!calls.some((e) => (e.answer ?? '').includes(kMarker))) {
          const offered = [...new Set(model.log.flatMap((e) => e.tools))].filter((n) => /echo|tessaril/i.test(n));
          return `the server got no echo call (model requests: ${model.log.length}, echo-like tools offered: ${offered.join(' ') || 'none'})`;
        }
        if (agent.name !== 'mcp-cli' && !model.log.some((e) => e.gotResult && e.resultHasMarker))
          return 'the echo answer never reached the model';
        return null;
      });
    }
    if (form === 'session') {
      await probeEnded(probeLog, 25_000);
      const seen = readProbe(probeLog);
      const starts = seen?.events.filter((e) => e.event === 'start') ?? [];
      const start = starts[0];
      result.session = start
        ? {
            cwd: start.cwd === project ? 'the project' : start.cwd === home ? 'the home folder' : start.cwd,
            env: start.env,
            ending: ending(seen),
          }
        : null;
      const stderrIn = grepFiles(home, kStderrMarker).map((file) => path.relative(home, file));
      if (result.steps.some((s) => s.out?.includes(kStderrMarker))) stderrIn.push('(its own output)');
      result.stderrIn = stderrIn;
    }
    if (form === 'npx' || form === 'binary') {
      result.deletes = server.log.filter((e) => e.method === 'DELETE').length;
      result.initializes = server.log.filter((e) => e.rpc.includes('initialize')).length;
      result.sessions = server.log
        .filter((e) => e.method === 'DELETE' || e.rpc.includes('initialize'))
        .map((e) => ({ method: e.method, rpc: e.rpc, session: e.sessionID ?? e.headers['mcp-session-id'] ?? null, status: e.status, at: Math.round(e.startedAt) }));
    }
    result.model = model.log.map((e) => ({ path: e.path, tools: e.tools.length, echo: e.tools.filter((n) => /echo/i.test(n)), names: e.tools, called: e.called, gotResult: e.gotResult }));
  } finally {
    await model.close();
    await server.stop();
  }
  return result;
}

// Every shell line of the README's steps must be in the README as written.
const readme = fs.readFileSync(path.join(here, '..', '..', 'README.md'), 'utf8');
const kReadmeSteps = ['check', 'install', 'add', 'untrusted', 'list', 'extra'];

const registry = await startRegistry(JSON.parse(packagesJson));
const chosen = agents.filter((a) => only.length === 0 || only.includes(a.name));
const started = Date.now();
const measuredByPrompt = (agent) => agent.slowBy === 'prompt' && agent.list && agent.listStarts !== false;
const tasks = chosen.flatMap((agent) =>
  forms.filter((form) => form !== 'slowlist' || measuredByPrompt(agent)).map((form) => async () => {
    const t0 = Date.now();
    const result = await scenario(agent, form, registry).catch((error) => ({
      agent: agent.name,
      form,
      steps: [{ name: 'harness', ok: false, failure: String(error.stack ?? error) }],
    }));
    result.ms = Date.now() - t0;
    if (form === 'npx' || form === 'binary') {
      for (const s of result.steps) {
        if (s.ok && kReadmeSteps.includes(s.name) && !s.line.includes(': ') && !readme.includes(s.line)) {
          Object.assign(s, { ok: false, failure: 'the README does not have this line' });
        }
      }
    }
    const bad = result.steps.filter((s) => !s.ok && (form === 'npx' || form === 'binary'));
    console.error(`agents: ${agent.name} ${form}: ${bad.length ? 'FAILED' : 'done'} in ${(result.ms / 1000).toFixed(1)} s`);
    return result;
  }),
);
const results = await pool(tasks, concurrency);
await registry.close();
fs.writeFileSync(path.join(work, 'results.json'), JSON.stringify(results, null, 2));

let failed = 0;
console.log('\n| agent | form | step | command | outcome | s |');
console.log('|---|---|---|---|---|---|');
for (const agent of chosen) {
  for (const form of forms) {
    const r = results.find((x) => x.agent === agent.name && x.form === form);
    for (const s of r?.steps ?? []) {
      const counts = form === 'npx' || form === 'binary';
      if (counts && !s.ok) failed++;
      const outcome = s.ok ? 'passed' : `FAILED: ${s.failure}`;
      console.log(`| ${agent.name} | ${form} | ${s.name} | \`${(s.line ?? '').slice(0, 140)}\` | ${outcome} | ${((s.ms ?? 0) / 1000).toFixed(1)} |`);
      if (!s.ok && s.out) console.log(`\n${s.out.trim().split('\n').slice(-40).join('\n')}\n`);
    }
  }
}
console.log('\n| agent | starts the server in | passes | ends it after a session | waits for a start | its stderr goes to | DELETEs of sessions (npx, binary) | shows of a refused token |');
console.log('|---|---|---|---|---|---|---|---|');
for (const agent of chosen) {
  const get = (form) => results.find((x) => x.agent === agent.name && x.form === form);
  const session = get('session');
  const slow = get('slow');
  const slowList = get('slowlist');
  const env = session?.session?.env;
  const tessaril = env ? env.filter((name) => name.startsWith('TESSARIL_')) : [];
  const passes = env
    ? `${env.length > 12 ? `all (${env.length} variables)` : env.filter((n) => !n.startsWith('TESSARIL_')).join(' ')}; of TESSARIL_*: ${tessaril.join(' ') || 'none'}`
    : '?';
  const deletes = ['npx', 'binary'].map((f) => `${get(f)?.deletes ?? '?'} of ${get(f)?.initializes ?? '?'}`).join(', ');
  console.log(
    `| ${agent.name} | ${session?.session?.cwd ?? '?'} | ${passes} | ${session?.session?.ending ?? '?'} | ${slow?.startLimit ?? '?'}${slowList ? `; by its list: ${slowList.startLimit}` : ''} | ${session?.stderrIn?.join(', ') || 'nowhere'}; in debug mode: ${get('stderr')?.stderrIn?.join(', ') || 'nowhere'} | ${deletes} | ${get('refused')?.refusal ?? '?'} |`,
  );
}
console.log(`\nagents: ${((Date.now() - started) / 1000).toFixed(0)} s in all; ${failed} README step(s) failed`);
process.exit(failed ? 1 : 0);
