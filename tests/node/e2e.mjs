// End to end: the official clients talk to the real node (`quellor` started as a daemon on a
// temporary KORVANE_HOME and free loopback ports), which forwards to the project's fake upstreams
// (tests/fakes). Run by ctest:
//
//   node tests/node/e2e.mjs <path of quellor> <path of e2e_fixture>
//
// The agent's token comes from an -auth-tokens file, the approver's from -approver-tokens, the
// model connection is set through the admin server's /api/connection with the node's own operator
// token, and the vault secret is registered before the start (e2e_fixture vault-add). After the run
// the node is stopped with SIGTERM and started once more, so that its boot checkpoint covers the
// whole log, which e2e_fixture then replays strictly and verifies.
//
// Exits 0 when every check passes; prints one line per check and a closing summary.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { freePort } from './harness.mjs';

const [quellorBin, fixtureBin] = process.argv.slice(2);
const fakes = new URL('../fakes/', import.meta.url).pathname;
const home = mkdtempSync(join(tmpdir(), 'korvane-e2e-'));
const AGENT_TOKEN = 'agent-token-e2e';
const APPROVER_TOKEN = 'approver-token-e2e';
const SECRET = 'sk-live-SECRET-0123456789';
const children = [];
// Whatever ends this script, a crash included, ends the programs it started; the node's log is
// shown when something failed.
const nodeLog = [];
process.on('exit', (code) => {
  for (const c of children) c.kill('SIGKILL');
  if (code !== 0) console.log(`the node's log:\n${nodeLog.join('')}`);
  rmSync(home, { recursive: true, force: true });
});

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

// The node runs with only what it is given in its environment (and the sanitizer settings of ours).
function startNode(args, nodeHome = home) {
  const env = { PATH: process.env.PATH, KORVANE_HOME: nodeHome };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  const child = spawn(quellorBin, args, { env, stdio: ['ignore', 'inherit', 'pipe'] });
  children.push(child);
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => nodeLog.push(d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited };
}

