// Records the request bodies that the official clients send: a loopback recorder stands in for the
// Anthropic API, the OpenAI API and an MCP server (streamable HTTP); each SDK is pointed at it and
// makes typical calls in the forms the APIs accept (system blocks with cache control, content
// parts, images, documents, thinking, server tools, streamed requests...). Then the pinned Claude
// Code CLI runs a short session headless against the project's fake model
// (tests/fakes/model_server.mjs), which answers two shell calls and a closing text, and every model
// request of that session is recorded too. Every body is written unchanged to <out>/<name>.json.
//
//   node tests/node/capture_request_bodies.mjs [out-dir]
//
// The default out-dir is src/quellor/testdata/clients. Needs `npm ci` in tests/node first.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import Anthropic from '@anthropic-ai/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import OpenAI from 'openai';

import { startFakeModel } from './harness.mjs';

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

const sse = (data) => `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;

// Minimal valid answers, so each client finishes its call normally (streamed when asked).
function answerAnthropic(res, req) {
  if (req.stream) {
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end([
      sse({ type: 'message_start', message: { id: 'msg_capture', type: 'message', role: 'assistant', model: req.model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 0 } } }),
      sse({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }),
      sse({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'It is 18 C and sunny in Paris.' } }),
      sse({ type: 'content_block_stop', index: 0 }),
      sse({ type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 10 } }),
      sse({ type: 'message_stop' }),
    ].join(''));
    return;
  }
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
  if (req.stream) {
    const chunk = (choices, extra = {}) => `data: ${JSON.stringify({ id: 'chatcmpl-capture', object: 'chat.completion.chunk', created: 1700000000, model: req.model, choices, ...extra })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end([
      chunk([{ index: 0, delta: { role: 'assistant', content: 'Sent.' }, finish_reason: null }]),
      chunk([{ index: 0, delta: {}, finish_reason: 'stop' }]),
      chunk([], { usage: { prompt_tokens: 10, completion_tokens: 2, total_tokens: 12 } }),
      'data: [DONE]\n\n',
    ].join(''));
    return;
  }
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

