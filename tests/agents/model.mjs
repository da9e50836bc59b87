// A scripted language model on 127.0.0.1 for tests/agents/run.mjs. Each
// agent is pointed at it through its own documented base-URL setting, and it
// speaks the four wire formats they use: Anthropic's Messages, OpenAI's Chat
// Completions and Responses, and Gemini's generateContent, each streamed or
// not as asked. Its script has two lines: while the conversation holds no
// tool result, answer with one call of the MCP server's echo tool carrying
// the marker; once it does, answer with text. A request that offers no echo
// tool (titles, summaries, quota probes) gets plain text.
//
// Every request is logged with the tool names it offered and what was
// answered, so that a test can tell "the agent never listed the server's
// tools" from "the agent listed them but never called one".
import fs from 'node:fs';
import http from 'node:http';

// The echo tool of the sample server as the agent names it: mcp__tessaril__echo,
// mcp_tessaril_echo, tessaril_echo, tessaril-echo or plain echo, alone or in
// a namespace of tools (Responses: {type: "namespace", name, tools}).
function pickEchoTool(tools) {
  const echoes = tools.filter(({ name }) => /(^|[^a-z])echo$/i.test(name));
  return echoes.find(({ name, namespace }) => /tessaril/i.test(`${namespace} ${name}`)) ?? echoes[0] ?? null;
}

function collectTools(tools) {
  const found = [];
  const visit = (value, namespace) => {
    if (Array.isArray(value)) value.forEach((item) => visit(item, namespace));
    else if (value && typeof value === 'object') {
      if (typeof value.name === 'string' && !Array.isArray(value.tools)) found.push({ name: value.name, namespace });
      for (const key of ['function', 'functionDeclarations', 'function_declarations']) {
        if (key in value) visit(value[key], namespace);
      }
      if (Array.isArray(value.tools)) visit(value.tools, value.type === 'namespace' ? value.name : namespace);
    }
  };
  visit(tools, null);
  return found;
}

const kinds = {
  anthropic: {
    tools: (body) => collectTools(body.tools ?? []),
    answered: (body) =>
      (body.messages ?? []).some(
        (m) => Array.isArray(m.content) && m.content.some((c) => c && c.type === 'tool_result'),
      ),
    streamed: (body) => body.stream === true,
  },
  chat: {
    tools: (body) => collectTools(body.tools ?? []),
    answered: (body) => (body.messages ?? []).some((m) => m.role === 'tool'),
    streamed: (body) => body.stream === true,
  },
  responses: {
    tools: (body) => collectTools(body.tools ?? []),
    answered: (body) =>
      Array.isArray(body.input) && body.input.some((item) => item && item.type === 'function_call_output'),
    streamed: (body) => body.stream === true,
  },
  gemini: {
    tools: (body) => collectTools(body.tools ?? []),
    answered: (body) =>
      (body.contents ?? []).some((c) => (c.parts ?? []).some((p) => p && (p.functionResponse || p.function_response))),
    streamed: (_body, url) => url.pathname.endsWith(':streamGenerateContent'),
  },
};

function kindOf(url) {
  const p = url.pathname;
  if (p.endsWith('/messages')) return 'anthropic';
  if (p.endsWith('/chat/completions')) return 'chat';
  if (p.endsWith('/responses')) return 'responses';
  if (p.endsWith(':generateContent') || p.endsWith(':streamGenerateContent')) return 'gemini';
  return null;
}

function sse(res, events) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function json(res, status, value) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
}

