// A model that reasons before it answers, in the real window: the engine is
// the stand-in server, which streams a <think> section the way the catalogue
// models write one, with its tags cut across pieces. The reasoning folds away
// under "Thinking", and neither Copy nor the next turn ever carries it. A
// long reply of the kind those models write arrives whole, and one that runs
// out of room keeps its text and says so.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';

// A copy of the demo bundle whose engine is the stand-in, listed in the
// copy's manifest so that the engine check passes. The window harness reads
// the program to start when it loads, so it is loaded once the copy exists.
const build = process.env.VELMORA_BUILD;
const bundle = mkdtempSync(join(tmpdir(), 'velmora-bundle-'));
after(() => rmSync(bundle, { recursive: true, force: true }));
mkdirSync(join(bundle, 'bin'));
cpSync(join(build, 'bin', 'velmora-demo'), join(bundle, 'bin', 'velmora-demo'));
cpSync(join(process.env.VELMORA_TEST_BIN_DIR, 'engine_double'), join(bundle, 'bin', 'llama-server'));
cpSync(join(build, 'Frameworks'), join(bundle, 'Frameworks'), { recursive: true });
cpSync(join(build, 'Resources'), join(bundle, 'Resources'), { recursive: true });
const manifest = join(bundle, 'Resources', 'components.json');
writeFileSync(manifest, JSON.stringify({
  ...JSON.parse(readFileSync(manifest, 'utf8')),
  'llama-server': createHash('sha256').update(readFileSync(join(bundle, 'bin', 'llama-server'))).digest('hex'),
}, null, 2));
process.env.VELMORA_BIN = join(bundle, 'bin', 'velmora-demo');
const { startChatting, tempHome, waitFor } = await import('../support/app.mjs');
const { photograph } = await import('./setup-host.mjs');

const { withTinyModel } = await import('../support/models.mjs');

// The stand-in reads its script again for every request.
const script = join(bundle, 'script');
const requests = join(bundle, 'requests');
const event = (text) => `event {"choices":[{"delta":{"content":${JSON.stringify(text)}},"finish_reason":null,"index":0}]}`;
const answer = (lines, finish = 'stop') => writeFileSync(script, [
  'event {"choices":[{"delta":{"role":"assistant","content":null},"index":0}]}',
  ...lines,
  `event {"choices":[{"delta":{},"finish_reason":"${finish}","index":0}]}`,
  'event [DONE]',
  '',
].join('\n'));
// A text as a model streams it: a piece per word, spaces and line breaks
// going with the word after them.
const pieces = (text) => text.match(/\s*\S+|\s+$/g).map(event);

const readReply = (driver) => driver.executeScript(`
  const last = document.querySelector('.lane').lastElementChild;
  const fold = last.querySelector('details');
  return {
    streaming: !document.querySelector('#stop').hidden,
    answer: last.querySelector('.answer').textContent,
    // The formatted reply block by block: a code block by its code alone, so
    // the label and its Copy button are not read as part of the text.
    blocks: [...last.querySelector('.answer').children]
      .map((b) => (b.classList.contains('code') ? b.querySelector('pre') : b).textContent),
    fold: fold && { open: fold.open, running: fold.classList.contains('running'),
      summary: fold.querySelector('summary').textContent, text: fold.lastElementChild.textContent },
    thinking: fold ? [...fold.lastElementChild.children].map((p) => p.textContent) : [],
    actions: [...last.querySelectorAll('.msg-actions button')].map((b) => b.textContent),
    note: last.querySelector('[role=status]')?.textContent ?? null,
  };`);

// What such a model writes: reasoning longer than the old allowance of 1,024
// tokens on its own (about 6,000 characters), then a Markdown answer with a
// code fence.
const QWEN_THINKING = Array(12).fill([
  'Okay, the user wants to know how to reverse a list in Python. Let me think about the ways to do that.',
  'First, there is slicing with a step of minus one. That makes a new list and leaves the original alone.',
  'Then there is the reverse method, which changes the list in place and returns None, a common surprise.',
  'And the built-in reversed gives an iterator, which is handy in a loop but is not a list by itself.',
  'I should show a short example for each, and say when to pick which. Maybe mention that strings work with slicing too.',
]).flat().join('\n\n');
const QWEN_ANSWER = [
  'There are three common ways to reverse a list in Python.',
  '## 1. Slicing',
  'The slice `[::-1]` makes a **new** list and leaves the original as it was:',
  '```python\nnumbers = [1, 2, 3]\nbackwards = numbers[::-1]\nprint(backwards)  # [3, 2, 1]\n```',
  '## 2. In place',
  '- `numbers.reverse()` changes the list itself and returns `None`.\n- `reversed(numbers)` gives an iterator for a loop.',
  'Use slicing when you need a copy, and `reverse()` when you do not.',
].join('\n\n');
// The answer's blocks as the page draws them: Markdown's marks gone, the
// code block by its code, the list's items run together.
const QWEN_BLOCKS = [
  'There are three common ways to reverse a list in Python.',
  '1. Slicing',
  'The slice [::-1] makes a new list and leaves the original as it was:',
  'numbers = [1, 2, 3]\nbackwards = numbers[::-1]\nprint(backwards)  # [3, 2, 1]',
  '2. In place',
  'numbers.reverse() changes the list itself and returns None.reversed(numbers) gives an iterator for a loop.',
  'Use slicing when you need a copy, and reverse() when you do not.',
];
const FULL_NOTE = 'This chat is full, so the reply stopped here. Start a new chat to go on.';