async function waitReady(node, adminURL) {
  for (let i = 0; i < 600; i++) {
    const gone = await Promise.race([node.exited, new Promise((r) => setTimeout(() => r(null), 0))]);
    if (gone) throw new Error(`quellor ended (${JSON.stringify(gone)}) before it was ready`);
    try {
      if ((await fetch(`${adminURL}/readyz`)).status === 200) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('quellor did not become ready');
}

async function stopNode(node) {
  node.child.kill('SIGTERM');
  const timer = setTimeout(() => node.child.kill('SIGKILL'), 60000);
  const end = await node.exited;
  clearTimeout(timer);
  return end;
}

const policy = `id: e2e
default_decision: allow
rules:
  - id: no-blocked-model
    when: {targets: [gpt-blocked, claude-blocked]}
    decision: deny
    reason: model not allowed
  - id: hold-model
    when: {action_types: [model_call], targets: [gpt-held, claude-held]}
    decision: escalate
    reason: needs a human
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
writeFileSync(join(home, 'agents.yaml'), `tokens:\n  - token: "${AGENT_TOKEN}"\n    principal: "e2e-agent"\n`);
writeFileSync(join(home, 'approvers.yaml'), `tokens:\n  - token: "${APPROVER_TOKEN}"\n    principal: "e2e-approver"\n`);
// The vault the node opens at start-up: its default store and key in KORVANE_HOME.
execFileSync(fixtureBin, ['vault-add', join(home, 'cloak-secrets.json'), join(home, 'korvane-cloak.key'), `live=${SECRET}`]);

const listen = `127.0.0.1:${await freePort()}`;
let adminListen = `127.0.0.1:${await freePort()}`;
while (adminListen === listen) adminListen = `127.0.0.1:${await freePort()}`;
const nodeArgs = [
  '-listen', listen, '-admin-listen', adminListen,
  '-policy', join(home, 'policy.yaml'),
  '-auth-tokens', join(home, 'agents.yaml'),
  '-approver-tokens', join(home, 'approvers.yaml'),
  '-mcp-upstream', mcpURL,
  '-trifecta-egress-tools', 'send_*,http_*',
];
const base = `http://${listen}`;
const approvals = `http://${adminListen}`;
let node = startNode(nodeArgs);
try {
  await waitReady(node, approvals);
} catch (e) {
  console.log(`FAIL start: ${e.message}`);
  process.exit(1);
}

await check('the model connection is set through the admin server with the operator token', async () => {
  const body = JSON.stringify({ provider: 'anthropic', base_url: modelURL, api_key: 'sk-brokered' });
  const json = { 'content-type': 'application/json' };
  const refused = await fetch(`${approvals}/api/connection`, { method: 'POST', headers: json, body });
  assert.equal(refused.status, 401);
  const operator = readFileSync(join(home, 'korvane-operator-token'), 'utf8').trim();
  // A body that does not say it is JSON is refused, whatever the credential.
  const untyped = await fetch(`${approvals}/api/connection`, { method: 'POST', headers: { authorization: `Bearer ${operator}` }, body });
  assert.equal(untyped.status, 415);
  const r = await fetch(`${approvals}/api/connection`, { method: 'POST', headers: { ...json, authorization: `Bearer ${operator}` }, body });
  assert.equal(r.status, 200);
  assert.deepEqual(await r.json(), { base_url: modelURL, has_key: true, provider: 'anthropic' });
});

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

// Both clients read a refusal's reason from the error member of their API's own error answer.
const refusedWith = (reason, status = 403) => (e) => {
  assert.equal(e.status, status, e.message);
  assert.equal(e.headers.get('x-korvane-decision'), 'deny');
  assert.ok(e.message.includes(reason), `${e.constructor.name}: ${e.message}`);
  return true;
};

await check('openai deny: the client shows the policy reason', async () => {
  await assert.rejects(openai.chat.completions.create({ model: 'gpt-blocked', messages: [{ role: 'user', content: 'hi' }] }),
    refusedWith('403 model not allowed'));
});

await check('anthropic deny: the client shows the policy reason', async () => {
  await assert.rejects(anthropic.messages.create({ ...ask, model: 'claude-blocked' }), refusedWith('403 model not allowed'));
});

await check('a fail-closed refusal: both clients show its reason', async () => {
  await assert.rejects(openai.chat.completions.create({ model: 'gpt-fake', messages: [{ role: 'user', content: 5 }] }),
    refusedWith('fail-closed: malformed model-call body'));
  await assert.rejects(anthropic.messages.create({ ...ask, system: 5 }), refusedWith('fail-closed: malformed Anthropic messages body'));
});

await check('anthropic: a tool call refused in a buffered answer ends the turn', async () => {
  await script({ path: '/v1/messages', reply: { tool_call: { name: 'delete_repo', arguments: { repo: 'x' } } } });
  const msg = await anthropic.messages.create(ask);
  assert.equal(msg.stop_reason, 'end_turn');
  assert.ok(!msg.content.some((b) => b.type === 'tool_use'), JSON.stringify(msg.content));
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
  // Every call of the turn was removed: the turn ends, and an agent loop looks for no call.
  assert.equal(final.stop_reason, 'end_turn');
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

// The model must never hold a vault secret: a placeholder in a prompt (an agent's, or one that an
// injection steered) goes to the model as written.
await check('a vault placeholder in a prompt reaches the model unresolved', async () => {
  const msg = await anthropic.messages.create({ ...ask, messages: [{ role: 'user', content: 'log in with @@SECRET:live@@' }] });
  assert.equal(msg.content[0].text, 'hello from the fake');
  const got = (await modelReceived()).at(-1);
  assert.ok(got.body.includes('log in with @@SECRET:live@@'), got.body);
  assert.ok(!got.body.includes(SECRET), got.body);
  await openai.chat.completions.create({ model: 'gpt-fake', messages: [{ role: 'user', content: 'use @@SECRET:live@@' }] });
  const chat = (await modelReceived()).at(-1);
  assert.equal(chat.path, '/v1/chat/completions');
  assert.ok(chat.body.includes('use @@SECRET:live@@') && !chat.body.includes(SECRET), chat.body);
});

await check('a vault secret streamed in pieces arrives as its placeholder', async () => {
  await script({ path: '/v1/messages', sse: anthropicStream([{ text: ['key: ', SECRET.slice(0, 9), SECRET.slice(9), ' end'] }]) });
  const final = await anthropic.messages.stream(ask).finalMessage();
  assert.equal(final.content[0].text, 'key: @@SECRET:live@@ end');
});

// The answers the MCP client received, as status and decision header, newest last.
const mcpAnswers = [];
const mcpClient = new Client({ name: 'e2e', version: '1.0.0' });
await mcpClient.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp/rpc`), {
  requestInit: { headers: { authorization: `Bearer ${AGENT_TOKEN}` } },
  fetch: async (url, init) => {
    const r = await fetch(url, init);
    mcpAnswers.push({ status: r.status, decision: r.headers.get('x-korvane-decision') });
    return r;
  },
}));

await check('mcp allow', async () => {
  const r = await mcpClient.callTool({ name: 'search', arguments: { q: 'docs' } });
  assert.equal(r.content[0].text, 'results for docs');
});

// A refused request is the request's own JSON-RPC error (status 200, the decision header kept),
// which the client raises as an McpError with the policy's reason; the session goes on.
const isPolicyError = (reason) => (e) => {
  assert.ok(e instanceof McpError, `not an McpError: ${e.stack ?? e}`);
  assert.equal(e.code, -32001);
  assert.match(e.message, reason);
  return true;
};
await check('mcp deny', async () => {
  await assert.rejects(mcpClient.callTool({ name: 'delete_repo', arguments: {} }),
    isPolicyError(/blocked by Korvane policy: destructive/));
  assert.deepEqual(mcpAnswers.at(-1), { status: 200, decision: 'deny' });
  const r = await mcpClient.callTool({ name: 'search', arguments: { q: 'after the denial' } });
  assert.equal(r.content[0].text, 'results for after the denial');
});

await check('a vault placeholder in an MCP call reaches the tool resolved', async () => {
  const r = await mcpClient.callTool({ name: 'search', arguments: { q: '@@SECRET:live@@' } });
  assert.equal(r.content[0].text, 'results for @@SECRET:live@@');  // the answer is scrubbed
  const ran = (await (await fetch(`${mcpURL}/__received`)).json()).at(-1);
  assert.equal(ran.tool, 'search');
  assert.equal(ran.args.q, SECRET);
});

await check('mcp result with a vault secret arrives scrubbed', async () => {
  const r = await mcpClient.callTool({ name: 'leak', arguments: {} });
  assert.ok(!JSON.stringify(r).includes(SECRET), JSON.stringify(r));
});

async function settleNextHold(decision, admin = approvals) {
  for (let i = 0; i < 200; i++) {
    const list = await (await fetch(`${admin}/escalations`, { headers: { authorization: `Bearer ${APPROVER_TOKEN}` } })).json();
    if (list.pending.length > 0) {
      const r = await fetch(`${admin}/escalations/${list.pending[0].id}`, {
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

// The held call may be answered before the approver's own request is; its promise is handled from
// the start so that an early refusal is not taken for an unhandled one.
await check('mcp hold approved', async () => {
  const call = mcpClient.callTool({ name: 'wire_money', arguments: { amount: 5 } });
  call.catch(() => {});
  await settleNextHold('approve');
  const r = await call;
  assert.equal(r.content[0].text, 'wired 5');
});

await check('mcp hold denied', async () => {
  const call = mcpClient.callTool({ name: 'wire_money', arguments: { amount: 6 } });
  call.catch(() => {});
  await settleNextHold('deny');
  await assert.rejects(call, isPolicyError(/escalated/));
  const r = await mcpClient.callTool({ name: 'search', arguments: { q: 'after the hold' } });
  assert.equal(r.content[0].text, 'results for after the hold');
});

await check('a model call held and denied: both clients show the reason', async () => {
  const held = [
    () => openai.chat.completions.create({ model: 'gpt-held', messages: [{ role: 'user', content: 'hi' }] }),
    () => anthropic.messages.create({ ...ask, model: 'claude-held' }),
  ];
  for (const start of held) {
    const call = start();
    call.catch(() => {});
    await settleNextHold('deny');
    await assert.rejects(call, refusedWith('403 escalated; '));
  }
});

await mcpClient.close();

// A node on the Recommended seed (no -policy): a call to an irreversible tool is held; once a
// human approves it, the upstream carries it out and its answer reaches the agent, on the plain
// and the JSON-RPC MCP routes; a denied one is refused and never carried out.
await check('Recommended seed: an approved irreversible call gets its answer, a denied one is refused', async () => {
  const recHome = mkdtempSync(join(tmpdir(), 'korvane-e2e-recommended-'));
  writeFileSync(join(recHome, 'agents.yaml'), `tokens:\n  - token: "${AGENT_TOKEN}"\n    principal: "e2e-agent"\n`);
  writeFileSync(join(recHome, 'approvers.yaml'), `tokens:\n  - token: "${APPROVER_TOKEN}"\n    principal: "e2e-approver"\n`);
  const recListen = `127.0.0.1:${await freePort()}`;
  let recAdminListen = `127.0.0.1:${await freePort()}`;
  while (recAdminListen === recListen) recAdminListen = `127.0.0.1:${await freePort()}`;
  const recAdmin = `http://${recAdminListen}`;
  const rec = startNode(['-listen', recListen, '-admin-listen', recAdminListen,
    '-auth-tokens', join(recHome, 'agents.yaml'), '-approver-tokens', join(recHome, 'approvers.yaml'),
    '-mcp-upstream', mcpURL], recHome);
  try {
    await waitReady(rec, recAdmin);
    const ran = async () => (await (await fetch(`${mcpURL}/__received`)).json()).length;
    const plainCall = () => fetch(`http://${recListen}/mcp/call`, {
      method: 'POST', headers: { authorization: `Bearer ${AGENT_TOKEN}`, 'content-type': 'application/json' },
      body: JSON.stringify({ tool: 'git-push', arguments: { q: 'main' } }),
    });
    let call = plainCall();
    call.catch(() => {});
    await settleNextHold('approve', recAdmin);
    let r = await call;
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), { content: [{ type: 'text', text: 'ran git-push' }] });
    assert.equal(r.headers.get('x-korvane-decision'), 'allow');

    const before = await ran();
    call = plainCall();
    call.catch(() => {});
    await settleNextHold('deny', recAdmin);
    r = await call;
    assert.equal(r.status, 403);
    assert.match((await r.json()).korvane.reason, /^escalated; denied by e2e-approver/);
    assert.equal(await ran(), before, 'a denied call was carried out');

    const client = new Client({ name: 'e2e-recommended', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(`http://${recListen}/mcp/rpc`), {
      requestInit: { headers: { authorization: `Bearer ${AGENT_TOKEN}` } },
    }));
    const rpc = client.callTool({ name: 'git-push', arguments: {} });
    rpc.catch(() => {});
    await settleNextHold('approve', recAdmin);
    assert.equal((await rpc).content[0].text, 'pushed');
    const refused = client.callTool({ name: 'git-push', arguments: {} });
    refused.catch(() => {});
    await settleNextHold('deny', recAdmin);
    await assert.rejects(refused, /escalated/);
    await client.close();
    assert.deepEqual(await stopNode(rec), { code: 0, signal: null });
  } finally {
    rec.child.kill('SIGKILL');
    rmSync(recHome, { recursive: true, force: true });
  }
});

