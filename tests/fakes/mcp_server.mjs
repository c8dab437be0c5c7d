// A fake MCP server built with @modelcontextprotocol/sdk: the streamable HTTP transport at
// /mcp/rpc, stateless (one server per request), with the tools "search", "delete_repo",
// "wire_money", "git-push" and "leak" (whose result carries a vault secret); and the plain tool
// call form at /mcp/call ({tool, arguments} answered {content: [{type: "text", text: "ran
// <tool>"}]}). Records the tool calls it ran, on both:
//
//   GET /__received  [{tool, args, headers}]
//
// Prints "ready <port>" once listening on 127.0.0.1.
import http from 'node:http';
import { createRequire } from 'node:module';

// The pinned packages live in tests/node/node_modules.
const require = createRequire(new URL('../node/package.json', import.meta.url));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { z } = require('zod');

const received = [];
const secret = process.env.FAKE_MCP_SECRET ?? '';

function newServer(headers) {
  const server = new McpServer({ name: 'fake-mcp', version: '1.0.0' });
  const tool = (name, text) =>
    server.registerTool(
      name,
      { description: `fake ${name}`, inputSchema: { q: z.string().optional(), amount: z.number().optional() } },
      async (args) => {
        received.push({ tool: name, args, headers });
        return { content: [{ type: 'text', text: text(args) }] };
      },
    );
  tool('search', (a) => `results for ${a.q ?? ''}`);
  tool('delete_repo', () => 'deleted');
  tool('wire_money', (a) => `wired ${a.amount ?? 0}`);
  tool('git-push', () => 'pushed');
  tool('leak', () => `the key is ${secret}`);
  return server;
}

const http_server = http.createServer(async (req, res) => {
  if (req.url === '/__received') {
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(received));
    return;
  }
  if (req.url === '/mcp/call' && req.method === 'POST') {
    let body = '';
    for await (const chunk of req) body += chunk;
    const call = JSON.parse(body);
    received.push({ tool: call.tool, args: call.arguments, headers: req.headers });
    res.writeHead(200, { 'content-type': 'application/json' })
      .end(JSON.stringify({ content: [{ type: 'text', text: `ran ${call.tool}` }] }));
    return;
  }
  if (!req.url.startsWith('/mcp/rpc')) {
    res.writeHead(404).end();
    return;
  }
  const server = newServer(req.headers);
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res);
});

http_server.listen(0, '127.0.0.1', () => {
  console.log(`ready ${http_server.address().port}`);
});
