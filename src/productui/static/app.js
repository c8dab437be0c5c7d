// The shell: boot, the sign-in gate, the header and status line, the tab router, the theme,
// toasts and dialogs, and the two pollers (status every 5 s, log verification every 30 s).
import { ApiError, AuthError, clearToken, fetchStatus, get, hasToken, setToken } from './api.js';
import { el, replace } from './format.js';
import * as live from './live.js';
import * as sessions from './sessions.js';
import * as policy from './policy.js';
import * as audit from './audit.js';

const THEME_KEY = 'korvane_theme';
const SCREENS = [
  { id: 'live', label: 'Activity', module: live },
  { id: 'sessions', label: 'Sessions', module: sessions },
  { id: 'policy', label: 'Policy', module: policy },
  { id: 'audit', label: 'Log', module: audit },
];
const SURFACE_NAMES = { model: 'model', mcp: 'MCP', memory: 'memory', browser: 'browser', hooks: 'hooks', proxy: 'proxy' };
const STATUS_EVERY = 5000;
const CHAIN_EVERY = 30000;
const TOAST_FOR = 4200;

const root = document.getElementById('root');
const state = {
  status: null, // the last /status answer
  chain: null, // the last verification answer
  screen: 'live',
  param: '',
  mounted: null, // {unmount} of the screen on show
  generation: 0, // bumped by every navigation and by the gate, so a late mount is dropped
  gated: false,
  pollers: [],
};
let shell = null; // {topbar, statusline, main}

// ---- theme ----

function storedTheme() {
  try {
    const t = localStorage.getItem(THEME_KEY);
    return t === 'light' || t === 'dark' ? t : null;
  } catch {
    return null;
  }
}

function isDark() {
  const t = storedTheme();
  if (t) return t === 'dark';
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

function applyTheme() {
  const t = storedTheme();
  if (t) document.documentElement.setAttribute('data-theme', t);
  else document.documentElement.removeAttribute('data-theme');
}

function toggleTheme() {
  try {
    localStorage.setItem(THEME_KEY, isDark() ? 'light' : 'dark');
  } catch {}
  applyTheme();
  renderHeader();
}

// ---- toasts and dialogs ----

const toasts = el('div', { class: 'toasts', 'aria-live': 'polite' });
let scrim = null;

function toast(text, kind = 'ok') {
  const t = el('div', { class: kind === 'err' ? 'toast toast-err' : 'toast toast-ok', role: kind === 'err' ? 'alert' : 'status' }, text);
  toasts.appendChild(t);
  setTimeout(() => t.remove(), TOAST_FOR);
}

function closeModal() {
  if (scrim) scrim.remove();
  scrim = null;
}

// modal({title, body: [nodes], actions: [{label, primary, onClick}]}) opens a dialog over a scrim;
// a click on the scrim closes it; opening one closes any other. Returns the dialog element.
function modal({ title, body = [], actions = [] }) {
  closeModal();
  const dialog = el('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': title },
    el('h2', {}, title), body,
    el('div', { class: 'dialog-actions' }, actions.map((a) =>
      el('button', { type: 'button', class: a.primary ? 'btn primary' : 'btn', on: { click: a.onClick } }, a.label))));
  scrim = el('div', { class: 'scrim', on: { click: (e) => { if (e.target === scrim) closeModal(); } } }, dialog);
  document.body.appendChild(scrim);
  dialog.querySelector('input, textarea, button')?.focus();
  return dialog;
}

// ---- pollers ----

function stopPollers() {
  for (const id of state.pollers) clearInterval(id);
  state.pollers = [];
}

async function pollStatus() {
  state.status = await fetchStatus();
  renderHeader();
}

async function pollChain() {
  try {
    state.chain = await get('/api/audit/verify');
  } catch (e) {
    if (e instanceof AuthError) {
      onAuthLost();
      return;
    }
    state.chain = null;
  }
  renderHeader();
}