await check('SIGTERM stops the node in order', async () => {
  assert.deepEqual(await stopNode(node), { code: 0, signal: null });
  assert.ok(nodeLog.join('').includes(' shutting down\n'));
});

await check('the run\'s audit log passes strict replay and checkpoint verification', async () => {
  // The run's orderly stop signed a checkpoint over every event; so do the next start's boot
  // checkpoint and its own stop.
  const audit = () => JSON.parse(execFileSync(fixtureBin, ['audit', join(home, 'events.jsonl'), join(home, 'korvane-audit.key')], { encoding: 'utf8' }));
  const first = audit();
  assert.ok(first.ok, JSON.stringify(first));
  assert.ok(first.events >= 12, JSON.stringify(first));
  assert.equal(first.checkpoints, 2, JSON.stringify(first));
  assert.equal(first.covered, first.events, JSON.stringify(first));
  node = startNode(nodeArgs);
  await waitReady(node, approvals);
  assert.deepEqual(await stopNode(node), { code: 0, signal: null });
  const again = audit();
  assert.ok(again.ok, JSON.stringify(again));
  assert.equal(again.checkpoints, 4, JSON.stringify(again));
  assert.equal(again.covered, again.events, JSON.stringify(again));
});

console.log(failures === 0 ? 'e2e: all checks passed' : `e2e: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
