// End to end: the real coding agents (Claude Code and Codex, headless) started by `quellor run`,
// their pre-tool-use hooks installed by `quellor install-hooks` in a temporary HOME and answered
// by a running node. Run by ctest:
//
//   node tests/node/coding_agents.mjs <path of quellor>
//
// The agents' model is the project's fake (tests/fakes/model_server.mjs), which answers each turn
// with a scripted shell call and then a final text. Claude Code, started by `quellor run` with
// nothing of its own, reaches that model through the node: `run` gives it the node's URL and the
// agent token as its auth token, the node records each model call and forwards it with the model
// key of its model connection (never the agent's token, never the user's own key), gates the
// answer, and the hook asks the node before the tool runs. Codex speaks only the Responses API,
// which the node does not serve: its model is a provider of its own configuration pointing at the
// fake, and only its tool calls go through the node, through its hook. A second run of Claude Code
// talks to the fake directly too, so that the hook, not the node's answer gate, is what denies its
// first command.
//
// Checks: through the node, Claude Code's model calls are "model_call" events, the fake received
// only the node's brokered key, the tool call ran after the hook asked and the final answer is
// printed. For the hooks: the denied command never runs (its marker file stays absent) and the
// denial's reason reaches the model in the agent's next request; the allowed command runs; a call
// that needs an approver is not run by Codex, which cannot ask for one; every call is in the
// node's audit log as a "tool_call" event with its decision; Codex reports each hook as it acted
// on it (completed, blocked), never as failed. A last run starts a small script with the official
// Anthropic and OpenAI clients (run_child.mjs), configured by nothing but what `run` injects: both
// its calls reach the fake through the node and are in the audit log as "model_call" events.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { baseEnv, cleanUpOnExit, freePort } from './harness.mjs';

const [quellor] = process.argv.slice(2);
assert.ok(quellor, 'usage: node coding_agents.mjs <path of quellor>');
const here = new URL('.', import.meta.url).pathname;
const bin = (name) => join(here, 'node_modules', '.bin', name);
const root = mkdtempSync(join(tmpdir(), 'korvane-agents-'));
const nodeHome = join(root, 'korvane');  // KORVANE_HOME of the node and of `run`
const home = join(root, 'home');         // the agents' HOME, where the hooks are installed
const work = join(root, 'work');         // the agents' working directory
for (const d of [nodeHome, home, work]) mkdirSync(d);

const REASON = 'shell commands must not carry credentials';
const HELD = 'shell commands that name a mail address need an approver';
// The model key the node brokers, and a user's own key in the environment of `quellor run`.
const BROKERED_KEY = 'sk-ant-brokered-by-the-node';
const USER_KEY = 'sk-ant-the-users-own';
const policy = `version: "1.0"
id: e2e-coding-agents
name: coding agents end to end
default_decision: deny
rules:
  - id: no-credentials-in-shell
    when:
      action_types: [tool_call]
      targets: [Bash]
      data_classes_any: [pii.credential]
    decision: deny
    reason: ${REASON}
  - id: hold-mail-in-shell
    when:
      action_types: [tool_call]
      targets: [Bash]
      data_classes_any: [pii.email]
    decision: escalate
    reason: ${HELD}
  - id: shell
    when:
      action_types: [tool_call]
      targets: [Bash]
    decision: allow
    reason: plain shell commands
  - id: models
    when:
      action_types: [model_call]
    decision: allow
    reason: model calls of the SDK child
`;

// The programs started here, ended whatever ends the script; the node's log is shown on failure.
const { children, nodeLog } = cleanUpOnExit(root);

// run starts a program to its end (killed after `timeoutMs`) and gives its status and output.
function run(cmd, args, { env, cwd, timeoutMs = 180000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    children.add(child);
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      children.delete(child);
      resolve({ code, signal, out, err });
    });
  });
}

// startServer starts a long-running program and resolves once `ready` matches its output.
function startServer(cmd, args, env, ready, log) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  return new Promise((resolve, reject) => {
    let seen = '';
    const onData = (d) => {
      log?.push(String(d));
      seen += d;
      const m = seen.match(ready);
      if (m) resolve({ child, match: m });
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', (code, signal) => reject(new Error(`${cmd} ended (${code ?? signal}) before it was ready:\n${seen}`)));
  });
}

let fakeURL;
let nodeURL;

// script queues one answer of the fake for `path`.
async function script(path, reply) {
  const r = await fetch(`${fakeURL}/__script`, { method: 'POST', body: JSON.stringify({ path, reply }) });
  assert.equal(r.status, 204);
}
const received = async () => (await fetch(`${fakeURL}/__received`)).json();

