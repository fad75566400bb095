import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pendingBridge, settle } from './support/page.mjs';

const HUB = 'https://huggingface.co/';
const REV = (digit) => digit.repeat(40);

// One entry per rule: a catalogue model with three files, a Liquid entry, an
// entry of no family, a Qwen entry without the standard file, and an entry
// whose name says Inkling although its base is a Qwen model.
const fixture = {
  revision: REV('f'),
  entries: [
    { name: 'Qwen3-Tiny-abliterated', params: '1B', gguf: 'maker/Qwen3-Tiny-abliterated-GGUF', revision: REV('a'),
      files: { Q4_K_M: 1.500000001, Q8_0: 2.9, Q3_K_M: 1.2 } },
    { name: 'LFM2-1.2B', params: '1.2B', gguf: 'LiquidAI/LFM2-1.2B-GGUF', revision: REV('b'), ugi: 20,
      files: { Q4_K_M: 0.7, Q8_0: 1.25 } },
    { name: 'gemma-3-1b-it', params: '1B', author: 'google', gguf: 'someone/gemma-3-1b-it-GGUF', revision: REV('c'),
      ugi: 11, files: { F16: 2.0, IQ4_XS: 0.6 } },
    { name: 'Coder-7B', params: '7B', base: 'Qwen2.5 Coder 7B', gguf: 'someone/Coder-7B-GGUF', revision: REV('d'),
      ugi: 15, files: { Q8_0: 8.1, Q3_K_M: 3.8 } },
    { name: 'Inkling-7B', params: '7B', base: 'Qwen/Qwen2.5-7B', gguf: 'ink/Inkling-7B-GGUF', revision: REV('e'),
      files: { Q5_K_M: 5.4 } },
  ],
};

const compact = {
  id: 'compact', name: 'Tiny', sha256: '0'.repeat(64),
  url: `${HUB}maker/Qwen3-Tiny-abliterated-GGUF/resolve/${REV('a')}/Qwen3-Tiny-abliterated-Q4_K_M.gguf`,
  bytes: 1500000001, kv_bytes: 1, need: 1, installed: false, partial: 0, blocked: null,
};
const reportWith = (models, engine = true, hub = HUB) => ({ engine, components: [], device: '', budget: 8192, free: 1e12, hub, models });
const report = reportWith([compact]);

// The page with the fixture as its directory.
const Library = openPage({ sources: { 'directory-data.js': `const directoryData = ${JSON.stringify(fixture)};` } })
  .global('Library');
// The page scripts run in their own realm; copy their results into this one
// so that strict comparisons see plain arrays and objects.
const plain = (value) => JSON.parse(JSON.stringify(value));
const results = Library.results;
const directoryResults = (...args) => plain(results(...args));
const { offerFor } = Library;

// name, shown quantisation, offered id, available
const summary = (rows) => rows.map((r) => [r.entry.name, r.shown[0], r.offer?.id ?? null, r.available]);