// The answer as the kind of API frames it: call = {name, args} or null, text otherwise.
const answerers = {
  anthropic(res, body, call, text) {
    const block = call
      ? { type: 'tool_use', id: 'toolu_01', name: call.name, input: call.args }
      : { type: 'text', text };
    const stop = call ? 'tool_use' : 'end_turn';
    const usage = { input_tokens: 10, output_tokens: 10, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
    const message = { id: 'msg_01', type: 'message', role: 'assistant', model: body.model ?? 'scripted', stop_sequence: null };
    if (!body.stream) {
      json(res, 200, { ...message, content: [block], stop_reason: stop, usage });
      return;
    }
    sse(res, [
      ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, usage } }],
      ['content_block_start', { type: 'content_block_start', index: 0, content_block: call ? { ...block, input: {} } : { type: 'text', text: '' } }],
      [
        'content_block_delta',
        {
          type: 'content_block_delta',
          index: 0,
          delta: call ? { type: 'input_json_delta', partial_json: JSON.stringify(call.args) } : { type: 'text_delta', text },
        },
      ],
      ['content_block_stop', { type: 'content_block_stop', index: 0 }],
      ['message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 10 } }],
      ['message_stop', { type: 'message_stop' }],
    ]);
  },

  chat(res, body, call, text) {
    const toolCalls = call
      ? [{ index: 0, id: 'call_01', type: 'function', function: { name: call.name, arguments: JSON.stringify(call.args) } }]
      : undefined;
    const finish = call ? 'tool_calls' : 'stop';
    const base = { id: 'chatcmpl-01', created: Math.floor(Date.now() / 1000), model: body.model ?? 'scripted' };
    const usage = { prompt_tokens: 10, completion_tokens: 10, total_tokens: 20 };
    if (!body.stream) {
      json(res, 200, {
        ...base,
        object: 'chat.completion',
        choices: [{ index: 0, message: { role: 'assistant', content: call ? null : text, tool_calls: toolCalls }, finish_reason: finish }],
        usage,
      });
      return;
    }
    const chunk = (delta, finishReason, extra = {}) => ({
      ...base,
      object: 'chat.completion.chunk',
      choices: [{ index: 0, delta, finish_reason: finishReason }],
      ...extra,
    });
    sse(res, [
      [null, chunk(call ? { role: 'assistant', content: null, tool_calls: toolCalls } : { role: 'assistant', content: text }, null)],
      [null, chunk({}, finish, { usage })],
      [null, '[DONE]'],
    ]);
  },

  responses(res, body, call, text) {
    const item = call
      ? {
          type: 'function_call',
          id: 'fc_01',
          call_id: 'call_01',
          name: call.name,
          ...(call.namespace ? { namespace: call.namespace } : {}),
          arguments: JSON.stringify(call.args),
          status: 'completed',
        }
      : { type: 'message', id: 'msg_01', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
    const response = {
      id: 'resp_01',
      object: 'response',
      created_at: Math.floor(Date.now() / 1000),
      model: body.model ?? 'scripted',
      status: 'completed',
      output: [item],
      usage: {
        input_tokens: 10,
        input_tokens_details: { cached_tokens: 0 },
        output_tokens: 10,
        output_tokens_details: { reasoning_tokens: 0 },
        total_tokens: 20,
      },
    };
    if (!body.stream) {
      json(res, 200, response);
      return;
    }
    sse(res, [
      ['response.created', { type: 'response.created', response: { ...response, status: 'in_progress', output: [] } }],
      ['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item }],
      ['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
      ['response.completed', { type: 'response.completed', response }],
    ]);
  },

  gemini(res, body, call, text, url) {
    // A request that asks for JSON (the agent's own checks, such as who speaks
    // next) gets JSON that ends the turn.
    const wantsJson = body.generationConfig?.responseMimeType === 'application/json';
    const part = call
      ? { functionCall: { name: call.name, args: call.args } }
      : { text: wantsJson ? JSON.stringify({ reasoning: 'done', next_speaker: 'user' }) : text };
    const answer = {
      candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }],
      usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 10, totalTokenCount: 20 },
      modelVersion: 'scripted',
    };
    if (url.pathname.endsWith(':streamGenerateContent')) sse(res, [[null, answer]]);
    else json(res, 200, answer);
  },
};

// marker: the text the echo call carries, so that the sample server's record
// of tools/call can be matched to this model's call.
// record: a file that receives every request's body, one JSON line each.
export async function startModel({ marker, record = null }) {
  const log = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const entry = { method: req.method, path: url.pathname, kind: null, tools: [], called: null, gotResult: false };
      log.push(entry);
      let body = {};
      try {
        body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : {};
      } catch {
        json(res, 400, { error: { message: 'not JSON' } });
        return;
      }
      if (req.method === 'GET' && url.pathname.endsWith('/models')) {
        json(res, 200, { object: 'list', data: [{ id: 'scripted', object: 'model', owned_by: 'test' }], models: [] });
        return;
      }
      if (url.pathname.endsWith('/count_tokens') || url.pathname.endsWith(':countTokens')) {
        json(res, 200, { input_tokens: 10, totalTokens: 10 });
        return;
      }
      if (record) fs.appendFileSync(record, `${JSON.stringify({ path: url.pathname, body })}\n`);
      const kind = kindOf(url);
      if (!kind) {
        json(res, 404, { error: { message: `no such endpoint: ${url.pathname}` } });
        return;
      }
      const api = kinds[kind];
      entry.kind = kind;
      const tools = api.tools(body);
      entry.tools = tools.map(({ name, namespace }) => (namespace ? `${namespace}/${name}` : name));
      entry.gotResult = api.answered(body);
      entry.resultHasMarker = entry.gotResult && JSON.stringify(body).split(marker).length > 2;
      // Deferred tools (offered by name in the prompt, called through a
      // tool_call tool) are called through it.
      const deferred = JSON.stringify(body).match(/mcp__tessaril__echo/)?.[0];
      const echo =
        pickEchoTool(tools) ??
        (deferred && tools.some((t) => t.name === 'tool_call')
          ? { name: 'tool_call', namespace: null, wrap: deferred }
          : null);
      const args = echo?.wrap ? { name: echo.wrap, arguments: { text: marker } } : { text: marker };
      const call = echo && !entry.gotResult ? { name: echo.name, namespace: echo.namespace, args } : null;
      entry.called = call ? (call.namespace ? `${call.namespace}/${call.name}` : call.name) : null;
      const text = entry.gotResult ? `The echo tool answered ${marker}.` : 'ok';
      answerers[kind](res, body, call, text, url);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    log,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
