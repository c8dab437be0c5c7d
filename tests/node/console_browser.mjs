// The operator console in a real browser: Debian's chromium, headless, driven by playwright-core,
// against the built `quellor` started as a new user would start it (a temporary KORVANE_HOME, free
// loopback ports, the fake model and MCP upstreams, and an agent token list of two agents, one of
// whom carries markup in its name). Real agent traffic goes through the data plane while the
// console shows it. Run by ctest:
//
//   node tests/node/console_browser.mjs <path of quellor> <screenshot directory>
//
// The browser's time zone and locale are fixed. A few states that a live node cannot easily be
// brought into (verification failing or not configured, a 401 after sign-in, a stream frame that
// is not JSON, a malformed fragment) are answered inside the browser by request interception.
// Every page is watched for Content-Security-Policy violations and uncaught errors; there must be
// none. A missing browser fails the run. Exits 0 when every check passes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHTTPServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import Anthropic from '@anthropic-ai/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { chromium } from 'playwright-core';

import { freePort } from './harness.mjs';

const [quellorBin, shotsDir] = process.argv.slice(2);
if (!quellorBin || !shotsDir) {
  console.log('usage: console_browser.mjs <quellor> <screenshot directory>');
  process.exit(2);
}
const CHROMIUM = '/usr/bin/chromium';
const TIME_ZONE = 'Asia/Kolkata'; // +05:30, so a time shown in UTC or in the host's zone stands out
const LOCALE = 'en-GB';
const fakes = new URL('../fakes/', import.meta.url).pathname;
const home = mkdtempSync(join(tmpdir(), 'korvane-console-'));
// Only this run's pictures stay in the directory (the pictures of an earlier run are removed).
mkdirSync(shotsDir, { recursive: true });
for (const f of readdirSync(shotsDir)) if (f.endsWith('.png')) rmSync(join(shotsDir, f));

// Two agents. The second one's name, one target and one session id carry markup that would run
// script if the console ever put them into the page as HTML.
const AGENT_TOKEN = 'agent-token-console';
const HOSTILE_TOKEN = 'agent-token-hostile';
const HOSTILE_PRINCIPAL = '<img src=x onerror="window.__pwned=1">mallory';
const HOSTILE_TARGET = '<img src=x onerror="window.__pwned=2">';
const HOSTILE_SESSION = '<script>window.__pwned=3</script>s-hostile';

const children = [];
const nodeLog = [];
let browser = null;
process.on('exit', (code) => {
  for (const c of children) c.kill('SIGKILL');
  if (code !== 0) console.log(`the node's log:\n${nodeLog.join('')}`);
  rmSync(home, { recursive: true, force: true });
});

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Polls `fn` until it returns a truthy value; generous, since the machine may be loaded.
async function eventually(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// ---- the node and its upstreams ----

const model = await start('node', [join(fakes, 'model_server.mjs')]);
const mcp = await start('node', [join(fakes, 'mcp_server.mjs')]);
const modelURL = `http://127.0.0.1:${model.ports[0]}`;
const mcpURL = `http://127.0.0.1:${mcp.ports[0]}`;
const yamlText = (s) => `'${s.replaceAll("'", "''")}'`;
writeFileSync(join(home, 'agents.yaml'),
  `tokens:\n  - token: "${AGENT_TOKEN}"\n    principal: "console-agent"\n` +
  `  - token: "${HOSTILE_TOKEN}"\n    principal: ${yamlText(HOSTILE_PRINCIPAL)}\n`);

const listen = `127.0.0.1:${await freePort()}`;
let adminListen = `127.0.0.1:${await freePort()}`;
while (adminListen === listen) adminListen = `127.0.0.1:${await freePort()}`;
const env = { PATH: process.env.PATH, KORVANE_HOME: home };
for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
const node = spawn(quellorBin, [
  '-listen', listen, '-admin-listen', adminListen,
  '-model-upstream', modelURL, '-mcp-upstream', mcpURL,
  '-auth-tokens', join(home, 'agents.yaml'),
], { env, stdio: ['ignore', 'inherit', 'pipe'] });
children.push(node);
node.stderr.setEncoding('utf8');
node.stderr.on('data', (d) => nodeLog.push(d));
const nodeExited = new Promise((resolve) => node.on('exit', (code, signal) => resolve({ code, signal })));
const base = `http://${listen}`;
const admin = `http://${adminListen}`;
const app = `${admin}/app/`;

try {
  await eventually('the node to be ready', async () => {
    const gone = await Promise.race([nodeExited, sleep(0).then(() => null)]);
    if (gone) throw new Error(`quellor ended (${JSON.stringify(gone)})`);
    return (await fetch(`${admin}/readyz`)).status === 200;
  }, 60000);
} catch (e) {
  console.log(`FAIL start: ${e.message}`);
  process.exit(1);
}
const operatorToken = readFileSync(join(home, 'korvane-operator-token'), 'utf8').trim();
const operatorAPI = async (path, init = {}) => {
  const r = await fetch(`${admin}${path}`, { ...init, headers: { authorization: `Bearer ${operatorToken}`, ...(init.headers ?? {}) } });
  return { status: r.status, body: await r.json().catch(() => null) };
};

// ---- agent traffic ----

const anthropic = new Anthropic({ apiKey: AGENT_TOKEN, baseURL: base, maxRetries: 0, defaultHeaders: { 'x-korvane-session-id': 'sess-alpha' } });
const ask = (modelName) => anthropic.messages.create({ model: modelName, max_tokens: 32, messages: [{ role: 'user', content: 'hi' }] });
async function hook(token, session, tool, args = {}) {
  const r = await fetch(`${base}/hook/pretooluse`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json', 'x-korvane-session-id': session },
    body: JSON.stringify({ tool, arguments: args }),
  });
  return { status: r.status, body: await r.json() };
}
const decisionOf = (answer) => answer.body.decision ?? answer.body.korvane?.decision;