function startPollers() {
  stopPollers();
  state.pollers.push(setInterval(pollStatus, STATUS_EVERY), setInterval(pollChain, CHAIN_EVERY));
}

// ---- header ----

function drawShell() {
  const topbar = el('div', { class: 'topbar' });
  const statusline = el('div', { class: 'statusline', 'aria-live': 'polite' });
  const main = el('main', { class: 'main', id: 'main' });
  replace(root, el('header', { class: 'header' }, el('div', { class: 'header-inner' }, topbar, statusline)), main);
  shell = { topbar, statusline, main };
  renderHeader();
}

function part(text, cls) {
  return el('span', { class: cls ?? null }, text);
}

function statusParts() {
  const s = state.status;
  const parts = [];
  if (!s) parts.push(part('unreachable', 'alarm'));
  else if (!s.ready) parts.push(part('not ready — failing closed', 'alarm'));
  else parts.push(part('enforcing', 'ok'));
  if (s) parts.push(part(`policy v${s.policy_version}`));
  const c = state.chain;
  if (!c) parts.push(part('chain checking…'));
  else if (c.configured === false) parts.push(part('chain not configured'));
  else if (c.report?.ok === true) parts.push(part('chain verified'));
  else parts.push(part('chain FAILED', 'alarm'));
  if (s && s.surfaces && typeof s.surfaces === 'object') {
    // The known surfaces in their own order (the answer's keys come sorted), then any other key.
    const known = Object.keys(SURFACE_NAMES);
    const keys = [...known, ...Object.keys(s.surfaces).filter((k) => !known.includes(k))];
    const wired = keys.filter((k) => s.surfaces[k] === true).map((k) => SURFACE_NAMES[k] ?? k);
    parts.push(wired.length ? part(`watching ${wired.join(', ')}`) : part('no surfaces wired', 'alarm'));
  }
  const out = [];
  parts.forEach((p, i) => {
    if (i > 0) out.push(el('span', { class: 'sep', 'aria-hidden': 'true' }, ' · '));
    out.push(p);
  });
  return out;
}

function renderHeader() {
  if (!shell) return;
  const tabs = SCREENS.map((s) =>
    el('a', { class: 'tab', href: `#/${s.id}`, 'aria-current': s.id === state.screen ? 'page' : null, on: { click: sameAddress } }, s.label));
  replace(shell.topbar,
    el('a', { class: 'brand', href: '#/live', on: { click: sameAddress } }, 'Korvane'),
    el('nav', { class: 'tabs', 'aria-label': 'Screens' }, tabs),
    el('div', { class: 'topbar-end' },
      el('button', { type: 'button', class: 'btn ghost', on: { click: toggleTheme } }, isDark() ? 'Light' : 'Dark'),
      hasToken() ? el('button', { type: 'button', class: 'btn ghost', on: { click: signOut } }, 'Sign out') : null));
  replace(shell.statusline, statusParts());
}

// A link to the address already shown changes no fragment, so it would fire no hashchange: the
// screen is mounted again here instead.
function sameAddress(e) {
  if (e.currentTarget.getAttribute('href') === location.hash) {
    e.preventDefault();
    route();
  }
}

function banner(text) {
  return el('div', { class: 'banner', role: 'alert' }, text);
}

// ---- router ----

function parseRoute() {
  const hash = location.hash.startsWith('#/') ? location.hash.slice(2) : '';
  const pieces = hash.split('/').filter((p) => p !== '');
  const id = SCREENS.some((s) => s.id === pieces[0]) ? pieces[0] : 'live';
  // A malformed escape raises URIError here; the router shows it in the screen's place.
  const param = decodeURIComponent(pieces.slice(1).join('/'));
  return { id, param };
}

function unmountScreen() {
  const m = state.mounted;
  state.mounted = null;
  if (!m) return;
  try {
    m.unmount?.();
  } catch {}
}

