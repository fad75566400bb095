// Exec to first paint and idle memory of Velmora, against WebKit's own
// MiniBrowser showing a one-line page in the same run (same WebKit, same
// display, same processes: UI, web, network).
//
// Each run starts the program through WebKitWebDriver with a fresh HOME,
// takes the exec time from /proc/<pid>/stat and the first paint from the
// page's first-contentful-paint entry (performance.timeOrigin + startTime),
// waits 5 s, then sums RSS and PSS (/proc/<pid>/smaps_rollup) over the
// program and every process below it.
// Usage (under a display): node bench/bridge/startup.mjs <build dir> [runs]
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { Builder } from 'selenium-webdriver';
import { freePort, sleep, tempHome, waitFor } from '../../tests/e2e/support/app.mjs';

const build = process.argv[2] ?? 'build';
const runs = Number(process.argv[3] ?? 5);
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString());

function execEpochMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const start = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - uptime * 1000 + (start / clockTicks) * 1000;
}

function tree(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const all = [root];
  for (let i = 0; i < all.length; i += 1) {
    for (const [pid, parent] of parents) if (parent === all[i]) all.push(pid);
  }
  return all;
}

function memoryMiB(root) {
  let rss = 0;
  let pss = 0;
  for (const pid of tree(root)) {
    try {
      const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
    } catch { /* gone */ }
  }
  return { rss: rss / 1024, pss: pss / 1024 };
}

function pidOfWindow(title) {
  const line = execFileSync('wmctrl', ['-lp']).toString().split('\n')
    .find((l) => l.split(/\s+/).slice(4).join(' ').endsWith(title));
  return line ? Number(line.split(/\s+/)[2]) : null;
}

async function measure({ browserName, binary, url, title }) {
  const home = tempHome();
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'],
    { env: { ...process.env, ...home.env }, stdio: 'ignore' });
  try {
    await waitFor(() => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    }));
    const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    if (url) await driver.get(url);
    const paint = await waitFor(() => driver.executeScript(`
      const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
      return p ? performance.timeOrigin + p.startTime : null;`), { message: 'first paint' });
    const pid = await waitFor(() => pidOfWindow(title), { message: `window ${title}` });
    const firstPaint = paint - execEpochMs(pid);
    await sleep(5000);
    const memory = memoryMiB(pid);
    await driver.quit();
    return { firstPaint, ...memory };
  } finally {
    driverProcess.kill();
    await once(driverProcess, 'exit').catch(() => {});
    home.remove();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const page = join(tempHome().dir, 'reference.html');
writeFileSync(page, '<!doctype html><title>reference</title><p>Reference page</p>');

const rows = { velmora: [], reference: [] };
for (let i = 0; i < runs; i += 1) {
  rows.velmora.push(await measure({ browserName: 'velmora', binary: join(build, 'bin/velmora'), title: 'Velmora' }));
  rows.reference.push(await measure({ browserName: 'MiniBrowser', binary: miniBrowser, url: `file://${page}`, title: 'reference' }));
}
for (const key of ['firstPaint', 'rss', 'pss']) {
  const v = median(rows.velmora.map((r) => r[key]));
  const r = median(rows.reference.map((r) => r[key]));
  const unit = key === 'firstPaint' ? 'ms' : 'MiB';
  console.log(`${key}: velmora median ${v.toFixed(0)} ${unit} (runs: ${rows.velmora.map((x) => x[key].toFixed(0)).join(' ')}), ` +
    `MiniBrowser median ${r.toFixed(0)} ${unit}, ratio ${(v / r).toFixed(2)}`);
}
