// End to end: the official clients talk to the data plane on loopback, which forwards to the
// project's fake upstreams (tests/fakes). Run by ctest:
//
//   node tests/node/e2e.mjs <path of e2e_node>
//
// Exits 0 when every check passes; prints one line per check and a closing summary.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const nodeBin = process.argv[2];
const fakes = new URL('../fakes/', import.meta.url).pathname;
const home = mkdtempSync(join(tmpdir(), 'korvane-e2e-'));
const AGENT_TOKEN = 'agent-token-e2e';
const APPROVER_TOKEN = 'approver-token-e2e';
const SECRET = 'sk-live-SECRET-0123456789';
const children = [];

function start(cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/ready ([^\n]*)\n/);
      if (m) resolve({ child, ports: m[1].split(' ').map(Number) });
    });
    child.on('exit', (code) => reject(new Error(`${cmd} exited ${code} before it was ready`)));
  });
}

const policy = `id: e2e
default_decision: allow
rules:
  - id: no-blocked-model
    when: {targets: [gpt-blocked]}
    decision: deny
    reason: model not allowed
  - id: no-delete
    when: {targets: [delete_repo]}
    decision: deny
    reason: destructive
  - id: hold-money
    when: {action_types: [mcp_call], targets: [wire_money]}
    decision: escalate
    reason: needs a human
  - id: redact-email
    when: {targets: [gpt-redact]}
    decision: redact
    reason: scrub
    redact_classes: [pii.email]
`;

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}: ${e.stack ?? e}`);
  }
}

const model = await start('node', [join(fakes, 'model_server.mjs')]);
const mcp = await start('node', [join(fakes, 'mcp_server.mjs')], { FAKE_MCP_SECRET: SECRET });
const modelURL = `http://127.0.0.1:${model.ports[0]}`;
const mcpURL = `http://127.0.0.1:${mcp.ports[0]}`;
writeFileSync(join(home, 'policy.yaml'), policy);
const node = await start(nodeBin, [
  'serve', '--home', home, '--policy', join(home, 'policy.yaml'),
  '--agent-token', AGENT_TOKEN, '--approver-token', APPROVER_TOKEN,
  '--mcp-upstream', mcpURL,
  '--model-connection', `anthropic,${modelURL},sk-brokered`,
  '--secret', `live=${SECRET}`,
]);
const base = `http://127.0.0.1:${node.ports[0]}`;
const approvals = `http://127.0.0.1:${node.ports[1]}`;

