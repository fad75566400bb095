import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import test from 'node:test';
import { pagesDir } from './support/load.mjs';

const html = readFileSync(resolve(pagesDir, 'index.html'), 'utf8');
const scripts = readdirSync(pagesDir)
  .filter((name) => name.endsWith('.js'))
  .map((name) => [name, readFileSync(resolve(pagesDir, name), 'utf8')]);

test('the document loads its sheets and scripts in order, with nothing inline', () => {
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(sheets, ['shared/tokens.css', 'shared/components.css', 'desktop.css']);
  const tags = [...html.matchAll(/<script\b([^>]*)>([^<]*)<\/script>/g)];
  assert.deepEqual(tags.map((m) => m[1].match(/src="([^"]+)"/)?.[1]), [
    'shared/copy.js', 'viewport.js', 'onboarding.js', 'directory-data.js', 'library.js', 'setup.js', 'desktop.js',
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
  for (const [name, source] of scripts) {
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
