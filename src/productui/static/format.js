// Stateless rendering helpers. Values from answers enter the page only as text nodes or through
// attribute setters (el below), never as markup; esc is for the rare place that must build
// markup text.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// el(tag, props, ...children) builds an element. props: `class`, `text` (textContent), `on`
// (event name → listener), anything else an attribute set with setAttribute (false, null and
// undefined leave it out, true sets it empty). Children: nodes, or anything else as a text node;
// null, undefined and false are skipped; arrays are flattened.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'on') for (const [ev, fn] of Object.entries(value)) node.addEventListener(ev, fn);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// replace removes every child of `node`, then appends `children`.
export function replace(node, ...children) {
  node.replaceChildren();
  return append(node, children);
}

function toDate(t) {
  if (t === undefined || t === null || t === '') return null;
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function fmtTime(t) {
  const d = toDate(t);
  if (!d) return '';
  const time = d.toLocaleTimeString(undefined, { hourCycle: 'h23', hour: '2-digit', minute: '2-digit', second: '2-digit' });
  return `${time}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

export function fmtDateTime(t) {
  const d = toDate(t);
  if (!d) return '';
  return d.toLocaleString(undefined, {
    hourCycle: 'h23', year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
}

export function relTime(t) {
  const d = toDate(t);
  if (!d) return '';
  const ms = Date.now() - d.getTime();
  if (ms < 0) return 'just now';
  const s = Math.floor(ms / 1000);
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

const DECISIONS = {
  allow: { cls: 'allow', label: 'allow' },
  redact: { cls: 'redact', label: 'redact' },
  escalate: { cls: 'escalate', label: 'hold' },
  deny: { cls: 'deny', label: 'deny' },
};

export function decisionMeta(decision) {
  const known = Object.hasOwn(DECISIONS, decision ?? '') ? DECISIONS[decision] : null;
  if (known) return known;
  return { cls: '', label: decision ? String(decision) : 'unknown' };
}

// verdict: the decision as a word in its decision's style; colour is only a second channel.
export function verdict(decision) {
  const m = decisionMeta(decision);
  return el('span', { class: m.cls ? `verdict ${m.cls}` : 'verdict' }, m.label);
}

const LEGS = [
  { name: 'private_data', label: 'private data', cls: 'private' },
  { name: 'untrusted', label: 'untrusted', cls: 'untrusted' },
  { name: 'external_comm', label: 'external comm', cls: 'egress' },
];

export function legMeta(name) {
  const leg = LEGS.find((l) => l.name === name);
  return leg ? { label: leg.label, cls: leg.cls } : { label: String(name), cls: '' };
}

// legChipRow: the three legs always, in their fixed order, lit when present in `legs`; any other
// name is shown as itself, dimmed.
export function legChipRow(legs) {
  const held = new Set(Array.isArray(legs) ? legs : []);
  const chips = LEGS.map((l) =>
    el('span', { class: held.has(l.name) ? `leg ${l.cls} on` : `leg ${l.cls} off` }, l.label));
  for (const name of held) {
    if (!LEGS.some((l) => l.name === name)) chips.push(el('span', { class: 'leg off' }, String(name)));
  }
  return el('span', { class: 'legs' }, chips);
}

export function actionTypeLabel(type) {
  return String(type ?? '').replaceAll('_', ' ');
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
