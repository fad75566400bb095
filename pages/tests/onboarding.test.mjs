import assert from 'node:assert/strict';
import test from 'node:test';
import { loadPages } from './support/load.mjs';

// Web storage as the page sees it; `broken` makes every call throw, as a
// disabled or full store does.
function storage(entries = {}, broken = false) {
  const data = new Map(Object.entries(entries));
  const fail = () => { throw new Error('QuotaExceededError'); };
  return {
    data,
    getItem: (key) => (broken ? fail() : data.has(key) ? data.get(key) : null),
    setItem: (key, value) => (broken ? fail() : data.set(key, String(value))),
  };
}

const withStorage = (store) => loadPages(['onboarding.js'], store === undefined ? {} : { localStorage: store });

test('the first-chat marker counts only the exact value "done"', () => {
  for (const [stored, finished] of [[undefined, false], ['done', true], ['Done', false], ['done ', false], ['1', false]]) {
    const store = storage(stored === undefined ? {} : { 'velmora.first-chat.v1': stored });
    assert.equal(withStorage(store)('finishedOnboarding()'), finished, String(stored));
  }
  const store = storage();
  const page = withStorage(store);
  page('finishOnboarding()');
  assert.equal(store.data.get('velmora.first-chat.v1'), 'done');
  assert.equal(page('finishedOnboarding()'), true);
});

test('storage that fails or is missing never throws', () => {
  for (const page of [withStorage(storage({}, true)), withStorage(undefined)]) {
    assert.equal(page('finishedOnboarding()'), false);
    assert.doesNotThrow(() => page('finishOnboarding()'));
    assert.doesNotThrow(() => page('rememberChoice("compact")'));
    assert.equal(page('previousChoice([{ id: "compact", installed: true }])').id, 'compact');
  }
});

test('the recommendation follows the topic and falls back to what fits', () => {
  const recommend = withStorage(storage())('recommend');
  const compact = { id: 'compact' };
  const extended = { id: 'extended' };
  const cases = [
    [[compact, extended], 'general', 'compact'],
    [[compact, extended], 'code', 'extended'],
    [[compact, { ...extended, blocked: 'memory' }], 'writing', 'compact'],
    [[{ ...compact, blocked: 'space' }, extended], 'general', 'extended'],
    [[{ ...compact, blocked: 'unknown' }, { ...extended, blocked: 'memory' }], 'general', null],
  ];
  for (const [models, topic, expected] of cases) {
    assert.equal(recommend(models, topic)?.id ?? null, expected, `${topic} ${JSON.stringify(models)}`);
  }
});

test('the previous choice is the remembered model, else the first usable installed one', () => {
  const models = [
    { id: 'compact', installed: true },
    { id: 'extended', installed: true },
    { id: 'other', installed: false },
  ];
  const cases = [
    [{ 'velmora.ai.v1': 'extended' }, models, 'extended'],
    [{ 'velmora.ai.v1': 'gone' }, models, 'compact'],
    [{}, models, 'compact'],
    [{ 'velmora.ai.v1': 'extended' }, [models[0], { ...models[1], blocked: 'memory' }], 'compact'],
    [{ 'velmora.ai.v1': 'other' }, [models[2]], null],
  ];
  for (const [stored, list, expected] of cases) {
    const page = withStorage(storage(stored));
    assert.equal(page('previousChoice')(list)?.id ?? null, expected, JSON.stringify(stored));
  }
  const store = storage();
  withStorage(store)('rememberChoice("extended")');
  assert.equal(store.data.get('velmora.ai.v1'), 'extended');
});

test('sizes read in decimal units', () => {
  const size = withStorage(storage())('transferSize');
  // Megabytes use the user's number format; in English 1000 reads 1,000.
  const local = (value) => new Intl.NumberFormat().format(value);
  const cases = [
    [0, '0 B'], [999, '999 B'], [999.2, '1000 B'], [1000, '1 KB'], [999_999, '1000 KB'],
    [1_000_000, '1 MB'], [12_000_000, '12 MB'], [730_895_520, `${local(730.9)} MB`],
    [999_999_999, `${local(1000)} MB`], [1_000_000_000, '1.00 GB'], [1_234_567_890, '1.23 GB'],
  ];
  for (const [bytes, text] of cases) assert.equal(size(bytes), text, String(bytes));
});
