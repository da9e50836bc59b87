// A server made with the fastmcp framework, in its httpStream mode, on a
// port of 127.0.0.1: answers as event streams, or as JSON with
// JSON_ANSWERS=1. Its tools: echo, screenshot (5 MB), and count, which
// reports progress.
//
//   PORT=<port> [JSON_ANSWERS=1] node fastmcp-server.mjs
import { FastMCP } from 'fastmcp';
import { z } from 'zod';

const server = new FastMCP({ name: 'fastmcp-interop', version: '1.0.0' });

server.addTool({
  name: 'echo',
  description: 'Says the text back',
  parameters: z.object({ text: z.string() }),
  execute: async ({ text }) => `echo: ${text}`,
});

// A screenshot's worth: 5 MB of base64 in one image content.
const screenshot = Buffer.alloc(3_750_000, 7).toString('base64');
server.addTool({
  name: 'screenshot',
  description: 'A 5 MB image',
  parameters: z.object({}),
  execute: async () => ({ content: [{ type: 'image', data: screenshot, mimeType: 'image/png' }] }),
});

server.addTool({
  name: 'count',
  description: 'Counts to three, reporting progress',
  parameters: z.object({}),
  execute: async (_args, { reportProgress }) => {
    for (let i = 1; i <= 3; ++i) {
      await reportProgress({ progress: i, total: 3 });
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return 'counted';
  },
});

await server.start({
  transportType: 'httpStream',
  httpStream: {
    host: '127.0.0.1',
    port: Number(process.env.PORT),
    endpoint: '/mcp',
    enableJsonResponse: process.env.JSON_ANSWERS === '1',
  },
});
console.error('fastmcp listening on port', process.env.PORT);