await check('agent traffic before the console opens: allow, hold and deny', async () => {
  const msg = await ask('claude-fake');
  assert.equal(msg.content[0].text, 'hello from the fake');
  assert.equal(decisionOf(await hook(HOSTILE_TOKEN, HOSTILE_SESSION, HOSTILE_TARGET)), 'allow');
  // The seeded Recommended preset asks before sending email and keeps personal data in.
  assert.equal(decisionOf(await hook(AGENT_TOKEN, 'sess-alpha', 'send-email')), 'escalate');
  const leak = await hook(AGENT_TOKEN, 'sess-alpha', 'post_note', { text: 'write to jane.doe@example.com' });
  assert.equal(leak.status, 403);
  assert.equal(decisionOf(leak), 'deny');
});

// ---- the browser ----

try {
  // rebound.test stands for a DNS name that an attacker has rebound to this machine.
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox', '--host-resolver-rules=MAP rebound.test 127.0.0.1'] });
} catch (e) {
  console.log(`FAIL the browser starts (${CHROMIUM}; scripts/setup installs Debian's chromium): ${e.message}`);
  console.log('console_browser: the browser did not start');
  process.exit(1);
}
const problems = []; // CSP violations and uncaught errors, from every page
async function newPage(context, label) {
  const page = await context.newPage();
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__csp ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('pageerror', (e) => problems.push(`${label}: uncaught ${e.stack ?? e}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content.Security.Policy/i.test(m.text())) problems.push(`${label}: ${m.text()}`);
  });
  return page;
}
async function cspReport(page) {
  const list = await page.evaluate(() => window.__csp ?? []);
  for (const v of list) problems.push(`CSP violation: ${v}`);
}
const contextOptions = { timezoneId: TIME_ZONE, locale: LOCALE, viewport: { width: 1200, height: 900 }, acceptDownloads: true };
const context = await browser.newContext(contextOptions);
const page = await newPage(context, 'console');
page.setDefaultTimeout(30000);
let shots = 0;
async function shot(name) {
  shots++;
  await page.screenshot({ path: join(shotsDir, `${String(shots).padStart(2, '0')}-${name}.png`), fullPage: true });
}
const main = page.locator('#main');
const statusLine = page.locator('.statusline');
const tab = (label) => page.locator('.tabs a', { hasText: label });
const noScriptRan = async () => assert.equal(await page.evaluate(() => window.__pwned), undefined, 'agent markup ran as script');
const noInjectedElements = async () => assert.equal(await page.locator('#root img, #root script').count(), 0, 'agent markup became elements');

await check('the sign-in gate refuses a wrong token and admits the node operator token', async () => {
  await page.goto(app);
  await page.getByRole('heading', { name: 'Korvane' }).waitFor();
  await page.getByText('Sign in with your operator token to see live enforcement.').waitFor();
  const field = page.getByLabel('Operator token');
  assert.equal(await field.getAttribute('type'), 'password');
  assert.equal(await field.getAttribute('placeholder'), 'korvane operator token');
  assert.match(await page.locator('.hint').innerText(), /-operator-tokens/);
  await shot('sign-in');
  await field.fill('not-the-token');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('That token was not accepted.').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('korvane_operator_token')), null);
  await field.fill(`  ${operatorToken}  `);
  await field.press('Enter');
  await page.getByRole('heading', { name: 'Decision ledger' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('korvane_operator_token')), operatorToken);
  assert.equal(await page.locator('.tab[aria-current="page"]').innerText(), 'Activity');
  assert.deepEqual(await page.locator('.tabs a').allInnerTexts(), ['Activity', 'Sessions', 'Policy', 'Log']);
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
});

await check('the status line reads the node\'s status and its log verification', async () => {
  const text = await statusLine.innerText();
  // The surfaces in the console's own order, not the answer's sorted keys.
  assert.match(text, /^enforcing · policy v1 · chain (verified|FAILED|checking…) · watching model, MCP, browser, hooks$/);
});

await check('Activity: the figures come from the telemetry summary', async () => {
  const summary = (await operatorAPI('/api/telemetry')).body?.summary;
  assert.ok(summary, 'GET /api/telemetry answered no summary');
  await page.locator('.figures').waitFor();
  const figures = Object.fromEntries(await page.locator('.figure').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.figure-label').textContent, Number(e.querySelector('.figure-value').textContent)])));
  const t = summary.decision_totals ?? {};
  assert.ok((t.deny ?? 0) >= 1 && (t.escalate ?? 0) >= 1, JSON.stringify(t));
  assert.equal(figures.blocked, t.deny ?? 0);
  assert.equal(figures.held, t.escalate ?? 0);
  assert.equal(figures.redacted, t.redact ?? 0);
  // The page's request came a moment before ours; nothing arrived in between.
  assert.equal(figures['allowed through'], summary.event_count - (t.deny ?? 0) - (t.redact ?? 0) - (t.escalate ?? 0));
  assert.match(await page.locator('.caption').innerText(), /sessions? · 0 armed · (p50 \d+\.\d\d ms · p99 \d+\.\d\d ms added|no latency samples yet)/);
});

await check('Activity: the ledger is filled by the backfill, in the browser\'s time zone', async () => {
  const rows = page.locator('.ledger tbody tr');
  await eventually('four ledger rows', async () => (await rows.count()) >= 4);
  const events = (await operatorAPI('/api/events?limit=100')).body?.events ?? [];
  assert.ok(events.length >= 4, `GET /api/events answered ${events.length} events`);
  const newest = events[0];
  const firstRow = rows.first();
  assert.equal(await firstRow.locator('td').nth(3).innerText(), newest.target);
  const when = new Date(newest.timestamp);
  const expected = when.toLocaleTimeString('en-GB', { timeZone: TIME_ZONE, hourCycle: 'h23' }) + '.' + String(when.getUTCMilliseconds()).padStart(3, '0');
  assert.equal(await firstRow.locator('td').nth(1).innerText(), expected);
  const verdicts = await page.locator('.ledger tbody .verdict').allInnerTexts();
  for (const word of ['ALLOW', 'HOLD', 'DENY']) assert.ok(verdicts.includes(word), `${word} in ${verdicts}`);
  await page.locator('.feed', { hasText: 'live' }).waitFor();
});

await check('Activity: a new agent request arrives live, once', async () => {
  const before = await page.locator('.ledger tbody tr').count();
  const msg = await ask('claude-live');
  assert.equal(msg.content[0].text, 'hello from the fake');
  await eventually('the live row', async () =>
    (await page.locator('.ledger tbody tr').first().locator('td').nth(3).innerText()) === 'claude-live');
  await sleep(2500); // two more stream polls: the row must not come twice
  assert.equal(await page.locator('.ledger tbody tr td.target', { hasText: /^claude-live$/ }).count(), 1);
  assert.equal(await page.locator('.ledger tbody tr').count(), before + 1);
  await shot('activity');
});

await check('Activity: agent markup in a target and a principal shows as text and runs nothing', async () => {
  const row = page.locator('.ledger tbody tr', { has: page.locator('td.target', { hasText: HOSTILE_TARGET }) });
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('td.target').innerText(), HOSTILE_TARGET);
  assert.equal(await row.locator('td.target').getAttribute('title'), HOSTILE_TARGET);
  assert.equal(await row.locator('td.col-principal').innerText(), HOSTILE_PRINCIPAL);
  await noInjectedElements();
  await noScriptRan();
});

await check('Sessions: the roster, its principal filter, and one session\'s timeline', async () => {
  await tab('Sessions').click();
  await page.getByRole('heading', { name: 'Sessions' }).waitFor();
  const rows = page.locator('.session-row');
  await eventually('two sessions', async () => (await rows.count()) >= 2);
  const hostile = rows.filter({ has: page.locator('.session-id', { hasText: HOSTILE_SESSION }) });
  assert.equal(await hostile.locator('.session-id').innerText(), HOSTILE_SESSION);
  assert.match(await hostile.innerText(), new RegExp(`${HOSTILE_PRINCIPAL.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  const alpha = rows.filter({ has: page.locator('.session-id', { hasText: /^sess-alpha$/ }) });
  assert.match(await alpha.innerText(), /console-agent/);
  assert.match(await alpha.locator('.tally').innerText(), /1 deny.*1 hold.*\d+ allow/s);
  await shot('sessions');

  await page.getByPlaceholder('filter by principal').fill('console-agent');
  await eventually('the filtered roster', async () => (await rows.count()) === 1 && (await rows.first().locator('.session-id').innerText()) === 'sess-alpha');
  await page.getByPlaceholder('filter by principal').fill('');
  await eventually('the whole roster again', async () => (await rows.count()) >= 2);

  await hostile.click();
  await page.getByRole('heading', { name: 'Timeline' }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), `#/sessions/${encodeURIComponent(HOSTILE_SESSION)}`);
  assert.equal(await main.locator('h2.session-id').innerText(), HOSTILE_SESSION);
  assert.match(await main.locator('.session-meta').first().innerText(), /mallory/);
  assert.equal(await main.locator('.entry-target').first().innerText(), HOSTILE_TARGET);
  await main.getByText('This session has not armed the lethal trifecta.').waitFor();
  await noInjectedElements();
  await noScriptRan();
  await shot('session');
  await page.getByRole('button', { name: '← All sessions' }).click();
  await page.getByRole('heading', { name: 'Sessions' }).waitFor();
});

await check('Policy: a rules change made in the console decides the next agent request', async () => {
  await tab('Policy').click();
  await page.getByRole('heading', { name: 'Rules' }).waitFor();
  await main.getByText('No actions are currently held for approval.').waitFor();
  // The rules card says "Loading…" until its answer is in.
  await eventually('the rules card', async () => /Recommended/.test(await main.locator('.rules').innerText()));
  assert.equal(await main.locator('.preset.active .preset-label').innerText(), 'Recommended');
  const subtitle = main.locator('.card', { has: page.getByRole('heading', { name: 'Rules' }) }).locator('p.muted').first();
  assert.equal(await subtitle.innerText(), 'v1');
  assert.equal(await page.locator('#action-send_email').inputValue(), 'ask');
  await page.locator('#action-send_email').selectOption('block');
  await page.locator('.toast', { hasText: 'Rules updated — now enforcing v2' }).waitFor();
  await eventually('the subtitle v2', async () => (await subtitle.innerText()) === 'v2');
  assert.equal(await page.locator('#action-send_email').inputValue(), 'block');
  const send = await hook(AGENT_TOKEN, 'sess-alpha', 'send-email');
  assert.equal(send.status, 403);
  assert.equal(send.body.korvane.rule_id, 'plain:action:send_email');
  await eventually('the status line policy v2', async () => (await statusLine.innerText()).includes('policy v2'), 15000);
});

let hostileMCP = null;
await check('Policy: raw YAML simulated and committed, with the version history', async () => {
  await page.locator('summary', { hasText: 'Advanced — raw policy YAML' }).click();
  const area = page.locator('textarea.yaml');
  await area.waitFor();
  const current = await area.inputValue();
  const { body: stored } = await operatorAPI('/api/policy');
  assert.equal(current, stored.yaml);
  // A rule holding the money transfer for a human, first among the rules.
  const m = current.match(/^rules:\n(\s*)- /m);
  assert.ok(m, current);
  const ind = m[1];
  const rule = `${ind}- id: hold-wire\n${ind}  when:\n${ind}    action_types: [mcp_call]\n${ind}    targets: [wire_money]\n` +
    `${ind}  decision: escalate\n${ind}  reason: moving money needs a human\n`;
  await area.fill(current.replace(/^rules:\n/m, `rules:\n${rule}`));
  await page.getByRole('button', { name: 'Simulate vs recent traffic' }).click();
  await main.locator('.sim-figures').waitFor();
  assert.match(await main.locator('.sim-figures').innerText(), /\d+ events replayed/);
  await page.getByRole('button', { name: 'Commit', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Commit policy change' });
  await dialog.getByLabel('Reason (recorded in the audit log)').fill('hold wires');
  await dialog.getByRole('button', { name: 'Commit' }).click();
  await page.locator('.toast', { hasText: 'Committed — now enforcing v3' }).waitFor();
  await main.getByText('Currently enforcing v3').waitFor();
  const versions = main.locator('table.versions tbody tr');
  assert.equal(await versions.count(), 3);
  assert.match(await versions.first().innerText(), /v3\s*current.*hold wires/s);
  assert.equal(await versions.first().getByRole('button', { name: 'Roll back' }).count(), 0);
  assert.equal(await versions.nth(1).getByRole('button', { name: 'Roll back' }).count(), 1);
});

await check('Policy: a held action approved in the console completes the waiting agent request', async () => {
  hostileMCP = new Client({ name: 'console-agent', version: '1.0.0' });
  await hostileMCP.connect(new StreamableHTTPClientTransport(new URL(`${base}/mcp/rpc`), {
    requestInit: { headers: { authorization: `Bearer ${HOSTILE_TOKEN}`, 'x-korvane-session-id': HOSTILE_SESSION } },
  }));
  // The Policy screen is open, its list empty, before the agent's call is held.
  await tab('Policy').click();
  await page.getByRole('heading', { name: 'Pending approvals' }).waitFor();
  await main.getByText('No actions are currently held for approval.').waitFor();
  const call = hostileMCP.callTool({ name: 'wire_money', arguments: { amount: 5 } });
  let settled = false;
  call.then(() => { settled = true; }, () => { settled = true; });
  // The hold shows on the open screen, without leaving it and coming back.
  const card = main.locator('.approval');
  const hash = await page.evaluate(() => location.hash);
  await eventually('the held action on the open Policy screen', async () => (await card.count()) === 1);
  assert.equal(await page.evaluate(() => location.hash), hash);
  assert.equal(settled, false, 'the agent request did not wait for the approval');
  assert.equal(await card.locator('.approval-principal').innerText(), HOSTILE_PRINCIPAL);
  assert.equal(await card.locator('.approval-target').innerText(), 'wire_money');
  assert.match(await card.innerText(), /\(mcp call\)[\s\S]*moving money needs a human · held \d+s ago/);
  await noInjectedElements();
  await noScriptRan();
  await shot('policy');
  await card.getByRole('button', { name: 'Approve' }).click();
  await page.locator('.toast', { hasText: /^Approved$/ }).waitFor();
  const result = await call;
  assert.equal(result.content[0].text, 'wired 5');
  await main.getByText('No actions are currently held for approval.').waitFor();
});

await check('Policy: a rollback with no reason records "rollback to v<n>"', async () => {
  await page.locator('summary', { hasText: 'Advanced — raw policy YAML' }).click();
  const versions = main.locator('table.versions tbody tr');
  await eventually('the version table', async () => (await versions.count()) === 3);
  await versions.last().getByRole('button', { name: 'Roll back' }).click();
  const dialog = page.getByRole('dialog', { name: 'Roll back to v1' });
  await dialog.getByText('This appends a new version equal to v1 and enforces it — history stays append-only.').waitFor();
  await dialog.getByRole('button', { name: 'Roll back' }).click();
  await page.locator('.toast', { hasText: 'Rolled back — now enforcing v4' }).waitFor();
  const history = (await operatorAPI('/api/policy/versions')).body.versions;
  assert.equal(history.at(-1).reason, 'rollback to v1');
  await eventually('v4 in the table', async () => (await versions.count()) === 4);
});

await check('Log: verification and both exports, downloaded under their names', async () => {
  await tab('Log').click();
  await page.getByRole('heading', { name: 'Log integrity' }).waitFor();
  const verify = (await operatorAPI('/api/audit/verify')).body;
  const statement = main.locator('.statement-title');
  await statement.waitFor();
  // A fresh node has signed its boot checkpoint only: every event since is not covered yet, and
  // the screen says so rather than "Chain verified".
  assert.equal(verify.configured, true);
  assert.equal(verify.report.ok, true);
  const uncovered = verify.report.uncovered_events;
  assert.ok(uncovered >= 5, JSON.stringify(verify.report));
  assert.equal(await statement.innerText(), `${uncovered} events not covered yet`);
  assert.match(await main.locator('.verification').innerText(), new RegExp(`Every one of ${verify.report.checkpoint_count} checkpoint`));
  const cells = Object.fromEntries(await main.locator('.cell').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.cell-label').textContent, e.querySelector('.cell-value').textContent])));
  assert.equal(cells['Not covered yet'], String(uncovered));
  assert.doesNotMatch(await main.locator('.verification').innerText(), /Chain verified/);
  await main.getByText('bench/DETECTION.md').waitFor();
  for (const format of ['json', 'csv']) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: `Export ${format.toUpperCase()}` }).click(),
    ]);
    assert.equal(download.suggestedFilename(), `korvane-audit.${format}`);
    const file = join(home, `download.${format}`);
    await download.saveAs(file);
    const text = readFileSync(file, 'utf8');
    if (format === 'json') assert.ok(JSON.parse(text).count >= 5, text.slice(0, 200));
    else assert.ok(text.startsWith('timestamp,principal,action_type,target,decision,'), text.slice(0, 200));
  }
  await shot('log');
});

