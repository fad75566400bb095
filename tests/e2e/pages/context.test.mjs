// A conversation longer than the model's context, in the real window with
// the shipped engine and the tiny model (a 512-token context): a question
// too long to fit is refused before anything streams, and a reply that fills
// the context keeps its text and says the chat is full, without blaming the
// question.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';

process.env.VELMORA_BIN = join(process.env.VELMORA_BUILD ?? '', 'bin', 'velmora-demo');
const { startChatting, tempHome, waitFor } = await import('../support/app.mjs');

const { withTinyModel } = await import('../support/models.mjs');
const tooLong = 'This conversation is too long. Shorten the question or start a new chat.';
const full = 'This chat is full, so the reply stopped here. Start a new chat to go on.';

const settled = (driver) => waitFor(() => driver.executeScript(`
  const last = document.querySelector('.lane').lastElementChild;
  if (!document.querySelector('#stop').hidden || !last?.querySelector('.msg-actions')) return null;
  return {
    text: last.querySelector('.answer').textContent,
    note: last.querySelector('[role=status]')?.textContent ?? null,
    actions: [...last.querySelectorAll('.msg-actions button')].map((b) => b.textContent),
  };`), { timeout: 60000, message: 'the reply to settle' });

let app;
let driver;
before(async () => {
  const home = withTinyModel(tempHome());
  app = await startChatting({ home });
  driver = app.driver;
});
after(async () => {
  const home = app?.home;
  await app?.stop();
  home?.remove();
});

test('a question longer than the context is refused at once, with the text that says so', async () => {
  // Typed into the box directly: sending keys one by one would take long.
  await driver.executeScript(`
    const draft = document.querySelector('#draft');
    draft.value = 'Once upon a time there was a little dog. '.repeat(120);
    draft.dispatchEvent(new Event('input'));`);
  await driver.findElement({ css: '#draft' }).sendKeys(Key.ENTER);
  const reply = await settled(driver);
  assert.deepEqual(reply, { text: '', note: tooLong, actions: ['Try again'] });
});

test('a reply that fills the context keeps its text and says the chat is full', async () => {
  await driver.findElement({ css: '#new' }).click();
  await driver.findElement({ css: '#draft' }).sendKeys('Once upon a time', Key.ENTER);
  const reply = await settled(driver);
  assert.ok(reply.text.trim().length > 200, `the story so far stays (${reply.text.length} characters)`);
  assert.equal(reply.note, full);
  assert.deepEqual(reply.actions, ['Copy', 'Try again']);

  // The next question cannot fit beside it: refused before anything streams.
  await driver.findElement({ css: '#draft' }).sendKeys('What happened next?', Key.ENTER);
  const next = await settled(driver);
  assert.deepEqual(next, { text: '', note: tooLong, actions: ['Try again'] });
});
