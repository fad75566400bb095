// What drawing a streaming reply as Markdown costs per frame, in the real
// window: a 20,000-character reply (prose, lists, a table and code blocks,
// the shape the catalogue's models write) grows by one piece per frame, and
// each step times `Markdown.fill` on the whole text so far plus the layout
// it causes, the way the page redraws once per frame. The reference, same
// run and same steps: the plain-text draw the page did before (one text
// node's data replaced, then layout).
//
//   VELMORA_BUILD=<build folder> node bench/pages/markdown.bench.mjs [characters] [piece]
//
// Needs an X display (scripts/lib/display.sh). No engine is started.
import { join } from 'node:path';

const build = process.env.VELMORA_BUILD;
process.env.VELMORA_BIN = join(build ?? '', 'bin', 'velmora');
const { startApp, waitFor } = await import('../../tests/e2e/support/app.mjs');

const length = Number(process.argv[2] ?? 20000);
const piece = Number(process.argv[3] ?? 40);

// A reply of about `length` characters made of repeating sections.
function reply() {
  const sections = [];
  for (let n = 1; sections.join('\n\n').length < length; n += 1) {
    sections.push([
      `## Part ${n}: what to check`,
      `The **first** thing to look at is the *shape* of the data, then the \`key\` it sorts by. See [the guide](https://example.com/${n}).`,
      '1. Read the input\n2. Sort it with a key\n   - ascending\n   - descending\n3. Write the result',
      '| step | cost | note |\n|:--|--:|---|\n| read | 12 ms | from disk |\n| sort | 3 ms | in memory |\n| write | 8 ms | ~~slow~~ fine |',
      '```python\ndef total(items):\n    return sum(item.price * item.count for item in items if item.count > 0)\n\nprint(total(load("orders.json")))\n```',
      '> A quoted note that runs on for a while, so that the paragraph wraps over more than one line in the window.',
    ].join('\n\n'));
  }
  return sections.join('\n\n').slice(0, length);
}

const app = await startApp();
const { driver } = app;
try {
  await waitFor(() => driver.executeScript('return typeof Markdown === "object"'), { timeout: 60000, message: 'the page' });
  await driver.manage().setTimeouts({ script: 600000 });
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const [text, piece] = [arguments[0], arguments[1]];
    // A reply article in the real lane, shown, as the chat draws one.
    document.querySelector('#welcome').hidden = true;
    document.querySelector('#workspace').hidden = false;
    const lane = document.querySelector('.lane');
    const article = document.createElement('article');
    article.className = 'msg-ai';
    const body = document.createElement('div');
    body.className = 'answer';
    article.append(body);
    lane.append(article);
    const steps = [];
    for (let end = piece; end < text.length + piece; end += piece) steps.push(text.slice(0, Math.min(end, text.length)));
    const time = (draw) => steps.map((prefix) => {
      const start = performance.now();
      draw(prefix);
      void article.offsetHeight;
      return performance.now() - start;
    });
    const stats = (times) => {
      const sorted = [...times].sort((a, b) => a - b);
      const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
      const last = times.slice(-Math.ceil(times.length / 10));
      return { median: at(0.5), p95: at(0.95), max: sorted.at(-1), tail: last.reduce((a, b) => a + b, 0) / last.length };
    };
    const plain = () => { body.replaceChildren(document.createTextNode('')); return (prefix) => { body.firstChild.data = prefix; }; };
    // Warm both paths once, then measure each twice, alternating.
    time(plain()); body.replaceChildren(); time((prefix) => Markdown.fill(body, prefix));
    const runs = { plain: [], markdown: [] };
    for (let round = 0; round < 2; round += 1) {
      runs.plain.push(...time(plain()));
      body.replaceChildren();
      runs.markdown.push(...time((prefix) => Markdown.fill(body, prefix)));
    }
    // The parse alone, on the whole reply.
    const parses = [];
    for (let i = 0; i < 50; i += 1) {
      const start = performance.now();
      Markdown.render(text);
      parses.push(performance.now() - start);
    }
    article.remove();
    done({ steps: steps.length, plain: stats(runs.plain), markdown: stats(runs.markdown), whole: stats(parses) });`,
  reply(), piece);
  const row = (name, s) => `| ${name} | ${s.median.toFixed(2)} | ${s.p95.toFixed(2)} | ${s.max.toFixed(2)} | ${s.tail.toFixed(2)} |`;
  console.log(`${length} characters, ${piece} per frame, ${result.steps} frames, each measured twice`);
  console.log('| draw per frame | median ms | p95 ms | max ms | last tenth (19-20k chars) mean ms |');
  console.log('|---|---|---|---|---|');
  console.log(row('Markdown.fill + layout', result.markdown));
  console.log(row('plain text + layout (reference)', result.plain));
  console.log(row('Markdown.render of the whole reply, fresh', result.whole));
  console.log(`\nratio at the end (last tenth) ${(result.markdown.tail / result.plain.tail).toFixed(2)}; ` +
    `share of a 16.7 ms frame: ${(100 * result.markdown.tail / 16.7).toFixed(0)} % (p95 ${(100 * result.markdown.p95 / 16.7).toFixed(0)} %)`);
} finally {
  await app.stop();
}
