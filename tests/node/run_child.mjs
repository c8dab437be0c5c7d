// A child for `quellor run`: the official Anthropic and OpenAI clients with no base URL of their
// own and the agent token that `run` injects as their credential. Prints one JSON line with what
// each model answered.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const token = process.env.KORVANE_TOKEN;
// The node takes its agent credential as "Authorization: Bearer"; the Anthropic client sends an
// auth token that way (an API key would go in X-Api-Key).
const anthropic = new Anthropic({ apiKey: null, authToken: token });
const message = await anthropic.messages.create({
  model: 'claude-run-child', max_tokens: 16, messages: [{ role: 'user', content: 'hello' }],
});
const openai = new OpenAI({ apiKey: token });
const completion = await openai.chat.completions.create({
  model: 'gpt-run-child', messages: [{ role: 'user', content: 'hello' }],
});
console.log(JSON.stringify({
  anthropic: message.content[0]?.text ?? null,
  openai: completion.choices[0]?.message?.content ?? null,
}));
