// The Sessions screen: the roster of sessions (no parameter), or one session's summary and
// timeline (the parameter is the session id).
import { ApiError, AuthError, get } from './api.js';
import { actionTypeLabel, el, fmtDateTime, legChipRow, plural, relTime, replace, verdict, decisionMeta } from './format.js';

// The roster's filters stay while the page is loaded.
const filters = { principal: '', armedOnly: false };
const DEBOUNCE = 250;
const TALLY_ORDER = ['deny', 'escalate', 'redact', 'allow'];

export async function mount(view, ctx, param) {
  if (param) return mountDetail(view, ctx, param);
  return mountRoster(view, ctx);
}

function tally(decisions) {
  const d = decisions && typeof decisions === 'object' ? decisions : {};
  return el('span', { class: 'tally' }, TALLY_ORDER.filter((k) => d[k] > 0).map((k) =>
    el('span', { class: `tally-item ${decisionMeta(k).cls}` }, `${d[k]} ${decisionMeta(k).label}`)));
}

async function mountRoster(view, ctx) {
  let alive = true;
  let seq = 0;
  let timer = null;
  const search = el('input', { type: 'search', class: 'input', placeholder: 'filter by principal', 'aria-label': 'filter by principal' });
  search.value = filters.principal;
  const armed = el('input', { type: 'checkbox', id: 'armed-only' });
  armed.checked = filters.armedOnly;
  const list = el('div', { class: 'roster' }, el('p', { class: 'muted' }, 'Loading…'));
  replace(view, el('section', { class: 'card' },
    el('div', { class: 'card-head' },
      el('div', {}, el('h2', {}, 'Sessions'), el('p', { class: 'muted' }, 'What each agent run held, and whether it was exposed.')),
      el('div', { class: 'filters' }, search, el('label', { class: 'check', for: 'armed-only' }, armed, ' armed only'))),
    list));

  const row = (s) => {
    const open = () => ctx.navigate(`#/sessions/${encodeURIComponent(s.session_id ?? '')}`);
    return el('div', {
      class: s.armed ? 'session-row clickable armed' : 'session-row clickable', tabindex: '0', role: 'link',
      on: { click: open, keydown: (e) => { if (e.key === 'Enter') open(); } },
    },
    el('div', { class: 'session-main' },
      el('span', { class: 'mono session-id' }, String(s.session_id ?? '')),
      s.armed ? el('span', { class: 'flag alarm' }, 'armed') : null),
    el('div', { class: 'session-meta' },
      el('span', {}, s.principal ? String(s.principal) : 'unknown'),
      el('span', {}, plural(Number(s.action_count) || 0, 'action', 'actions')),
      el('span', {}, `last seen ${relTime(s.last_seen)}`)),
    el('div', { class: 'session-side' }, legChipRow(s.legs), tally(s.decisions)));
  };

  const load = async () => {
    const mine = ++seq;
    const q = new URLSearchParams();
    if (filters.principal) q.set('principal', filters.principal);
    if (filters.armedOnly) q.set('armed', 'true');
    const qs = q.toString();
    let answer;
    try {
      answer = await get(`/api/sessions${qs ? `?${qs}` : ''}`);
    } catch (e) {
      if (!alive || mine !== seq) return;
      if (e instanceof AuthError) throw e;
      replace(list, el('p', { class: 'error' }, `Could not load sessions: ${e.message}`));
      return;
    }
    if (!alive || mine !== seq) return;
    const items = Array.isArray(answer?.sessions) ? answer.sessions : [];
    if (items.length === 0) {
      replace(list, el('div', { class: 'empty' },
        el('p', { class: 'empty-title' }, 'No sessions yet'),
        el('p', { class: 'muted' }, 'A session appears the moment an agent takes its first action through Korvane.')));
      return;
    }
    replace(list, items.map(row));
  };
  const reload = () => load().catch((e) => {
    if (e instanceof AuthError) ctx.onAuthError();
  });

  search.addEventListener('input', () => {
    filters.principal = search.value;
    clearTimeout(timer);
    timer = setTimeout(reload, DEBOUNCE);
  });
  armed.addEventListener('change', () => {
    filters.armedOnly = armed.checked;
    clearTimeout(timer);
    reload();
  });

  await load();
  return {
    unmount() {
      alive = false;
      clearTimeout(timer);
    },
  };
}

