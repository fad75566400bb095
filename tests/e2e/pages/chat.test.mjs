// The chat workspace in the real window, against the shipped engine with the
// tiny model: first launch and its guide, streaming, stop, try again, copy,
// switching chats mid-reply, deleting, and text that looks like markup.
//
// The demo build carries the test catalogue, whose "compact" model is the
// tiny stories model; copying that file into the models folder makes it an
// installed model, so no download is needed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { Key } from 'selenium-webdriver';

process.env.VELMORA_BIN = join(process.env.VELMORA_BUILD ?? '', 'bin', 'velmora-demo');
const { startApp, tempHome, waitFor } = await import('../support/app.mjs');

const { withTinyModel } = await import('../support/models.mjs');
const engineStart = { timeout: 90000 };

// The tiny model's context holds one question and its answer, so every
// journey below that sends starts its own chat. Its answers never end by
// themselves: each runs until the context is full, and then says so.
const full = 'This chat is full, so the reply stopped here. Start a new chat to go on.';

// Everything a journey checks, read from the page in one call.
const readPage = (driver) => driver.executeScript(`
  const $ = (s) => document.querySelector(s);
  const last = $('.lane').lastElementChild;
  return {
    welcome: !$('#welcome').hidden,
    workspace: !$('#workspace').hidden,
    start: !$('#start').disabled,
    availability: $('#availability').textContent,
    model: $('#model').textContent,
    status: $('#status').textContent,
    title: $('#title').textContent,
    threads: [...$('#threads').children].map((row) => row.textContent),
    draft: $('#draft').value,
    hint: $('.hint').textContent,
    starters: !$('#starters').hidden,
    guide: !$('#guide').hidden,
    streaming: !$('#stop').hidden,
    active: !$('#active').hidden,
    messages: [...$('.lane').children].map((a) => a.className),
    reply: last && last.classList.contains('msg-ai') ? {
      text: last.firstElementChild.textContent,
      pending: !last.querySelector('.msg-actions'),
      note: last.querySelector('[role=status]')?.textContent ?? null,
      actions: [...last.querySelectorAll('.msg-actions button')].map((b) => b.textContent),
    } : null,
    marker: (() => { try { return localStorage.getItem('velmora.first-chat.v1'); } catch { return 'unreadable'; } })(),
  };`);

// Records every text the last reply shows while it streams, and optionally
// acts inside the page the moment the first text appears (a reply from the
// tiny model takes well under a second, too short to catch from outside).
const watchReply = (driver, onFirstText = '') => driver.executeScript(`
  window.__seen = [];
  let acted = false;
  const lane = document.querySelector('.lane');
  window.__watch?.disconnect();
  window.__watch = new MutationObserver(() => {
    const last = lane.lastElementChild;
    if (!last || !last.classList.contains('msg-ai') || last.querySelector('.msg-actions')) return;
    const body = last.firstElementChild;
    if (body.classList.contains('working')) return;
    window.__seen.push(body.textContent);
    if (!acted) { acted = true; ${onFirstText} }
  });
  window.__watch.observe(lane, { subtree: true, childList: true, characterData: true });`);

const seen = (driver) => driver.executeScript('return window.__seen');

async function settled(driver) {
  return waitFor(async () => {
    const page = await readPage(driver);
    return !page.streaming && page.reply && !page.reply.pending ? page : null;
  }, { timeout: 60000, message: 'the reply to settle' });
}

async function send(driver, text) {
  const draft = await driver.findElement({ css: '#draft' });
  await draft.sendKeys(text, Key.ENTER);
}

