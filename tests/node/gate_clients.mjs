// Reads the data plane's gated answers with the official clients. The caller (a C++ test) serves
// gated model answers on loopback and passes JSON-RPC error bodies as files:
//
//   node tests/node/gate_clients.mjs <port> <rpc-error.json>...
//
// The OpenAI client calls http://127.0.0.1:<port>/v1/chat/completions and the Anthropic client
// http://127.0.0.1:<port>/v1/messages; every JSON-RPC body is checked against the MCP SDK's own
// message schema. Prints one JSON object with what each client returned.
import { readFileSync } from 'node:fs';

import Anthropic from '@anthropic-ai/sdk';
import { JSONRPCErrorResponseSchema, JSONRPCMessageSchema } from '@modelcontextprotocol/sdk/types.js';
import OpenAI from 'openai';

const [port, ...rpcFiles] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;

const openai = new OpenAI({ apiKey: 'sk-test', baseURL: `${base}/v1`, maxRetries: 0 });
const completion = await openai.chat.completions.create({
  model: 'gpt-4o',
  messages: [{ role: 'user', content: 'do things' }],
});

const anthropic = new Anthropic({ apiKey: 'sk-ant-test', baseURL: base, maxRetries: 0 });
const message = await anthropic.messages.create({
  model: 'claude-sonnet-4-5',
  max_tokens: 64,
  messages: [{ role: 'user', content: 'do things' }],
});

const rpc = rpcFiles.map((file) => {
  const body = JSON.parse(readFileSync(file, 'utf8'));
  const message = JSONRPCMessageSchema.safeParse(body);
  const error = JSONRPCErrorResponseSchema.safeParse(body);
  return {
    message: message.success,
    error: error.success,
    id: error.success ? error.data.id ?? null : undefined,
    code: error.success ? error.data.error.code : undefined,
  };
});

process.stdout.write(JSON.stringify({
  openai: completion.choices.map((c) => ({
    finish_reason: c.finish_reason,
    content: c.message.content,
    function_call: c.message.function_call ?? null,
    tool_calls: (c.message.tool_calls ?? []).map((t) => ({ id: t.id, name: t.function.name, arguments: t.function.arguments })),
  })),
  anthropic: {
    stop_reason: message.stop_reason,
    content: message.content,
  },
  rpc,
}));
