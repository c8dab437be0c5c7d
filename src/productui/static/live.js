// The Activity screen: the figures of the telemetry summary, and the decision ledger filled by a
// backfill of the newest events and then by the live event stream.
import { AuthError, get, streamEvents } from './api.js';
import { el, fmtTime, plural, replace, verdict } from './format.js';

const MAX_ROWS = 300;
const BACKFILL = 100;

function figure(label, value, cls) {
  return el('div', { class: 'figure' },
    el('div', { class: cls && value !== 0 ? `figure-value ${cls}` : 'figure-value' }, String(value)),
    el('div', { class: 'figure-label' }, label));
}

function joinDot(parts) {
  const out = [];
  parts.forEach((p, i) => {
    if (i > 0) out.push(el('span', { class: 'sep', 'aria-hidden': 'true' }, ' · '));
    out.push(p);
  });
  return out;
}

function renderFigures(box, summary) {
  const s = summary ?? {};
  const totals = s.decision_totals ?? {};
  const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const deny = n(totals.deny);
  const redact = n(totals.redact);
  const escalate = n(totals.escalate);
  const parts = [
    el('span', {}, plural(n(s.sessions_seen), 'session', 'sessions')),
    n(s.sessions_armed) ? el('span', { class: 'alarm' }, `${n(s.sessions_armed)} armed`) : el('span', {}, '0 armed'),
    n(s.latency_samples)
      ? el('span', { class: 'mono' }, `p50 ${n(s.latency_p50_ms).toFixed(2)} ms · p99 ${n(s.latency_p99_ms).toFixed(2)} ms added`)
      : el('span', {}, 'no latency samples yet'),
  ];
  if (n(s.fail_closed_count)) parts.push(el('span', { class: 'alarm' }, `${n(s.fail_closed_count)} failed closed`));
  replace(box,
    el('div', { class: 'figures' },
      figure('allowed through', n(s.event_count) - deny - redact - escalate),
      figure('blocked', deny, 'deny'),
      figure('redacted', redact, 'redact'),
      figure('held', escalate, 'escalate')),
    el('p', { class: 'caption' }, joinDot(parts)));
}

export async function mount(view, ctx) {
  let alive = true;
  let stream = null;

  const figures = el('section', { class: 'card figures-card', 'aria-label': 'Figures' }, el('p', { class: 'muted' }, 'Loading…'));
  const feedDot = el('span', { class: 'dot' });
  const feedText = el('span', {}, 'connecting…');
  const tbody = el('tbody');
  const table = el('table', { class: 'ledger', hidden: true },
    el('thead', {}, el('tr', {},
      el('th', { scope: 'col', class: 'col-verdict' }, 'verdict'), el('th', { scope: 'col', class: 'col-time' }, 'time'),
      el('th', { scope: 'col', class: 'col-principal' }, 'principal'), el('th', { scope: 'col', class: 'col-target' }, 'target'),
      el('th', { scope: 'col', class: 'col-rule' }, 'rule'))),
    tbody);
  const empty = el('div', { class: 'empty' },
    el('p', { class: 'empty-title' }, 'Nothing has come through yet'),
    el('p', { class: 'muted' }, 'The moment an agent takes an action through Korvane, the ruling on it lands here.'));
  replace(view, figures,
    el('section', { class: 'card' },
      el('div', { class: 'card-head' },
        el('div', {}, el('h2', {}, 'Decision ledger'), el('p', { class: 'muted' }, 'Every action Korvane ruled on, newest first.')),
        el('div', { class: 'feed' }, feedDot, feedText)),
      table, empty));

  // The ids shown, oldest first, so that the rows beyond the cap can be dropped with their ids.
  const shown = new Set();
  const order = [];
  const add = (ev, fresh) => {
    if (!alive || !ev || typeof ev !== 'object') return;
    const id = ev.event_id;
    if (!id || shown.has(id)) return;
    shown.add(id);
    order.push(id);
    const dash = (v) => (v === undefined || v === null || v === '' ? '—' : String(v));
    const row = el('tr', { class: `row ${ev.decision && ev.decision !== 'allow' ? `edge-${ev.decision}` : ''}${fresh ? ' fresh' : ''}` },
      el('td', {}, verdict(ev.decision)),
      el('td', { class: 'mono' }, fmtTime(ev.timestamp) || '—'),
      el('td', { class: 'col-principal' }, dash(ev.principal)),
      el('td', { class: 'target', title: ev.target ? String(ev.target) : null }, dash(ev.target)),
      el('td', { class: 'col-rule mono' }, dash(ev.rule_id)));
    if (ev.session_id) {
      const open = () => ctx.navigate(`#/sessions/${encodeURIComponent(ev.session_id)}`);
      row.classList.add('clickable');
      row.tabIndex = 0;
      row.addEventListener('click', open);
      row.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') open();
      });
    }
    tbody.insertBefore(row, tbody.firstChild);
    while (order.length > MAX_ROWS) {
      shown.delete(order.shift());
      tbody.lastChild?.remove();
    }
    table.hidden = false;
    empty.hidden = true;
  };

  get('/api/telemetry').then(
    (answer) => {
      if (alive) renderFigures(figures, answer?.summary);
    },
    (e) => {
      if (!alive) return;
      if (e instanceof AuthError) ctx.onAuthError();
      else replace(figures, el('p', { class: 'error' }, `Could not load telemetry: ${e.message}`));
    });

  try {
    const page = await get(`/api/events?limit=${BACKFILL}`);
    const events = Array.isArray(page?.events) ? page.events : [];
    for (let i = events.length - 1; i >= 0; i--) add(events[i], false);
  } catch (e) {
    if (e instanceof AuthError) throw e;
    // Otherwise the live feed can still fill the ledger.
  }

  if (alive) {
    stream = streamEvents({
      onOpen: () => {
        feedDot.classList.add('lit');
        feedText.textContent = 'live';
      },
      onEvent: (ev) => add(ev, true),
      onError: (e) => {
        if (!alive) return;
        if (e instanceof AuthError) {
          ctx.onAuthError();
          return;
        }
        feedDot.classList.remove('lit');
        feedText.textContent = 'stream disconnected';
      },
    });
  }

  return {
    unmount() {
      alive = false;
      stream?.stop();
    },
  };
}
