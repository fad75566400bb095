import assert from 'node:assert/strict';
import test from 'node:test';
import { openPage, pendingBridge, replace, settle, storage } from './support/page.mjs';

// The real page with a command bridge whose calls wait for the test. Its
// launch check is running when this returns.
function page({ stored = {} } = {}) {
  const bridge = pendingBridge();
  const store = storage(stored);
  const opened = openPage({ core: bridge.core, before: (window) => replace(window, 'localStorage', store) });
  const { $, global } = opened;
  const copy = global('Copy');
  return {
    ...opened, ...bridge,
    t: (key) => copy[key].text,
    text: (selector) => $(selector).textContent,
    shown: (selector) => !$(selector).hidden,
    topic: (id) => $(`#topics button[value="${id}"]`),
    rows: () => [...$('#choices').querySelectorAll('label')],
    checked: () => $('#choices input:checked').value,
  };
}

const MB = 1_000_000;
const choice = (id, fields = {}) => ({
  id,
  name: id === 'compact' ? 'Small <b>' : 'Large & co',
  url: `https://example.test/${id}.gguf`,
  sha256: 'ab'.repeat(32),
  bytes: id === 'compact' ? 730_895_520 : 1_234_567_890,
  kv_bytes: 1,
  need: id === 'compact' ? 2681 : 8891,
  installed: false,
  partial: 0,
  blocked: null,
  ...fields,
});
const report = (models, fields = {}) => ({
  engine: true, components: ['llama-server', 'libllama.so'], device: '', budget: 10957, free: 245_320_000_000, models, ...fields,
});

// Answers the running inspection.
async function answer(p, result) {
  await settle();
  p.last('inspect').resolve(result);
  await settle();
}

// A page whose launch check found `result`.
async function launched(result, options) {
  const p = page(options);
  await answer(p, result);
  return p;
}

test('the percentage reads <1% only between nothing and one percent, and never rounds up', () => {
  const { downloadPercent } = openPage().global('Picker');
  const cases = [
    [0, 1000, '0%'], [4, 1000, '<1%'], [1, 5_027_784_288, '<1%'], [10, 1000, '1%'],
    [999, 1000, '99%'], [1000, 1000, '100%'], [0, 0, '0%'], [1200, 1000, '100%'],
  ];
  for (const [done, total, text] of cases) assert.equal(downloadPercent(done, total), text, `${done}/${total}`);
});

test('the picker preselects a partial download and follows the topic with its reasons', async () => {
  const p = await launched(report([choice('compact', { partial: 365_447_760 }), choice('extended')], { budget: null }));

  assert.ok(p.shown('#picker') && !p.shown('#checking'));
  assert.equal(p.text('#hardware'), `${p.t('setup.processor')} · ${p.t('setup.unknown')} · 245.32 GB free`);
  assert.deepEqual(p.rows().map((row) => [...row.children].map((c) => c.textContent)), [
    ['', 'Small <b> Uncensored', 'Our pick', 'About 2.6 GiB memory', `${(365.4).toLocaleString()} MB / ${(730.9).toLocaleString()} MB`],
    ['', 'Large & co Uncensored', '', 'About 8.7 GiB memory', '1.23 GB'],
  ]);
  assert.equal([...p.$('#accept').querySelectorAll('span')].map((s) => s.textContent).join('|'),
    `Resume download|${(365.4).toLocaleString()} MB`);
  // The details are written once opened (formatting the byte count loads the locale's number formats).
  assert.equal(p.text('#source p'), '');
  p.$('#source').open = true;
  await settle();
  assert.equal(p.text('#source p'), `https://example.test/compact.gguf\nApache-2.0 · ${(730_895_520).toLocaleString()} B\nSHA-256 ${'ab'.repeat(32)}`);
  assert.equal(p.text('#reason'), p.t('setup.why_general'));

  p.topic('code').click();
  assert.equal(p.topic('code').getAttribute('aria-pressed'), 'true');
  assert.equal(p.topic('general').getAttribute('aria-pressed'), 'false');
  assert.equal(p.checked(), 'extended');
  assert.equal(p.text('#reason'), p.t('setup.why_code'));
  assert.equal(p.text('#accept span'), 'Download');
  assert.match(p.text('#source p'), /^https:\/\/example\.test\/extended\.gguf\n/, 'open details follow the selection');

  p.$('#choices input[value="compact"]').click();
  assert.equal(p.checked(), 'compact');
  assert.equal(p.text('#reason'), p.t('setup.manual'));
  p.topic('code').click();
  assert.equal(p.text('#reason'), p.t('setup.why_code'), 'a topic brings the selection back to the pick');
});

test('blocked models leave a fallback pick, or nothing to approve', async () => {
  const p = await launched(report([choice('compact'), choice('extended', { blocked: 'memory' })]));
  p.topic('writing').click();
  assert.equal(p.text('#reason'), p.t('setup.fallback'));
  const rows = p.rows();
  assert.equal(rows[1].children[2].textContent, p.t('setup.memory'));
  assert.equal(rows[1].children[0].disabled, true);

  const none = await launched(report([choice('compact', { blocked: 'space' }), choice('extended', { blocked: 'unknown' })]));
  assert.equal(none.text('#failure'), none.t('setup.nofit'));
  assert.ok(!none.shown('#approval') && none.$('#accept').disabled);
  assert.ok(none.shown('#refresh'));
  assert.ok(!none.shown('#reason'));
});

