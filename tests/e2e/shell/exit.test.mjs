// The exit hook runs however the application ends, and a missing display
// ends it with a clear message.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { closeWindow, launch, sleep, tempHome, testBinDir, waitFor, windowOf } from '../support/app.mjs';

const probe = join(testBinDir ?? '', 'velmora-exit-probe');

for (const [how, end] of [
  // A close request sent while the window manager is still taking the window
  // on can be lost; a user would click again, and so does the test.
  ['the window is closed', async (app, window) => {
    for (let i = 0; i < 5 && app.child.exitCode === null; i += 1) {
      await closeWindow(window);
      await Promise.race([app.exited, sleep(1000)]);
    }
  }],
  ['SIGTERM arrives', (app) => app.child.kill('SIGTERM')],
  ['SIGINT arrives', (app) => app.child.kill('SIGINT')],
]) {
  test(`the exit hook runs when ${how}`, async () => {
    const home = tempHome();
    const mark = join(home.dir, 'exit-mark');
    const app = launch({ program: probe, home, env: { VELMORA_EXIT_MARK: mark } });
    try {
      const window = await waitFor(() => windowOf(app.child.pid), { message: 'the window to appear' });
      await end(app, window);
      const exit = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('hung'), 15000))]);
      assert.deepEqual(exit, { code: 0, signal: null }, app.stderr());
      assert.ok(existsSync(mark), 'the exit hook did not run');
    } finally {
      await app.stop();
      home.remove();
    }
  });
}

test('without a display it says why it could not start and fails', async () => {
  const app = launch({ env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  try {
    const exit = await app.exited;
    assert.notEqual(exit.code, 0);
    assert.match(app.stderr(), /^could not start Velmora: .+/);
  } finally {
    await app.stop();
  }
});