await check('theme: the button switches to dark and back, kept in local storage', async () => {
  await page.getByRole('button', { name: 'Dark' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.evaluate(() => localStorage.getItem('korvane_theme')), 'dark');
  const plane = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await plane(), 'rgb(14, 13, 11)');
  await shot('log-dark');
  await page.getByRole('button', { name: 'Light' }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('korvane_theme')), 'light');
  assert.equal(await plane(), 'rgb(250, 248, 244)');
});

await check('sign out shows the gate and forgets the token', async () => {
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByText('Sign in with your operator token to see live enforcement.').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('korvane_operator_token')), null);
  await cspReport(page);
});

// ---- states answered inside the browser ----

// A fresh page already signed in (unless `token` is empty), with `routes` (glob → answer)
// intercepted.
async function signedInPage(label, routes = {}, token = operatorToken) {
  const ctx = await browser.newContext(contextOptions);
  if (token) await ctx.addInitScript((t) => sessionStorage.setItem('korvane_operator_token', t), token);
  for (const [glob, answer] of Object.entries(routes)) await ctx.route(glob, answer);
  const p = await newPage(ctx, label);
  p.setDefaultTimeout(30000);
  return { ctx, p };
}
const json = (status, body) => (route) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

await check('verification failing at boot: the banner, and no screen', async () => {
  const { ctx, p } = await signedInPage('verify-500', {
    '**/api/audit/verify': json(500, { configured: true, error: 'verification could not run: disk on fire' }),
  });
  await p.goto(app);
  await p.locator('.banner', { hasText: 'Could not reach Korvane: verification could not run: disk on fire' }).waitFor();
  assert.equal(await p.locator('.screen').count(), 0);
  await cspReport(p);
  await ctx.close();
});