test('a download draws its progress, ignores values after cancel and returns to the picker', async () => {
  const half = choice('compact', { partial: 365_447_760 });
  const p = await launched(report([half, choice('extended')]));
  p.$('#accept').click();
  await settle();
  const pull = p.last('pull');
  assert.deepEqual({ id: pull.args.id, offset: pull.args.offset }, { id: 'compact', offset: 365_447_760 });
  assert.ok(p.shown('#transfer') && !p.shown('#picker'));
  assert.equal(p.text('#percent'), '50%');
  assert.ok(p.$('#pause').disabled, 'pause waits for the first progress value');

  const send = (update) => pull.args.progress.onmessage(update);
  send({ phase: 'downloading', done: 3 * MB, speed: 2_500_000 });
  assert.equal(p.text('#amount'), `3 MB / ${(730.9).toLocaleString()} MB`);
  assert.equal(p.text('#speed'), '2.5 MB/s');
  assert.ok(p.$('#phase').classList.contains('sr-only') && p.$('#download-mark').classList.contains('working'));
  assert.equal(p.$('#meter').getAttribute('aria-valuenow'), '0');
  assert.equal(p.text('#percent'), '<1%');

  send({ phase: 'paused', done: 3 * MB, speed: null });
  assert.equal(p.text('#phase'), p.t('setup.paused'));
  assert.equal(p.text('#speed'), '');
  assert.ok(!p.$('#download-mark').classList.contains('working'));
  assert.deepEqual([p.$('#pause').value, p.text('#pause'), p.$('#pause').disabled], ['resume', 'Resume', false]);
  p.$('#pause').click();
  assert.equal(p.last('transfer').args.action, 'resume');

  send({ phase: 'verifying', done: 730_895_520, speed: 9 });
  assert.ok(p.$('#pause').hidden);
  assert.equal(p.text('#speed'), '');

  p.$('#cancel').click();
  assert.equal(p.last('transfer').args.action, 'cancel');
  assert.equal(p.text('#phase'), p.t('setup.cancelling'));
  send({ phase: 'downloading', done: 5, speed: 1 });
  assert.equal(p.text('#phase'), p.t('setup.cancelling'), 'values after cancel are not drawn');

  pull.reject('cancelled');
  await answer(p, report([choice('compact', { partial: 4 * MB }), choice('extended')]));
  assert.ok(p.shown('#picker') && !p.shown('#transfer'));
  assert.ok(!p.shown('#failure'), 'cancelling is not an error');
  assert.equal(p.rows()[0].children[4].textContent, `4 MB / ${(730.9).toLocaleString()} MB`);
});

test('a finished download hands the model over to the chat with the topic', async () => {
  const p = await launched(report([choice('compact'), choice('extended')]), { stored: { 'velmora.first-chat.v1': 'done' } });
  p.topic('roleplay').click();
  p.$('#accept').click();
  await settle();
  p.last('pull').resolve(null);
  await settle();
  assert.ok(!p.shown('#welcome') && p.shown('#workspace'));
  assert.equal(p.last('prepare').args.id, 'extended');
  assert.equal(p.text('.starter span'), p.t('setup.prompt_roleplay'));
});

test('every pull failure returns to a fresh inspection with its text', async () => {
  const cases = [
    ['memory', 'setup.memory'], ['space', 'setup.space'], ['storage', 'setup.storage'], ['unknown', 'setup.unknown'],
    ['busy', 'setup.busy'], ['changed', 'setup.changed'], ['runtime', 'setup.runtime'],
    ['fingerprint', 'desktop.fingerprint'], ['interrupted', 'setup.interrupted'], ['teapot', 'setup.interrupted'],
  ];
  for (const [word, key] of cases) {
    const p = await launched(report([choice('compact'), choice('extended')]));
    p.topic('code').click();
    p.$('#accept').click();
    await settle();
    p.last('pull').reject(word);
    await settle();
    assert.equal(p.count('inspect'), 2, word);
    await answer(p, report([choice('compact'), choice('extended')]));
    assert.equal(p.text('#failure'), p.t(key), word);
    assert.ok(p.shown('#refresh'), word);
    assert.equal(p.checked(), 'extended', `${word}: the choice stays`);
  }
});

