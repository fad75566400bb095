// The first run in the real window, against the loopback model host: from
// checking this computer to the first streamed reply, then a second launch
// that opens straight to the chat. Along the way the screens are
// photographed at both window sizes, light and dark.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { photograph, readSetup, removeHome, serveModels, startDemo } from './setup-host.mjs';
import { tempHome, waitFor } from '../support/app.mjs';

let host;
const home = tempHome();
before(async () => { host = await serveModels(); });
after(async () => {
  await host?.stop();
  removeHome(home);
});

test('first run: check, choose, download, start and get a streamed reply', async () => {
  const app = await startDemo({ home });
  try {
    const { driver } = app;
    const js = (s, ...a) => driver.executeScript(s, ...a);

    const picker = await waitFor(async () => {
      const s = await readSetup(driver);
      return s.picker && s.rows.length === 2 ? s : null;
    }, { timeout: 60000, message: 'the picker after checking this computer' });
    assert.equal(picker.selected, 'compact', 'everyday chat recommends the small model');
    assert.deepEqual(picker.rows[0].slice(0, 2), ['Stories 260K Uncensored', 'Our pick']);
    assert.equal(picker.rows[0][3], '1.2 MB');
    assert.deepEqual(picker.accept, ['Download', '1.2 MB']);
    assert.equal(picker.failure, '');
    assert.match(await js('return document.querySelector("#hardware").textContent'), / for AI · .* free$/);
    const [verified, components] = await js(
      'return [document.querySelector("#verified summary").textContent, document.querySelector("#verified p").textContent.split("\\n")]');
    assert.ok(components.length > 0 && components.every((line) => line.startsWith('✓ ')));
    assert.equal(verified, `Components verified · ${components.length}/${components.length}`);
    await photograph(app, 'picker');

    await driver.findElement(By.css('#accept')).click();
    // The download of 1.2 MB is quick; the hand-over opens the workspace and
    // starts the engine with the new model.
    await waitFor(() => js('return !document.querySelector("#workspace").hidden'), { timeout: 60000, message: 'the workspace' });
    await waitFor(() => js('return document.querySelector(".composer").classList.contains("ready")'),
      { timeout: 90000, message: 'the engine to be ready' });
    assert.match(await js('return document.querySelector("#model").textContent'), /^Stories 260K {2}\/ {2}/);

    const draft = await driver.findElement(By.css('#draft'));
    await draft.sendKeys('Once upon a time', Key.ENTER);
    const reply = await waitFor(async () => {
      const [text, pending] = await js(`
        const body = document.querySelector('.lane article.msg-ai:last-child > p');
        return [body ? body.textContent : '', !!document.querySelector('#stop') && !document.querySelector('#stop').hidden];`);
      return !pending && text && !text.startsWith('Writing') ? text : null;
    }, { timeout: 90000, interval: 20, message: 'the first reply' });
    assert.ok(reply.trim().length > 0);
    // The tiny model never ends a story by itself: it writes until its small
    // context is full. The reply keeps all of it and says the chat is full,
    // neither failing the turn nor blaming the question.
    assert.equal(await js('return document.querySelector(".msg-ai [role=status]")?.textContent ?? null'),
      'This chat is full, so the reply stopped here. Start a new chat to go on.');
    await photograph(app, 'chat');

    // Back to the welcome view: the intro with its two disclosures, which
    // never stand open together.
    await driver.findElement(By.css('#sidebar .brand')).click();
    await waitFor(() => js('return !document.querySelector(".intro").hidden'), { message: 'the intro' });
    const [privacy, local] = await driver.findElements(By.css('.chapters summary'));
    await privacy.click();
    await local.click();
    assert.deepEqual(await js('return [...document.querySelectorAll(".chapters details")].map((d) => d.open)'), [false, true]);
    assert.match(await js('return document.querySelector("#availability").textContent'), /^Stories 260K\. Velmora checks/);
    await local.click();
    await photograph(app, 'welcome');
  } finally {
    await app.stop();
  }
});

test('a launch with the first chat done goes straight to the chat', async () => {
  const app = await startDemo({ home });
  try {
    const js = (s, ...a) => app.driver.executeScript(s, ...a);
    await waitFor(() => js('return !document.querySelector("#workspace").hidden'), { timeout: 60000, message: 'the workspace' });
    const state = await readSetup(app.driver);
    assert.equal(state.welcome, false);
    await waitFor(() => js('return document.querySelector(".composer").classList.contains("ready")'),
      { timeout: 90000, message: 'the engine to be ready' });
  } finally {
    await app.stop();
  }
});