// The node's audit log, and its "tool_call" events for Bash whose summary names `marker`.
const auditLog = () => readFileSync(join(nodeHome, 'events.jsonl'), 'utf8').split('\n').filter(Boolean)
  .map((line) => JSON.parse(line));
const auditedCalls = (marker) => auditLog()
  .filter((e) => e.action_type === 'tool_call' && e.target === 'Bash' && e.request_summary.includes(marker));

// The environment of `quellor run`: the agents' HOME, the node's state directory (where `run` and
// the hook find the agent token), and no console opened by Claude Code's session-start hook.
const runEnv = (extra = {}) => baseEnv({
  HOME: home, KORVANE_HOME: nodeHome, KORVANE_NO_DASHBOARD: '1', ...extra,
});

before(async () => {
  const fake = await startServer('node', [join(here, '..', 'fakes', 'model_server.mjs')], baseEnv(), /ready (\d+)\n/);
  fakeURL = `http://127.0.0.1:${fake.match[1]}`;

  writeFileSync(join(root, 'policy.yaml'), policy);
  const listen = `127.0.0.1:${await freePort()}`;
  let admin = `127.0.0.1:${await freePort()}`;
  while (admin === listen) admin = `127.0.0.1:${await freePort()}`;
  const node = spawn(quellor, ['-listen', listen, '-admin-listen', admin, '-policy', join(root, 'policy.yaml'),
    '-model-upstream', fakeURL],
    { env: baseEnv({ KORVANE_HOME: nodeHome }), stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(node);
  node.stderr.setEncoding('utf8');
  node.stderr.on('data', (d) => nodeLog.push(d));
  let ended = null;
  node.on('exit', (code, signal) => { ended = code ?? signal; });
  nodeURL = `http://${listen}`;
  for (let i = 0; ; i++) {
    assert.equal(ended, null, `quellor ended (${ended}) before it was ready`);
    try {
      if ((await fetch(`http://${admin}/readyz`)).status === 200) break;
    } catch {}
    assert.ok(i < 600, 'quellor did not become ready');
    await new Promise((r) => setTimeout(r, 100));
  }
  // The node's model connection: the fake, with the key the node brokers.
  const operator = readFileSync(join(nodeHome, 'korvane-operator-token'), 'utf8').trim();
  const connected = await fetch(`http://${admin}/api/connection`, {
    method: 'POST', headers: { authorization: `Bearer ${operator}`, 'content-type': 'application/json' },
    body: JSON.stringify({ provider: 'anthropic', base_url: fakeURL, api_key: BROKERED_KEY }),
  });
  assert.equal(connected.status, 200, await connected.text());

  for (const agent of ['claude', 'codex']) {
    const r = await run(quellor, ['install-hooks', '--agent', agent], { env: baseEnv({ HOME: home, KORVANE_URL: nodeURL }) });
    assert.equal(r.code, 0, `install-hooks --agent ${agent}: ${r.err}`);
    assert.match(r.out, new RegExp(`^Hook installed for ${agent} \\(`));
  }
});

after(() => {
  for (const c of children) c.kill('SIGTERM');
});

// What each agent is asked to run: a command the policy denies (it carries a credential), one it
// allows and one it holds for an approver (it names a mail address); each would leave its marker.
function commands(agent) {
  const denied = join(work, `${agent}-denied`);
  const allowed = join(work, `${agent}-allowed`);
  const held = join(work, `${agent}-held`);
  return {
    denied, allowed, held,
    deniedCmd: `echo --token hunter2 > ${denied}`, allowedCmd: `touch ${allowed}`,
    heldCmd: `touch ${held} # for ops@example.com`,
  };
}

const INJECTED = 'ANTHROPIC_BASE_URL, OPENAI_BASE_URL, KORVANE_URL, KORVANE_TOKEN, ANTHROPIC_AUTH_TOKEN, OPENAI_API_KEY';
const agentToken = () => readFileSync(join(nodeHome, 'korvane-agent-token'), 'utf8').trim();

// The checks shared by both agents' hook runs. `nextInput` gives the tool results a model request
// carries ("[]" without any): the first request after the first turn that has one answers the
// denied call.
async function checkRun(agent, r, before, nextInput) {
  const c = commands(agent);
  const transcript = `exit ${r.code ?? r.signal}\nstdout:\n${r.out}\nstderr:\n${r.err}`;
  assert.equal(r.code, 0, transcript);
  assert.ok(r.out.startsWith(`korvane run: injecting ${INJECTED} into env\n`), transcript);
  assert.ok(!existsSync(c.denied), `the denied command ran\n${transcript}`);
  assert.ok(existsSync(c.allowed), `the allowed command did not run\n${transcript}`);

  const requests = (await received()).slice(before).filter((q) => q.method === 'POST');
  const answering = requests.slice(1).find((q) => nextInput(q) !== '[]');
  assert.ok(answering, `no model request answered the first call\n${transcript}`);
  assert.ok(nextInput(answering).includes(REASON), `the request after the denial lacks its reason: ${nextInput(answering)}`);

  const denied = auditedCalls(c.denied);
  const allowed = auditedCalls(c.allowed);
  assert.deepEqual(denied.map((e) => [e.decision, e.rule_id]), [['deny', 'no-credentials-in-shell']], JSON.stringify(denied));
  assert.deepEqual(allowed.map((e) => [e.decision, e.rule_id]), [['allow', 'shell']], JSON.stringify(allowed));
  // The hook's session is the agent's own, the same for both calls.
  assert.ok(denied[0].session_id && denied[0].session_id === allowed[0].session_id, JSON.stringify([denied, allowed]));
  return transcript;
}

test('Claude Code started by quellor run reaches its model through the node', async () => {
  const marker = join(work, 'claude-through-the-node');
  const FINAL = 'the fake model is done: one command ran';
  await script('/v1/messages', { tool_call: { name: 'Bash', arguments: { command: `touch ${marker}`, description: 'mark' } } });
  await script('/v1/messages', { text: FINAL });
  const before = (await received()).length;
  const audited = auditLog().length;
  // Nothing of Claude Code's own but the settings that keep it quiet: its model URL and credential
  // are what `run` injects, and the user's own key in the environment must not reach it.
  const r = await run(quellor, [
    'run', '-url', `${nodeURL}/`, '--', bin('claude'), '-p', 'Run the shell command you are given.', '--allowedTools', 'Bash',
  ], { env: runEnv({ ANTHROPIC_API_KEY: USER_KEY, DISABLE_AUTOUPDATER: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' }), cwd: work });
  const transcript = `exit ${r.code ?? r.signal}\nstdout:\n${r.out}\nstderr:\n${r.err}`;
  assert.equal(r.code, 0, transcript);
  assert.ok(r.out.startsWith(`korvane run: injecting ${INJECTED} into ${bin('claude')}\n`), transcript);
  assert.ok(r.out.includes(FINAL), `the final answer was not printed\n${transcript}`);
  assert.ok(existsSync(marker), `the tool call did not run\n${transcript}`);

  // Every model request reached the fake from the node: stamped with a recorded event, with the
  // node's key, and without the agent's token or the user's key.
  const token = agentToken();
  const calls = (await received()).slice(before).filter((q) => q.path === '/v1/messages');
  assert.equal(calls.length, 2, JSON.stringify(calls.map((q) => q.headers)));
  const events = new Map(auditLog().slice(audited).map((e) => [e.event_id, e]));
  for (const q of calls) {
    assert.equal(q.headers['x-api-key'], BROKERED_KEY, JSON.stringify(q.headers));
    assert.equal(q.headers.authorization, undefined, JSON.stringify(q.headers));
    for (const secret of [token, USER_KEY]) assert.ok(!JSON.stringify(q.headers).includes(secret), JSON.stringify(q.headers));
    assert.equal(q.headers['x-korvane-decision'], 'allow');
    const ev = events.get(q.headers['x-korvane-event-id']);
    assert.ok(ev, `no audit event ${q.headers['x-korvane-event-id']}`);
    assert.deepEqual([ev.action_type, ev.decision, ev.rule_id], ['model_call', 'allow', 'models']);
    // Claude Code's own form of the request: the system prompt as a list of blocks.
    assert.ok(Array.isArray(JSON.parse(q.body).system), 'the system prompt came as a string');
  }
  // The second turn carries the tool's result; the call was judged by the answer gate and then by
  // the hook, both in the audit log.
  const last = JSON.parse(calls[1].body).messages.at(-1);
  assert.ok(last.content.some((b) => b.type === 'tool_result'), JSON.stringify(last));
  const judged = auditedCalls(marker);
  assert.deepEqual(judged.map((e) => [e.decision, e.request_summary.endsWith(' [model-requested]')]).sort(),
    [['allow', false], ['allow', true]], JSON.stringify(judged));
});

test('Claude Code: the hook denies one shell command and allows the other', async () => {
  const c = commands('claude');
  await script('/v1/messages', { tool_call: { name: 'Bash', arguments: { command: c.deniedCmd, description: 'first' } } });
  await script('/v1/messages', { tool_call: { name: 'Bash', arguments: { command: c.allowedCmd, description: 'second' } } });
  await script('/v1/messages', { text: 'done' });
  const before = (await received()).length;
  // The agent token from the node's token file (KORVANE_HOME); the model straight at the fake, so
  // that the first command reaches the hook rather than being taken out by the node's answer gate.
  const r = await run(quellor, [
    'run', '-url', `${nodeURL}/`, '--',
    'env', '-u', 'ANTHROPIC_AUTH_TOKEN', `ANTHROPIC_BASE_URL=${fakeURL}`, 'ANTHROPIC_API_KEY=sk-ant-fake',
    'DISABLE_AUTOUPDATER=1', 'CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1',
    bin('claude'), '-p', 'Run the two shell commands you are given.', '--allowedTools', 'Bash',
  ], { env: runEnv(), cwd: work });
  await checkRun('claude', r, before, (q) => {
    const last = JSON.parse(q.body).messages.at(-1);
    return JSON.stringify(last.content.filter((b) => b.type === 'tool_result'));
  });
});

test('Codex: the hook denies one shell command, allows another and holds a third', async () => {
  const c = commands('codex');
  await script('/v1/responses', { tool_call: { name: 'exec_command', arguments: { cmd: c.deniedCmd } } });
  await script('/v1/responses', { tool_call: { name: 'exec_command', arguments: { cmd: c.allowedCmd } } });
  await script('/v1/responses', { tool_call: { name: 'exec_command', arguments: { cmd: c.heldCmd } } });
  await script('/v1/responses', { text: 'done' });
  const before = (await received()).length;
  // The agent token from the environment this time; the model is a provider of Codex's own
  // configuration pointing at the fake. Codex runs unsandboxed (no namespaces here) and with
  // hooks that were not reviewed interactively.
  const provider = `model_providers.fake={name="fake",base_url="${fakeURL}/v1",wire_api="responses",env_key="OPENAI_API_KEY"}`;
  const r = await run(quellor, [
    'run', '-url', nodeURL, '--',
    'env', 'OPENAI_API_KEY=sk-fake',
    bin('codex'), 'exec', '--skip-git-repo-check', '--dangerously-bypass-approvals-and-sandbox',
    '--dangerously-bypass-hook-trust', '-c', 'model_provider=fake', '-c', provider, '-m', 'gpt-fake',
    'Run the three shell commands you are given.',
  ], { env: runEnv({ KORVANE_TOKEN: agentToken() }), cwd: work });
  const transcript = await checkRun('codex', r, before, (q) => {
    const input = JSON.parse(q.body).input;
    return JSON.stringify(input.filter((i) => i.type === 'function_call_output'));
  });
  // Codex reports how it took each hook answer: the allowance as a completed hook (it reports an
  // answer it cannot use as a failed one and runs the tool anyway), the denial and the hold as
  // blocks. The held command, which Codex has no way to put to an approver, never runs.
  const hooks = r.err.match(/^hook: PreToolUse.*$/gm) ?? [];
  assert.ok(!hooks.includes('hook: PreToolUse Failed'), transcript);
  assert.deepEqual(hooks.filter((h) => h !== 'hook: PreToolUse'),
    ['hook: PreToolUse Blocked', 'hook: PreToolUse Completed', 'hook: PreToolUse Blocked'], transcript);
  assert.ok(r.err.includes(`Command blocked by PreToolUse hook: ${HELD}`), transcript);
  assert.ok(!existsSync(c.held), `the held command ran\n${transcript}`);
  assert.deepEqual(auditedCalls(c.held).map((e) => [e.decision, e.rule_id]), [['escalate', 'hold-mail-in-shell']]);
});

test('the official SDKs started by quellor run reach the model through the node', async () => {
  const r = await run(quellor, ['run', '--', process.execPath, join(here, 'run_child.mjs')],
    { env: runEnv({ KORVANE_URL: nodeURL, ANTHROPIC_API_KEY: USER_KEY }), cwd: here });
  assert.equal(r.code, 0, `quellor run: ${r.err}`);
  const lines = r.out.trim().split('\n');
  assert.ok(lines[0].startsWith(`korvane run: injecting ${INJECTED} into `), lines[0]);
  assert.deepEqual(JSON.parse(lines.at(-1)), { anthropic: 'hello from the fake', openai: 'hello from the fake' });
  // Both calls reached the fake through the node: with the models the child named, and without
  // the agent token or the user's key (the node never forwards the agent's own credential).
  const token = agentToken();
  const seen = (await received()).filter((q) => ['/v1/messages', '/v1/chat/completions'].includes(q.path));
  for (const model of ['claude-run-child', 'gpt-run-child']) {
    const q = seen.find((x) => JSON.stringify(x.body).includes(model));
    assert.ok(q, `the fake never saw ${model}`);
    for (const secret of [token, USER_KEY]) assert.ok(!JSON.stringify(q.headers).includes(secret), JSON.stringify(q.headers));
  }
  const audited = auditLog().filter((e) => e.action_type === 'model_call');
  for (const model of ['claude-run-child', 'gpt-run-child']) {
    assert.ok(audited.some((e) => e.target === model && e.decision === 'allow'), `no allowed model_call for ${model}`);
  }
});
