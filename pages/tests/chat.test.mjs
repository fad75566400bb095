import assert from 'node:assert/strict';
import test from 'node:test';
import { html, openPage, pendingBridge, readScript, replace, scripts, settle, storage, vendored } from './support/page.mjs';

// Our own scripts; the vendored parser is not ours to hold to these rules.
const sources = scripts.filter((name) => !(name in vendored)).map((name) => [name, readScript(name)]);

test('the document loads its sheets and scripts in order, with nothing inline', () => {
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(sheets, ['shared/tokens.css', 'shared/components.css', 'app.css']);
  const tags = [...html.matchAll(/<script\b([^>]*)>([^<]*)<\/script>/g)];
  assert.deepEqual(tags.map((m) => m[1].match(/src="([^"]+)"/)?.[1]), [
    'shared/copy.js', 'shared/page.js', 'vendor/markdown-it.js', 'markdown.js', 'viewport.js', 'onboarding.js', 'directory-data.js', 'library.js', 'picker.js', 'thinking.js', 'transcript.js', 'chat.js',
  ]);
  for (const [, attributes, body] of tags) {
    assert.match(attributes, /\bdefer\b/);
    assert.equal(body.trim(), '', 'no inline script');
  }
  assert.doesNotMatch(html, /\sstyle=/);
  assert.doesNotMatch(html, /\son[a-z]+=/, 'no inline event handlers');
  assert.doesNotMatch(html, /https?:\/\//, 'nothing from the network');
});

