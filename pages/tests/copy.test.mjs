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
  const namespaces = new Set(Object.keys(copy).map((key) => key.split('.')[0]));
  const asked = new Set();
  for (const [, key] of html.matchAll(/data-(?:copy|label)="([^"]+)"/g)) asked.add(key);
  for (const [name, source] of sources) {
    // A key put together at run time would escape this test: the scripts
    // write every key out whole, in tables where a word chooses one.
    assert.doesNotMatch(source, /\b(?:t|action)\(\s*`/, `${name} builds a copy key from parts`);
    for (const [, key, namespace] of source.matchAll(/'(([a-z]+)\.[a-z_.]+)'/g)) {
      if (namespaces.has(namespace)) asked.add(key);
    }
  }
  const missing = [...asked].filter((key) => !(key in copy));
  assert.deepEqual(missing, []);
});
