// A fake model API in the Anthropic messages and OpenAI chat-completions formats, buffered and
// streamed, with tool calls. Scriptable per test and recording what it received:
//
//   POST /__script   {"path": "/v1/messages", "status": 200, "json": {...}}     one buffered answer
//                    {"path": ..., "sse": ["data: ...\n\n", ...], "cut": true}  one streamed answer
//                    (frames written one by one; `cut` ends the connection before the stream ends)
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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    const script = queue.shift() ?? defaults[path];
    if (!script) {
      res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"no such route"}');
      return;
    }
    await answer(res, script);
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(`ready ${server.address().port}`);
});
