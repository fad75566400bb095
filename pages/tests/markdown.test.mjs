// Formatted replies through the real renderer: whatever a model writes may
// only become elements from the fixed list, with no attribute but class and
// dir, and its words all stay readable.
import assert from 'node:assert/strict';
import test from 'node:test';
import fc from 'fast-check';
import { openPage } from './support/page.mjs';

const page = openPage();
const Markdown = page.global('Markdown');
const { window } = page;

// Every network or navigation attempt the document could make.
const fetched = [];
window.fetch = (...args) => { fetched.push(args); return Promise.reject(new Error('no network')); };
const startUrl = window.location.href;

const ALLOWED = new Set(['P', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'EM', 'STRONG', 'S', 'CODE', 'PRE', 'UL', 'OL',
  'LI', 'BLOCKQUOTE', 'TABLE', 'THEAD', 'TBODY', 'TR', 'TH', 'TD', 'HR', 'BR',
  // the renderer's own frames: code blocks, links, alt texts, copy buttons
  'DIV', 'SPAN', 'BUTTON']);

function assertSafe(root, source) {
  for (const node of root.querySelectorAll('*')) {
    assert.ok(ALLOWED.has(node.tagName), `<${node.tagName}> from ${JSON.stringify(source).slice(0, 80)}`);
    for (const { name, value } of node.attributes) {
      const ours = node.tagName === 'BUTTON' && name === 'type' && value === 'button';
      assert.ok(name === 'class' || name === 'dir' || ours, `${name}="${value}" on <${node.tagName}>`);
    }
    if (node.tagName === 'BUTTON') assert.ok(node.closest('.code-bar'), 'buttons only on code blocks');
  }
  assert.deepEqual(fetched, []);
  assert.equal(window.location.href, startUrl);
}

