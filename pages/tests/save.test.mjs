// Saving a chat from the header: the file's Markdown, the name offered, and
// what the page says when the write is refused (the chat stays as it was).
import assert from 'node:assert/strict';
import test from 'node:test';
import { openPage, pendingBridge, replace, settle, storage } from './support/page.mjs';

const tiny = {
  id: 'compact', name: 'Tiny', url: 'https://example.test/compact.gguf', sha256: 'ab'.repeat(32), bytes: 1_000_000,
  kv_bytes: 1, need: 1024, installed: true, partial: 0, blocked: null,
};

// A workspace whose engine is ready and whose chat holds one question and
// a reply with a reasoning section.
async function chatted() {
  const bridge = pendingBridge();
  const page = openPage({
    core: bridge.core,
    before(window) {
      replace(window, 'localStorage', storage({ 'velmora.first-chat.v1': 'done' }));
      replace(window, 'requestAnimationFrame', (callback) => setTimeout(callback, 0));
    },
  });
  const { $, window } = page;
  await settle();
  bridge.last('inspect').resolve({ engine: true, components: [], device: '', budget: 8192, free: 1e12, models: [tiny] });
  await settle();
  bridge.last('prepare').resolve(null);
  await settle();
  assert.equal($('#save').hidden, true, 'nothing to save in an empty chat');
  $('#draft').value = 'Sort a list: in/out?';
  $('#draft').dispatchEvent(new window.Event('input'));
  $('#draft').dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
  const reply = bridge.last('reply');
  reply.args.tokens.onmessage({ text: '<think>They want **Python**.</think>Use `sorted`:\n\n```py\nsorted(x)\n```', index: 0, done: false });
  assert.equal($('#save').disabled, true, 'not while the reply streams');
  reply.resolve(null);
  await settle();
  return { ...page, ...bridge };
}

test('the saved file holds the title, model, date, every turn and the reasoning folded', async () => {
  const page = await chatted();
  assert.equal(page.$('#save').hidden, false);
  assert.equal(page.$('#save').disabled, false);
  page.$('#save').click();
  const call = page.last('save');
  assert.equal(call.args.title, 'Save chat');
  assert.equal(call.args.name, 'Sort a list in out.md');
  assert.equal(page.$('#save').disabled, true, 'one dialog at a time');
  const text = call.args.text.replace(/\d{4}-\d\d-\d\d \d\d:\d\d/, 'DATE');
  assert.equal(text, [
    '# Sort a list: in/out?', '', 'Model: Tiny  ', 'Saved: DATE', '', '## You', '', 'Sort a list: in/out?', '', '## Tiny', '',
    '<details>', '<summary>Thinking</summary>', '', 'They want **Python**.', '', '</details>', '',
    'Use `sorted`:', '', '```py', 'sorted(x)', '```', '',
  ].join('\n'));
  call.resolve(true);
  await settle();
  assert.equal(page.$('#status').textContent, 'Chat saved. The file is yours; Velmora keeps no copy.');
  assert.equal(page.$('#save').disabled, false);
});

test('a cancelled dialog says nothing; a refused write says why and keeps the chat', async () => {
  const cases = [
    [null, ''],
    ['space', 'Not enough disk space to save the chat.'],
    ['storage', 'Could not save the chat there. Choose another folder.'],
  ];
  for (const [refusal, said] of cases) {
    const page = await chatted();
    const before = page.$('.lane').textContent;
    page.$('#save').click();
    if (refusal) page.last('save').reject(refusal);
    else page.last('save').resolve(null);
    await settle();
    assert.equal(page.$('#status').textContent, said, String(refusal));
    assert.equal(page.$('.lane').textContent, before, 'the chat stays');
    assert.equal(page.$('#save').disabled, false, 'and can be saved again');
  }
});

test('the offered file name is a plain name, never a path or a hidden file', () => {
  const { fileName } = openPage().global('Transcript');
  const cases = [
    ['Plain title', 'Plain title.md'],
    ['../../etc/passwd', 'etc passwd.md'],
    ['..hidden', 'hidden.md'],
    ['a\u0000b\nc\\d:e*f?"g<h>|i', 'a b c d e f g h i.md'],
    ['   ', 'New chat.md'],
    ['x'.repeat(200), `${'x'.repeat(60)}.md`],
  ];
  for (const [title, name] of cases) assert.equal(fileName(title), name, JSON.stringify(title));
});
