import assert from 'node:assert/strict';
import test from 'node:test';
import { html, openPage, readScript, scripts, vendored } from './support/page.mjs';

const copy = openPage().global('Copy');
const sources = scripts
  .filter((name) => name !== 'directory-data.js' && !(name in vendored))
  .map((name) => [name, readScript(name)]);

test('every entry carries its screen, state and text', () => {
  for (const [key, entry] of Object.entries(copy)) {
    assert.match(key, /^(setup|directory|desktop|chat|download|library|consent|purpose)\.[a-z_.]+$/, key);
    for (const field of ['screen', 'state', 'text']) {
      assert.equal(typeof entry[field], 'string', `${key}.${field}`);
      assert.notEqual(entry[field], '', `${key}.${field}`);
    }
  }
  assert.equal(copy['desktop.shortcut'].text, 'Shift + Enter for a new line');
  assert.equal(copy['setup.budget'].text, '{budget} for AI');
});

test('every key the document and the scripts ask for is in the table', () => {
  const asked = new Set();
  for (const [, key] of html.matchAll(/data-(?:copy|label)="([^"]+)"/g)) asked.add(key);
  for (const [, source] of sources) {
    for (const [, key] of source.matchAll(/\b(?:t|action)\(\s*'([a-z_.]+)'/g)) asked.add(key);
  }
  // Keys the scripts build from a reason word or a topic.
  for (const reason of ['context', 'empty', 'stopped', 'fingerprint', 'startup', 'taken', 'connection', 'missing']) {
    asked.add(`desktop.${reason}`);
  }
  for (const topic of ['general', 'writing', 'roleplay', 'politics', 'code', 'security']) {
    asked.add(`setup.${topic}`);
    asked.add(`setup.why_${topic}`);
    if (topic !== 'general') asked.add(`setup.prompt_${topic}`);
  }
  for (const blocked of ['memory', 'space', 'unknown']) asked.add(`setup.${blocked}`);
  const missing = [...asked].filter((key) => !(key in copy));
  assert.deepEqual(missing, []);
});
