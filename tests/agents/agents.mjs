// The agents of the README's "Add it to your agent", each as its own
// documentation has a user add a stdio MCP server, check it, and use it;
// tests/agents/run.mjs runs every command here. What each agent is told in
// its own settings: no telemetry, no update checks, and a scripted model on
// 127.0.0.1 (tests/agents/model.mjs) through its documented base-URL setting.
//
// An agent is:
//   setup(ctx)       files ({path: content}) written before anything runs,
//                    and env: variables for every command
//   add(ctx, form)   the README's command (a shell line) or file
//                    ({file, text}) that registers the bridge
//   list             the README's check, or null; listShows: what its output
//                    holds when the bridge was reached
//   untrusted        what list shows before the user trusts the folder, for
//                    an agent that asks; trust(ctx): the files that trusting
//                    it writes
//   listStarts       false where list only reads the settings
//   slowBy           'list' or 'prompt': which starts a server the agent
//                    waits for, to measure how long it waits
//   edit             a line the README has the user add to the agent's
//                    settings after adding the server: {file, after, line}
//   extra(ctx)       further README steps, each {line, shows, folder}: in
//                    folder (a folder of the home, default project)
//   prompt(ctx)      a non-interactive session that gets the model's call of
//                    the echo tool carried out, or null; debugPrompt(ctx):
//                    the same in the agent's debug mode, to see where a
//                    server's stderr shows there
//
// ctx: home, project, model (the scripted model's URL), command: the
// server's command as [program, ...args] for the form under test, and shell:
// the same as the README writes it in a command line.

const kPrompt = 'Call the echo tool of the tessaril MCP server once.';

const json = (value) => `${JSON.stringify(value, null, 2)}\n`;

