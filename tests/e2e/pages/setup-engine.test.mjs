// An engine file that no longer matches its manifest, in the real window:
// the check stops with its text and offers to check again.
import assert from 'node:assert/strict';
import { appendFileSync, cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { readSetup, startDemo } from './setup-host.mjs';

// A copy of the demo bundle whose engine differs from its manifest by one
// byte. The window harness reads the program to start when it loads, so it
// is loaded once the copy exists.
const build = process.env.VELMORA_BUILD;
const bundle = mkdtempSync(join(tmpdir(), 'velmora-bundle-'));
after(() => rmSync(bundle, { recursive: true, force: true }));
mkdirSync(join(bundle, 'bin'));
cpSync(join(build, 'bin', 'velmora-demo'), join(bundle, 'bin', 'velmora-demo'));
symlinkSync(join(build, 'bin', 'llama-server'), join(bundle, 'bin', 'llama-server'));
cpSync(join(build, 'Frameworks'), join(bundle, 'Frameworks'), { recursive: true });
cpSync(join(build, 'Resources'), join(bundle, 'Resources'), { recursive: true });
appendFileSync(join(bundle, 'Frameworks', 'libllama.so.0'), '\n');
process.env.VELMORA_BIN = join(bundle, 'bin', 'velmora-demo');
const { waitFor } = await import('../support/app.mjs');

test('a damaged engine file stops the check with its text', async () => {
  const app = await startDemo();
  try {
    const failed = await waitFor(async () => {
      const s = await readSetup(app.driver);
      return !s.checking && s.failure ? s : null;
    }, { timeout: 60000, message: 'the failed check' });
    assert.equal(failed.failure, 'An engine file is missing or damaged. Reinstall Velmora and try again.');
    assert.equal(failed.refresh, true);
    assert.equal(failed.picker, false);
    assert.equal(failed.workspace, false);
  } finally {
    await app.stop();
  }
});
