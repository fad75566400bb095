// WebKit's web process ending under the window, in the real window against
// the shipped engine with the tiny model: killed while a reply streams, then
// aborted while idle. Each time the page comes back in a new web process,
// says that this session's chats are gone, takes over the same engine
// process (no new start) and answers a new chat.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Key } from 'selenium-webdriver';

process.env.VELMORA_BIN = join(process.env.VELMORA_BUILD ?? '', 'bin', 'velmora-demo');
const { startChatting, tempHome, waitFor } = await import('../support/app.mjs');
const { withTinyModel } = await import('../support/models.mjs');

const reopenedText = "Velmora's window closed unexpectedly and was reopened. Chats from this session could not be recovered.";

function processes() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [state, ppid, pgid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      found.push({ pid: Number(entry), ppid: Number(ppid), pgid: Number(pgid), state, cmdline });
    } catch { /* gone */ }
  }
  return found;
}

// The engine: the application's child running llama-server.
const engines = (app) => processes().filter((p) => p.ppid === app.pid && p.cmdline.includes('llama-server') && p.state !== 'Z');

// WebKit's web processes anywhere below the application.
function webProcesses(app) {
  const all = processes();
  const below = new Set([app.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) if (below.has(p.ppid) && !below.has(p.pid)) { below.add(p.pid); grew = true; }
  }
  return all.filter((p) => below.has(p.pid) && p.pid !== app.pid && p.cmdline.includes('WebKitWebProcess') && p.state !== 'Z');
}

const readPage = (driver) => driver.executeScript(`
  const $ = (s) => document.querySelector(s);
  const last = $('.lane').lastElementChild;
  return {
    reopened: $('#reopened').hidden ? null : $('#reopened p').textContent,
    welcome: !$('#welcome').hidden,
    workspace: !$('#workspace').hidden,
    model: $('#model').textContent,
    threads: [...$('#threads').children].map((row) => row.textContent),
    messages: $('.lane').children.length,
    streaming: !$('#stop').hidden,
    ready: $('.composer').classList.contains('ready'),
    reply: last && last.classList.contains('msg-ai') ? {
      text: last.firstElementChild.textContent,
      pending: !last.querySelector('.msg-actions'),
    } : null,
  };`);

async function send(driver, text) {
  await driver.findElement({ css: '#draft' }).sendKeys(text, Key.ENTER);
}

// Resolves in node the moment the pending reply shows its first text.
async function untilFirstText(driver) {
  await driver.executeScript(`
    window.__first = false;
    const lane = document.querySelector('.lane');
    new MutationObserver((_, observer) => {
      const last = lane.lastElementChild;
      if (!last || !last.classList.contains('msg-ai') || last.querySelector('.msg-actions')) return;
      if (last.firstElementChild.classList.contains('working') || last.firstElementChild.textContent === '') return;
      window.__first = true;
      observer.disconnect();
      window.__onFirst?.();
    }).observe(lane, { subtree: true, childList: true, characterData: true });`);
  return () => driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    if (window.__first) done(true); else window.__onFirst = () => done(true);`);
}

let app;
let engine;
const home = withTinyModel(tempHome());
before(async () => {
  app = await startChatting({ home });
  [engine] = engines(app);
  assert.ok(engine, 'the engine runs as a child of the application');
});
after(async () => {
  await app?.stop();
  home.remove();
});

async function reopenedAndAnswering(label) {
  const { driver } = app;
  const page = await waitFor(async () => {
    const state = await readPage(driver);
    return state.reopened !== null ? state : null;
  }, { timeout: 60000, message: `the page to come back after ${label}` });
  assert.equal(page.reopened, reopenedText);
  assert.equal(page.messages, 0, 'no message of the ended page is shown');
  assert.ok(!page.threads.some((title) => /story|upon/.test(title)), `no chat of the ended page is listed: ${page.threads}`);
  if (page.welcome) await driver.findElement({ css: '#start' }).click();
  const ready = await waitFor(async () => {
    const state = await readPage(driver);
    return state.workspace && state.ready ? state : null;
  }, { timeout: 60000, message: `the composer after ${label}` });
  assert.match(ready.model, /Running locally$/);
  assert.deepEqual(engines(app).map((p) => p.pid), [engine.pid], `the same engine process after ${label}`);

  await send(driver, 'Once upon a time');
  const answered = await waitFor(async () => {
    const state = await readPage(driver);
    return !state.streaming && state.reply && !state.reply.pending ? state : null;
  }, { timeout: 60000, message: `the new chat's reply after ${label}` });
  assert.notEqual(answered.reply.text.trim(), '');
  assert.deepEqual(engines(app).map((p) => p.pid), [engine.pid]);
  await driver.findElement({ css: '#reopened button' }).click();
  assert.equal((await readPage(driver)).reopened, null);
}

test('killed while a reply streams, the window comes back and chats on the same engine', async () => {
  const { driver } = app;
  // The tiny model answers in well under a second: the engine is held still
  // at its first piece, so the kill surely lands while the reply streams.
  const firstText = await untilFirstText(driver);
  await send(driver, 'Tell me a story');
  await firstText();
  process.kill(-engine.pgid, 'SIGSTOP');
  try {
    const page = await readPage(driver);
    assert.ok(page.streaming && page.reply?.pending, 'the reply is still streaming');
    const victims = webProcesses(app);
    assert.ok(victims.length > 0, 'the web process is found');
    for (const p of victims) process.kill(p.pid, 'SIGKILL');
  } finally {
    // Well within the engine's health check, so the supervisor keeps it.
    await new Promise((resolve) => setTimeout(resolve, 300));
    process.kill(-engine.pgid, 'SIGCONT');
  }
  await reopenedAndAnswering('SIGKILL');
});

test('aborted while idle, the window comes back again', async () => {
  const victims = webProcesses(app);
  assert.ok(victims.length > 0);
  for (const p of victims) process.kill(p.pid, 'SIGABRT');
  await reopenedAndAnswering('SIGABRT');
});