test('inspection failures and the launch hand-over', async () => {
  for (const [word, key] of [['storage', 'setup.storage'], ['runtime', 'setup.runtime'], ['unknown', 'setup.unknown']]) {
    const p = page();
    await settle();
    p.last('inspect').reject(word);
    await settle();
    assert.equal(p.text('#failure'), p.t(key), word);
    assert.ok(p.shown('#refresh') && !p.shown('#picker') && !p.shown('#checking'), word);
    assert.ok(p.shown('#welcome') && !p.shown('#workspace'), `${word}: nothing is handed over`);
  }

  // Without an engine the workspace opens with nothing to start.
  const missing = page();
  await settle();
  missing.last('inspect').reject('missing');
  await settle();
  assert.ok(missing.shown('#workspace'));
  assert.equal(missing.count('prepare'), 0);
  assert.equal(missing.text('#status'), missing.t('desktop.missing'));

  const models = [choice('compact', { installed: true }), choice('extended', { installed: true })];
  const stored = { 'velmora.ai.v1': 'extended', 'velmora.first-chat.v1': 'done' };
  const launch = await launched(report(models), { stored });
  assert.equal(launch.last('prepare').args.id, 'extended', 'the launch starts the model used last');
  assert.ok(!launch.shown('#setup') && launch.shown('#workspace'));

  // Choosing again later hands nothing over by itself.
  launch.last('prepare').resolve(null);
  await settle();
  launch.$('#choose').click();
  await answer(launch, report(models));
  assert.ok(launch.shown('#picker') && !launch.shown('#workspace'));
  assert.equal(launch.count('prepare'), 1, 'only the launch hands over by itself');
  assert.equal(launch.checked(), 'extended');
  assert.equal(launch.text('#accept span'), launch.t('desktop.start'));
  assert.equal(launch.text('#source summary'), launch.t('setup.local'));
  assert.ok(launch.shown('#return'), 'with a chat to go back to');
});

test('a page loaded again says its chats are gone and takes over the running server or download', async () => {
  const stored = { 'velmora.ai.v1': 'extended', 'velmora.first-chat.v1': 'done' };
  const installed = [choice('compact', { installed: true }), choice('extended', { installed: true })];

  // The server still up runs the compact model, not the one remembered: it is taken over, no start.
  const server = await launched(report([{ ...installed[0], running: true }, installed[1]], { reopened: true }), { stored });
  assert.ok(server.shown('#reopened'));
  assert.equal(server.text('#reopened p'), server.t('desktop.reopened'));
  assert.ok(server.shown('#workspace'));
  assert.equal(server.count('prepare'), 0);
  assert.ok(server.$('.composer').classList.contains('ready'));
  server.$('#reopened button').click();
  assert.ok(!server.shown('#reopened'));

  // Reopened during the very first chat: the guide never finished, but "Start chatting" was
  // pressed already (the server runs), so the chat goes on without the welcome view.
  const firstChat = await launched(report([{ ...installed[0], running: true }, installed[1]], { reopened: true }), { stored: {} });
  assert.ok(firstChat.shown('#workspace') && !firstChat.shown('#welcome'));
  assert.equal(firstChat.count('prepare'), 0);
  assert.ok(firstChat.$('.composer').classList.contains('ready'));

  // A download that still runs is followed: its pull is asked for again at once.
  const download = await launched(report([choice('compact', { partial: 1000, pulling: true }), installed[1]], { reopened: true }), { stored });
  assert.ok(download.shown('#reopened') && download.shown('#transfer'));
  assert.equal(download.last('pull').args.id, 'compact');
  assert.equal(download.count('prepare'), 0);

  // A launch that was not a reopening shows nothing of it.
  const plain = await launched(report(installed), { stored });
  assert.ok(!plain.shown('#reopened'));
  assert.equal(plain.last('prepare').args.id, 'extended');
});

test('a slower earlier inspection never overwrites a newer one', async () => {
  const p = page();
  await settle();
  p.$('#browse').click();
  await settle();
  const [older, newer] = p.calls;
  newer.resolve(report([choice('compact')]));
  await settle();
  older.resolve(report([choice('compact'), choice('extended')]));
  await settle();
  assert.equal(p.rows().length, 1);
});

test('the focus moves with the screens: to Pause, back to the chosen model, to Check again', async () => {
  const p = page();
  const at = () => { const e = p.document.activeElement; return e.id || e.value || e.tagName.toLowerCase(); };
  await answer(p, report([choice('compact'), choice('extended')]));
  assert.equal(at(), 'body', 'at launch, before the user acts, nothing takes the focus');

  p.$('#accept').focus();
  p.$('#accept').click();
  await settle();
  assert.equal(at(), 'transfer', 'the download view holds the focus while Pause waits');
  const pull = p.last('pull');
  pull.args.progress.onmessage({ phase: 'downloading', done: 1, speed: 1 });
  assert.equal(at(), 'pause');

  p.$('#cancel').focus();
  p.$('#cancel').click();
  assert.equal(at(), 'transfer', 'not the disabled Cancel button');
  pull.reject('cancelled');
  await settle();
  assert.equal(at(), 'setup', 'the check holds the focus');
  await answer(p, report([choice('compact'), choice('extended')]));
  assert.equal(at(), 'compact', 'the selected model');

  p.$('#refresh').hidden = false;
  p.$('#refresh').click();
  await settle();
  p.last('inspect').reject('storage');
  await settle();
  assert.equal(at(), 'refresh', 'a failed check offers Check again');
});
