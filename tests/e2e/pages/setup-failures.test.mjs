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

const mountSmall = 'mount -t tmpfs -o size=64m tmpfs "$0"';

// A 64 MB volume at `dir`. Root mounts it; anyone else mounts it in a user and
// mount namespace of their own and runs the driver and the application in
// it, as their own user again (a nested user namespace), so only they see it.
// Returns { driverPrefix, unmount } or { why } when neither way works here.
function smallVolume(dir) {
  if (process.getuid() === 0) {
    try {
      execFileSync('sh', ['-c', mountSmall, dir], { stdio: 'pipe' });
      return { driverPrefix: [], unmount: () => execFileSync('umount', ['-l', dir]) };
    } catch (error) {
      return { why: `root could not mount a small volume: ${error.stderr.toString().trim()}` };
    }
  }
  try {
    execFileSync('unshare', ['-rm', 'sh', '-c', mountSmall, dir], { stdio: 'pipe' });
  } catch (error) {
    return { why: `making a small volume needs root or user namespaces: ${error.stderr.toString().trim()}` };
  }
  const again = `--map-user=${process.getuid()}`;
  const group = `--map-group=${process.getgid()}`;
  return {
    driverPrefix: ['unshare', '-rm', 'sh', '-c', `${mountSmall} && exec "$@"`, dir,
      'unshare', '-U', again, group],
    unmount: () => {},
  };
}

test('with too little disk space for either model nothing can be approved', async (t) => {
  const home = tempHome();
  const small = join(home.dir, 'small');
  mkdirSync(small);
  const volume = smallVolume(small);
  if (volume.why) {
    removeHome(home);
    t.skip(volume.why);
    return;
  }
  const app = await startDemo({ home, env: { XDG_DATA_HOME: small }, driverPrefix: volume.driverPrefix });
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
    volume.unmount();
    removeHome(home);
  }
});
