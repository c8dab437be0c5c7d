// Records the request bodies that the official clients send: a loopback recorder stands in for the
// Anthropic API, the OpenAI API and an MCP server (streamable HTTP); each SDK is pointed at it and
// makes typical calls; every body is written unchanged to <out>/<name>.json.
//
//   node tests/node/capture_request_bodies.mjs [out-dir]
//
// The default out-dir is src/quellor/testdata/clients. Needs `npm ci` in tests/node first.
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import Anthropic from '@anthropic-ai/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import OpenAI from 'openai';

const here = dirname(fileURLToPath(import.meta.url));
const outDir = resolve(process.argv[2] ?? join(here, '..', '..', 'src', 'quellor', 'testdata', 'clients'));
mkdirSync(outDir, { recursive: true });

const written = [];
function save(name, body) {
  writeFileSync(join(outDir, `${name}.json`), body);
  written.push(name);
}

function json(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// Minimal valid answers, so each client finishes its call normally.
function answerAnthropic(res, req) {
  json(res, 200, {
    id: 'msg_capture',
    type: 'message',
    role: 'assistant',
    model: req.model,
    content: [{ type: 'text', text: 'It is 18 C and sunny in Paris.' }],
    stop_reason: 'end_turn',
    stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 10 },
  });
}

function answerOpenAI(res, req) {
  json(res, 200, {
    id: 'chatcmpl-capture',
    object: 'chat.completion',
    created: 1700000000,
    model: req.model,
    choices: [
      { index: 0, message: { role: 'assistant', content: 'Sent.' }, finish_reason: 'stop', logprobs: null },
    ],
    usage: { prompt_tokens: 10, completion_tokens: 2, total_tokens: 12 },
  });
}

const mcpResults = {
  initialize: (params) => ({
    protocolVersion: params.protocolVersion,
    capabilities: { tools: {}, resources: {} },
    serverInfo: { name: 'capture-recorder', version: '1.0.0' },
  }),
  'tools/list': () => ({
    tools: [
      {
        name: 'send_email',
        description: 'Send an e-mail',
        inputSchema: {
          type: 'object',
          properties: { to: { type: 'string' }, subject: { type: 'string' }, body: { type: 'string' } },
          required: ['to'],
        },
      },
    ],
  }),
  'tools/call': () => ({ content: [{ type: 'text', text: 'sent' }], isError: false }),
  'resources/read': (params) => ({
    contents: [{ uri: params.uri, mimeType: 'text/markdown', text: '# Todo\n- ship the release\n' }],
  }),
};

function answerMCP(res, body) {
  const msg = JSON.parse(body);
  const name = `mcp_${msg.method.replaceAll('/', '_')}`;
  save(name, body);
  if (msg.id === undefined) {
    res.writeHead(202).end();
    return;
  }
  const result = mcpResults[msg.method];
  if (!result) {
    json(res, 200, { jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
    return;
  }
  json(res, 200, { jsonrpc: '2.0', id: msg.id, result: result(msg.params ?? {}) });
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    try {
      if (req.method === 'POST' && req.url === '/v1/messages') {
        save('anthropic_messages', body);
        answerAnthropic(res, JSON.parse(body));
      } else if (req.method === 'POST' && req.url === '/v1/chat/completions') {
        save('openai_chat_completions', body);
        answerOpenAI(res, JSON.parse(body));
      } else if (req.url === '/mcp/rpc' && req.method === 'POST') {
        answerMCP(res, body);
      } else if (req.url === '/mcp/rpc') {
        // No server-initiated stream and no session to end.
        res.writeHead(405, { allow: 'POST' }).end();
      } else {
        res.writeHead(404).end();
      }
    } catch (err) {
      res.writeHead(500).end(String(err));
    }
  });
});

await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

try {
  const anthropic = new Anthropic({ apiKey: 'capture-key', baseURL: base, maxRetries: 0 });
  await anthropic.messages.create({
    model: 'claude-sonnet-4-5',
    max_tokens: 512,
    system: 'You are a travel assistant. Use the tools when you need live data.',
    tools: [
      {
        name: 'get_weather',
        description: 'Current weather for a city',
        input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
      },
    ],
    messages: [
      { role: 'user', content: 'What is the weather in Paris?' },
      {
        role: 'assistant',
        content: [
          { type: 'text', text: 'Let me check.' },
          { type: 'tool_use', id: 'toolu_01', name: 'get_weather', input: { city: 'Paris' } },
        ],
      },
      {
        role: 'user',
        content: [
          { type: 'tool_result', tool_use_id: 'toolu_01', content: [{ type: 'text', text: '18 C, sunny' }] },
          { type: 'text', text: 'Thanks, summarise it for me.' },
        ],
      },
    ],
  });

  const openai = new OpenAI({ apiKey: 'capture-key', baseURL: `${base}/v1`, maxRetries: 0 });
  await openai.chat.completions.create({
    model: 'gpt-4o-mini',
    messages: [
      { role: 'system', content: 'You are an assistant that sends e-mail for the user.' },
      { role: 'user', content: 'Tell bob@example.com the meeting moved to 3pm.' },
      {
        role: 'assistant',
        content: null,
        tool_calls: [
          {
            id: 'call_1',
            type: 'function',
            function: { name: 'send_email', arguments: '{"to":"bob@example.com","body":"Meeting moved to 3pm"}' },
          },
        ],
      },
      { role: 'tool', tool_call_id: 'call_1', content: 'sent' },
    ],
    tools: [
      {
        type: 'function',
        function: {
          name: 'send_email',
          description: 'Send an e-mail',
          parameters: {
            type: 'object',
            properties: { to: { type: 'string' }, body: { type: 'string' } },
            required: ['to', 'body'],
          },
        },
      },
    ],
    tool_choice: 'auto',
  });

  const mcp = new Client({ name: 'capture-client', version: '1.0.0' });
  await mcp.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp/rpc`)));
  await mcp.listTools();
  await mcp.callTool({
    name: 'send_email',
    arguments: { to: 'Alice@Example.com', subject: 'Status', body: 'The release shipped.' },
  });
  await mcp.readResource({ uri: 'file:///notes/todo.md' });
  await mcp.close();
} finally {
  server.close();
}

console.log(`captured ${written.length} bodies into ${outDir}: ${written.join(', ')}`);