async function route() {
  if (state.gated || !shell) return;
  const generation = ++state.generation;
  let parsed = null;
  let failure = null;
  try {
    parsed = parseRoute();
  } catch (e) {
    failure = e;
  }
  state.screen = parsed ? parsed.id : 'live';
  state.param = parsed ? parsed.param : '';
  renderHeader();
  unmountScreen();
  const main = shell.main;
  main.setAttribute('aria-busy', 'true');
  const view = el('div', { class: 'screen' });
  replace(main, view);
  try {
    if (failure) throw failure;
    const screen = SCREENS.find((s) => s.id === state.screen).module;
    const mounted = await screen.mount(view, context(), state.param);
    if (generation !== state.generation) {
      try {
        mounted?.unmount?.();
      } catch {}
      return;
    }
    state.mounted = mounted ?? null;
  } catch (e) {
    if (generation !== state.generation) return;
    if (e instanceof AuthError) {
      onAuthLost();
      return;
    }
    replace(main, banner(e instanceof ApiError ? e.message : `This screen failed to load: ${e?.message ?? e}`));
  } finally {
    if (generation === state.generation) main.removeAttribute('aria-busy');
  }
}

function context() {
  return {
    navigate: (hash) => {
      if (location.hash === hash) route();
      else location.hash = hash;
    },
    toast,
    modal,
    closeModal,
    onAuthError: onAuthLost,
    status: state.status,
  };
}

// ---- sign-in gate and authentication ----

function showGate(error = '') {
  state.gated = true;
  state.generation++;
  stopPollers();
  unmountScreen();
  closeModal();
  shell = null;
  const field = el('input', {
    id: 'operator-token', type: 'password', class: 'input', placeholder: 'korvane operator token',
    autocomplete: 'current-password', spellcheck: 'false',
  });
  const errorLine = el('p', { class: 'gate-error', role: 'alert' }, error);
  const submit = async () => {
    const token = field.value.trim();
    if (!token) return;
    setToken(token);
    try {
      await get('/api/rules');
    } catch (e) {
      clearToken();
      errorLine.textContent = e instanceof AuthError ? 'That token was not accepted.' : `Could not reach Korvane: ${e.message}`;
      return;
    }
    state.gated = false;
    state.status = await fetchStatus();
    startConsole();
  };
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') submit();
  });
  replace(root, el('div', { class: 'gate' },
    el('div', { class: 'gate-card card' },
      el('h1', { class: 'gate-brand' }, 'Korvane'),
      el('p', { class: 'muted' }, 'Sign in with your operator token to see live enforcement.'),
      el('label', { class: 'field-label', for: 'operator-token' }, 'Operator token'),
      field,
      errorLine,
      el('button', { type: 'button', class: 'btn primary wide', on: { click: submit } }, 'Sign in'),
      el('p', { class: 'hint' },
        'Use the node operator token from the state directory, or a token from the file given with -operator-tokens. ',
        'The token stays only in this tab\'s session storage.'))));
  root.removeAttribute('aria-busy');
  field.focus();
}

function onAuthLost() {
  clearToken();
  state.status = null;
  showGate('Your session is no longer valid — sign in again.');
}

function signOut() {
  clearToken();
  state.status = null;
  showGate('');
}

function startConsole() {
  drawShell();
  startPollers();
  route();
}

// ---- boot ----

async function boot() {
  applyTheme();
  drawShell();
  state.status = await fetchStatus();
  renderHeader();
  try {
    state.chain = await get('/api/audit/verify');
  } catch (e) {
    if (e instanceof AuthError) {
      showGate('');
      return;
    }
    replace(shell.main, banner(`Could not reach Korvane: ${e.message}`));
    root.removeAttribute('aria-busy');
    return;
  }
  root.removeAttribute('aria-busy');
  startConsole();
}

window.addEventListener('hashchange', () => route());
document.body.appendChild(toasts);
boot();
