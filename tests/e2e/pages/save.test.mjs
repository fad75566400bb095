// Saving a chat in the real window: the header's Save chat opens GTK's own
// save dialog, driven here as a person would (keys typed into it with
// xdotool), and the file is read back. A folder that takes no files refuses
// the write: the page says so and the chat stays.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';

process.env.VELMORA_BIN = join(process.env.VELMORA_BUILD ?? '', 'bin', 'velmora-demo');
const { shotsDir, sleep, startChatting, tempHome, waitFor } = await import('../support/app.mjs');
const { withTinyModel } = await import('../support/models.mjs');
const run = promisify(execFile);

const saved = 'Chat saved. The file is yours; Velmora keeps no copy.';
const refused = 'Could not save the chat there. Choose another folder.';
const folder = mkdtempSync(join(tmpdir(), 'velmora-saved-'));

let app;
let driver;
before(async () => {
  app = await startChatting({ home: withTinyModel(tempHome()) });
  driver = app.driver;
});
after(async () => {
  const home = app?.home;
  await app?.stop();
  home?.remove();
  await unlock(join(folder, 'locked'));
  rmSync(folder, { recursive: true, force: true });
});

// A folder that takes no new files: read-only for a user, immutable for
// root (whom permissions do not stop).
const root = process.getuid() === 0;
const lock = (dir) => (root ? run('chattr', ['+i', dir]) : run('chmod', ['0555', dir]));
const unlock = (dir) => (root ? run('chattr', ['-i', dir]) : run('chmod', ['0755', dir])).catch(() => {});

const js = (script, ...args) => driver.executeScript(script, ...args);
const status = () => js('return document.querySelector("#status").textContent');

// Waits for GTK's save dialog, then types into its focused name field as a
// person would: select what it offers, type the whole path, press Enter (or
// Escape to cancel).
async function answerDialog(path) {
  const found = await waitFor(async () => {
    try {
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Save chat$']);
      return stdout.trim().split('\n')[0] || null;
    } catch {
      return null;
    }
  }, { timeout: 20000, message: 'the save dialog' });
  await run('xdotool', ['windowactivate', '--sync', found]).catch(() => {});
  await waitFor(async () => (await run('xdotool', ['getactivewindow'])).stdout.trim() === String(Number(found)),
    { timeout: 10000, message: 'the save dialog to take the focus' });
  await sleep(300);
  if (path === null) {
    await run('xdotool', ['key', 'Escape']);
  } else {
    await run('xdotool', ['key', 'ctrl+a']);
    await run('xdotool', ['type', '--delay', '15', path]);
    await run('xdotool', ['key', 'Return']);
  }
  await waitFor(async () => {
    try {
      await run('xdotool', ['search', '--onlyvisible', '--name', '^Save chat$']);
      return false;
    } catch {
      return true;
    }
  }, { timeout: 20000, message: 'the save dialog to close' });
}

test('a chat is saved through the save dialog, as Markdown, and a refused write keeps it', async () => {
  await driver.findElement({ css: '#draft' }).sendKeys('Tell me a story', Key.ENTER);
  await waitFor(() => js('return !!document.querySelector(".lane .msg-ai .msg-actions")'), { timeout: 90000, message: 'the reply' });
  const reply = await js('return document.querySelector(".lane .msg-ai .answer").textContent');
  assert.ok(reply.length > 20);

  // Cancelled: nothing is written and nothing is said.
  await driver.findElement({ css: '#save' }).click();
  await answerDialog(null);
  await waitFor(() => js('return !document.querySelector("#save").disabled'), { message: 'Save chat again' });
  assert.equal(await status(), '');
  assert.deepEqual(readdirSync(folder), []);

  const target = join(folder, 'story.md');
  await driver.findElement({ css: '#save' }).click();
  await answerDialog(target);
  await waitFor(async () => (await status()) === saved, { message: 'the saved note' });
  const text = readFileSync(target, 'utf8');
  assert.match(text, /^# Tell me a story\n\nModel: [^\n]+ {2}\nSaved: \d{4}-\d\d-\d\d \d\d:\d\d\n\n## You\n\nTell me a story\n\n## [^\n]+\n\n/);
  // The reply as the model wrote it; the page shows its paragraphs apart.
  const words = (value) => value.replace(/\s+/g, ' ').trim();
  assert.ok(words(text).includes(words(reply).slice(0, 200)), 'the reply is in the file');
  assert.deepEqual(readdirSync(folder), ['story.md'], 'nothing else is written');
  mkdirSync(shotsDir, { recursive: true });
  copyFileSync(target, join(shotsDir, 'saved-chat.md'));

  // A folder that refuses the write.
  const locked = join(folder, 'locked');
  mkdirSync(locked);
  await lock(locked);
  const lane = await js('return document.querySelector(".lane").textContent');
  await driver.findElement({ css: '#save' }).click();
  await answerDialog(join(locked, 'story.md'));
  await waitFor(async () => (await status()) === refused, { message: 'the refusal' });
  assert.equal(await js('return document.querySelector(".lane").textContent'), lane, 'the chat stays');
  assert.equal(await js('return document.querySelector("#save").disabled'), false);
  assert.deepEqual(readdirSync(locked), []);
  await unlock(locked);
});
