// The setup area when no model fits, in the real window: the models folder
// sits on a volume too small for either model.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { readSetup, removeHome, serveModels, startDemo } from './setup-host.mjs';
import { tempHome, waitFor } from '../support/app.mjs';

let host;
before(async () => { host = await serveModels(); });
after(async () => { await host?.stop(); });

test('with too little disk space for either model nothing can be approved', async (t) => {
  const home = tempHome();
  const small = join(home.dir, 'small');
  mkdirSync(small);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m', 'tmpfs', small], { stdio: 'ignore' });
  } catch {
    removeHome(home);
    t.skip('making a small volume needs permission to mount');
    return;
  }
  const app = await startDemo({ home, env: { XDG_DATA_HOME: small } });
  try {
    const blocked = await waitFor(async () => {
      const s = await readSetup(app.driver);
      return s.picker && s.rows.length === 2 ? s : null;
    }, { timeout: 60000, message: 'the picker' });
    assert.deepEqual(blocked.rows.map((row) => row[1]), ['Needs more disk space', 'Needs more disk space']);
    assert.equal(blocked.selected, null);
    assert.equal(blocked.failure, 'Close other apps or free up disk space, then check again.');
    assert.equal(blocked.approval, false);
    assert.equal(blocked.reason, '');
    assert.equal(blocked.refresh, true);
    assert.deepEqual(await app.driver.executeScript('return [...document.querySelectorAll("#choices input")].map((i) => i.disabled)'),
      [true, true]);
  } finally {
    await app.stop();
    execFileSync('umount', ['-l', small]);
    removeHome(home);
  }
});
