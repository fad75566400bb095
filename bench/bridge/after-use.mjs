// Whether the window gives its memory back after use: idle PSS of every
// process of the window when the engine has just started (the fresh figure,
// the reference), after N replies in one session, and after opening and
// closing the model library M times. Each figure is taken after the window
// has been left idle for a while (WebKit collects garbage on its own timers).
// With 0 replies the openings start from the fresh window.
//
//   VELMORA_BUILD=<build> DISPLAY=<display> node bench/bridge/after-use.mjs [replies] [openings]
//
// With AFTER_USE_DETAIL=1 each figure also says what the page holds (elements
// in the document and in the chat list, the thread rows, the library's rows)
// and where the web process's anonymous memory lies: the glibc heap, the
// other anonymous mappings by size class, and the largest of them.
//
// Needs the demo build (bin/velmora-demo), whose test catalogue's "compact"
// model is the tiny stories model: each reply streams about 470 pieces, the
// size of its context, so every reply is asked in a new chat of the same
// session, as a user starting over would.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { descendants } from './processes.mjs';

const build = process.env.VELMORA_BUILD;
process.env.VELMORA_BIN = join(build ?? '', 'bin', 'velmora-demo');
const { startChatting, tempHome, waitFor, sleep } = await import('../../tests/e2e/support/app.mjs');

const replies = Number(process.argv[2] ?? 50);
const openings = Number(process.argv[3] ?? 20);
const idleMs = Number(process.env.IDLE_MS ?? 15000);
const { withTinyModel } = await import('../../tests/e2e/support/models.mjs');
const prompts = ['Tell me a story', 'Once upon a time', 'Lily and the dog', 'The big red ball', 'A day at the park',
  'Tom found a box', 'The little bird', 'Sue went to the shop'];

// PSS in MiB per process kind and for the window's processes together
// (the engine is counted apart: it belongs to the model, not the window), and
// the window's anonymous part (its heaps: what a leak grows; the libraries'
// pages are split with any other program mapping them, so PSS moves when
// other WebKit programs start or end on the machine).
function memory(root) {
  const out = { ui: 0, web: 0, network: 0, engine: 0, anon: 0, anonByKind: {} };
  for (const pid of descendants(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) / 1024;
      const anon = Number(/^Pss_Anon:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) / 1024;
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const kind = pid === root ? 'ui' : /WebKitWebProc/.test(stat) ? 'web'
        : /WebKitNetwork/.test(stat) ? 'network' : 'engine';
      out[kind] += pss;
      if (kind !== 'engine') out.anon += anon;
      out.anonByKind[kind] = Math.round(anon);
      if (kind === 'web') {
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        out.webCpu = (Number(fields[11]) + Number(fields[12])) * 10;
      }
    } catch { /* gone */ }
  }
  out.window = out.ui + out.web + out.network;
  return out;
}

const detail = Boolean(process.env.AFTER_USE_DETAIL);

