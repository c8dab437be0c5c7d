// The Policy screen: pending approvals, the plain-language rules, and the raw policy YAML with
// simulation, commit, version history and rollback.
import { AuthError, get, post } from './api.js';
import { actionTypeLabel, el, fmtDateTime, relTime, replace } from './format.js';

const PROTECTIONS = [
  ['block_personal_info', 'Block personal info from leaving', 'Customer emails, card numbers, SSNs, phone numbers, and credentials (API keys, passwords) are blocked before they leave via any tool.'],
  ['ask_before_external', 'Ask before sending data out', 'Anything leaving for an outside service holds for a one-tap approval.'],
  ['block_prompt_injection', 'Block prompt-injection attempts', 'Retrieved content that carries a hidden instruction is refused before the agent acts on it.'],
  ['require_approval_irreversible', 'Require approval for irreversible actions', 'Deleting data, sending payments, force-pushing — these pause for a human.'],
  ['block_lethal_trifecta', 'Block the lethal trifecta', 'Once a session has read private data and ingested untrusted content, its outbound calls are held unless the destination is approved. Requires the quellor running with -trifecta.'],
];
const ACTIONS = [
  ['send_email', 'Send email'],
  ['read_database', 'Read database'],
  ['call_payment', 'Call payment API'],
  ['browse_web', 'Browse the web'],
  ['push_code', 'Push code'],
  ['delete_files', 'Delete files'],
];
const PRESETS = [
  ['recommended', 'Recommended', 'A balanced default: block PII and injection, ask before risky actions.'],
  ['strict', 'Strict', 'Lock it down: every protection on, every risky action held or blocked.'],
];
const MAX_DIFFS = 20;
const APPROVALS_POLL_MS = 1000;

function lookup(table, key) {
  return table.find((row) => row[0] === key);
}