let app;
let driver;
before(async () => {
  const home = withTinyModel(tempHome());
  app = await startChatting({ home, env: { DOUBLE_SCRIPT: script, DOUBLE_REQUESTS: requests } });
  driver = app.driver;
});
after(async () => {
  const home = app?.home;
  await app?.stop();
  home?.remove();
});

test('the reasoning streams open under "Thinking", folds when the answer starts, and stays out of Copy', async () => {
  answer([
    event('<thi'), event('nk>\nThe user asks for a capital.'), 'sleep 600',
    event(' France: Paris.\n</th'), 'sleep 600',
    event('ink>\n\n'), event('The capital of France'), 'sleep 300', event(' is Paris.'),
  ]);
  await driver.findElement({ css: '#draft' }).sendKeys('What is the capital of France?', Key.ENTER);

  const thinking = await waitFor(async () => {
    const reply = await readReply(driver);
    return reply.fold ? reply : null;
  }, { message: 'the reasoning' });
  assert.deepEqual(thinking.fold, { open: true, running: true, summary: 'Thinking', text: 'The user asks for a capital.' });
  assert.equal(thinking.answer, 'Writing a reply.');

  const answering = await waitFor(async () => {
    const reply = await readReply(driver);
    return reply.answer.startsWith('The capital') ? reply : null;
  }, { message: 'the answer to start' });
  assert.equal(answering.streaming, true);
  assert.equal(answering.fold.open, false, 'folded once the answer starts');
  assert.equal(answering.fold.running, false);

  const done = await waitFor(async () => {
    const reply = await readReply(driver);
    return reply.streaming ? null : reply;
  }, { message: 'the reply to settle' });
  assert.equal(done.answer, 'The capital of France is Paris.');
  assert.equal(done.note, null);
  assert.deepEqual(done.fold, { open: false, running: false, summary: 'Thinking',
    text: 'The user asks for a capital. France: Paris.' });

  await driver.findElement({ css: '.lane .msg-ai:last-child summary' }).click();
  assert.equal((await readReply(driver)).fold.open, true, 'the user can open it');
  await photograph(app, 'reasoning');
  const copy = await driver.findElement({ css: '.lane .msg-ai:last-child .msg-actions button' });
  await copy.click();
  await waitFor(async () => (await copy.getAttribute('textContent')) === 'Copied', { message: '"Copied"' });
  const { stdout } = await promisify(execFile)('xclip', ['-o', '-selection', 'clipboard'], { timeout: 10000 });
  assert.equal(stdout, 'The capital of France is Paris.');
});

test('the next turn sends the answer alone, and a reply without reasoning shows no fold', async () => {
  answer([event('Madrid'), event(', of course.')]);
  await driver.findElement({ css: '#draft' }).sendKeys('And of Spain?', Key.ENTER);
  const done = await waitFor(async () => {
    const reply = await readReply(driver);
    return reply.streaming || reply.answer === 'Writing a reply.' ? null : reply;
  }, { message: 'the second reply' });
  assert.equal(done.answer, 'Madrid, of course.');
  assert.equal(done.fold, null);

  const sent = readFileSync(requests, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  assert.deepEqual(sent.at(-1).messages, [
    { content: 'What is the capital of France?', role: 'user' },
    { content: 'The capital of France is Paris.', role: 'assistant' },
    { content: 'And of Spain?', role: 'user' },
  ]);
});

test('a long reply with reasoning, Markdown and code arrives whole; one that runs out of room keeps its text and says so', async () => {
  await driver.findElement({ css: '#new' }).click();
  answer(pieces(`<think>\n${QWEN_THINKING}\n</think>\n\n${QWEN_ANSWER}`));
  await driver.findElement({ css: '#draft' }).sendKeys('How do I reverse a list in Python?', Key.ENTER);
  const settled = () => waitFor(async () => {
    const reply = await readReply(driver);
    return reply.streaming || reply.actions.length === 0 ? null : reply;
  }, { timeout: 60000, message: 'the reply to settle' });
  const whole = await settled();
  assert.deepEqual(whole.blocks, QWEN_BLOCKS);
  assert.deepEqual(whole.thinking, QWEN_THINKING.split('\n\n'));
  assert.equal(whole.note, null);
  assert.deepEqual(whole.actions, ['Copy', 'Try again']);
  await photograph(app, 'qwen3-reply');

  // Cut in the middle of its code: the text so far stays, the note says the
  // chat is full and what to do, and the question is not blamed.
  const cut = QWEN_ANSWER.slice(0, QWEN_ANSWER.indexOf('print('));
  answer(pieces(`<think>\n${QWEN_THINKING}\n</think>\n\n${cut}`), 'length');
  await driver.findElement({ css: '.lane .msg-ai:last-child .retry' }).click();
  const stopped = await settled();
  // Cut inside the fence: the code so far shows as code, the rest as before.
  assert.deepEqual(stopped.blocks, [...QWEN_BLOCKS.slice(0, 3), 'numbers = [1, 2, 3]\nbackwards = numbers[::-1]']);
  assert.equal(stopped.note, FULL_NOTE);
  assert.deepEqual(stopped.actions, ['Copy', 'Try again']);
  await photograph(app, 'cut-reply');
});