// The web process's anonymous memory (Anonymous: in kB of each mapping) by
// kind of mapping: glibc's [heap], named mappings, and unnamed ones by size.
function anonymousMaps(root) {
  const web = descendants(root).find((pid) => {
    try { return /WebKitWebProc/.test(readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
  });
  if (!web) return null;
  const groups = {};
  const largest = [];
  let name = '';
  let size = 0;
  for (const line of readFileSync(`/proc/${web}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024;
      name = head[3] || (size >= 65536 ? 'anon >= 64 MiB' : size >= 1024 ? 'anon 1-64 MiB' : 'anon < 1 MiB');
      if (name.startsWith('/')) name = 'files';
      continue;
    }
    const anon = /^Anonymous:\s+(\d+)/.exec(line);
    if (!anon || anon[1] === '0') continue;
    groups[name] = (groups[name] ?? 0) + Number(anon[1]);
    largest.push([`${name} ${Math.round(size / 1024)} MiB`, Number(anon[1])]);
  }
  const kib = (value) => Math.round(value / 1024 * 10) / 10;
  return {
    byKind: Object.fromEntries(Object.entries(groups).map(([key, value]) => [key, kib(value)])),
    largest: largest.sort((a, b) => b[1] - a[1]).slice(0, 6).map(([key, value]) => `${key}: ${kib(value)}`),
  };
}

const home = withTinyModel(tempHome());
const app = await startChatting({ home, env: { DBUS_SESSION_BUS_ADDRESS: 'disabled:' } });
const { driver } = app;
const rows = [];
const take = async (label) => {
  const before = memory(app.pid).webCpu;
  await sleep(idleMs);
  const now = memory(app.pid);
  rows.push({ label, ...now, idleCpu: now.webCpu - before });
  if (detail) {
    const page = await driver.executeScript(`return {
      elements: document.getElementsByTagName('*').length,
      threadRows: document.querySelector('#threads').children.length,
      laneArticles: document.querySelector('.lane').children.length,
      libraryRows: document.querySelector('#results').children.length,
    }`);
    rows.at(-1).detail = { page, web: anonymousMaps(app.pid) };
  }
  console.error(`${label}: ${JSON.stringify(rows.at(-1))}`);
};
try {
  await driver.manage().setTimeouts({ script: 120000 });
  await take('fresh (engine started, no reply yet)');

  for (let i = 0; i < replies; i++) {
    // One WebDriver call per reply, waiting inside the page, so that the
    // measuring itself (dozens of polls per reply from outside, each a script
    // for the page to compile) adds as little as possible to the web process.
    const done = await driver.executeAsyncScript(`
      const finish = arguments[arguments.length - 1];
      document.querySelector('#new').click();
      const draft = document.querySelector('#draft');
      draft.value = arguments[0];
      draft.dispatchEvent(new Event('input'));
      document.querySelector('#send').click();
      const started = Date.now();
      const check = () => {
        if (document.querySelector('#stop').hidden && document.querySelector('.lane .msg-actions') !== null) finish(true);
        else if (Date.now() - started > 60000) finish(false);
        else setTimeout(check, 20);
      };
      check();`, prompts[i % prompts.length]);
    if (!done) throw new Error(`timed out waiting for reply ${i + 1}`);
    // Intermediate figures show whether memory grows with every reply or levels off.
    if (i + 1 < replies && (i === 0 || (i + 1) % 25 === 0)) await take(`after ${i + 1} ${i ? 'replies' : 'reply'}`);
  }
  if (replies > 0) await take(`after ${replies} replies`);

  // The library opens from the picker: "Choose AI" runs the inspection.
  await driver.executeScript('document.querySelector("#choose").click()');
  await waitFor(() => driver.executeScript('return !document.querySelector("#picker").hidden'), { message: 'the picker' });
  const opened = await driver.executeAsyncScript(`
    const finish = arguments[arguments.length - 1];
    const library = document.querySelector('#library');
    const until = (test, then) => {
      const started = Date.now();
      const check = () => {
        if (test()) then();
        else if (Date.now() - started > 20000) finish(false);
        else setTimeout(check, 20);
      };
      check();
    };
    const open = (left) => {
      if (left === 0) { finish(true); return; }
      document.querySelector('#all-models').click();
      until(() => library.open, () => {
        document.querySelector('#close-library').click();
        until(() => !library.open, () => open(left - 1));
      });
    };
    open(arguments[0]);`, openings);
  if (!opened) throw new Error('timed out opening and closing the library');
  await take(`after ${openings} library openings`);
} finally {
  await app.stop();
  home.remove();
}

const fresh = rows[0];
console.log(`idle ${idleMs / 1000} s before each figure; PSS MiB`);
console.log('| state | window (UI + web + network) | UI | web | network | window, anonymous | web, anonymous | engine | window / fresh | anonymous / fresh | web processor time while idle, ms/s |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.label} | ${r.window.toFixed(0)} | ${r.ui.toFixed(0)} | ${r.web.toFixed(0)} | ${r.network.toFixed(0)} | ` +
    `${r.anon.toFixed(0)} | ${r.anonByKind.web} | ${r.engine.toFixed(0)} | ${(r.window / fresh.window).toFixed(2)} | ` +
    `${(r.anon / fresh.anon).toFixed(2)} | ${(r.idleCpu / (idleMs / 1000)).toFixed(1)} |`);
}