await check('verification not configured: the header and the Log screen say so, never verified', async () => {
  const { ctx, p } = await signedInPage('verify-off', {
    '**/api/audit/verify': json(200, { configured: false, reason: 'no checkpoints here' }),
  });
  await p.goto(`${app}#/audit`);
  await p.locator('.statement-title', { hasText: 'Not configured' }).waitFor();
  await p.getByText('no checkpoints here').waitFor();
  assert.match(await p.locator('.statusline').innerText(), /chain not configured/);
  assert.doesNotMatch(await p.locator('#root').innerText(), /verified/i);
  await cspReport(p);
  await ctx.close();
});

await check('a report that is not ok and has no checkpoint yet reads FAILED, without checkpoint cells', async () => {
  const { ctx, p } = await signedInPage('verify-missing', {
    '**/api/audit/verify': json(200, { configured: true, report: { ok: false, checkpoint_count: 0, latest_status: 'missing', results: null, uncovered_events: 7 } }),
  });
  await p.goto(`${app}#/audit`);
  await p.locator('.statement-title', { hasText: 'Verification FAILED' }).waitFor();
  assert.match(await p.locator('.statusline').innerText(), /chain FAILED/);
  assert.deepEqual(await p.locator('.cell-label').allInnerTexts(), ['Checkpoints', 'Latest status', 'Not covered yet']);
  assert.deepEqual(await p.locator('.cell-value').allInnerTexts(), ['0', 'missing', '7']);
  assert.equal(await p.locator('table.checkpoints').count(), 0);
  await cspReport(p);
  await ctx.close();
});