export const agents = [
  {
    name: 'claude',
    label: 'Claude Code',
    setup: (ctx) => ({
      env: {
        DISABLE_TELEMETRY: '1',
        DISABLE_AUTOUPDATER: '1',
        DISABLE_ERROR_REPORTING: '1',
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        ANTHROPIC_BASE_URL: ctx.model,
        ANTHROPIC_API_KEY: 'scripted',
        // The scripted model knows nothing of deferred tools: offer them all.
        ENABLE_TOOL_SEARCH: 'false',
      },
    }),
    add: (ctx) => `claude mcp add tessaril -- ${ctx.shell}`,
    list: 'claude mcp list',
    listShows: /tessaril: .*Connected/,
    slowBy: 'prompt',
    // claude -p asks the model before a server still starting has listed its
    // tools, unless told to wait.
    prompt: () => `MCP_CONNECTION_NONBLOCKING=false claude -p "${kPrompt}" --allowedTools mcp__tessaril`,
    debugPrompt: () => `claude --debug -p "${kPrompt}" --allowedTools mcp__tessaril`,
    // A server shared in a project's .mcp.json waits for the user's approval.
    extra: (ctx) => [
      { line: `claude mcp add --scope project tessaril -- ${ctx.shell}`, folder: 'shared' },
      { line: 'claude mcp list', shows: /tessaril: .*Pending approval/, folder: 'shared' },
    ],
  },
  {
    name: 'codex',
    label: 'Codex CLI',
    setup: (ctx) => ({
      files: {
        '.codex/config.toml': [
          'model = "scripted"',
          'model_provider = "scripted"',
          'check_for_update_on_startup = false',
          '',
          '[analytics]',
          'enabled = false',
          '',
          '[feedback]',
          'enabled = false',
          '',
          '[otel]',
          'exporter = "none"',
          '',
          '[model_providers.scripted]',
          'name = "scripted"',
          `base_url = "${ctx.model}/v1"`,
          'wire_api = "responses"',
          'env_key = "SCRIPTED_API_KEY"',
          '',
        ].join('\n'),
      },
      env: { SCRIPTED_API_KEY: 'scripted' },
    }),
    add: (ctx) => `codex mcp add tessaril -- ${ctx.shell}`,
    // codex exec asks the model before a server that is still starting
    // (npx: over half a second) has listed its tools, unless told to wait.
    edit: { file: '.codex/config.toml', after: '[mcp_servers.tessaril]', line: 'required = true' },
    list: 'codex mcp list',
    listShows: /tessaril/,
    listStarts: false,
    slowBy: 'prompt',
    prompt: () => `codex exec --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox "${kPrompt}"`,
    debugPrompt: () => `RUST_LOG=debug codex exec --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox "${kPrompt}"`,
  },
  {
    name: 'gemini',
    label: 'Gemini CLI',
    setup: (ctx) => ({
      files: {
        '.gemini/settings.json': json({
          general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
          privacy: { usageStatisticsEnabled: false },
          telemetry: { enabled: false },
          security: { auth: { selectedType: 'gemini-api-key' } },
        }),
      },
      env: { GEMINI_API_KEY: 'scripted', GOOGLE_GEMINI_BASE_URL: ctx.model },
    }),
    add: (ctx) => `gemini mcp add tessaril ${ctx.shell}`,
    list: 'gemini mcp list',
    listShows: /tessaril.*Connected/,
    untrusted: /tessaril.*Disabled/,
    // What answering "Trust folder" in gemini's dialog writes.
    trust: (ctx) => ({ '.gemini/trustedFolders.json': json({ [ctx.project]: 'TRUST_FOLDER' }) }),
    prompt: () => `gemini --approval-mode yolo -p "${kPrompt}"`,
    debugPrompt: () => `gemini --debug --approval-mode yolo -p "${kPrompt}"`,
  },
  {
    name: 'opencode',
    label: 'opencode',
    setup: (ctx) => ({
      files: {
        '.config/opencode/opencode.json': json({
          autoupdate: false,
          share: 'disabled',
          model: 'scripted/scripted',
          provider: {
            scripted: {
              npm: '@ai-sdk/openai-compatible',
              name: 'scripted',
              options: { baseURL: `${ctx.model}/v1`, apiKey: 'scripted' },
              models: { scripted: { name: 'scripted', tool_call: true } },
            },
          },
        }),
      },
      env: { OPENCODE_DISABLE_AUTOUPDATE: '1', OPENCODE_DISABLE_MODELS_FETCH: '1', OPENCODE_DISABLE_SHARE: '1' },
    }),
    add: (ctx) => ({
      file: 'opencode.json',
      text: json({ mcp: { tessaril: { type: 'local', command: ctx.command } } }),
    }),
    list: 'opencode mcp list',
    listShows: /tessaril.*connected/i,
    prompt: () => `opencode run "${kPrompt}"`,
    debugPrompt: () => `opencode run --print-logs --log-level DEBUG "${kPrompt}"`,
  },
  {
    name: 'copilot',
    label: 'Copilot CLI',
    setup: (ctx) => ({
      env: {
        COPILOT_OFFLINE: 'true',
        COPILOT_AUTO_UPDATE: 'false',
        COPILOT_PROVIDER_BASE_URL: `${ctx.model}/v1`,
        COPILOT_PROVIDER_TYPE: 'openai',
        COPILOT_PROVIDER_API_KEY: 'scripted',
        COPILOT_MODEL: 'scripted',
      },
    }),
    add: (ctx) => `copilot mcp add tessaril -- ${ctx.shell}`,
    list: 'copilot mcp list',
    listShows: /tessaril/,
    listStarts: false,
    slowBy: 'prompt',
    prompt: () => `copilot --no-auto-update --allow-all-tools -p "${kPrompt}"`,
    debugPrompt: () => `copilot --no-auto-update --allow-all-tools --log-level all -p "${kPrompt}"`,
  },
  {
    name: 'qwen',
    label: 'Qwen Code',
    setup: (ctx) => ({
      files: {
        '.qwen/settings.json': json({
          general: { enableAutoUpdate: false, disableAutoUpdate: true, disableUpdateNag: true },
          privacy: { usageStatisticsEnabled: false },
          telemetry: { enabled: false },
          security: { auth: { selectedType: 'openai' } },
        }),
      },
      env: { OPENAI_API_KEY: 'scripted', OPENAI_BASE_URL: `${ctx.model}/v1`, OPENAI_MODEL: 'scripted' },
    }),
    add: (ctx) => `qwen mcp add tessaril ${ctx.shell}`,
    list: 'qwen mcp list',
    listShows: /tessaril.*Connected/,
    prompt: () => `qwen --yolo -p "${kPrompt}"`,
    debugPrompt: () => `qwen --debug --yolo -p "${kPrompt}"`,
  },
  {
    name: 'mcp-cli',
    label: 'mcp-cli',
    setup: () => ({}),
    add: (ctx) => ({
      file: 'mcp-servers.json',
      text: json({ mcpServers: { tessaril: { command: ctx.command[0], args: ctx.command.slice(1) } } }),
    }),
    list: null,
    slowBy: 'prompt',
    // mcp-cli is itself the client: its call needs no model.
    prompt: () => `mcp-cli --config mcp-servers.json call-tool tessaril:echo --args '{"text":"tessaril-agents"}'`,
  },
];