describe('a first launch, one chat after another', () => {
  let app;
  let driver;
  before(async () => {
    app = await startApp({ home: withTinyModel(tempHome()) });
    driver = app.driver;
  });
  after(async () => {
    const home = app?.home;
    await app?.stop();
    if (home) home.remove();
  });

  test('the welcome view waits, then the guide offers its starters', async () => {
    const page = await waitFor(async () => {
      const state = await readPage(driver);
      return state.welcome && state.start ? state : null;
    }, { message: 'the welcome view to offer Start chatting' });
    assert.equal(page.workspace, false);
    assert.match(page.availability, /^Stories 260K\. Velmora checks the local file/);

    await driver.findElement({ css: '#start' }).click();
    const ready = await waitFor(async () => {
      const state = await readPage(driver);
      return state.model.endsWith('Running locally') ? state : null;
    }, { ...engineStart, message: 'the engine to start' });
    assert.equal(ready.model, 'Stories 260K  /  Running locally');
    assert.equal(ready.starters, true);
    assert.equal(ready.guide, false);

    await driver.findElement({ css: '.starter' }).click();
    const filled = await readPage(driver);
    assert.equal(filled.draft, 'What causes a solar eclipse?');
    assert.equal(filled.starters, false);
    assert.equal(filled.hint, 'Edit your message, then press Enter to send.');
  });

  test('a reply streams in piece by piece until the context is full, and the first one closes the guide', async () => {
    await watchReply(driver);
    await driver.findElement({ css: '#draft' }).sendKeys(Key.ENTER);
    const page = await settled(driver);
    assert.deepEqual(page.messages, ['msg-user', 'msg-ai']);
    assert.equal(page.reply.note, full);
    assert.notEqual(page.reply.text.trim(), '');
    assert.deepEqual(page.reply.actions, ['Copy', 'Try again']);
    const steps = [...new Set(await seen(driver))];
    assert.ok(steps.length >= 2, `the reply showed ${steps.length} intermediate texts`);
    for (const step of steps) assert.ok(page.reply.text.startsWith(step), 'every step is a prefix of the reply');

    assert.equal(page.title, 'What causes a solar eclipse?');
    assert.equal(page.marker, 'done');
    assert.equal(page.guide, true);
    await driver.findElement({ css: '#new' }).click();
    assert.equal((await readPage(driver)).starters, false, 'starters are no longer offered');
  });

  test('copying puts the reply on the clipboard and says so for a moment', async () => {
    await driver.findElement({ css: '#threads .row' }).click();
    const reply = (await readPage(driver)).reply.text;
    const copy = await driver.findElement({ css: '.lane .msg-ai:last-child .msg-actions button' });
    await copy.click();
    await waitFor(async () => (await copy.getAttribute('textContent')) === 'Copied', { message: '"Copied"' });
    const { stdout } = await promisify(execFile)('xclip', ['-o', '-selection', 'clipboard'], { timeout: 10000 });
    assert.equal(stdout, reply);
    await waitFor(async () => (await copy.getAttribute('textContent')) === 'Copy', { timeout: 5000, message: '"Copy" again' });
  });

  test('stopping keeps the text so far, and trying again continues it', async () => {
    await driver.findElement({ css: '#new' }).click();
    await watchReply(driver, "document.querySelector('#stop').click();");
    await send(driver, 'Tell me a story about a dog');
    const stopped = await settled(driver);
    assert.equal(stopped.reply.note, 'Reply stopped.');
    assert.notEqual(stopped.reply.text, '', 'the text that streamed stays');
    const partial = stopped.reply.text;

    await driver.findElement({ css: '.lane .msg-ai:last-child .retry' }).click();
    const again = await settled(driver);
    assert.equal(again.reply.note, full);
    assert.equal(again.messages.length, 2, 'the stopped reply was replaced');
    assert.ok(again.reply.text.length > partial.length);
    assert.ok(again.reply.text.startsWith(partial), 'the same question gets the same answer');
  });

  test('switching chats while a reply streams, then back, shows all of it', async () => {
    await driver.findElement({ css: '#new' }).click();
    // Leave for a new chat at the first piece, come back a moment later.
    await watchReply(driver, `
      document.querySelector('#new').click();
      window.__away = !document.querySelector('#active').hidden;
      setTimeout(() => {
        document.querySelector('#active').click();
        window.__back = document.querySelector('.lane').lastElementChild.firstElementChild.textContent;
      }, 60);`);
    await send(driver, 'Once upon a time');
    const page = await settled(driver);
    const [away, back] = await driver.executeScript('return [window.__away, window.__back]');
    assert.equal(away, true, '"A reply is in progress" showed in the other chat');
    assert.equal(page.title, 'Once upon a time');
    assert.equal(page.reply.note, full);
    assert.ok(page.reply.text.startsWith(back), 'the text on return was all the text so far');

    // The same question in a chat nobody left gives the same answer.
    await driver.findElement({ css: '#new' }).click();
    await send(driver, 'Once upon a time');
    assert.equal((await settled(driver)).reply.text, page.reply.text);
  });

  test('text that looks like markup is shown as typed', async () => {
    const text = '<b>Tom & Jerry</b> &amp; <img src=x onerror=alert(1)>';
    await driver.findElement({ css: '#new' }).click();
    await send(driver, text);
    const page = await settled(driver);
    const [bubble, elements] = await driver.executeScript(`
      const bubble = document.querySelector('.lane .msg-user');
      return [bubble.textContent, document.querySelectorAll('.lane b, .lane img').length];`);
    assert.equal(bubble, text);
    assert.equal(elements, 0);
    assert.equal(page.title, text);
    assert.ok(page.threads.includes(text));
  });

  test('deleting every chat leaves one new, empty chat', async () => {
    for (;;) {
      const page = await readPage(driver);
      if (page.threads.length === 0) break;
      await driver.findElement({ css: '#threads .row' }).click();
      await driver.findElement({ css: '#delete' }).click();
      await driver.findElement({ css: 'dialog .btn-destructive' }).click();
      await waitFor(async () => (await readPage(driver)).threads.length === page.threads.length - 1,
        { message: 'the chat to go' });
    }
    const page = await readPage(driver);
    assert.equal(page.title, 'New chat');
    assert.deepEqual(page.messages, []);
    const removable = await driver.executeScript('return !document.querySelector("#delete").hidden');
    assert.equal(removable, false);
  });
});

describe('"Skip tips"', () => {
  test('closes the guide for good: the next launch opens straight to chat', async () => {
    const home = withTinyModel(tempHome());
    try {
      let app = await startApp({ home });
      try {
        await waitFor(async () => (await readPage(app.driver)).start, { message: 'Start chatting' });
        await app.driver.findElement({ css: '#start' }).click();
        await waitFor(async () => (await readPage(app.driver)).starters, { ...engineStart, message: 'the starters' });
        await app.driver.findElement({ css: '#skip' }).click();
        const page = await readPage(app.driver);
        assert.equal(page.starters, false);
        assert.equal(page.guide, true, '"Getting started" brings them back');
        assert.equal(page.marker, 'done');
      } finally {
        await app.stop();
      }

      app = await startApp({ home });
      try {
        const page = await waitFor(async () => {
          const state = await readPage(app.driver);
          return state.model.endsWith('Running locally') ? state : null;
        }, { ...engineStart, message: 'the workspace to open by itself' });
        assert.equal(page.welcome, false);
        assert.equal(page.starters, false);
      } finally {
        await app.stop();
      }
    } finally {
      home.remove();
    }
  });
});