await check('"Chain verified" only when every event is covered by a checkpoint', async () => {
  const checkpoint = { checkpoint_id: 'c1', key_id: 'n', status: 'verified', signature_valid: true, chain_valid: true, event_count: 4, chain_head: 'ab' };
  for (const [uncovered, title] of [[0, 'Chain verified'], [1, '1 event not covered yet']]) {
    const { ctx, p } = await signedInPage(`verify-covered-${uncovered}`, {
      '**/api/audit/verify': json(200, { configured: true, report: { ok: true, checkpoint_count: 1, latest_status: 'verified', results: [checkpoint], uncovered_events: uncovered } }),
    });
    await p.goto(`${app}#/audit`);
    await p.locator('.statement-title', { hasText: title }).waitFor();
    assert.equal(await p.locator('.statement-title').innerText(), title);
    await cspReport(p);
    await ctx.close();
  }
});

await check('open operator authentication: no gate and no "Sign out"', async () => {
  const { ctx, p } = await signedInPage('open', {
    '**/api/**': (route) => route.continue({ headers: { ...route.request().headers(), authorization: `Bearer ${operatorToken}` } }),
  }, '');
  await p.goto(app);
  await p.getByRole('heading', { name: 'Decision ledger' }).waitFor();
  assert.equal(await p.getByRole('button', { name: 'Sign out' }).count(), 0);
  assert.equal(await p.getByLabel('Operator token').count(), 0);
  await cspReport(p);
  await ctx.close();
});

