// Downloads in the real window: pause then resume, cancel back to the
// picker, and a saved download that changed behind the picker's back. The
// model host stalls once mid-file (below the demo build's stall limit), which
// leaves time to press the buttons while the download runs.
import assert from 'node:assert/strict';
import { readdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { modelsDir, photograph, readSetup, removeHome, serveModels, startDemo } from './setup-host.mjs';
import { sleep, tempHome, waitFor } from '../support/app.mjs';

let host;
before(async () => { host = await serveModels('stall_at=600000&stall_ms=2800'); });
after(async () => { await host?.stop(); });

const pickerWithModels = (driver) => waitFor(async () => {
  const s = await readSetup(driver);
  return s.picker && s.rows.length === 2 ? s : null;
}, { timeout: 60000, message: 'the picker' });

// Accepts the selection and waits until the first progress value arrives.
async function startDownload(driver) {
  await driver.findElement(By.css('#accept')).click();
  return waitFor(async () => {
    const s = await readSetup(driver);
    return s.transfer && s.pause.enabled ? s : null;
  }, { timeout: 30000, message: 'the download to start' });
}

test('pause holds the download still; resume finishes it and opens the chat', async () => {
  const home = tempHome();
  const app = await startDemo({ home });
  try {
    const { driver } = app;
    await pickerWithModels(driver);
    const started = await startDownload(driver);
    assert.equal(started.pause.text, 'Pause');
    assert.match(started.percent, /^(<1|\d{1,3})%$/);
    assert.equal(await driver.executeScript('return document.querySelector("#download-mark h2").textContent'),
      'Stories 260K Uncensored');

    await driver.findElement(By.css('#pause')).click();
    const paused = await waitFor(async () => {
      const s = await readSetup(driver);
      return s.phase === 'Paused' ? s : null;
    }, { timeout: 15000, message: 'the paused state' });
    assert.deepEqual(paused.pause, { text: 'Resume', enabled: true, shown: true });
    assert.equal(paused.speed, '');
    assert.equal(await driver.executeScript('return document.querySelector("#download-mark").classList.contains("working")'), false);
    await sleep(1000);
    assert.equal((await readSetup(driver)).amount, paused.amount, 'nothing arrives while paused');
    await photograph(app, 'download');

    await driver.findElement(By.css('#pause')).click();
    await waitFor(async () => (await readSetup(driver)).workspace, { timeout: 30000, message: 'the hand-over after resuming' });
  } finally {
    await app.stop();
    removeHome(home);
  }
});

test('cancel returns to the picker without an error', async () => {
  const home = tempHome();
  const app = await startDemo({ home });
  try {
    const { driver } = app;
    await pickerWithModels(driver);
    await startDownload(driver);
    await driver.findElement(By.css('#cancel')).click();
    assert.equal((await readSetup(driver)).phase, 'Cancelling download');
    const back = await pickerWithModels(driver);
    assert.equal(back.failure, '');
    assert.equal(back.transfer, false);
    // A cancelled download deletes its partial file, so the fresh report
    // offers the whole file again.
    assert.equal(back.rows[0][3], '1.2 MB');
    assert.deepEqual(back.accept, ['Download', '1.2 MB']);
  } finally {
    await app.stop();
    removeHome(home);
  }
});

test('a saved download that changed is refused with its text and the fresh size', async () => {
  const home = tempHome();
  try {
    // Leave a partial download behind: pause it, then quit.
    const first = await startDemo({ home });
    try {
      await pickerWithModels(first.driver);
      await startDownload(first.driver);
      // A pause that lands before the first read leaves an empty partial
      // file, which is nothing to resume: wait for data on disk first. The
      // host's stall holds the rest back meanwhile.
      await waitFor(() => readdirSync(modelsDir(home))
        .some((name) => name.endsWith('.part') && statSync(join(modelsDir(home), name)).size > 0),
      { timeout: 30000, message: 'the first bytes on disk' });
      await first.driver.findElement(By.css('#pause')).click();
      await waitFor(async () => (await readSetup(first.driver)).phase === 'Paused', { timeout: 15000, message: 'the paused state' });
    } finally {
      await first.stop();
    }

    const app = await startDemo({ home });
    try {
      const { driver } = app;
      const resumable = await pickerWithModels(driver);
      assert.equal(resumable.selected, 'compact', 'the partial download is preselected');
      assert.equal(resumable.accept[0], 'Resume download');
      assert.match(resumable.rows[0][3], /^\d+ KB \/ 1\.2 MB$/);

      // The partial download loses its record while the picker shows it.
      for (const name of readdirSync(modelsDir(home))) {
        if (name.endsWith('.part.meta')) rmSync(join(modelsDir(home), name));
      }
      await driver.findElement(By.css('#accept')).click();
      const refused = await waitFor(async () => {
        const s = await readSetup(driver);
        return s.picker && s.failure ? s : null;
      }, { timeout: 30000, message: 'the refusal' });
      assert.equal(refused.failure, 'The saved download changed. Check the new size before continuing.');
      assert.equal(refused.rows[0][3], '1.2 MB');
      assert.deepEqual(refused.accept, ['Download', '1.2 MB']);
    } finally {
      await app.stop();
    }
  } finally {
    removeHome(home);
  }
});
