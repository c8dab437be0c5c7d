// The Log screen: verification of the signed, hash-chained audit log, the export of the recorded
// events, and a note on where the measured detector figures are kept.
import { AuthError, fetchExport, fetchVerification } from './api.js';
import { el, replace } from './format.js';

const BENCHMARK_DOC = 'bench/DETECTION.md';

function cell(label, value) {
  return el('div', { class: 'cell' }, el('div', { class: 'cell-label' }, label), el('div', { class: 'cell-value mono' }, String(value ?? '')));
}

function statement(title, text, cls) {
  return el('div', { class: `statement ${cls}` }, el('p', { class: 'statement-title' }, title), text ? el('p', {}, String(text)) : null);
}

function renderVerification(box, v) {
  if (v?.configured === false) {
    replace(box, statement('Not configured', v.reason || 'Signed checkpoints are not enabled on this node, so there is nothing to verify against.', 'neutral'));
    return;
  }
  if (v?.error !== undefined && v?.error !== null && v?.error !== '') {
    replace(box, statement('Verification could not run', v.error, 'alarm'));
    return;
  }
  const r = v?.report ?? {};
  const count = Number(r.checkpoint_count) || 0;
  const results = Array.isArray(r.results) ? r.results : [];
  const last = results.length ? results[results.length - 1] : null;
  const word = (ok) => (ok ? 'ok' : 'failed');
  // Events recorded after the last checkpoint carry no signature yet: nothing shows they were not
  // rewritten or cut away, so they are never called verified.
  const uncovered = Number(r.uncovered_events) || 0;
  const plural = (n, noun) => `${n} ${noun}${n === 1 ? '' : 's'}`;
  let verdict;
  if (r.ok !== true) {
    verdict = statement('Verification FAILED', 'At least one checkpoint does not match its signature or breaks the hash chain. Treat this log as untrustworthy until resolved.', 'alarm');
  } else if (uncovered > 0) {
    verdict = statement(`${plural(uncovered, 'event')} not covered yet`,
      `Every one of ${plural(count, 'checkpoint')} matches its signature, and the hash chain up to the last one is unbroken. The ${plural(uncovered, 'event')} recorded since ${uncovered === 1 ? 'is' : 'are'} not covered by a signed checkpoint yet; the next checkpoint (hourly, and at an orderly shutdown) covers ${uncovered === 1 ? 'it' : 'them'}.`,
      'neutral');
  } else {
    verdict = statement('Chain verified', `Every one of ${plural(count, 'checkpoint')} matches its signature, and the hash chain linking them is unbroken.`, 'good');
  }
  replace(box,
    verdict,
    el('div', { class: 'cells' },
      cell('Checkpoints', count),
      cell('Latest status', r.latest_status ?? ''),
      cell('Not covered yet', uncovered),
      last ? cell('Latest checkpoint', last.checkpoint_id) : null,
      last ? cell('Chain head', last.chain_head || '(empty)') : null,
      last ? cell('Events in checkpoint', last.event_count) : null),
    results.length
      ? el('table', { class: 'checkpoints' },
        el('thead', {}, el('tr', {}, ['Checkpoint', 'Status', 'Signature', 'Chain', 'Events'].map((h) => el('th', { scope: 'col' }, h)))),
        el('tbody', {}, [...results].reverse().map((c) => el('tr', {},
          el('td', { class: 'mono' }, String(c.checkpoint_id ?? '')),
          el('td', {}, String(c.status ?? '')),
          el('td', { class: c.signature_valid ? 'allow-text' : 'deny-text' }, word(c.signature_valid)),
          el('td', { class: c.chain_valid ? 'allow-text' : 'deny-text' }, word(c.chain_valid)),
          el('td', { class: 'mono' }, String(c.event_count ?? ''))))))
      : null);
}

export async function mount(view, ctx) {
  let alive = true;
  const verification = el('div', { class: 'verification' }, el('p', { class: 'muted' }, 'Checking…'));

  const download = async (format) => {
    let blob;
    try {
      blob = await fetchExport(format);
    } catch (e) {
      if (e instanceof AuthError) {
        ctx.onAuthError();
        return;
      }
      ctx.toast(e.status ? `Export failed: HTTP ${e.status}` : `Export failed: ${e.message}`, 'err');
      return;
    }
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: `korvane-audit.${format}`, class: 'hidden-link' });
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  };

  replace(view,
    el('section', { class: 'card' }, el('h2', {}, 'Log integrity'), el('p', { class: 'muted' }, 'Hash-chained, signed checkpoint verification.'), verification),
    el('section', { class: 'card' }, el('h2', {}, 'Export'), el('p', { class: 'muted' }, 'The full recorded event log, exactly as enforced.'),
      el('div', { class: 'button-row' },
        el('button', { type: 'button', class: 'btn', on: { click: () => download('json') } }, 'Export JSON'),
        el('button', { type: 'button', class: 'btn', on: { click: () => download('csv') } }, 'Export CSV'))),
    el('section', { class: 'card' }, el('h2', {}, 'Benchmark evidence'),
      el('p', { class: 'muted' },
        'Detection benchmarks are point-in-time evaluation runs, not live state. The latest adversarial-replay result is recorded in ',
        el('code', {}, BENCHMARK_DOC),
        ' of the Korvane source repository; it describes that run, not what this node is doing now.')));

  let answer;
  try {
    answer = await fetchVerification();
  } catch (e) {
    if (e instanceof AuthError) throw e;
    replace(verification, el('p', { class: 'error' }, `Could not check log verification: ${e.message}`));
    return { unmount() { alive = false; } };
  }
  if (alive) renderVerification(verification, answer.data);
  return {
    unmount() {
      alive = false;
    },
  };
}
