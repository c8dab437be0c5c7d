// What the Node.js end-to-end scripts share: the clean-up of what a script started, a free
// loopback port, the environment their children get, and the project's fake model
// (tests/fakes/model_server.mjs) started on loopback.
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

// cleanUpOnExit makes sure that whatever ends the script, a crash included, every program in the
// returned `children` set is killed and the directory `dir` removed; the lines of `nodeLog` are
// shown when the script fails.
export function cleanUpOnExit(dir) {
  const children = new Set();
  const nodeLog = [];
  process.on('exit', (code) => {
    for (const c of children) c.kill('SIGKILL');
    if (code !== 0) console.log(`# the node's log:\n${nodeLog.join('')}`);
    rmSync(dir, { recursive: true, force: true });
  });
  return { children, nodeLog };
}

// freePort is a TCP port on 127.0.0.1 that was free a moment ago.
export const freePort = () => new Promise((resolve, reject) => {
  const srv = createServer();
  srv.on('error', reject);
  srv.listen(0, '127.0.0.1', () => {
    const { port } = srv.address();
    srv.close(() => resolve(port));
  });
});

// baseEnv is the environment of a child: nothing of ours but PATH and the sanitizers' settings,
// then `extra`.
export function baseEnv(extra = {}) {
  const env = { PATH: process.env.PATH };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  return { ...env, ...extra };
}

// startFakeModel starts the fake model and resolves once it listens: its process, its URL, what
// it received so far and a way to queue its scripted answers (see model_server.mjs).
export function startFakeModel() {
  const here = new URL('.', import.meta.url).pathname;
  const child = spawn(process.execPath, [join(here, '..', 'fakes', 'model_server.mjs')],
    { env: baseEnv(), stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/ready (\d+)\n/);
      if (!m) return;
      const url = `http://127.0.0.1:${m[1]}`;
      resolve({
        child,
        url,
        received: async () => (await fetch(`${url}/__received`)).json(),
        script: (s) => fetch(`${url}/__script`, { method: 'POST', body: JSON.stringify(s) }),
      });
    });
    child.on('exit', (code) => reject(new Error(`model_server.mjs ended (${code}) before it was ready`)));
  });
}
