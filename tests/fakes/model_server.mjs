// A fake model API in the Anthropic messages and OpenAI chat-completions formats, buffered and
// streamed, with tool calls. Scriptable per test and recording what it received:
//
//   POST /__script   {"path": "/v1/messages", "status": 200, "json": {...}}     one buffered answer
//                    {"path": ..., "sse": ["data: ...\n\n", ...], "cut": true}  one streamed answer
//                    (frames written one by one; `cut` ends the connection before the stream ends)
//                    {"path": ..., "reply": {"tool_call": {"name": "Bash", "arguments": {...}}}}
//                    {"path": ..., "reply": {"text": "..."}}
//                    (one assistant turn in the route's own format, streamed when the request asks
//                    for a stream: /v1/messages and /v1/responses)
//   GET  /__received the requests so far: [{method, path, headers, body}]
//
// Scripted answers are used once, in order; without one a route answers a short text message.
// Prints "ready <port>" once listening on 127.0.0.1.
import http from 'node:http';

const scripts = new Map();
const received = [];

const defaults = {
  '/v1/messages': {
    json: {
      id: 'msg_fake', type: 'message', role: 'assistant', model: 'claude-fake',
      content: [{ type: 'text', text: 'hello from the fake' }],
      stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 1, output_tokens: 4 },
    },
  },
  '/v1/chat/completions': {
    json: {
      id: 'chatcmpl-fake', object: 'chat.completion', created: 1700000000, model: 'gpt-fake',
      choices: [{ index: 0, message: { role: 'assistant', content: 'hello from the fake' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 1, completion_tokens: 4, total_tokens: 5 },
    },
  },
};

// /v1/responses (the OpenAI Responses API) answers a text turn by default, in the request's form.
defaults['/v1/responses'] = { reply: { text: 'hello from the fake' } };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frame = (data) => `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;
let turns = 0;

// renderReply turns a `reply` script into a buffered (json) or streamed (sse) answer of the route.
function renderReply(path, reply, stream) {
  const n = ++turns;
  const call = reply.tool_call;
  if (path === '/v1/messages') {
    const block = call
      ? { type: 'tool_use', id: `toolu_fake_${n}`, name: call.name, input: call.arguments ?? {} }
      : { type: 'text', text: reply.text ?? '' };
    const message = {
      id: `msg_fake_${n}`, type: 'message', role: 'assistant', model: 'claude-fake', content: [block],
      stop_reason: call ? 'tool_use' : 'end_turn', stop_sequence: null, usage: { input_tokens: 1, output_tokens: 4 },
    };
    if (!stream) return { json: message };
    const start = call ? { ...block, input: {} } : { ...block, text: '' };
    const delta = call
      ? { type: 'input_json_delta', partial_json: JSON.stringify(block.input) }
      : { type: 'text_delta', text: block.text };
    return {
      sse: [
        frame({ type: 'message_start', message: { ...message, content: [], stop_reason: null } }),
        frame({ type: 'content_block_start', index: 0, content_block: start }),
        frame({ type: 'content_block_delta', index: 0, delta }),
        frame({ type: 'content_block_stop', index: 0 }),
        frame({ type: 'message_delta', delta: { stop_reason: message.stop_reason, stop_sequence: null }, usage: { output_tokens: 4 } }),
        frame({ type: 'message_stop' }),
      ],
    };
  }
  if (path === '/v1/responses') {
    const item = call
      ? { type: 'function_call', id: `fc_fake_${n}`, call_id: `call_fake_${n}`, name: call.name,
          arguments: JSON.stringify(call.arguments ?? {}), status: 'completed' }
      : { type: 'message', id: `msg_fake_${n}`, role: 'assistant', status: 'completed',
          content: [{ type: 'output_text', text: reply.text ?? '', annotations: [] }] };
    const usage = { input_tokens: 1, input_tokens_details: { cached_tokens: 0 }, output_tokens: 4,
                    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 5 };
    const response = { id: `resp_fake_${n}`, object: 'response', created_at: 1700000000, status: 'completed',
                       model: 'gpt-fake', output: [item], usage };
    if (!stream) return { json: response };
    return {
      sse: [
        frame({ type: 'response.created', response: { ...response, status: 'in_progress', output: [] } }),
        frame({ type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress' } }),
        frame({ type: 'response.output_item.done', output_index: 0, item }),
        frame({ type: 'response.completed', response }),
      ],
    };
  }
  return { status: 400, json: { error: `no reply rendering for ${path}` } };
}

async function answer(res, script) {
  if (script.sse) {
    res.writeHead(script.status ?? 200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    for (const frame of script.sse) {
      res.write(frame);
      await sleep(5);
    }
    if (script.cut) {
      res.socket.destroy();
      return;
    }
    res.end();
    return;
  }
  const body = JSON.stringify(script.json ?? {});
  res.writeHead(script.status ?? 200, { 'content-type': 'application/json' });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const path = req.url.split('?')[0];
    if (path === '/__script') {
      const s = JSON.parse(body);
      if (!scripts.has(s.path)) scripts.set(s.path, []);
      scripts.get(s.path).push(s);
      res.writeHead(204).end();
      return;
    }
    if (path === '/__received') {
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(received));
      return;
    }
    received.push({ method: req.method, path, headers: req.headers, body });
    const queue = scripts.get(path) ?? [];
    let script = queue.shift() ?? defaults[path];
    if (!script) {
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"no such route"}');
      return;
    }
    if (script.reply) {
      let stream = false;
      try {
        stream = JSON.parse(body).stream === true;
      } catch {}
      script = renderReply(path, script.reply, stream);
    }
    await answer(res, script);
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(`ready ${server.address().port}`);
});