function backButton(ctx) {
  return el('button', { type: 'button', class: 'btn', on: { click: () => ctx.navigate('#/sessions') } }, '← All sessions');
}

function chip(text, cls = '') {
  return el('span', { class: cls ? `chip ${cls}` : 'chip' }, text);
}

async function mountDetail(view, ctx, id) {
  let answer;
  try {
    answer = await get(`/api/sessions/${encodeURIComponent(id)}`);
  } catch (e) {
    if (e instanceof AuthError) throw e;
    if (e instanceof ApiError && e.status === 404) {
      replace(view, el('section', { class: 'card' },
        el('div', { class: 'empty' }, el('p', { class: 'empty-title' }, 'No such session'),
          el('p', { class: 'muted' }, 'It may have aged out of the retained window.')),
        backButton(ctx)));
    } else {
      replace(view, el('section', { class: 'card' }, el('p', { class: 'error' }, `Could not load session: ${e.message}`), backButton(ctx)));
    }
    return { unmount() {} };
  }
  const s = answer?.session ?? {};
  const events = Array.isArray(answer?.events) ? answer.events : [];

  const summary = el('section', { class: 'card' },
    el('div', { class: 'card-head' }, el('h2', { class: 'mono session-id' }, String(s.session_id ?? id)), backButton(ctx)),
    el('p', { class: 'session-meta' },
      el('span', {}, s.principal ? String(s.principal) : 'unknown'),
      el('span', {}, plural(Number(s.action_count) || 0, 'action', 'actions')),
      el('span', { class: 'mono' }, `${fmtDateTime(s.first_seen)} → ${fmtDateTime(s.last_seen)}`)),
    legChipRow(s.legs),
    s.armed
      ? el('p', { class: 'armed-note alarm' }, `Armed at ${fmtDateTime(s.armed_at)} — it holds private data, has taken in untrusted content, and can reach outside.`)
      : el('p', { class: 'muted' }, 'This session has not armed the lethal trifecta.'));

  const marker = () => el('li', { class: 'armed-marker' }, `Armed — ${fmtDateTime(s.armed_at)}`);
  const entry = (ev) => {
    const chips = [];
    for (const c of Array.isArray(ev.data_classes) ? ev.data_classes : []) chips.push(chip(String(c)));
    const score = Number(ev.injection_score) || 0;
    if (score !== 0) {
      const tags = Array.isArray(ev.injection_tags) ? ev.injection_tags : [];
      chips.push(chip(`injection ${score.toFixed(2)}${tags.length ? `: ${tags.join(', ')}` : ''}`, 'untrusted'));
    }
    if (ev.rule_id) chips.push(chip(String(ev.rule_id), 'mono'));
    return el('li', { class: ev.decision && ev.decision !== 'allow' ? `entry edge-${ev.decision}` : 'entry' },
      el('div', { class: 'entry-head' }, verdict(ev.decision), el('span', { class: 'mono muted' }, fmtDateTime(ev.timestamp))),
      el('div', { class: 'entry-body' },
        el('div', { class: 'entry-target' }, ev.target ? String(ev.target) : actionTypeLabel(ev.action_type)),
        ev.request_summary ? el('div', { class: 'muted' }, String(ev.request_summary)) : null,
        ev.decision_reason ? el('div', { class: 'muted' }, String(ev.decision_reason)) : null,
        chips.length ? el('div', { class: 'chips' }, chips) : null));
  };

  let timeline;
  if (events.length === 0) {
    timeline = el('p', { class: 'muted' }, 'No events recorded');
  } else {
    const items = [];
    let placed = !s.armed_at;
    for (const ev of events) {
      if (!placed && ev.trifecta_armed) {
        items.push(marker());
        placed = true;
      }
      items.push(entry(ev));
    }
    if (!placed) items.push(marker());
    timeline = el('ol', { class: 'timeline' }, items);
  }
  replace(view, summary, el('section', { class: 'card' },
    el('h2', {}, 'Timeline'), el('p', { class: 'muted' }, 'Oldest first — exactly what the engine recorded.'), timeline));
  return { unmount() {} };
}
