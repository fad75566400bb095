// How long the library dialog's filter takes per keystroke, on the shipped
// directory and on the same entries repeated to 237 and 2,370 entries.
// Reference, same run: normalising every entry's search text and nothing
// else, the work no filter can avoid.
//
//   node bench/pages/library.bench.mjs [rounds]
import { performance } from 'node:perf_hooks';
import { openPage } from '../../pages/tests/support/page.mjs';

const rounds = Number(process.argv[2] ?? 200);
const shipped = openPage().global('directoryData');
const catalogue = shipped.entries.slice(0, 2);
const hub = 'https://huggingface.co/';
const report = {
  engine: true, components: [], device: '', budget: 16000, free: 1e12, hub,
  models: [
    { id: 'compact', name: 'Qwen3 1.7B', bytes: 1107409024, blocked: null, installed: false,
      url: `${hub}${catalogue[0].gguf}/resolve/${catalogue[0].revision}/Qwen3-1.7B-abliterated.Q4_K_M.gguf` },
    { id: 'extended', name: 'Qwen3 8B', bytes: 5027784288, blocked: null, installed: false,
      url: `${hub}${catalogue[1].gguf}/resolve/${catalogue[1].revision}/mlabonne_Qwen3-8B-abliterated-Q4_K_M.gguf` },
  ],
};
const queries = [['', '', '', ''], ['qwen', '', '', ''], ['qwen q8', '', '', 'size'], ['q4km', 'supported', '8', 'ugi'],
  ['abliterated', 'Qwen', '16', 'name']];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function measure(size) {
  const entries = Array.from({ length: size }, (_, i) => shipped.entries[i % shipped.entries.length]);
  const directory = JSON.stringify({ revision: shipped.revision, entries });
  const library = openPage({ sources: { 'directory-data.js': `const directoryData = ${directory};` } }).global('Library');
  const { results, normalise, identity } = library;
  const filter = [];
  const reference = [];
  for (let r = 0; r < rounds; r++) {
    let start = performance.now();
    for (const [query, family, limit, sort] of queries) results(report, query, family, limit, sort);
    filter.push((performance.now() - start) / queries.length);
    start = performance.now();
    for (let q = 0; q < queries.length; q++) {
      for (const e of entries) normalise([identity(e), e.params, e.author, e.gguf, 'uncensored'].join(' '));
    }
    reference.push((performance.now() - start) / queries.length);
  }
  return { size, filter: median(filter), reference: median(reference) };
}

console.log('| entries | Library.results, median ms per call | normalising only, median ms | ratio |');
console.log('|---|---|---|---|');
for (const size of [shipped.entries.length, 237, 2370]) {
  const { filter, reference } = measure(size);
  console.log(`| ${size} | ${filter.toFixed(3)} | ${reference.toFixed(3)} | ${(filter / reference).toFixed(2)} |`);
}