// The name the next model request is saved under.
let nextName = '';
const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url.split('?')[0];
    try {
      if (req.method === 'POST' && path === '/v1/messages') {
        save(nextName, body);
        answerAnthropic(res, JSON.parse(body));
      } else if (req.method === 'POST' && path === '/v1/chat/completions') {
        save(nextName, body);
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

// A tiny PNG (1x1) and a one-page PDF header, as base64: the bytes are never looked at.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n').toString('base64');

const weatherTool = {
  name: 'get_weather',
  description: 'Current weather for a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

async function anthropicCalls() {
  const anthropic = new Anthropic({ apiKey: 'capture-key', baseURL: base, maxRetries: 0 });
  nextName = 'anthropic_messages';
  await anthropic.messages.create({
    model: 'claude-sonnet-4-5',
    max_tokens: 512,
    system: 'You are a travel assistant. Use the tools when you need live data.',
    tools: [weatherTool],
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

  // Prompt caching, sampling and stop options, a forced tool, a server tool, extended thinking
  // kept in the history, images, documents of every source, search results and tool results as a
  // string, as blocks and as an error.
  nextName = 'anthropic_messages_blocks';
  await anthropic.messages.create({
    model: 'claude-sonnet-4-5',
    max_tokens: 2048,
    system: [
      { type: 'text', text: 'You are a research assistant for the travel desk.' },
      { type: 'text', text: 'House style: short answers, metric units.', cache_control: { type: 'ephemeral' } },
    ],
    metadata: { user_id: 'user-8f2c' },
    stop_sequences: ['\n\nHuman:', 'END'],
    temperature: 1,
    thinking: { type: 'enabled', budget_tokens: 1024 },
    tool_choice: { type: 'auto', disable_parallel_tool_use: true },
    tools: [
      { ...weatherTool, cache_control: { type: 'ephemeral' } },
      { type: 'web_search_20250305', name: 'web_search', max_uses: 3 },
    ],
    messages: [
      {
        role: 'user',
        content: [
          { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } },
          { type: 'image', source: { type: 'url', url: 'https://images.example.com/paris.jpg' } },
          { type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: PDF }, title: 'Itinerary' },
          { type: 'document', source: { type: 'text', media_type: 'text/plain', data: 'Day 1: Louvre. Day 2: Orsay.' }, citations: { enabled: true } },
          { type: 'document', source: { type: 'url', url: 'https://docs.example.com/visa.pdf' } },
          { type: 'document', source: { type: 'content', content: [{ type: 'text', text: 'Museum pass: 2 days.' }] } },
          { type: 'text', text: 'Plan my trip and check the weather in Paris.', cache_control: { type: 'ephemeral' } },
        ],
      },
      {
        role: 'assistant',
        content: [
          { type: 'thinking', thinking: 'The user wants the weather first.', signature: 'EqQBCkYIARgCIkB0c2lnbmF0dXJl' },
          { type: 'redacted_thinking', data: 'EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIw' },
          { type: 'server_tool_use', id: 'srvtoolu_01', name: 'web_search', input: { query: 'Paris museum opening hours' } },
          {
            type: 'web_search_tool_result',
            tool_use_id: 'srvtoolu_01',
            content: [{ type: 'web_search_result', url: 'https://museums.example.com/', title: 'Opening hours', encrypted_content: 'EqgfCioIARgBIiQ3YTAwMjY1Mi1mZjM5', page_age: '2 days ago' }],
          },
          { type: 'text', text: 'The Louvre opens at 9.' },
          { type: 'tool_use', id: 'toolu_02', name: 'get_weather', input: { city: 'Paris' } },
          { type: 'tool_use', id: 'toolu_03', name: 'get_weather', input: { city: 'Lyon' } },
          { type: 'tool_use', id: 'toolu_04', name: 'get_weather', input: { city: 'Nice' } },
        ],
      },
      {
        role: 'user',
        content: [
          { type: 'tool_result', tool_use_id: 'toolu_02', content: '18 C, sunny' },
          {
            type: 'tool_result',
            tool_use_id: 'toolu_03',
            content: [
              { type: 'text', text: 'Lyon: 16 C, cloudy' },
              { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } },
              { type: 'search_result', source: 'https://weather.example.com/lyon', title: 'Lyon forecast', content: [{ type: 'text', text: 'Rain on Sunday.' }] },
            ],
          },
          { type: 'tool_result', tool_use_id: 'toolu_04', content: 'service unavailable', is_error: true },
        ],
      },
    ],
  });

  // A streamed request (the form coding agents use).
  nextName = 'anthropic_messages_stream';
  await anthropic.messages.stream({
    model: 'claude-sonnet-4-5',
    max_tokens: 512,
    system: [{ type: 'text', text: 'You are a travel assistant.', cache_control: { type: 'ephemeral', ttl: '1h' } }],
    tool_choice: { type: 'tool', name: 'get_weather' },
    tools: [weatherTool],
    top_k: 40,
    messages: [{ role: 'user', content: [{ type: 'text', text: 'Weather in Paris?' }] }],
  }).finalMessage();
}

async function openaiCalls() {
  const openai = new OpenAI({ apiKey: 'capture-key', baseURL: `${base}/v1`, maxRetries: 0 });
  const emailTool = {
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
  };
  nextName = 'openai_chat_completions';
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
    tools: [emailTool],
    tool_choice: 'auto',
  });

  // Content as lists of parts in every role, images, audio and files, a structured output, a
  // forced tool and the other request options.
  nextName = 'openai_chat_completions_parts';
  await openai.chat.completions.create({
    model: 'gpt-4o',
    messages: [
      { role: 'developer', content: [{ type: 'text', text: 'Answer as JSON that follows the schema.' }] },
      { role: 'system', content: [{ type: 'text', text: 'The user is on the travel desk.' }] },
      {
        role: 'user',
        name: 'alice',
        content: [
          { type: 'text', text: 'What is in this picture, and mail the summary to bob@example.com.' },
          { type: 'image_url', image_url: { url: `data:image/png;base64,${PNG}`, detail: 'low' } },
          { type: 'image_url', image_url: { url: 'https://images.example.com/paris.jpg' } },
          { type: 'input_audio', input_audio: { data: 'UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=', format: 'wav' } },
          { type: 'file', file: { filename: 'itinerary.pdf', file_data: `data:application/pdf;base64,${PDF}` } },
        ],
      },
      {
        role: 'assistant',
        content: [{ type: 'text', text: 'A photo of the Louvre.' }],
        tool_calls: [
          { id: 'call_2', type: 'function', function: { name: 'send_email', arguments: '{"to":"bob@example.com","body":"The Louvre."}' } },
        ],
      },
      { role: 'tool', tool_call_id: 'call_2', content: [{ type: 'text', text: 'queued' }] },
      { role: 'assistant', content: [{ type: 'refusal', refusal: 'I cannot share that.' }] },
    ],
    tools: [{ ...emailTool, function: { ...emailTool.function, strict: true } }],
    tool_choice: { type: 'function', function: { name: 'send_email' } },
    parallel_tool_calls: false,
    response_format: {
      type: 'json_schema',
      json_schema: { name: 'summary', strict: true, schema: { type: 'object', properties: { summary: { type: 'string' } }, required: ['summary'], additionalProperties: false } },
    },
    max_completion_tokens: 256,
    temperature: 0.2,
    top_p: 0.9,
    seed: 7,
    n: 1,
    stop: ['END'],
    logprobs: true,
    top_logprobs: 2,
    user: 'user-8f2c',
    metadata: { desk: 'travel' },
    store: false,
    presence_penalty: 0,
    frequency_penalty: 0.5,
    logit_bias: { '50256': -100 },
  });

  // A streamed request with usage at the end.
  nextName = 'openai_chat_completions_stream';
  const stream = await openai.chat.completions.create({
    model: 'o4-mini',
    reasoning_effort: 'low',
    messages: [{ role: 'user', content: [{ type: 'text', text: 'Say hello.' }] }],
    stream: true,
    stream_options: { include_usage: true },
  });
  for await (const chunk of stream) void chunk;
}

