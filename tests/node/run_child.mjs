// A child for `quellor run`: the official Anthropic and OpenAI clients configured by nothing but
// the environment `run` gives them (base URLs, and the agent token as the Anthropic auth token and
// the OpenAI key, both sent as "Authorization: Bearer"). Prints one JSON line with what each model
// answered.
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';

const anthropic = new Anthropic();
const message = await anthropic.messages.create({
  model: 'claude-run-child', max_tokens: 16, messages: [{ role: 'user', content: 'hello' }],
});
const openai = new OpenAI();
const completion = await openai.chat.completions.create({
  model: 'gpt-run-child', messages: [{ role: 'user', content: 'hello' }],
});
console.log(JSON.stringify({
  anthropic: message.content[0]?.text ?? null,
  openai: completion.choices[0]?.message?.content ?? null,
}));
