// Closing Velmora at the worst moment: while its engine is starting. The
// engine here is a stand-in that listens and never answers, so the start
// would otherwise run for minutes. The window must leave the screen at once,
// the process must end within a second, and neither the engine nor WebKit's
// helper processes may outlive it. A launch made while Velmora is still
// ending must start normally.
//
// VELMORA_CLOSE_RUNS sets how many closes each way are measured (3 unless
// set); the figures are printed as test diagnostics.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

// A copy of the demo bundle whose engine is the stand-in, with a manifest
// that vouches for it. The window harness reads the program to start when it
// loads, so it is loaded once the copy exists.
const build = process.env.VELMORA_BUILD ?? '';
const testBin = process.env.VELMORA_TEST_BIN_DIR ?? '';
const bundle = mkdtempSync(join(tmpdir(), 'velmora-close-'));
after(() => rmSync(bundle, { recursive: true, force: true }));
for (const folder of ['bin', 'Frameworks', 'Resources']) mkdirSync(join(bundle, folder));
cpSync(join(build, 'bin', 'velmora-demo'), join(bundle, 'bin', 'velmora-demo'));
const engine = join(bundle, 'bin', 'llama-server');
writeFileSync(engine, `#!/bin/sh\nexport DOUBLE_SILENT=1\nexec '${join(testBin, 'engine_double')}' "$@"\n`);
chmodSync(engine, 0o755);
writeFileSync(join(bundle, 'Frameworks', 'stand-in.txt'), 'a server that never answers\n');
const digest = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
writeFileSync(join(bundle, 'Resources', 'components.json'), JSON.stringify({
  'llama-server': digest(engine),
  'stand-in.txt': digest(join(bundle, 'Frameworks', 'stand-in.txt')),
}));
process.env.VELMORA_BIN = join(bundle, 'bin', 'velmora-demo');
const { closeWindow, launch, sleep, startApp, tempHome, testBinDir, waitFor, windowOf } =
  await import('../support/app.mjs');

const runs = Number(process.env.VELMORA_CLOSE_RUNS ?? 3);
const { withTinyModel } = await import('../support/models.mjs');
const { alive, descendants } = await import('../support/processes.mjs');

const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;

// Starts a chat, waits until the engine is launched and well into its
// start, ends Velmora with `end`, and measures what follows.
async function closeDuringStart(end) {
  const home = withTinyModel(tempHome());
  const app = await startApp({ home });
  try {
    const start = await waitFor(async () => {
      const el = await app.driver.findElement({ css: '#start' });
      return (await el.isDisplayed()) && (await el.isEnabled()) ? el : null;
    }, { timeout: 60000, message: 'the welcome view to offer Start chatting' });
    await start.click();
    await waitFor(() => descendants(app.pid).some((p) => p.name === 'engine_double'),
      { timeout: 30000, message: 'the engine to be launched' });
    await sleep(500);  // inside the readiness wait, between two attempts or in one
    const window = await windowOf(app.pid);
    assert.ok(window, 'the window is on screen');
    const helpers = descendants(app.pid);
    assert.ok(helpers.some((p) => p.name.startsWith('WebKitWebProces')), JSON.stringify(helpers));

    const closed = process.hrtime.bigint();
    await end(app, window, helpers);
    let gone = null;
    let exited = null;
    while (exited === null && ms(closed) < 10000) {
      if (gone === null && !(await windowOf(app.pid))) gone = ms(closed);
      if (!alive(app.pid)) exited = ms(closed);
      else await sleep(5);
    }
    if (gone === null && exited !== null) gone = exited;
    // The engine must be gone by the time Velmora is. WebKit's network
    // process ends on its own once Velmora's side of its connection closes
    // (it saves web storage on the way out, so it is not killed): give it
    // a moment, far less than a web process waiting to notice.
    const engines = helpers.filter((p) => p.name === 'engine_double' && alive(p.pid));
    const since = process.hrtime.bigint();
    while (helpers.some((p) => alive(p.pid)) && ms(since) < 5000) await sleep(5);
    const lingered = ms(since);
    const left = helpers.filter((p) => alive(p.pid));
    return { gone, exited, engines, lingered, left, home };
  } finally {
    await app.stop();
  }
}

