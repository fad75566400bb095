// From exec to the setup picker on screen, and the idle memory of every
// process of the window, against a bare WebKitGTK window (MiniBrowser showing
// one static page) measured the same way in the same run.
//
//   VELMORA_BUILD=<build> DISPLAY=<display with a window manager> \
//     node bench/pages/picker-start.bench.mjs [runs]
//
// "On screen" is read from the X server: the pixel in the middle of the
// picker's Download button (or anywhere in the reference page, which is all
// red) turns red. Each sample costs about 70 ms, so times are good to about
// that much. Every run starts from an empty home, so the first inspection
// always ends in the picker; the first run of each kind only warms the page
// cache and is not counted. Memory is taken 3 s after the picker shows: the
// sum over the window's process and all its descendants (WebKit's web and
// network processes) of the resident size (RSS) and of the proportional set
// size (PSS, shared pages split between the processes that map them).
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const build = process.env.VELMORA_BUILD;
if (!build || !process.env.DISPLAY) {
  console.error('usage: VELMORA_BUILD=<build> DISPLAY=<display> node bench/pages/picker-start.bench.mjs [runs]');
  process.exit(2);
}
const runs = Number(process.argv[2] ?? 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The top-left corner, on the screen, of the biggest window with this title
// (the toolkit also keeps small hidden windows of the same name).
async function windowOrigin(title) {
  try {
    const { stdout } = await run('xwininfo', ['-root', '-tree']);
    let best = null;
    for (const line of stdout.split('\n')) {
      if (!line.includes(`"${title}"`)) continue;
      const m = /(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(line);
      if (!m) continue;
      const [width, , x, y] = m.slice(1).map(Number);
      if (width >= 400 && (!best || width > best.width)) best = { x, y, width };
    }
    return best;
  } catch {
    return null;
  }
}

async function isRed(x, y) {
  const { stdout } = await run('import', ['-window', 'root', '-crop', `1x1+${x}+${y}`, 'txt:-']);
  const m = /\((\d+),(\d+),(\d+)/.exec(stdout.split('\n')[1] ?? '');
  if (!m) return false;
  const [r, g, b] = m.slice(1).map(Number);
  const scale = r > 255 || g > 255 || b > 255 ? 257 : 1;
  return r / scale > 150 && g / scale < 90 && b / scale < 70;
}

function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, parent] of parents) if (parent === tree[i]) tree.push(pid);
  }
  return tree;
}

function memory(root) {
  let rss = 0;
  let pss = 0;
  const names = [];
  for (const pid of descendants(root)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      rss += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
      pss += Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] ?? 0);
      names.push(/Name:\s+(\S+)/.exec(status)?.[1]);
    } catch { /* gone */ }
  }
  return { rss: rss / 1024, pss: pss / 1024, processes: names.length };
}

// One launch: seconds from exec until the probe pixel is red, then memory.
async function launch({ program, args, title, probe }) {
  const home = mkdtempSync(join(tmpdir(), 'velmora-bench-'));
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'), XDG_CONFIG_HOME: join(home, 'config'),
  };
  const start = performance.now();
  const child = spawn(program, args, { env, stdio: 'ignore' });
  const exited = once(child, 'exit');
  try {
    let origin;
    for (;;) {
      if (performance.now() - start > 60000) throw new Error(`${title}: nothing on screen after 60 s`);
      origin = await windowOrigin(title);
      if (origin && await isRed(origin.x + probe.x, origin.y + probe.y)) break;
      if (!origin) await sleep(10);
    }
    const ms = performance.now() - start;
    await sleep(3000);
    return { ms, ...memory(child.pid) };
  } finally {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

const page = join(mkdtempSync(join(tmpdir(), 'velmora-bench-page-')), 'bare.html');
writeFileSync(page, '<!doctype html><title>Bare</title><body style="margin:0;background:#bf351b;height:100vh">');
const kinds = {
  // The middle of the Download button at the window's opening size.
  picker: { program: join(build, 'bin', 'velmora'), args: [], title: 'Velmora', probe: { x: 676, y: 497 } },
  bare: {
    program: '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', args: [`file://${page}`],
    title: 'Bare', probe: { x: 200, y: 200 },
  },
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = { picker: [], bare: [] };
for (const kind of ['picker', 'bare']) await launch(kinds[kind]); // warm the page cache
for (let i = 0; i < runs; i++) {
  for (const kind of ['picker', 'bare']) results[kind].push(await launch(kinds[kind]));
}
for (const kind of ['picker', 'bare']) {
  const r = results[kind];
  console.log(`${kind}: exec to on screen median ${median(r.map((x) => x.ms)).toFixed(0)} ms ` +
    `(min ${Math.min(...r.map((x) => x.ms)).toFixed(0)}, max ${Math.max(...r.map((x) => x.ms)).toFixed(0)}); ` +
    `idle RSS median ${median(r.map((x) => x.rss)).toFixed(0)} MiB, PSS ${median(r.map((x) => x.pss)).toFixed(0)} MiB ` +
    `over ${r[0].processes} processes`);
}
const p = results.picker;
const b = results.bare;
console.log(`ratios picker / bare: time ${(median(p.map((x) => x.ms)) / median(b.map((x) => x.ms))).toFixed(2)}, ` +
  `RSS ${(median(p.map((x) => x.rss)) / median(b.map((x) => x.rss))).toFixed(2)}, ` +
  `PSS ${(median(p.map((x) => x.pss)) / median(b.map((x) => x.pss))).toFixed(2)}`);
rmSync(join(page, '..'), { recursive: true, force: true });