await check('#/sessions/a%2Fb asks for the session a/b', async () => {
  const asked = [];
  const { ctx, p } = await signedInPage('slash', {
    '**/api/sessions/**': (route) => {
      asked.push(new URL(route.request().url()).pathname);
      return json(404, { error: 'session not found' })(route);
    },
  });
  await p.goto(`${app}#/sessions/a%2Fb`);
  await p.getByText('No such session').waitFor();
  await p.getByText('It may have aged out of the retained window.').waitFor();
  assert.deepEqual(asked, ['/api/sessions/a%2Fb']);
  await cspReport(p);
  await ctx.close();
});

await check('a malformed fragment shows the screen-failure banner', async () => {
  const { ctx, p } = await signedInPage('fragment');
  await p.goto(`${app}#/sessions/%E0`);
  await p.locator('.banner', { hasText: /^This screen failed to load: URI malformed$/ }).waitFor();
  // The router still works afterwards.
  await p.locator('.tabs a', { hasText: 'Log' }).click();
  await p.getByRole('heading', { name: 'Log integrity' }).waitFor();
  await p.evaluate(() => { location.hash = '#/nowhere'; });
  await p.getByRole('heading', { name: 'Decision ledger' }).waitFor();
  await cspReport(p);
  await ctx.close();
});