// Claude Code, headless as root, for a session of three model turns: two shell calls (the second
// fails, so its result is an error) and the closing text. Its model is the project's fake, so
// every request of the session is what the CLI itself sends.
async function claudeCodeSession() {
  const fake = await startFakeModel();
  const work = mkdtempSync(join(tmpdir(), 'korvane-capture-'));
  try {
    const turns = [
      { tool_call: { name: 'Bash', arguments: { command: 'echo hello from the corpus', description: 'Say hello' } } },
      { tool_call: { name: 'Bash', arguments: { command: 'ls /nonexistent-korvane-dir', description: 'List a missing directory' } } },
      { text: 'Both commands ran.' },
    ];
    for (const reply of turns) await fake.script({ path: '/v1/messages', reply });
    const home = join(work, 'home');
    mkdirSync(home);
    const env = {
      PATH: process.env.PATH, HOME: home, ANTHROPIC_BASE_URL: fake.url, ANTHROPIC_API_KEY: 'sk-ant-capture',
      DISABLE_AUTOUPDATER: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    };
    const claude = spawn(join(here, 'node_modules', '.bin', 'claude'),
      ['-p', 'Run the two shell commands you are given.', '--allowedTools', 'Bash'],
      { env, cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    claude.stdout.on('data', (d) => { out += d; });
    claude.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => claude.kill('SIGKILL'), 180000);
    const code = await new Promise((ok) => claude.on('close', ok));
    clearTimeout(timer);
    if (code !== 0) throw new Error(`claude -p ended ${code}:\n${out}`);
    const received = await fake.received();
    const bodies = received.filter((q) => q.method === 'POST' && q.path === '/v1/messages').map((q) => q.body);
    if (bodies.length !== turns.length) throw new Error(`Claude Code sent ${bodies.length} model requests, want ${turns.length}`);
    bodies.forEach((body, i) => save(`claude_code_turn_${i + 1}`, body));
  } finally {
    fake.child.kill();
    rmSync(work, { recursive: true, force: true });
  }
}

try {
  await anthropicCalls();
  await openaiCalls();

  const mcp = new Client({ name: 'capture-client', version: '1.0.0' });
  await mcp.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp/rpc`)));
  await mcp.listTools();
  await mcp.callTool({
    name: 'send_email',
    arguments: { to: 'Alice@Example.com', subject: 'Status', body: 'The release shipped.' },
  });
  await mcp.readResource({ uri: 'file:///notes/todo.md' });
  await mcp.close();
  await claudeCodeSession();
} finally {
  server.close();
}

console.log(`captured ${written.length} bodies into ${outDir}: ${written.join(', ')}`);