test('nothing a reply writes becomes markup, a link or a fetch', () => {
  // source, a text the rendering must show, a selector it must have
  const cases = [
    ['<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
    ['a <b onclick="x()">bold</b> word', '<b onclick="x()">bold</b>'],
    ['<div><span><table><tr><td>unclosed', '<div><span><table><tr><td>unclosed'],
    ['<!-- comment --><style>body{display:none}</style>', '<style>body{display:none}</style>'],
    ['<svg onload=alert(1)><iframe src="http://x">', '<svg onload=alert(1)><iframe src="http://x">'],
    ['[click](javascript:alert(1))', '[click](javascript:alert(1))'],
    ['[data](data:text/html;base64,PHNjcmlwdD4=)', '[data](data:text/html;base64,PHNjcmlwdD4=)'],
    ['[ref]\n\n[ref]: javascript:alert(1)', '[ref]'],
    ['&lt;script&gt; &amp; &#x3C;b&#x3E; &quot;', '<script> & <b> "'],
    ['[site](https://example.com "Title here")', 'sitehttps://example.com Title here', '.link + .address'],
    ['<https://example.com/a?b=c> and <a@b.example>', 'https://example.com/a?b=c and a@b.example', '.link'],
    ['![a cat <img src=x>](https://example.com/cat.png)', 'a cat <img src=x>', '.image'],
    ['```<script>\n<b>code</b>\n```', '<b>code</b>', '.code pre code'],
    ['| <i>a</i> | b |\n|---|---|\n| <script> | [x](javascript:y) |', '<i>a</i>', 'table td'],
    ['`<img src=x>`', '<img src=x>', 'p > code'],
    // Past the parser's nesting limit the reply shows as plain text, whole.
    [`${'>'.repeat(10000)} deep`, `${'>'.repeat(10000)} deep`],
    [`${'- '.repeat(5000)}list`, 'list'],
    [`${'> '.repeat(5)}five`, 'five', 'blockquote blockquote blockquote blockquote blockquote p'],
    [`${'*'.repeat(5000)}a${'*'.repeat(5000)}`, 'a'],
    [`${'['.repeat(5000)}x${'](y)'.repeat(5000)}`, 'x'],
  ];
  for (const [source, shown, selector] of cases) {
    const root = Markdown.render(source);
    assertSafe(root, source);
    assert.ok(root.textContent.includes(shown), `${JSON.stringify(source).slice(0, 60)} shows ${JSON.stringify(shown)}: ` +
      JSON.stringify(root.textContent.slice(0, 120)));
    if (selector) assert.ok(root.querySelector(selector), `${selector} for ${JSON.stringify(source).slice(0, 60)}`);
  }
});

test('the formatting a reply asks for is drawn', () => {
  const root = Markdown.render([
    '## Steps', '', '4. **first** and *second*', '5. ~~old~~ `new`', '', '- a', '- b', '', '> quoted', '', '---', '',
    '| left | right |', '|:--|--:|', '| 1 | 2 |', '', '```python extra', 'print("hi")', '```', '', 'line one  ', 'line two',
  ].join('\n'));
  const shape = (selector) => [...root.querySelectorAll(selector)].map((node) => node.textContent);
  assert.deepEqual(shape('h2'), ['Steps']);
  assert.deepEqual(shape('ol.numbered > li > .marker'), ['4.', '5.'], 'a list starting at 4 reads 4 without an attribute');
  assert.deepEqual(shape('strong, em, s, p > code, li > code'), ['first', 'second', 'old', 'new']);
  assert.deepEqual(shape('ul > li'), ['a', 'b']);
  assert.deepEqual(shape('blockquote p'), ['quoted']);
  assert.equal(root.querySelectorAll('hr').length, 1);
  assert.deepEqual(shape('th'), ['left', 'right']);
  assert.deepEqual([...root.querySelectorAll('td')].map((td) => td.className), ['align-left', 'align-right']);
  assert.deepEqual(shape('.code-language'), ['python extra']);
  assert.deepEqual(shape('.code pre code'), ['print("hi")']);
  assert.equal(root.querySelectorAll('p br').length, 1, 'a hard line break');
});

test('each code block copies its code alone', async () => {
  const copied = [];
  Object.defineProperty(window.navigator, 'clipboard', {
    configurable: true, value: { writeText: async (text) => { copied.push(text); } },
  });
  const root = Markdown.render('Run:\n\n```sh\nls -l\n```\n\nthen\n\n    indented\n    code\n');
  const buttons = root.querySelectorAll('.code-bar button');
  assert.equal(buttons.length, 2);
  for (const button of buttons) button.click();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(copied, ['ls -l\n', 'indented\ncode\n']);
  assert.equal(buttons[0].textContent, 'Copied');
});

test('a growing reply keeps the blocks that did not change and looks sane half-written', () => {
  const container = window.document.createElement('div');
  Markdown.fill(container, 'First paragraph.\n\n```js\nlet x');
  const first = container.firstElementChild;
  assert.equal(container.querySelector('.code pre code').textContent, 'let x', 'an open fence is already code');
  Markdown.fill(container, 'First paragraph.\n\n```js\nlet x = 1;\n```\n\n| a | b |\n|--');
  assert.equal(container.firstElementChild, first, 'the unchanged paragraph is the same element');
  assert.equal(container.querySelector('.code pre code').textContent, 'let x = 1;');
  assert.equal(container.lastElementChild.textContent, '| a | b |\n|--', 'a table without its rows yet is text');
  Markdown.fill(container, 'First paragraph.\n\n```js\nlet x = 1;\n```\n\n| a | b |\n|--|--|\n| 1 |');
  assert.deepEqual([...container.querySelectorAll('td')].map((td) => td.textContent), ['1', '']);
  // Someone else wrote into the container: it is drawn afresh, not patched.
  container.textContent = 'waiting';
  Markdown.fill(container, 'First paragraph.');
  assert.equal(container.textContent, 'First paragraph.');
  assert.equal(container.childNodes.length, 1);
  // A reference definition further down changes a link above it.
  Markdown.fill(container, 'see [x]\n\nmore');
  Markdown.fill(container, 'see [x]\n\nmore\n\n[x]: https://example.com');
  assert.equal(container.querySelector('.address')?.textContent, 'https://example.com');
});

// Random Markdown from the pieces models write (and some they should not):
// the same invariants hold, and every word of the source stays readable.
const words = ['alpha', 'beta', 'gamma', 'delta', 'x1', 'y2', 'z3'];
const marks = ['*', '**', '_', '__', '~~', '`', '```', '\n', '\n\n', '# ', '## ', '> ', '- ', '1. ', '3) ', '|',
  '|---|---|', '---', '[', ']', '(', ')', '<', '>', '&', '\\', ' ', '  \n', '    ', '<b>', '</b>', '<script>',
  'http://x', '<http://x.y>', '&amp;', '\t', '===', '[r]: /u'];
const piece = fc.oneof(fc.constantFrom(...words), fc.constantFrom(...marks));

test('random Markdown keeps to the allow-list and loses no word', () => {
  fc.assert(fc.property(fc.array(piece, { maxLength: 80 }), (pieces) => {
    const source = pieces.join('');
    const root = Markdown.render(source);
    assertSafe(root, source);
    const shown = root.textContent;
    // A reference definition is not text; the words it names are left out.
    if (source.includes('[r]: /u')) return;
    for (const word of pieces.filter((part) => words.includes(part))) {
      assert.ok(shown.includes(word), `${word} missing from ${JSON.stringify(shown)} for ${JSON.stringify(source)}`);
    }
  }), { seed: 24, numRuns: 2000 });
});

// Redrawing a reply as it grows keeps the blocks before the last one; the
// result must be exactly what drawing the whole text at once gives.
test('drawing a reply piece by piece ends as drawing it whole', () => {
  fc.assert(fc.property(fc.array(piece, { maxLength: 80 }), fc.array(fc.nat(), { maxLength: 12 }), (pieces, cuts) => {
    const source = pieces.join('');
    const container = window.document.createElement('div');
    const ends = [...new Set(cuts.map((cut) => cut % (source.length + 1)))].sort((a, b) => a - b);
    for (const end of [...ends, source.length]) Markdown.fill(container, source.slice(0, end));
    assert.equal(container.innerHTML, Markdown.render(source).innerHTML, JSON.stringify(source));
  }), { seed: 24, numRuns: 2000 });
});