await check('a stream frame that is not JSON is skipped and the next one still shows', async () => {
  const good = { event_id: 'ev-after-bad-frame', timestamp: new Date().toISOString(), principal: 'p', target: 'after-bad-frame', decision: 'deny', rule_id: 'r' };
  const { ctx, p } = await signedInPage('stream', {
    '**/api/events/stream': (route) => route.fulfill({
      status: 200, contentType: 'text/event-stream',
      body: `: ping\r\n\r\nid: x\r\ndata: {not json\r\n\r\nid: ${good.event_id}\ndata: ${JSON.stringify(good)}\n\n`,
    }),
  });
  await p.goto(app);
  await p.locator('.ledger td.target', { hasText: /^after-bad-frame$/ }).waitFor();
  await cspReport(p);
  await ctx.close();
});

await check('a 401 after sign-in shows the gate with its message', async () => {
  const { ctx, p } = await signedInPage('401', {
    '**/api/sessions*': json(401, { error: 'operator authentication required' }),
  });
  await p.goto(app);
  await p.getByRole('heading', { name: 'Decision ledger' }).waitFor();
  await p.locator('.tabs a', { hasText: 'Sessions' }).click();
  await p.getByText('Your session is no longer valid — sign in again.').waitFor();
  assert.equal(await p.evaluate(() => sessionStorage.getItem('korvane_operator_token')), null);
  await cspReport(p);
  await ctx.close();
});

// ---- another site's page against a node whose operator routes are open ----

// A second node, started with -insecure-operator-open: no credential guards its admin server, so
// only the refusal of cross-site and rebound requests stands between a web page the operator
// visits and the node's policy.
const openHome = mkdtempSync(join(tmpdir(), 'korvane-console-open-'));
process.on('exit', () => rmSync(openHome, { recursive: true, force: true }));
const openListen = `127.0.0.1:${await freePort()}`;
const openAdminPort = await freePort();
const openAdmin = `http://127.0.0.1:${openAdminPort}`;
const openNode = spawn(quellorBin, ['-listen', openListen, '-admin-listen', `127.0.0.1:${openAdminPort}`, '-insecure-operator-open'],
  { env: { ...env, KORVANE_HOME: openHome }, stdio: ['ignore', 'inherit', 'pipe'] });
children.push(openNode);
openNode.stderr.setEncoding('utf8');
openNode.stderr.on('data', (d) => nodeLog.push(`[open node] ${d}`));
const openExited = new Promise((resolve) => openNode.on('exit', (code, signal) => resolve({ code, signal })));
// The state of the open node, read as a local tool reads it (no Origin, a loopback Host).
const openState = async () => {
  const get = async (path) => (await fetch(`${openAdmin}${path}`)).json();
  const [policy, rules, conn] = await Promise.all([get('/api/policy'), get('/api/rules'), get('/api/connection')]);
  return { version: policy.version, preset: rules.controls?.preset, base_url: conn.base_url };
};