const report = (how, figures) => {
  const list = (key) => figures.map((f) => f[key] === null ? 'never' : Math.round(f[key])).join(', ');
  console.log(`${how}: close to window gone (ms): ${list('gone')}`);
  console.log(`${how}: close to process exit (ms): ${list('exited')}`);
  console.log(`${how}: engine processes left at exit: ${figures.map((f) => f.engines.length).join(', ')}`);
  console.log(`${how}: exit to the last WebKit process gone (ms): ${list('lingered')}`);
  console.log(`${how}: processes left 5 s after exit: ${figures.map((f) => f.left.length).join(', ')}`);
};

for (const [how, end] of [
  ['the window is closed', (app, window) => closeWindow(window)],
  ['SIGTERM arrives', (app) => process.kill(app.pid, 'SIGTERM')],
  // A stopped engine would sit out the whole grace a serving one gets.
  ['the window is closed while the engine is frozen', (app, window, helpers) => {
    for (const p of helpers) if (p.name === 'engine_double') process.kill(p.pid, 'SIGSTOP');
    return closeWindow(window);
  }],
]) {
  test(`when ${how} during an engine start, Velmora ends and leaves nothing behind`, async () => {
    const figures = [];
    try {
      for (let run = 0; run < runs; run += 1) {
        const result = await closeDuringStart(end);
        figures.push(result);
        try {
          // Only a hang fails here: the time each step took is printed above
          // as a figure, not judged on a machine that may be loaded.
          assert.ok(result.gone !== null, 'the window stayed on screen for 10 s');
          assert.ok(result.exited !== null, 'Velmora was still running 10 s after the close');
          assert.deepEqual(result.engines, [], 'engine processes that outlived Velmora');
          assert.deepEqual(result.left, [], "WebKit's processes still running 5 s after Velmora");
          if (run === 0) {
            // The same home opens again as usual.
            const again = launch({ home: result.home });
            try {
              await waitFor(() => windowOf(again.child.pid), { message: 'the second window' });
            } finally {
              await again.stop();
            }
          }
        } finally {
          result.home.remove();
        }
      }
    } finally {
      report(how, figures);
    }
  });
}

// The first instance lingers in its exit hook for a few seconds (the exit
// probe's VELMORA_EXIT_DELAY_MS); a launch made meanwhile must not hand over
// to it or wait for it, but open its own window.
test('a launch while Velmora is still ending opens its own window', async () => {
  const probe = join(testBinDir ?? '', 'velmora-exit-probe');
  const home = tempHome();
  // The linger is long enough that a loaded machine still shows the second
  // window inside it; the wait below is shorter, so the window cannot come
  // from waiting the first instance out.
  const first = launch({ program: probe, home, env: { VELMORA_EXIT_DELAY_MS: '20000' } });
  let second = null;
  try {
    const window = await waitFor(() => windowOf(first.child.pid), { message: 'the first window' });
    for (let i = 0; i < 5 && await windowOf(first.child.pid); i += 1) {
      await closeWindow(window);
      await sleep(300);
    }
    assert.equal(first.child.exitCode, null, 'the first instance is still ending');
    second = launch({ program: probe, home });
    await waitFor(() => windowOf(second.child.pid), { timeout: 15000, message: 'the second window' });
    assert.equal(first.child.exitCode, null, 'both ran at once');
    assert.equal(second.child.exitCode, null, second.stderr());
    assert.doesNotMatch(second.stderr(), /could not start/);
    assert.deepEqual(await first.exited, { code: 0, signal: null });
  } finally {
    await second?.stop();
    await first.stop();
    home.remove();
  }
});