test('directoryResults filters, picks the shown file and offers only the standard file', () => {
  const cases = [
    { why: 'everything, in data order', args: ['', '', '', ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q4_K_M', 'compact', true], ['LFM2-1.2B', 'Q4_K_M', null, false],
      ['gemma-3-1b-it', 'IQ4_XS', null, false], ['Coder-7B', 'Q8_0', null, false], ['Inkling-7B', 'Q5_K_M', null, false]] },
    { why: 'qwen + q8: Qwen entries, their Q8 files only, so no offer', args: ['qwen q8', '', '', ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q8_0', null, false], ['Coder-7B', 'Q8_0', null, false]] },
    { why: 'q4km finds Q4_K_M', args: ['q4km', '', '', ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q4_K_M', 'compact', true], ['LFM2-1.2B', 'Q4_K_M', null, false]] },
    { why: 'a name typed with other separators', args: ['LFM 2 1.2b', '', '', ''], rows: [
      ['LFM2-1.2B', 'Q4_K_M', null, false]] },
    { why: 'a size limit below the standard file removes the offer', args: ['', '', '1.5', ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q3_K_M', null, false], ['LFM2-1.2B', 'Q4_K_M', null, false],
      ['gemma-3-1b-it', 'IQ4_XS', null, false]] },
    { why: 'a limit is inclusive', args: ['', '', 8.1, ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q4_K_M', 'compact', true], ['LFM2-1.2B', 'Q4_K_M', null, false],
      ['gemma-3-1b-it', 'IQ4_XS', null, false], ['Coder-7B', 'Q8_0', null, false], ['Inkling-7B', 'Q5_K_M', null, false]] },
    { why: 'family Liquid', args: ['', 'Liquid', '', ''], rows: [['LFM2-1.2B', 'Q4_K_M', null, false]] },
    { why: 'Inkling wins over the Qwen base', args: ['', 'Inkling', '', ''], rows: [['Inkling-7B', 'Q5_K_M', null, false]] },
    { why: 'family Qwen', args: ['', 'Qwen', '', ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q4_K_M', 'compact', true], ['Coder-7B', 'Q8_0', null, false]] },
    { why: 'every entry matches "uncensored" and its family name', args: ['Uncensored liquid', '', '', ''], rows: [
      ['LFM2-1.2B', 'Q4_K_M', null, false]] },
    { why: 'supported keeps the available entries', args: ['', 'supported', '', ''], rows: [
      ['Qwen3-Tiny-abliterated', 'Q4_K_M', 'compact', true]] },
    { why: 'a word found nowhere drops everything', args: ['mistral', '', '', ''], rows: [] },
  ];
  for (const { why, args: [query, family, limit, sort], rows } of cases) {
    assert.deepEqual(summary(directoryResults(report, query, family, limit, sort)), rows, why);
  }
});

test('directoryResults: availability needs an unblocked offer and a usable engine', () => {
  const cases = [
    { why: 'blocked', report: reportWith([{ ...compact, blocked: 'memory' }]), offered: true },
    { why: 'engine unusable', report: reportWith([compact], false), offered: true },
    { why: 'no inspection yet', report: null, offered: false },
  ];
  for (const { why, report: r, offered } of cases) {
    const [row] = directoryResults(r, 'tiny', '', '', '');
    assert.equal(row.available, false, why);
    assert.equal(row.offer !== null, offered, why);
    assert.deepEqual(directoryResults(r, '', 'supported', '', ''), [], why);
  }
});

test('directoryResults sorts stably', () => {
  const names = (sort) => directoryResults(report, '', '', '', sort).map((r) => r.entry.name);
  assert.deepEqual(names('ugi'), ['LFM2-1.2B', 'Coder-7B', 'gemma-3-1b-it', 'Qwen3-Tiny-abliterated', 'Inkling-7B']);
  // No entry has a NatInt score, so that sort keeps data order.
  assert.deepEqual(names('natint'), fixture.entries.map((e) => e.name));
  assert.deepEqual(names('name'), ['Coder-7B', 'gemma-3-1b-it', 'Inkling-7B', 'LFM2-1.2B', 'Qwen3-Tiny-abliterated']);
  // "size" shows each entry's smallest file and orders by it.
  const bySize = directoryResults(report, '', '', '', 'size');
  assert.deepEqual(bySize.map((r) => [r.entry.name, r.shown[0]]), [
    ['gemma-3-1b-it', 'IQ4_XS'], ['LFM2-1.2B', 'Q4_K_M'], ['Qwen3-Tiny-abliterated', 'Q3_K_M'],
    ['Coder-7B', 'Q3_K_M'], ['Inkling-7B', 'Q5_K_M']]);
  // The matching files of a row are listed smallest first.
  assert.deepEqual(bySize[2].files.map(([q]) => q), ['Q3_K_M', 'Q4_K_M', 'Q8_0']);
});

test('offerFor matches a catalogue model by prefix, suffix and exact bytes', () => {
  const entry = fixture.entries[0];
  const base = `${HUB}maker/Qwen3-Tiny-abliterated-GGUF/resolve/${REV('a')}/`;
  const cases = [
    { why: 'hyphenated file name', model: compact, offered: true },
    { why: 'dotted file name', model: { ...compact, url: `${base}Qwen3-Tiny-abliterated.Q4_K_M.gguf` }, offered: true },
    { why: 'one byte more', model: { ...compact, bytes: compact.bytes + 1 }, offered: false },
    { why: 'another revision', model: { ...compact, url: compact.url.replace(REV('a'), REV('b')) }, offered: false },
    { why: 'another repository', model: { ...compact, url: compact.url.replace('maker/', 'other/') }, offered: false },
    { why: 'another host', model: { ...compact, url: compact.url.replace(HUB, 'https://127.0.0.1:8443/') }, offered: false },
    { why: 'another quantisation', model: { ...compact, url: `${base}Qwen3-Tiny-abliterated-Q8_0.gguf` }, offered: false },
    { why: 'the native side names another hub', model: compact, hub: 'https://127.0.0.1:8443/', offered: false },
    { why: 'a report without a hub', model: compact, hub: null, offered: false },
  ];
  for (const { why, model, offered, ...rest } of cases) {
    const hub = 'hub' in rest ? rest.hub : HUB;
    assert.equal(offerFor(entry, reportWith([model], true, hub))?.url ?? null, offered ? model.url : null, why);
  }
  // The first matching model wins; entries without the standard file get none.
  const twin = { ...compact, id: 'extended' };
  assert.equal(offerFor(entry, reportWith([twin, compact])).id, 'extended');
  assert.equal(offerFor(fixture.entries[3], report), null);
  assert.equal(offerFor(entry, null), null);
});

test('the shipped directory offers both catalogue models when the report does', () => {
  const shipped = openPage();
  const data = plain(shipped.global('directoryData'));
  // The catalogue's own two files, as the native side reports them.
  const models = [
    { id: 'compact', name: 'Qwen3 1.7B', bytes: 1107409024,
      url: `${HUB}mradermacher/Qwen3-1.7B-abliterated-GGUF/resolve/ef85d5f367b9b49842f0ab88faf07e35d6dfa505/Qwen3-1.7B-abliterated.Q4_K_M.gguf` },
    { id: 'extended', name: 'Qwen3 8B', bytes: 5027784288,
      url: `${HUB}bartowski/mlabonne_Qwen3-8B-abliterated-GGUF/resolve/0e66e6f836c802246b69941780ec8ef32670dc09/mlabonne_Qwen3-8B-abliterated-Q4_K_M.gguf` },
  ].map((m) => ({ sha256: '0'.repeat(64), kv_bytes: 1, need: 1, installed: false, partial: 0, blocked: null, ...m }));
  const rows = plain(shipped.global('Library').results(reportWith(models), '', 'supported', '', ''));
  assert.deepEqual(rows.map((r) => [r.entry, r.offer.id]), [[data.entries[0], 'compact'], [data.entries[1], 'extended']]);
  // Nothing else in the directory is a catalogue file.
  assert.equal(shipped.global('Library').results(reportWith(models), '', '', '', '').filter((r) => r.offer).length, 2);
});

test('the dialog keeps its rows and filters between openings and draws them again after a new inspection', async () => {
  const bridge = pendingBridge();
  const page = openPage({ core: bridge.core, sources: { 'directory-data.js': `const directoryData = ${JSON.stringify(fixture)};` } });
  const { $, window } = page;
  await settle();
  bridge.last('inspect').resolve(report);
  await settle();
  const dialog = $('#library');
  const opener = $('#all-models');
  const search = $('#filters input[type="search"]');
  const names = () => [...$('#results').children].map((row) => row.querySelector('.library-name').textContent);
  const filter = (text) => {
    search.value = text;
    $('#filters').dispatchEvent(new window.Event('input', { bubbles: true }));
  };

  opener.click();
  assert.equal(dialog.open, true);
  assert.equal(names().length, fixture.entries.length);
  filter('liquid');
  assert.deepEqual(names(), ['LFM2-1.2B']);

  // Closed by its button and by Escape (the dialog closes itself): the next
  // opening shows the same rows, folded, for the filters as left.
  for (const [how, close] of [['button', () => $('#close-library').click()], ['escape', () => dialog.close()]]) {
    const row = $('#results article');
    row.querySelector('details').open = true;
    close();
    await settle();
    assert.equal(dialog.open, false, how);
    opener.click();
    assert.equal($('#results article'), row, `${how}: the rows are shown again, not drawn anew`);
    assert.equal(row.querySelector('details').open, false, `${how}: folded again`);
    assert.deepEqual(names(), ['LFM2-1.2B'], how);
  }
  $('#close-library').click();
  assert.equal(page.document.activeElement, opener, 'the focus goes back to the opener');

  // A new inspection (the model now installed) draws the rows again.
  const before = $('#results article');
  $('#refresh').click();
  await settle();
  bridge.last('inspect').resolve(reportWith([{ ...compact, installed: true }]));
  await settle();
  filter('tiny');
  $('#close-library').click();
  opener.click();
  assert.notEqual($('#results article'), before);
  assert.equal($('#results button').textContent, page.global('Copy')['library.installed'].text);

  // Choosing a model closes the dialog.
  filter('tiny');
  $('#results button').click();
  await settle();
  assert.equal(dialog.open, false, 'choosing closes the dialog');
});