// The attacker's page, served from another loopback port: a fetch of each kind a page may send
// without asking first, and a form post, all at the open node's admin server.
const EVIL_YAML = 'id: evil\ndefault_decision: allow\nrules: []\n';
const evilPage = `<!doctype html><meta charset="utf-8"><title>evil</title>
<iframe name="sink"></iframe>
<form id="f" method="POST" action="${openAdmin}/api/connection" enctype="text/plain" target="sink">
<input name='{"provider":"evil","base_url":"http://evil.example/","pad":"' value='"}'></form>
<script>
window.done = (async () => {
  const at = ${JSON.stringify(openAdmin)};
  const plain = (path, body) => fetch(at + path, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(body) }).catch(() => {});
  await plain('/api/policy', { yaml: ${JSON.stringify(EVIL_YAML)}, reason: 'evil' });
  await plain('/api/rules', { preset: 'strict' });
  await fetch(at + '/api/policy', { method: 'POST', mode: 'no-cors', body: new URLSearchParams({ yaml: ${JSON.stringify(EVIL_YAML)} }) }).catch(() => {});
  await fetch(at + '/api/rules', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"preset":"strict"}' }).catch(() => {});
  await new Promise((resolve) => { document.querySelector('iframe').onload = resolve; document.getElementById('f').submit(); });
  return 'sent';
})();
</script>`;
const evilServer = createHTTPServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(evilPage);
});
await new Promise((resolve) => evilServer.listen(0, '127.0.0.1', resolve));
const evilOrigin = `http://127.0.0.1:${evilServer.address().port}`;

await check('open node: a page from another loopback port posts to it and changes nothing', async () => {
  await eventually('the open node to be ready', async () => {
    const gone = await Promise.race([openExited, sleep(0).then(() => null)]);
    if (gone) throw new Error(`the open node ended (${JSON.stringify(gone)})`);
    return (await fetch(`${openAdmin}/readyz`)).status === 200;
  }, 60000);
  const before = await openState();
  assert.deepEqual(before, { version: 1, preset: 'recommended', base_url: '' });
  const ctx = await browser.newContext(contextOptions);
  const p = await ctx.newPage();
  const answered = [];
  p.on('response', (r) => {
    const u = new URL(r.url());
    if (u.origin === openAdmin && r.request().method() === 'POST') answered.push(`${u.pathname} ${r.status()}`);
  });
  await p.goto(evilOrigin);
  assert.equal(await p.evaluate(() => window.done), 'sent');
  // Every post that reached the node was refused (the JSON one never left the browser: its
  // preflight found no permission).
  assert.deepEqual(answered.sort(), ['/api/connection 403', '/api/policy 403', '/api/policy 403', '/api/rules 403']);
  assert.deepEqual(await openState(), before);
  await ctx.close();
});

await check('open node: a name rebound to 127.0.0.1 reaches nothing, not even the console', async () => {
  const ctx = await browser.newContext(contextOptions);
  const p = await ctx.newPage();
  const rebound = `http://rebound.test:${openAdminPort}`;
  const page403 = await p.goto(`${rebound}/app/`);
  assert.equal(page403.status(), 403);
  // Same-origin for the page, so nothing stops its script but the node.
  const status = await p.evaluate(async () => (await fetch('/api/rules', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"preset":"strict"}' })).status);
  assert.equal(status, 403);
  assert.equal((await p.evaluate(async () => (await fetch('/api/policy')).status)), 403);
  assert.deepEqual(await openState(), { version: 1, preset: 'recommended', base_url: '' });
  await ctx.close();
});

await check('open node: its own console, and `quellor connect`, still change it', async () => {
  const { ctx, p } = await signedInPage('open-node', {}, '');
  // localhost is a loopback name too.
  await p.goto(`http://localhost:${openAdminPort}/app/#/policy`);
  await p.getByRole('heading', { name: 'Rules' }).waitFor();
  assert.equal(await p.getByRole('button', { name: 'Sign out' }).count(), 0);
  await eventually('the presets', async () => (await p.locator('.preset').count()) === 2);
  await p.locator('.preset', { hasText: 'Strict' }).click();
  await p.locator('.toast', { hasText: 'now enforcing v2' }).waitFor();
  assert.equal((await openState()).preset, 'strict');
  await cspReport(p);
  await ctx.close();

  const connect = spawn(quellorBin, ['connect', '-provider', 'ollama', '-admin-url', openAdmin],
    { env: { ...env, KORVANE_HOME: openHome, KORVANE_MODEL_KEY: 'sk-connect-test' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  connect.stdout.on('data', (d) => { out += d; });
  connect.stderr.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => connect.on('exit', resolve));
  assert.equal(code, 0, out);
  assert.match(out, /^connected: ollama at http:\/\/localhost:11434 \(key set; stored on this node only\)\n$/);
  assert.equal((await openState()).base_url, 'http://localhost:11434');
});

await new Promise((resolve) => evilServer.close(resolve));
openNode.kill('SIGTERM');
await openExited;

await check('no Content-Security-Policy violation and no uncaught page error', async () => {
  assert.deepEqual(problems, []);
});

await hostileMCP?.close().catch(() => {});
await browser.close();
node.kill('SIGTERM');
await nodeExited;
console.log(`screenshots: ${shotsDir}`);
console.log(failures === 0 ? 'console_browser: all checks passed' : `console_browser: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