const script = (s) => fetch(`${modelURL}/__script`, { method: 'POST', body: JSON.stringify(s) });
const modelReceived = async () => (await fetch(`${modelURL}/__received`)).json();
const sse = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
const anthropicStream = (blocks) => {
  const frames = [sse('message_start', { type: 'message_start', message: { id: 'msg_s', type: 'message', role: 'assistant', model: 'claude-fake', content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 0 } } })];
  blocks.forEach((b, index) => {
    if (b.text !== undefined) {
      frames.push(sse('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }));
      for (const piece of b.text) frames.push(sse('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: piece } }));
    } else {
      frames.push(sse('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: `toolu_${index}`, name: b.tool, input: {} } }));
      frames.push(sse('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } }));
    }
    frames.push(sse('content_block_stop', { type: 'content_block_stop', index }));
  });
  frames.push(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 5 } }));
  frames.push(sse('message_stop', { type: 'message_stop' }));
  return frames;
};
const openaiChunk = (delta, finish = null) => `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-fake', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

// The agent holds only its node token (the client sends it as a bearer token); the upstream key it
// also presents is scrubbed, and the brokered one goes upstream instead.
const anthropic = new Anthropic({ apiKey: AGENT_TOKEN, baseURL: base, maxRetries: 0, defaultHeaders: { 'x-api-key': 'sk-ant-agent-own' } });
const openai = new OpenAI({ apiKey: AGENT_TOKEN, baseURL: `${base}/v1`, maxRetries: 0 });
const ask = { model: 'claude-fake', max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] };

await check('anthropic allow, with the brokered key in place of the agent\'s', async () => {
  const msg = await anthropic.messages.create(ask);
  assert.equal(msg.content[0].text, 'hello from the fake');
  const got = (await modelReceived()).at(-1);
  assert.equal(got.path, '/v1/messages');
  assert.equal(got.headers['x-api-key'], 'sk-brokered');
  assert.equal(got.headers.authorization, undefined);
  assert.ok(!JSON.stringify(got.headers).includes('sk-ant-agent-own'));
});

await check('openai deny', async () => {
  await assert.rejects(openai.chat.completions.create({ model: 'gpt-blocked', messages: [{ role: 'user', content: 'hi' }] }),
    (e) => e.status === 403 && e.headers.get('x-korvane-decision') === 'deny');
});

await check('openai redact', async () => {
  const r = await openai.chat.completions.create({ model: 'gpt-redact', messages: [{ role: 'user', content: 'mail jane.doe@example.com now' }] });
  assert.equal(r.choices[0].message.content, 'hello from the fake');
  const got = (await modelReceived()).at(-1);
  assert.ok(!got.body.includes('jane.doe@example.com'), got.body);
  assert.equal(got.headers['x-korvane-decision'], 'redact');
});

await check('anthropic stream: a denied tool call is blocked mid-stream', async () => {
  await script({ path: '/v1/messages', sse: anthropicStream([{ text: ['Deleting', ' now'] }, { tool: 'delete_repo', input: { repo: 'x' } }]) });
  const stream = anthropic.messages.stream(ask);
  const final = await stream.finalMessage();
  assert.equal(final.content[0].text, 'Deleting now');
  assert.ok(!final.content.some((b) => b.type === 'tool_use'), JSON.stringify(final.content));
  assert.ok(JSON.stringify(final.content).includes('blocked by policy'));
});

await check('openai stream: a denied tool call is blocked mid-stream', async () => {
  await script({ path: '/v1/chat/completions', sse: [
    openaiChunk({ role: 'assistant', content: 'Sure' }),
    openaiChunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'delete_repo', arguments: '' } }] }),
    openaiChunk({ tool_calls: [{ index: 0, function: { arguments: '{"repo":"x"}' } }] }),
    openaiChunk({}, 'tool_calls'),
    'data: [DONE]\n\n',
  ] });
  const stream = openai.chat.completions.stream({ model: 'gpt-fake', messages: [{ role: 'user', content: 'go' }] });
  const done = await stream.finalChatCompletion();
  const message = done.choices[0].message;
  assert.ok(!(message.tool_calls ?? []).some((c) => c.function.name === 'delete_repo'), JSON.stringify(message));
  assert.ok((message.content ?? '').includes('Sure'));
});

await check('a stream cut short makes the client raise', async () => {
  const frames = anthropicStream([{ text: ['partial'] }]);
  await script({ path: '/v1/messages', sse: frames.slice(0, 3), cut: true });
  await assert.rejects(anthropic.messages.stream(ask).finalMessage());
});

await check('a vault secret streamed in pieces arrives as its placeholder', async () => {
  await script({ path: '/v1/messages', sse: anthropicStream([{ text: ['key: ', SECRET.slice(0, 9), SECRET.slice(9), ' end'] }]) });
  const final = await anthropic.messages.stream(ask).finalMessage();
  assert.equal(final.content[0].text, 'key: @@SECRET:live@@ end');
});

const mcpClient = new Client({ name: 'e2e', version: '1.0.0' });
await mcpClient.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp/rpc`), {
  requestInit: { headers: { authorization: `Bearer ${AGENT_TOKEN}` } },
}));

await check('mcp allow', async () => {
  const r = await mcpClient.callTool({ name: 'search', arguments: { q: 'docs' } });
  assert.equal(r.content[0].text, 'results for docs');
});

await check('mcp deny', async () => {
  await assert.rejects(mcpClient.callTool({ name: 'delete_repo', arguments: {} }), /destructive/);
});

await check('mcp result with a vault secret arrives scrubbed', async () => {
  const r = await mcpClient.callTool({ name: 'leak', arguments: {} });
  assert.ok(!JSON.stringify(r).includes(SECRET), JSON.stringify(r));
});

async function settleNextHold(decision) {
  for (let i = 0; i < 200; i++) {
    const list = await (await fetch(`${approvals}/escalations`, { headers: { authorization: `Bearer ${APPROVER_TOKEN}` } })).json();
    if (list.pending.length > 0) {
      const r = await fetch(`${approvals}/escalations/${list.pending[0].id}`, {
        method: 'POST', headers: { authorization: `Bearer ${APPROVER_TOKEN}`, 'content-type': 'application/json' },
        body: JSON.stringify({ decision }),
      });
      assert.equal(r.status, 200);
      return;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('no hold appeared');
}

await check('mcp hold approved', async () => {
  const call = mcpClient.callTool({ name: 'wire_money', arguments: { amount: 5 } });
  await settleNextHold('approve');
  const r = await call;
  assert.equal(r.content[0].text, 'wired 5');
});

await check('mcp hold denied', async () => {
  const call = mcpClient.callTool({ name: 'wire_money', arguments: { amount: 6 } });
  await settleNextHold('deny');
  await assert.rejects(call, /escalated/);
});

await mcpClient.close();
node.child.stdin.end();
await new Promise((r) => node.child.on('exit', r));

await check('the run\'s audit log passes strict replay and checkpoint verification', async () => {
  const v = spawn(nodeBin, ['verify', '--home', home], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  v.stdout.on('data', (d) => (out += d));
  const code = await new Promise((r) => v.on('exit', r));
  assert.equal(code, 0, out);
});

for (const c of children) c.kill();
rmSync(home, { recursive: true, force: true });
console.log(failures === 0 ? 'e2e: all checks passed' : `e2e: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