export async function mount(view, ctx) {
  let alive = true;
  // A failure that is a lost credential goes to the shell; any other is shown where it happened.
  const guard = (e, show) => {
    if (!alive) return;
    if (e instanceof AuthError) ctx.onAuthError();
    else show(e);
  };

  const approvals = el('div', { class: 'approvals' }, el('p', { class: 'muted' }, 'Loading…'));
  const rulesSubtitle = el('p', { class: 'muted' });
  const rulesBody = el('div', { class: 'rules' }, el('p', { class: 'muted' }, 'Loading…'));
  const advancedBody = el('div', { class: 'advanced-body' });
  const advanced = el('details', { class: 'card advanced' }, el('summary', {}, 'Advanced — raw policy YAML'), advancedBody);
  replace(view,
    el('section', { class: 'card' }, el('h2', {}, 'Pending approvals'),
      el('p', { class: 'muted' }, 'Held actions waiting for a decision — the agent is blocked until you resolve them.'), approvals),
    el('section', { class: 'card' }, el('h2', {}, 'Rules'), rulesSubtitle, rulesBody),
    advanced);

  // ---- pending approvals ----

  const resolve = async (id, approve) => {
    try {
      await post('/api/escalations/resolve', { id, approve });
    } catch (e) {
      guard(e, (err) => ctx.toast(`Could not resolve: ${err.message}`, 'err'));
      return;
    }
    ctx.toast(approve ? 'Approved' : 'Denied');
    loadApprovals().catch((e) => guard(e, () => {}));
  };

  // What the list shows now, so that a poll that brings the same answer leaves it (and a button
  // the operator is about to press) alone.
  let shownApprovals;
  const showApprovals = (key, content) => {
    if (key === shownApprovals) return;
    shownApprovals = key;
    replace(approvals, content);
  };

  const loadApprovals = async () => {
    let answer;
    try {
      answer = await get('/api/escalations');
    } catch (e) {
      if (e instanceof AuthError) throw e;
      if (alive) showApprovals(`error ${e.message}`, el('p', { class: 'error' }, `Could not load escalations: ${e.message}`));
      return;
    }
    if (!alive) return;
    const key = JSON.stringify(answer ?? null);
    if (answer?.enabled === false) {
      showApprovals(key, el('p', { class: 'note' },
        'Escalate-to-human is not enabled on this node. Start the node with -approver-tokens to enable it.'));
      return;
    }
    const items = Array.isArray(answer?.escalations) ? answer.escalations : [];
    if (items.length === 0) {
      showApprovals(key, el('p', { class: 'muted' }, 'No actions are currently held for approval.'));
      return;
    }
    showApprovals(key, items.map((h) => {
      const classes = Array.isArray(h.data_classes) ? h.data_classes : [];
      const meta = [h.rule_reason ? String(h.rule_reason) : null, `held ${relTime(h.created_at)}`, classes.length ? classes.join(', ') : null]
        .filter((x) => x !== null);
      return el('div', { class: 'approval edge-escalate' },
        el('div', { class: 'approval-main' },
          el('div', { class: 'approval-what' },
            el('span', { class: 'approval-principal' }, String(h.principal ?? '')),
            el('span', { class: 'arrow', 'aria-hidden': 'true' }, ' → '),
            el('span', { class: 'approval-target mono' }, String(h.target ?? '')),
            el('span', { class: 'muted' }, ` (${actionTypeLabel(h.action_type)})`)),
          el('div', { class: 'muted approval-meta' }, meta.join(' · '))),
        el('div', { class: 'approval-actions' },
          el('button', { type: 'button', class: 'btn primary', on: { click: () => resolve(h.id, true) } }, 'Approve'),
          el('button', { type: 'button', class: 'btn danger', on: { click: () => resolve(h.id, false) } }, 'Deny')));
    }));
  };

  // ---- plain-language rules ----

  const sendRules = async (body, ok, fail) => {
    let answer;
    try {
      answer = await post('/api/rules', body);
    } catch (e) {
      guard(e, (err) => ctx.toast(`${fail}${err.message}`, 'err'));
      if (!(e instanceof AuthError)) reloadRules();
      return;
    }
    ctx.toast(ok(answer?.version));
    reloadRules();
  };

  const renderRules = (answer) => {
    const controls = answer?.controls ?? {};
    const protections = controls.protections ?? {};
    const actions = controls.actions ?? {};
    const advancedOnly = Number(answer?.advanced_only) || 0;
    rulesSubtitle.textContent = `v${answer?.version}` +
      (advancedOnly ? ` · ${advancedOnly} ${advancedOnly === 1 ? 'rule' : 'rules'} not represented here (see Advanced)` : '');
    const protectionKeys = Array.isArray(answer?.protection_keys) && answer.protection_keys.length ? answer.protection_keys : PROTECTIONS.map((p) => p[0]);
    const actionKeys = Array.isArray(answer?.action_keys) && answer.action_keys.length ? answer.action_keys : ACTIONS.map((a) => a[0]);

    const switches = new Map();
    const selectors = new Map();
    const onChange = () => {
      const body = { controls: { protections: {}, actions: {} } };
      for (const [key, input] of switches) body.controls.protections[key] = input.checked;
      for (const [key, select] of selectors) body.controls.actions[key] = select.value;
      sendRules(body, (v) => `Rules updated — now enforcing v${v}`, 'Could not update rules: ');
    };

    const presets = el('div', { class: 'presets' }, PRESETS.map(([name, label, text]) =>
      el('button', {
        type: 'button', class: controls.preset === name ? 'preset active' : 'preset', 'aria-pressed': controls.preset === name ? 'true' : 'false',
        on: { click: () => sendRules({ preset: name }, (v) => `Applied "${name}" — now enforcing v${v}`, 'Could not apply preset: ') },
      }, el('span', { class: 'preset-label' }, label), el('span', { class: 'muted' }, text))));

    const protectionRows = protectionKeys.map((key) => {
      const known = lookup(PROTECTIONS, key);
      const input = el('input', { type: 'checkbox', role: 'switch', id: `protect-${key}`, class: 'switch' });
      input.checked = protections[key] === true;
      input.addEventListener('change', onChange);
      switches.set(key, input);
      return el('div', { class: 'control-row' },
        el('label', { class: 'control-label', for: `protect-${key}` }, el('span', { class: 'control-name' }, known ? known[1] : String(key)),
          known ? el('span', { class: 'muted' }, known[2]) : null),
        input);
    });

    const actionRows = actionKeys.map((key) => {
      const known = lookup(ACTIONS, key);
      const select = el('select', { id: `action-${key}`, class: 'select' },
        el('option', { value: 'allow' }, 'Allow'), el('option', { value: 'ask' }, 'Ask'), el('option', { value: 'block' }, 'Block'));
      const current = actions[key];
      select.value = current === 'ask' || current === 'block' ? current : 'allow';
      select.addEventListener('change', onChange);
      selectors.set(key, select);
      return el('div', { class: 'control-row' },
        el('label', { class: 'control-label', for: `action-${key}` }, el('span', { class: 'control-name' }, known ? known[1] : String(key))),
        select);
    });

    replace(rulesBody,
      el('h3', {}, 'Presets'), presets,
      el('h3', {}, 'Protections'), el('div', { class: 'controls' }, protectionRows),
      el('h3', {}, 'Actions'), el('div', { class: 'controls' }, actionRows));
  };

  const loadRules = async () => {
    let answer;
    try {
      answer = await get('/api/rules');
    } catch (e) {
      if (e instanceof AuthError) throw e;
      if (alive) replace(rulesBody, el('p', { class: 'error' }, `Could not load rules: ${e.message}`));
      return;
    }
    if (alive) renderRules(answer);
  };
  const reloadRules = () => loadRules().catch((e) => guard(e, () => {}));

  // ---- advanced: raw YAML, simulation, versions ----

  let advancedLoaded = false;
  let advancedLoading = false;

  const reasonField = (placeholder) => el('input', { type: 'text', class: 'input', id: 'change-reason', placeholder });

  const afterChange = () => {
    reloadRules();
    advancedLoaded = false;
    if (advanced.open) loadAdvanced();
  };

  const commitDialog = (yaml) => {
    const reason = reasonField('why is this change being made?');
    ctx.modal({
      title: 'Commit policy change',
      body: [el('p', {}, "This creates a new, versioned policy that the quellor enforces immediately. Simulate first if you haven't."),
        el('label', { class: 'field-label', for: 'change-reason' }, 'Reason (recorded in the audit log)'), reason],
      actions: [
        { label: 'Cancel', onClick: () => ctx.closeModal() },
        { label: 'Commit', primary: true, onClick: async () => {
          const text = reason.value;
          ctx.closeModal();
          let answer;
          try {
            answer = await post('/api/policy', { yaml, reason: text });
          } catch (e) {
            guard(e, (err) => ctx.toast(`Commit failed: ${err.message}`, 'err'));
            return;
          }
          ctx.toast(`Committed — now enforcing v${answer?.version}`);
          afterChange();
        } },
      ],
    });
  };

  const rollbackDialog = (version) => {
    const reason = reasonField('why roll back?');
    ctx.modal({
      title: `Roll back to v${version}`,
      body: [el('p', {}, `This appends a new version equal to v${version} and enforces it — history stays append-only.`),
        el('label', { class: 'field-label', for: 'change-reason' }, 'Reason (recorded in the audit log)'), reason],
      actions: [
        { label: 'Cancel', onClick: () => ctx.closeModal() },
        { label: 'Roll back', primary: true, onClick: async () => {
          const text = reason.value || `rollback to v${version}`;
          ctx.closeModal();
          let answer;
          try {
            answer = await post('/api/policy/rollback', { version, reason: text });
          } catch (e) {
            guard(e, (err) => ctx.toast(`Rollback failed: ${err.message}`, 'err'));
            return;
          }
          ctx.toast(`Rolled back — now enforcing v${answer?.version}`);
          afterChange();
        } },
      ],
    });
  };

  const renderSimulation = (box, r) => {
    const diffs = Array.isArray(r?.diffs) ? r.diffs.slice(0, MAX_DIFFS) : [];
    replace(box,
      el('div', { class: 'sim-figures' },
        el('span', {}, `${r?.recent_events ?? 0} events replayed`),
        el('span', { class: 'deny-text' }, `${r?.newly_denied ?? 0} newly denied`),
        el('span', { class: 'allow-text' }, `${r?.newly_allowed ?? 0} newly allowed`),
        el('span', {}, `${r?.changed ?? 0} total changed`)),
      diffs.length
        ? el('ul', { class: 'diffs' }, diffs.map((d) => {
          const blocks = d.replayed_decision === 'deny' || d.replayed_decision === 'escalate';
          return el('li', { class: blocks ? 'deny-text mono' : 'allow-text mono' },
            `${d.principal ?? ''} → ${d.target ?? ''}: ${d.original_decision ?? ''} ⇒ ${d.replayed_decision ?? ''}`);
        }))
        : el('p', { class: 'muted' }, 'No change vs. the currently enforced policy on recent traffic.'),
      el('p', { class: 'muted small' }, String(r?.fidelity_note ?? '')));
  };

  const renderAdvanced = (policy, history) => {
    const current = policy?.version;
    const area = el('textarea', { class: 'yaml mono', rows: '18', spellcheck: 'false', 'aria-label': 'policy YAML' });
    area.value = String(policy?.yaml ?? '');
    const result = el('div', { class: 'sim-result', 'aria-live': 'polite' });
    const simulate = async () => {
      replace(result, el('p', { class: 'muted' }, 'Simulating…'));
      let answer;
      try {
        answer = await post('/api/simulate', { yaml: area.value });
      } catch (e) {
        guard(e, (err) => replace(result, el('p', { class: 'deny-text' }, `Invalid policy: ${err.message}`)));
        return;
      }
      if (alive) renderSimulation(result, answer);
    };
    const versions = Array.isArray(history?.versions) ? [...history.versions].reverse() : [];
    const table = versions.length
      ? el('table', { class: 'versions' },
        el('thead', {}, el('tr', {}, ['Version', 'Author', 'Reason', 'When', ''].map((h) => el('th', { scope: 'col' }, h)))),
        el('tbody', {}, versions.map((v) => el('tr', {},
          el('td', { class: 'mono' }, `v${v.version}`, v.version === current ? el('span', { class: 'chip current' }, 'current') : null),
          el('td', {}, String(v.author ?? '')),
          el('td', {}, String(v.reason ?? '')),
          el('td', { class: 'mono' }, fmtDateTime(v.at)),
          el('td', {}, v.version === current ? null
            : el('button', { type: 'button', class: 'btn small', on: { click: () => rollbackDialog(v.version) } }, 'Roll back'))))))
      : el('p', { class: 'muted' }, 'No version history yet.');
    replace(advancedBody,
      el('p', { class: 'muted' }, 'Author rules directly, simulate against recent traffic, then commit. Saving here creates a new version — nothing is enforced until you commit.'),
      area,
      el('div', { class: 'button-row' },
        el('button', { type: 'button', class: 'btn', on: { click: simulate } }, 'Simulate vs recent traffic'),
        el('button', { type: 'button', class: 'btn primary', on: { click: () => commitDialog(area.value) } }, 'Commit'),
        el('span', { class: 'muted' }, `Currently enforcing v${current}`)),
      result,
      el('h3', {}, 'Version history'),
      table);
  };

  const loadAdvanced = async () => {
    if (advancedLoaded || advancedLoading) return;
    advancedLoading = true;
    replace(advancedBody, el('p', { class: 'muted' }, 'Loading…'));
    try {
      const [policy, history] = await Promise.all([get('/api/policy'), get('/api/policy/versions')]);
      if (!alive) return;
      advancedLoaded = true;
      renderAdvanced(policy, history);
    } catch (e) {
      guard(e, (err) => replace(advancedBody, el('p', { class: 'error' }, `Could not load policy: ${err.message}`)));
    } finally {
      advancedLoading = false;
    }
  };
  advanced.addEventListener('toggle', () => {
    if (advanced.open) loadAdvanced();
  });

  await Promise.all([loadApprovals(), loadRules()]);
  // A hold keeps its agent waiting: the list is asked again every second while the screen is open,
  // so a new one shows without leaving the screen. One request at a time.
  let polling = false;
  const poll = setInterval(() => {
    if (!alive || polling) return;
    polling = true;
    loadApprovals().catch((e) => guard(e, () => {})).finally(() => { polling = false; });
  }, APPROVALS_POLL_MS);
  return {
    unmount() {
      alive = false;
      clearInterval(poll);
    },
  };
}