test('both views and the dialogs start hidden, and every data-copy text starts empty', () => {
  assert.doesNotMatch(html, /<dialog[^>]*\sopen/);
  for (const id of ['welcome', 'workspace']) assert.match(html, new RegExp(`<main id="${id}"[^>]*\\shidden[\\s>]`));
  // Filled by the scripts only: the markup carries no words of its own there.
  for (const [, body] of html.matchAll(/data-copy="[^"]+"[^>]*>([^<]*)</g)) assert.equal(body, '');
});

test('every element the scripts address by id or class is in the document', () => {
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  const classes = new Set([...html.matchAll(/\sclass="([^"]+)"/g)].flatMap((m) => m[1].split(/\s+/)));
  const missing = [];
  for (const [name, source] of sources) {
    for (const [, selector] of source.matchAll(/\$\('([^']+)'\)/g)) {
      for (const part of selector.split(/[\s>+~,]+/)) {
        for (const [, kind, word] of part.matchAll(/([#.])([\w-]+)/g)) {
          if (!(kind === '#' ? ids : classes).has(word)) missing.push(`${name}: ${selector}`);
        }
      }
    }
  }
  assert.deepEqual(missing, []);
});

// --- The workspace, driven through the real page ----------------------------

const model = (id, name) => ({
  id, name, url: `https://example.test/${id}.gguf`, sha256: 'ab'.repeat(32), bytes: 1_000_000, kv_bytes: 1,
  need: 1024, installed: true, partial: 0, blocked: null,
});
const tiny = model('compact', 'Tiny');
const big = model('extended', 'Big');
const report = (models) => ({ engine: true, components: [], device: '', budget: 8192, free: 1e12, models });

// Opens the page with a command bridge whose every call waits for the test
// to settle it. The store starts after the first chat unless told otherwise;
// the frame clock runs only when the test says so.
function open({ store = storage({ 'velmora.first-chat.v1': 'done' }), narrow = false, clipboard = null, before = () => {} } = {}) {
  const bridge = pendingBridge();
  const frames = new Map();
  let nextFrame = 1;
  const page = openPage({
    core: bridge.core,
    width: narrow ? 600 : 1200,
    before(window) {
      replace(window, 'localStorage', store);
      replace(window.navigator, 'clipboard', clipboard);
      replace(window, 'requestAnimationFrame', (callback) => { frames.set(nextFrame, callback); return nextFrame++; });
      replace(window, 'cancelAnimationFrame', (id) => frames.delete(id));
      before(window);
    },
  });
  const { $, window, document } = page;
  const { last } = bridge;
  const helpers = {
    ...page, ...bridge, store,
    text: (selector) => $(selector).textContent,
    // Runs what the page asked to draw on the next frame.
    frame() {
      const due = [...frames.values()];
      frames.clear();
      for (const callback of due) callback();
    },
    type(text) {
      $('#draft').value = text;
      $('#draft').dispatchEvent(new window.Event('input'));
    },
    press(options) {
      return $('#draft').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter', cancelable: true, ...options }));
    },
    keydown: (key) => document.dispatchEvent(new window.KeyboardEvent('keydown', { key, cancelable: true })),
    mousedown: (target) => target.dispatchEvent(new window.MouseEvent('mousedown', { bubbles: true, cancelable: true })),
    articles: () => [...$('.lane').children],
    replyText: () => $('.lane').lastElementChild.firstElementChild.textContent,
    actions: () => [...$('.lane').lastElementChild.querySelector('.msg-actions').children],
    // Streams pieces into the running reply, then settles it.
    async answer(pieces, failure = null) {
      const call = last('reply');
      pieces.forEach((text, index) => call.args.tokens.onmessage({ text, index, done: false }));
      helpers.frame();
      if (failure) call.reject(failure);
      else {
        call.args.tokens.onmessage({ text: '', index: pieces.length, done: true });
        call.resolve(null);
      }
      await settle();
    },
    // The launch check finds these models on this computer.
    async launch(models = [tiny]) {
      await settle();
      last('inspect').resolve(report(models));
      await settle();
    },
    // Launches with `chosen` installed and lets its engine start.
    async ready(chosen = tiny) {
      await helpers.launch([chosen]);
      last('prepare').resolve(null);
      await settle();
    },
    // "Choose AI" in the sidebar, then the picker's button for `chosen`.
    async choose(chosen, models = [tiny, big]) {
      $('#choose').click();
      await helpers.launch(models);
      $(`#choices input[value="${chosen.id}"]`).click();
      $('#accept').click();
      await settle();
    },
  };
  return helpers;
}

test('titles come from the first message, else the trimmed draft, else "New chat"', async () => {
  const page = open();
  await page.ready();
  assert.equal(page.text('#title'), 'New chat');
  assert.equal(page.$('#threads').children.length, 0);
  assert.equal(page.$('.group').hidden, true);

  page.type(`   ${'x'.repeat(100)}  `);
  assert.equal(page.text('#title'), `${'x'.repeat(79)}…`);
  assert.equal(page.$('#threads').children.length, 1);

  page.type('   ');
  assert.equal(page.text('#title'), 'New chat');
  assert.equal(page.$('#threads').children.length, 0, 'a blank draft is never listed');
  assert.equal(page.$('#send').disabled, true);
  assert.equal(page.$('#delete').hidden, false, 'but it can still be deleted');
  page.$('#new').click();
  assert.equal(page.$('#draft').value, '', 'a draft of spaces is not reused as a new chat');
  assert.equal(page.$('#threads').children.length, 0, 'the chat of spaces stays unlisted');
  // At most 80 UTF-16 units, cut at a whole character (an emoji of two
  // units, a family of five code points) and marked with an ellipsis.
  const family = '👨‍👩‍👧';
  for (const [typed, title] of [
    ['x'.repeat(80), 'x'.repeat(80)],
    ['🌍'.repeat(50), `${'🌍'.repeat(39)}…`],
    [`x${'🌍'.repeat(50)}`, `x${'🌍'.repeat(39)}…`],
    [family.repeat(12), `${family.repeat(9)}…`],
    ['مرحبا بكم '.repeat(10), `${'مرحبا بكم '.repeat(7)}مرحبا بكم…`],
  ]) {
    page.type(typed);
    assert.equal(page.text('#title'), title, typed);
    assert.equal(page.$('#threads .row').textContent, title);
  }
  assert.equal(page.$('#title').dir, 'auto');
  assert.equal(page.$('#threads .row').dir, 'auto');

  page.type(' first question ');
  page.press();
  assert.equal(page.last('reply').args.messages[0].content, 'first question');
  page.type('a later draft');
  assert.equal(page.text('#title'), 'first question');
  const rows = [...page.$('#threads').children];
  assert.deepEqual(rows.map((row) => row.getAttribute('aria-current')), ['true']);
});

test('each listed chat keeps its row: newest first, updated in place, gone once deleted', async () => {
  const page = open();
  await page.ready();
  const list = page.$('#threads');
  const rows = () => [...list.children];
  const read = () => rows().map((row) => [row.textContent, row.title, row.className, row.getAttribute('aria-current')]);
  page.type('one');
  page.press();
  await page.answer(['ok']);
  const [first] = rows();
  page.$('#new').click();
  page.type('two');
  const [second] = rows();
  assert.deepEqual(read(), [['two', 'two', 'row selected', 'true'], ['one', 'one', 'row', 'false']]);
  assert.equal(rows()[1], first, 'the older row is kept, below the new one');

  page.type('two more');
  first.click();
  assert.deepEqual(read(), [['two more', 'two more', 'row', 'false'], ['one', 'one', 'row selected', 'true']]);
  assert.deepEqual(rows(), [second, first], 'typing and choosing redraw the same rows');

  page.$('#delete').click();
  page.$('#workspace dialog .btn-destructive').click();
  await settle();
  assert.deepEqual(rows(), [second]);
  assert.deepEqual(read(), [['two more', 'two more', 'row selected', 'true']]);
  // Unlisted and listed again, a chat gets a row of its own once more.
  page.type('');
  assert.deepEqual(rows(), []);
  page.type('back');
  assert.deepEqual(read(), [['back', 'back', 'row selected', 'true']]);
});

test('Enter sends once; Shift+Enter, key repeats and input methods send nothing', async () => {
  const page = open();
  await page.launch();
  page.type('hello');
  assert.equal(page.press(), false, 'Enter never breaks the line');
  assert.equal(page.last('reply'), undefined, 'nothing is sent while the engine starts');
  assert.equal(page.$('#send').disabled, true);
  assert.equal(page.$('#draft').value, 'hello');
  page.last('prepare').resolve(null);
  await settle();

  assert.equal(page.press({ shiftKey: true }), true, 'Shift+Enter inserts the line break');
  assert.equal(page.press({ isComposing: true }), true);
  assert.equal(page.press({ keyCode: 229 }), true);
  assert.equal(page.press({ repeat: true }), false);
  assert.equal(page.calls.filter((call) => call.name === 'reply').length, 0);
  page.press();
  page.press({ repeat: true });
  page.press();
  assert.equal(page.calls.filter((call) => call.name === 'reply').length, 1);
  assert.equal(page.$('#draft').value, '');
  assert.equal(page.$('#send').hidden, true);
  assert.equal(page.$('#stop').hidden, false);
});

test('pieces grow the last message in place and late pieces are dropped', async () => {
  const page = open();
  await page.ready();
  page.type('tell me');
  page.press();
  const [question, reply] = page.articles();
  assert.equal(page.replyText(), 'Writing a reply.');
  const call = page.last('reply');
  call.args.tokens.onmessage({ text: '  ', index: 0, done: false });
  page.frame();
  assert.equal(page.replyText(), 'Writing a reply.', 'white space alone still reads as waiting');
  for (const [index, text] of ['<b>bold</b>', ' & ', ' ', 'more'].entries()) {
    call.args.tokens.onmessage({ text, index: index + 1, done: false });
    page.frame();
    assert.deepEqual(page.articles(), [question, reply], 'the lane is not rebuilt');
  }
  // Drawn as Markdown: the raw HTML stays text, the paragraph loses its indent.
  assert.equal(page.replyText(), '<b>bold</b> &  more');
  call.args.tokens.onmessage({ text: '!', index: 5, done: false });
  call.args.tokens.onmessage({ text: '?', index: 6, done: false });
  assert.equal(page.replyText(), '<b>bold</b> &  more', 'drawn on the next frame');
  page.frame();
  assert.equal(page.replyText(), '<b>bold</b> &  more!?');
  call.args.tokens.onmessage({ text: ' on', index: 7, done: false });
  await new Promise((resolve) => setTimeout(resolve, 80));
  assert.equal(page.replyText(), '<b>bold</b> &  more!? on', 'a stalled frame does not hold the text back');
  call.args.tokens.onmessage({ text: 'ignored', index: 8, done: true });
  call.resolve(null);
  await settle();
  call.args.tokens.onmessage({ text: 'late', index: 9, done: false });
  page.frame();
  assert.equal(page.replyText(), '<b>bold</b> &  more!? on');
  call.args.tokens.onmessage({ text: ' on', index: 7, done: false });
  await new Promise((resolve) => setTimeout(resolve, 80));
  assert.equal(page.replyText(), '<b>bold</b> &  more!? on', 'a stalled frame does not hold the text back');
  assert.equal(page.$('.lane').lastElementChild.querySelector('.msg-actions').children.length, 2);
});

test('each reply failure shows its text and keeps what streamed', async () => {
  const cases = [
    ['context', 'This conversation is too long. Shorten the question or start a new chat.'],
    ['full', 'This chat is full, so the reply stopped here. Start a new chat to go on.'],
    ['empty', 'No reply came back. Try again.'],
    ['stopped', 'Reply stopped.'],
    ['fingerprint', 'The file failed verification. Choose another AI or download it again.'],
    ['startup', 'Could not start the local AI. Check the engine or choose another AI.'],
    ['taken', 'Could not start the local AI. Another program on this computer is using its connection. Try again.'],
    ['connection', 'The reply was interrupted. Try again.'],
    ['closed', 'The reply was interrupted. Try again.'],
    [new Error('busy'), 'The reply was interrupted. Try again.'],
  ];
  for (const [reason, text] of cases) {
    const page = open();
    await page.ready();
    page.type('question');
    page.press();
    await page.answer(['partial'], reason);
    const reply = page.$('.lane').lastElementChild;
    assert.equal(reply.querySelector('[role]').textContent, text, String(reason));
    assert.equal(page.replyText(), 'partial');
    // A reply that could not get an engine started must not leave the chat
    // claiming one runs; every other failure leaves the engine ready.
    const down = reason === 'startup' || reason === 'taken';
    assert.equal(page.$('#draft').disabled, down, String(reason));
    assert.equal(page.text('#model'), down ? 'AI unavailable' : 'Tiny  /  Running locally', String(reason));
    assert.equal(page.text('#status'), down ? text : '');
    assert.equal(page.$('#retry').hidden, !down);
  }
});

test('"Try again" resends without the failed reply and keeps the old answer on a second failure', async () => {
  const page = open();
  await page.ready();
  page.type('first');
  page.press();
  await page.answer(['an answer']);
  page.type('second');
  page.press();
  await page.answer([], 'connection');
  assert.equal(page.articles().length, 4);

  page.type('third');
  page.press();
  assert.deepEqual([...page.last('reply').args.messages].map((m) => m.content), ['first', 'an answer', 'second', 'third'],
    'an empty failed reply is left out, so two questions follow each other');
  await page.answer(['third answer']);

  page.$('.lane').lastElementChild.querySelector('.retry').click();
  assert.deepEqual([...page.last('reply').args.messages].map((m) => m.content), ['first', 'an answer', 'second', 'third']);
  await page.answer([], 'empty');
  assert.equal(page.replyText(), 'third answer', 'the previous answer stays visible');
  assert.equal(page.$('.lane').lastElementChild.querySelector('[role]').textContent, 'No reply came back. Try again.');

  page.$('.lane').lastElementChild.querySelector('.retry').click();
  await page.answer(['new answer']);
  assert.equal(page.replyText(), 'new answer');
  assert.equal(page.articles().length, 6);
});

test('switching chats while a reply streams keeps every piece for the way back', async () => {
  const page = open();
  await page.ready();
  page.type('long question');
  page.press();
  const streaming = page.last('reply');
  streaming.args.tokens.onmessage({ text: 'one ', index: 0, done: false });
  page.$('#new').click();
  assert.equal(page.$('#active').hidden, false);
  assert.equal(page.$('#send').hidden, false);
  assert.equal(page.$('#stop').hidden, true);
  assert.equal(page.$('#choose').disabled, true);
  streaming.args.tokens.onmessage({ text: 'two ', index: 1, done: false });
  assert.equal(page.articles().length, 0, 'the other chat is not touched');
  page.type('can I send here?');
  assert.equal(page.$('#send').disabled, true);
  page.press();
  assert.equal(page.calls.filter((call) => call.name === 'reply').length, 1);

  page.frame();
  page.$('#active').click();
  assert.equal(page.replyText(), 'one two');
  assert.equal(page.$('#delete').disabled, true);
  streaming.args.tokens.onmessage({ text: 'three', index: 2, done: false });
  page.frame();
  assert.equal(page.replyText(), 'one two three');
  page.$('#stop').click();
  assert.equal(page.last('stop').name, 'stop');
  await page.answer([], 'stopped');
  assert.equal(page.$('.lane').lastElementChild.querySelector('[role]').textContent, 'Reply stopped.');
  assert.equal(page.replyText(), 'one two three');
});

test('starting the engine shows each failure with its way out', async () => {
  const cases = [
    ['missing', 'This preview needs a local engine before you can download and chat.', 'Choose another AI'],
    ['fingerprint', 'The file failed verification. Choose another AI or download it again.', 'Choose another AI'],
    ['busy', 'Could not start the local AI. Check the engine or choose another AI.', 'Retry setup'],
    ['startup', 'Could not start the local AI. Check the engine or choose another AI.', 'Retry setup'],
    ['taken', 'Could not start the local AI. Another program on this computer is using its connection. Try again.', 'Retry setup'],
  ];
  for (const [reason, status, label] of cases) {
    const page = open();
    await page.launch([big]);
    assert.equal(page.text('#model'), 'Big');
    assert.equal(page.$('.empty').classList.contains('working'), true);
    assert.equal(page.text('#startup'), 'Starting local AI.');
    assert.equal(page.text('.starting'), 'BigStarting local AI.', 'the name and the state, for everyone to see');
    page.last('prepare').reject(reason);
    await settle();
    assert.equal(page.text('#status'), status);
    assert.equal(page.text('#retry'), label);
    assert.equal(page.$('#retry').hidden, false);
    assert.equal(page.document.activeElement, page.$('#retry'));
    assert.equal(page.text('#model'), 'AI unavailable');
    assert.equal(page.$('#draft').disabled, true);
    assert.equal(page.store.data.has('velmora.ai.v1'), false);

    page.$('#retry').click();
    if (label === 'Retry setup') {
      page.last('prepare').resolve(null);
      await settle();
      assert.equal(page.text('#model'), 'Big  /  Running locally');
      assert.equal(page.$('.composer').classList.contains('ready'), true);
      assert.equal(page.store.data.get('velmora.ai.v1'), 'extended');
    } else {
      assert.equal(page.count('inspect'), 2, 'the picker checks again');
      assert.equal(page.$('#setup').hidden, false);
    }
  }

  const page = open();
  await settle();
  page.last('inspect').reject('missing');
  await settle();
  assert.equal(page.text('#status'), 'This preview needs a local engine before you can download and chat.');
  assert.equal(page.$('#retry').hidden, true, 'without a model there is nothing to retry');
});

test('a start that fell back to the processor says so, and the chat is ready', async () => {
  const page = open();
  await page.launch([big]);
  page.last('prepare').resolve('processor');
  await settle();
  assert.equal(page.text('#status'),
    'The graphics card could not run this AI. It now runs on the processor, so replies are slower.');
  assert.equal(page.text('#model'), 'Big  /  Running locally');
  assert.equal(page.$('#retry').hidden, true);
});

test('the guide offers starters until the first good reply or "Skip tips"', async () => {
  // Storage that refuses every write must not turn a good reply into an error.
  for (const broken of [false, true]) {
    const store = storage({}, broken);
    const page = open({ store });
    await page.launch();
    assert.equal(page.$('#workspace').hidden, true, 'the first launch waits on the welcome view');
    assert.equal(page.$('#start').disabled, false);
    page.$('#start').click();
    page.last('prepare').resolve(null);
    await settle();
    assert.equal(page.$('#starters').hidden, false);
    assert.equal(page.text('.empty p'), 'Type your own question or choose one to edit.');

    page.$('.starter').click();
    assert.equal(page.$('#draft').value, 'What causes a solar eclipse?');
    assert.equal(page.$('#starters').hidden, true);
    assert.equal(page.text('.hint'), 'Edit your message, then press Enter to send.');
    page.press();
    await page.answer(['  ']);
    assert.equal(page.$('#guide').hidden, false);
    page.$('#new').click();
    assert.equal(page.$('#starters').hidden, false, 'a blank reply does not close the guide');
    page.type('again');
    page.press();
    await page.answer(['Because the moon']);
    assert.equal(page.$('.lane').lastElementChild.querySelector('[role]'), null, 'no error under the reply');
    page.$('#new').click();
    assert.equal(page.$('#starters').hidden, true);
    assert.equal(page.$('.composer').classList.contains('ready'), true);
    assert.equal(store.data.get('velmora.first-chat.v1'), broken ? undefined : 'done');
  }

  // A reply cut short by a full context still answered: it closes the guide;
  // one that brought nothing does not.
  for (const [pieces, closes] of [[['Because'], true], [[], false]]) {
    const cut = open({ store: storage() });
    await cut.launch();
    cut.$('#start').click();
    cut.last('prepare').resolve(null);
    await settle();
    cut.type('why?');
    cut.press();
    await cut.answer(pieces, 'full');
    assert.equal(cut.store.data.get('velmora.first-chat.v1'), closes ? 'done' : undefined, JSON.stringify(pieces));
  }

  const store = storage();
  const page = open({ store });
  await page.launch();
  page.$('#start').click();
  page.last('prepare').resolve(null);
  await settle();
  page.$('#skip').click();
  assert.equal(page.$('#starters').hidden, true);
  assert.equal(store.data.get('velmora.first-chat.v1'), 'done');
  page.$('#guide').click();
  assert.equal(page.$('#starters').hidden, false, '"Getting started" offers them again');

  const finished = open();
  await finished.ready();
  assert.equal(finished.$('#workspace').hidden, false, 'after the first chat, launches go straight to chat');
  finished.$('#choose').click();
  await finished.launch([tiny, big]);
  finished.$('#topics button[value="code"]').click();
  finished.$('#accept').click();
  await settle();
  assert.equal(finished.$('#workspace').hidden, false);
  assert.equal(finished.text('.starter span'), 'Show me how to sort a list in Python.', 'the first starter follows the topic');
});

test('deleting asks first, and deleting the last chat leaves one empty chat', async () => {
  const page = open();
  await page.ready();
  page.type('keep me');
  page.press();
  await page.answer(['ok']);
  const dialog = page.$('#workspace dialog');
  page.$('#delete').click();
  assert.equal(dialog.open, true);
  dialog.querySelector('.btn-outline').click();
  await settle();
  assert.equal(dialog.open, false);
  assert.equal(page.articles().length, 2, 'cancel changes nothing');
  page.$('#delete').click();
  dialog.close();
  await settle();
  assert.equal(page.articles().length, 2, 'Escape changes nothing');
  page.$('#delete').click();
  dialog.querySelector('.btn-destructive').click();
  await settle();
  assert.equal(page.articles().length, 0);
  assert.equal(page.$('#threads').children.length, 0);
  assert.equal(page.text('#title'), 'New chat');
  assert.equal(page.$('#delete').hidden, true);
});

test('copying shows "Copied" for a moment, or how to copy by hand', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const written = [];
  // The page's timers run on Node's, so the test can move the clock.
  const clock = (window) => {
    replace(window, 'setTimeout', (...args) => setTimeout(...args));
    replace(window, 'clearTimeout', (...args) => clearTimeout(...args));
  };
  const page = open({ clipboard: { writeText: async (text) => { written.push(text); } }, before: clock });
  await page.ready();
  page.type('q');
  page.press();
  await page.answer(['a <reply> & more']);
  const copy = page.actions()[0];
  copy.click();
  await settle();
  assert.deepEqual(written, ['a <reply> & more']);
  assert.equal(copy.textContent, 'Copied');
  t.mock.timers.tick(1799);
  assert.equal(copy.textContent, 'Copied');
  t.mock.timers.tick(1);
  assert.equal(copy.textContent, 'Copy');

  const refused = open({ clipboard: { writeText: async () => { throw new Error('NotAllowedError'); } } });
  await refused.ready();
  refused.type('q');
  refused.press();
  await refused.answer(['text']);
  const button = refused.actions()[0];
  button.click();
  await settle();
  assert.equal(button.textContent, 'Select the reply and copy it with your keyboard.');
});

test('a narrow window closes the sidebar, and choosing a chat there closes it again', async () => {
  const page = open({ narrow: true });
  await page.ready();
  assert.equal(page.$('#sidebar').hidden, true);
  assert.equal(page.$('#workspace').classList.contains('collapsed'), true);
  assert.equal(page.$('#toggle').getAttribute('aria-expanded'), 'false');
  page.$('#toggle').click();
  assert.equal(page.$('#sidebar').hidden, false);
  page.$('#new').click();
  assert.equal(page.$('#sidebar').hidden, true);

  const wide = open();
  assert.equal(wide.$('#sidebar').hidden, false);
  assert.equal(wide.$('#toggle').getAttribute('aria-expanded'), 'true');
});

test('over the chat, the sidebar closes by its toggle, Escape or a press outside, and gives the focus back', async () => {
  const page = open({ narrow: true });
  await page.ready();
  const { document, $ } = page;
  const chat = [$('.timeline'), $('.composer-wrap')];
  const closings = {
    toggle: () => $('#toggle').click(),
    Escape: () => page.keydown('Escape'),
    'press outside': () => page.mousedown($('.main')),
  };
  for (const [way, close] of Object.entries(closings)) {
    $('#toggle').focus();
    $('#toggle').click();
    assert.equal($('#sidebar').hidden, false);
    assert.equal(document.activeElement, $('#new'), `${way}: opening moves the focus into the sidebar`);
    assert.deepEqual(chat.map((part) => part.inert), [true, true], 'the chat under it is inert');
    page.mousedown($('#threads'));
    page.keydown('Enter');
    assert.equal($('#sidebar').hidden, false, 'presses inside and other keys leave it open');
    close();
    assert.equal($('#sidebar').hidden, true, way);
    assert.equal(document.activeElement, $('#toggle'), way);
    assert.deepEqual(chat.map((part) => part.inert), [false, false], way);
  }

  // On a wide window the sidebar is a column beside the chat: nothing closes it but the toggle.
  const wide = open();
  await wide.ready();
  wide.keydown('Escape');
  wide.mousedown(wide.$('.main'));
  assert.equal(wide.$('#sidebar').hidden, false);
});

test('containers that take the focus say what they are', () => {
  // A scrolling list reached with Tab needs a role and a name for a screen reader.
  const focusable = [...html.matchAll(/<(\w+)([^>]*\stabindex="0"[^>]*)>/g)];
  assert.ok(focusable.length >= 2);
  const ids = new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));
  for (const [tag, , attributes] of focusable) {
    assert.match(attributes, /\srole="[a-z]+"/, tag);
    const names = /aria-labelledby="([^"]+)"/.exec(attributes)?.[1].split(' ') ?? [];
    assert.ok(names.length > 0 || /aria-label="/.test(attributes), `${tag} has a name`);
    for (const id of names) assert.ok(ids.has(id), `${id} names ${tag}`);
  }
});

test('re-choosing the running model keeps the chat; another model starts a new one', async () => {
  const page = open();
  await page.ready(tiny);
  page.type('hello');
  page.press();
  await page.answer(['hi']);
  await page.choose(tiny);
  assert.equal(page.$('#workspace').hidden, false);
  assert.equal(page.articles().length, 2);
  assert.equal(page.calls.filter((call) => call.name === 'prepare').length, 1);
  await page.choose(big);
  assert.equal(page.articles().length, 0);
  assert.equal(page.calls.filter((call) => call.name === 'prepare').length, 2);
  assert.equal(page.last('prepare').args.id, 'extended');
  assert.equal(page.$('#threads').children.length, 1, 'the old chat stays in the list');
});

test('reasoning streams under "Thinking", folds when the answer starts, and is never copied or sent', async () => {
  const written = [];
  const page = open({ clipboard: { writeText: async (text) => { written.push(text); } } });
  await page.ready();
  page.type('capital of France?');
  page.press();
  const call = page.last('reply');
  const reply = () => page.$('.lane').lastElementChild;
  const fold = () => reply().querySelector('details');
  const piece = (text) => { call.args.tokens.onmessage({ text, done: false }); page.frame(); };

  piece('<thi');
  assert.equal(fold(), null);
  assert.equal(reply().querySelector('.answer').textContent, 'Writing a reply.');
  piece('nk>\nThe user asks');
  assert.equal(fold().querySelector('summary').textContent, 'Thinking');
  assert.equal(fold().open, true, 'open while the reasoning streams');
  assert.equal(fold().classList.contains('running'), true);
  assert.equal(fold().lastElementChild.textContent, 'The user asks');
  assert.equal(reply().querySelector('.answer').textContent, 'Writing a reply.');
  piece(' about Paris.</th');
  assert.equal(fold().lastElementChild.textContent, 'The user asks about Paris.');
  piece('ink>\n\n');
  assert.equal(fold().open, false, 'closed once the reasoning is over');
  assert.equal(fold().classList.contains('running'), false);
  fold().open = true;
  fold().dispatchEvent(new page.window.Event('toggle'));
  piece('Paris.');
  assert.equal(fold().open, true, 'reopened by the user, it stays open');
  assert.equal(reply().querySelector('.answer').textContent, 'Paris.');
  await page.answer([]);

  assert.equal(reply().querySelector('.answer').textContent, 'Paris.');
  assert.equal(fold().lastElementChild.textContent, 'The user asks about Paris.');
  reply().querySelector('.msg-actions').firstElementChild.click();
  await settle();
  assert.deepEqual(written, ['Paris.']);

  page.type('and of Spain?');
  page.press();
  assert.deepEqual([...page.last('reply').args.messages].map((m) => m.content),
    ['capital of France?', 'Paris.', 'and of Spain?']);
  // An empty reasoning section, as the models write when they skip it, shows no fold.
  await page.answer(['<think>\n\n</think>\n\n', 'Madrid.']);
  assert.equal(fold(), null);
  assert.equal(reply().querySelector('.answer').textContent, 'Madrid.');

  // Stopped mid-thought: the reasoning stays, there is no answer to copy or send.
  page.type('and of Italy?');
  page.press();
  await page.answer(['<think>Rome, probably'], 'stopped');
  assert.equal(fold().lastElementChild.textContent, 'Rome, probably');
  assert.deepEqual(page.actions().map((b) => b.textContent), ['Try again']);
  page.type('again');
  page.press();
  assert.deepEqual([...page.last('reply').args.messages].map((m) => m.content),
    ['capital of France?', 'Paris.', 'and of Spain?', 'Madrid.', 'and of Italy?', 'again']);
});

// --- The model's reasoning, split from its answer ----------------------------

// Feeds the pieces one by one, as the channel delivers them, and returns every
// intermediate split and the split once the reply has ended.
function streamSplits(splitThinking, pieces) {
  let text = '';
  const steps = pieces.map((piece) => {
    text += piece;
    return splitThinking(text, false);
  });
  return { steps, end: splitThinking(text, true) };
}

test('pieces split into reasoning and answer wherever the tags are cut', () => {
  const { splitThinking } = openPage().global('Chat');
  const cases = [
    // [pieces, answer, thinking]
    [['<think>', '\nLet me see.\n', '</think>', '\n\nParis.'], 'Paris.', 'Let me see.'],
    [['<thi', 'nk>plan', '</th', 'ink>', 'Yes.'], 'Yes.', 'plan'],
    [['<', 't', 'h', 'i', 'n', 'k', '>', 'a', '<', '/', 't', 'h', 'i', 'n', 'k', '>', 'b'], 'b', 'a'],
    [['<think>a</think>b'], 'b', 'a'],
    [['<think>\n\n</think>\n\n', 'Hello.'], 'Hello.', ''],
    [['\n', '<think>x', '</think>', 'y'], 'y', 'x'],
    [['<think>a < b and c </t', 'o be sure</think>ok'], 'ok', 'a < b and c </to be sure'],
    // No reasoning: the text stands as it came, white space and all.
    [['Hello', ' world'], 'Hello world', null],
    [['  two', ' spaces'], '  two spaces', null],
    [['Use <think> tags', ' like this'], 'Use <think> tags like this', null],
    [['A</think>B'], 'A</think>B', null],
    [['<thin', 'g>'], '<thing>', null],
    // Only the first section is reasoning; a later one is the answer's text.
    [['<think>a</think>b <think>c</think>'], 'b <think>c</think>', 'a'],
  ];
  for (const [pieces, answer, thinking] of cases) {
    const { steps, end } = streamSplits(splitThinking, pieces);
    const label = JSON.stringify(pieces);
    assert.equal(end.answer, answer, label);
    assert.equal(end.thinking, thinking, label);
    for (const step of steps) {
      // Nothing shown is ever taken back, so no piece of a tag shows either.
      assert.ok(answer.startsWith(step.answer), `${label}: ${JSON.stringify(step.answer)}`);
      if (step.thinking !== null) assert.ok(thinking.startsWith(step.thinking), `${label}: ${JSON.stringify(step.thinking)}`);
    }
  }
});

test('reasoning that is still streaming says so, and an unfinished reply keeps what it had', () => {
  const { splitThinking } = openPage().global('Chat');
  const { steps, end } = streamSplits(splitThinking, ['<think>', 'step one', '</think>', 'answer']);
  assert.deepEqual(steps.map((step) => step.thinkingDone), [false, false, true, true]);
  assert.equal(end.thinkingDone, true);

  // Stopped while reasoning: the reasoning so far, no answer.
  assert.deepEqual({ ...splitThinking('<think>half a thought</th', true) },
    { answer: '', thinking: 'half a thought</th', thinkingDone: true });
  assert.deepEqual({ ...splitThinking('<think>half a thought</th', false) },
    { answer: '', thinking: 'half a thought', thinkingDone: false });
  // A reply that ended on what looked like the start of a tag shows it.
  assert.equal(splitThinking('<thi', false).answer, '');
  assert.equal(splitThinking('<thi', true).answer, '<thi');
});

test('"Think first" goes with every reply, is on until turned off, and is remembered', async () => {
  const store = storage({ 'velmora.first-chat.v1': 'done' });
  const page = open({ store });
  await page.ready();
  const toggle = page.$('#thinking');
  assert.deepEqual([toggle.textContent, toggle.getAttribute('aria-pressed')], ['Think first', 'true']);

  page.type('سؤال');
  page.press();
  assert.equal(page.last('reply').args.thinking, true);
  const [question, pending] = page.articles();
  assert.equal(question.dir, 'auto', 'a message reads in its own direction');
  assert.equal(pending.getAttribute('aria-busy'), 'true', 'a screen reader waits for the whole reply');
  await page.answer(['جواب']);
  const reply = page.articles()[1];
  assert.equal(reply.hasAttribute('aria-busy'), false);
  assert.equal(reply.querySelector('.answer').dir, 'auto');

  toggle.click();
  assert.equal(toggle.getAttribute('aria-pressed'), 'false');
  assert.equal(store.data.get('velmora.thinking.v1'), 'off');
  page.type('quick');
  page.press();
  assert.equal(page.last('reply').args.thinking, false);
  await page.answer(['yes']);

  const again = open({ store });
  await again.ready();
  assert.equal(again.$('#thinking').getAttribute('aria-pressed'), 'false', 'remembered');
  again.$('#thinking').click();
  assert.equal(store.data.get('velmora.thinking.v1'), 'on');
});
