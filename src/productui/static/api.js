// The only module that talks to the network: the operator token, the authenticated request
// helper, the status probe, the event-stream reader and the two direct reads (verification and
// export) that need the answer whatever its status.

const TOKEN_KEY = 'korvane_operator_token';

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export class AuthError extends ApiError {
  constructor() {
    super(401, 'operator authentication required');
    this.name = 'AuthError';
  }
}

// The token lives in this tab's session storage only; storage that is refused reads as empty.
export function getToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? '';
  } catch {
    return '';
  }
}
export function hasToken() {
  return getToken() !== '';
}
export function setToken(token) {
  try {
    sessionStorage.setItem(TOKEN_KEY, token);
  } catch {}
}
export function clearToken() {
  try {
    sessionStorage.removeItem(TOKEN_KEY);
  } catch {}
}

function bearer(extra = {}) {
  return { ...extra, Authorization: `Bearer ${getToken()}` };
}

function unreachable(e) {
  return new ApiError(0, `could not reach Korvane: ${e?.message ?? e}`);
}

async function readBody(res) {
  const type = res.headers.get('content-type') ?? '';
  if (type.includes('application/json')) {
    try {
      return await res.json();
    } catch {
      return {};
    }
  }
  try {
    return await res.text();
  } catch {
    return '';
  }
}

function errorText(status, data) {
  if (data && typeof data === 'object' && typeof data.error === 'string' && data.error !== '') return data.error;
  return `HTTP ${status}`;
}

export async function api(path, { method = 'GET', body, headers } = {}) {
  const init = { method, headers: bearer(headers) };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw unreachable(e);
  }
  if (res.status === 401) throw new AuthError();
  const data = await readBody(res);
  if (res.status < 200 || res.status > 299) throw new ApiError(res.status, errorText(res.status, data));
  return data;
}

export const get = (path) => api(path);
export const post = (path, body = {}) => api(path, { method: 'POST', body });

// fetchStatus: the node's public status, or null on any failure. Never raises.
export async function fetchStatus() {
  try {
    const res = await fetch('/status');
    if (!res.ok) return null;
    return await res.json();
  } catch {
    return null;
  }
}

// fetchVerification: GET /api/audit/verify read as JSON whatever its status ({status, data}).
// Raises AuthError on 401 and ApiError when the request or the parse fails.
export async function fetchVerification() {
  let res;
  try {
    res = await fetch('/api/audit/verify', { headers: bearer() });
  } catch (e) {
    throw unreachable(e);
  }
  if (res.status === 401) throw new AuthError();
  try {
    return { status: res.status, data: await res.json() };
  } catch (e) {
    throw new ApiError(res.status, `${e?.message ?? e}`);
  }
}

// fetchExport: the audit export of `format` ("json" or "csv") as a Blob. Raises ApiError with
// status 0 on a network failure, AuthError on 401, and ApiError "HTTP <status>" otherwise.
export async function fetchExport(format) {
  let res;
  try {
    res = await fetch(`/api/audit/export?format=${encodeURIComponent(format)}`, { headers: bearer() });
  } catch (e) {
    throw new ApiError(0, `${e?.message ?? e}`);
  }
  if (res.status === 401) throw new AuthError();
  if (res.status < 200 || res.status > 299) throw new ApiError(res.status, `HTTP ${res.status}`);
  try {
    return await res.blob();
  } catch (e) {
    throw new ApiError(0, `${e?.message ?? e}`);
  }
}

// streamEvents reads the server-sent events of /api/events/stream by hand: the browser's own
// event-source client cannot send the bearer header. handlers: onEvent(event), onError(error),
// onOpen(). The returned object's stop() ends the connection.
export function streamEvents({ onEvent = () => {}, onError = () => {}, onOpen = () => {} } = {}) {
  const controller = new AbortController();
  let stopped = false;
  const report = (e) => {
    if (!stopped) onError(e);
  };

  (async () => {
    let res;
    try {
      res = await fetch('/api/events/stream', { headers: bearer(), signal: controller.signal });
    } catch (e) {
      report(unreachable(e));
      return;
    }
    if (res.status === 401) {
      report(new AuthError());
      return;
    }
    if (res.status < 200 || res.status > 299 || !res.body) {
      report(new ApiError(res.status, `stream failed: HTTP ${res.status}`));
      return;
    }
    if (stopped) return;
    onOpen();
    const reader = res.body.pipeThrough(new TextDecoderStream('utf-8')).getReader();
    let buffer = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer = (buffer + value).replaceAll('\r\n', '\n');
        let end;
        while ((end = buffer.indexOf('\n\n')) !== -1) {
          const frame = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const event = parseFrame(frame);
          if (event !== undefined && !stopped) onEvent(event);
        }
      }
    } catch (e) {
      report(new ApiError(0, `stream failed: ${e?.message ?? e}`));
    }
  })();

  return {
    stop() {
      stopped = true;
      controller.abort();
    },
  };
}

// parseFrame: the JSON of a frame's data lines, or undefined for a frame without data or whose
// data does not parse (the feed goes on).
export function parseFrame(frame) {
  const data = [];
  for (const line of frame.split('\n')) {
    if (line.startsWith(':')) continue;
    if (line.startsWith('data:')) {
      let text = line.slice(5);
      if (text.startsWith(' ')) text = text.slice(1);
      data.push(text);
    }
  }
  if (data.length === 0) return undefined;
  try {
    return JSON.parse(data.join('\n'));
  } catch {
    return undefined;
  }
}
