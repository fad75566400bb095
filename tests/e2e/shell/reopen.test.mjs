// WebKit's web process dies under the window while a reply streams: the
// window must come back by itself, say plainly what was lost, keep the
// engine it had, and answer the next question. And a streaming reply as a
// screen reader's user meets it: quiet while it is written, read once when
// it is done.
//
// A WebDriver session ends with the web process, so this journey drives the
// real window as a screen reader does, through the accessibility tree
// (support/atspi.py), and types with xdotool. The demo build and the tiny
// model answer for real.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

process.env.VELMORA_BIN = join(process.env.VELMORA_BUILD ?? '', 'bin', 'velmora-demo');
// GTK and WebKit join the accessibility bus only without this.
delete process.env.NO_AT_BRIDGE;
const { closeWindow, launch, sleep, tempHome, waitFor, windowOf } = await import('../support/app.mjs');
const { withTinyModel } = await import('../support/models.mjs');
const a11y = await import('../support/a11y.mjs');
const { alive, descendants } = await import('../support/processes.mjs');
const run = promisify(execFile);

const reopened = "Velmora's window closed unexpectedly and was reopened. Chats from this session could not be recovered.";
const writing = 'Writing a reply.';
const running = 'Running locally';

const named = (root, prefix) => descendants(root).filter((p) => p.name.startsWith(prefix)).map((p) => p.pid);

let app;
let pid;
const tree = () => a11y.a11yTree(pid);
const busy = (node) => node.states?.includes('busy');
// The chat's log and the reply in it (the last article), as the tree has them.
function lane(root) {
  const log = a11y.find(root, (n) => n.role === 'log');
  const articles = log ? log.children.filter((n) => n.role === 'article') : [];
  return { log, reply: articles.length > 1 ? articles.at(-1) : null, articles };
}

before(async () => {
  app = launch({ home: withTinyModel(tempHome()) });
  pid = app.child.pid;
  await waitFor(async () => a11y.byId(await tree(), 'start')?.states.includes('enabled'),
    { timeout: 90000, message: 'Start chatting in the accessibility tree' });
  await a11y.press(pid, 'start');
  await composerReady();
});

after(async () => {
  for (const engine of named(pid, 'llama-server')) {
    try { process.kill(engine, 'SIGCONT'); } catch { /* gone */ }
  }
  await app?.stop();
});

async function composerReady() {
  try {
    // The draft takes text while the engine still starts; the line under it
    // says when the engine answers.
    await waitFor(async () => {
      const root = await tree();
      return a11y.byId(root, 'draft')?.states.includes('editable')
        && a11y.find(root, (n) => (n.text ?? '').endsWith(running));
    }, { timeout: 120000, message: 'the engine to answer' });
  } catch (error) {
    console.log(a11y.outline(await tree().catch(() => null)));
    throw error;
  }
}

// Types a question into the composer as a person would and leaves it there.
async function typeQuestion(text) {
  const window = await waitFor(() => windowOf(pid), { message: 'the window' });
  await run('xdotool', ['windowactivate', '--sync', String(Number(window))]).catch(() => {});
  await a11y.focus(pid, 'draft');
  await run('xdotool', ['type', '--delay', '15', text]);
  await waitFor(async () => a11y.byId(await tree(), 'send')?.states.includes('enabled'),
    { message: 'Send to be offered' });
}

// The reply has ended when nothing is busy and it offers its actions.
const settled = () => waitFor(async () => {
  const root = await tree();
  const { reply } = lane(root);
  return reply && !a11y.find(root, busy) && a11y.find(reply, (n) => n.name === 'Copy') ? root : null;
}, { timeout: 90000, message: 'the reply to end' });

// Sends the question in the composer with the engine stopped, then lets the
// engine run bit by bit until the reply has its first words, and leaves it
// stopped there: a reply of the tiny model is otherwise over in a moment.
// The caller lets the engine go on (SIGCONT).
async function sendMidStream(engine) {
  process.kill(engine, 'SIGSTOP');
  await a11y.press(pid, 'send');
  return a11y.stepUntilWriting(pid, engine, writing);
}

test('a web process killed mid-reply: the window reopens, says so, and chats on the same engine', async () => {
  const [engine] = named(pid, 'llama-server');
  assert.ok(engine, JSON.stringify(descendants(pid)));
  const [web] = named(pid, 'WebKitWebProces');
  assert.ok(web, JSON.stringify(descendants(pid)));

  await typeQuestion('Tell me a story about a cat');
  try {
    const caught = await sendMidStream(engine);
    assert.ok(caught.frozen, `the reply was never seen mid-stream: ${JSON.stringify(caught)}`);
    // The reply is being written: the page's part of the window is still the old one.
    const { reply } = lane(await tree());
    assert.ok(reply && busy(reply), 'the reply is busy while it streams');

    process.kill(web, 'SIGKILL');
  } finally {
    process.kill(engine, 'SIGCONT');
  }

  // The page comes back by itself in a new web process, with the notice.
  const notice = await waitFor(async () => {
    const root = await tree();
    return a11y.find(root, (n) => n.attributes?.['xml-roles'] === 'alert' && a11y.textUnder(n).includes(reopened));
  }, { timeout: 60000, message: 'the reopened notice' });
  assert.ok(notice);
  const [web2] = named(pid, 'WebKitWebProces');
  assert.ok(web2 && web2 !== web, 'a new web process');
  // The engine that served the lost page serves the new one: same process.
  // The first chat never ended, yet the chat goes on without the welcome view.
  await composerReady();
  assert.equal(a11y.byId(await tree(), 'welcome'), null, 'the welcome view is not offered again');
  assert.deepEqual(named(pid, 'llama-server'), [engine], 'the engine was taken over, not started again');
  assert.equal(lane(await tree()).articles.length, 0, 'the lost chat is not shown as if it were there');

  await typeQuestion('Once upon a time');
  await a11y.press(pid, 'send');
  const root = await settled();
  const { reply } = lane(root);
  assert.ok(a11y.textUnder(reply).replace(writing, '').trim().length > 0, 'the new question has an answer');
  assert.deepEqual(named(pid, 'llama-server'), [engine]);
});

test('a streaming reply is quiet to a screen reader and read once when it ends', async () => {
  await a11y.press(pid, 'new');
  await composerReady();
  await typeQuestion('Tell me about a dog');
  const [engine] = named(pid, 'llama-server');
  const events = await a11y.watchEvents(pid);
  let heard;
  let during;
  try {
    try {
      const caught = await sendMidStream(engine);
      assert.ok(caught.frozen, `the reply was never seen mid-stream: ${JSON.stringify(caught)}`);
      during = lane(await tree());
    } finally {
      process.kill(engine, 'SIGCONT');
    }
    await settled();
  } finally {
    heard = await events.stop();
  }
  const ended = lane(await tree());

  // The chat is a log (a polite live region); the reply in it is busy while
  // it is written, which tells a screen reader to wait for it.
  assert.equal(during.log.attributes.live, 'polite');
  assert.ok(busy(during.reply), 'busy while streaming');
  assert.ok(!busy(ended.reply), 'not busy once ended');
  assert.match(a11y.textUnder(ended.reply), /\w{3}/, 'the finished reply reads as text');

  // What a screen reader hears from the moment the reply starts: the pieces
  // come inside the busy reply, and at its end the log gains the reply once,
  // not the question (or the chat before it) a second time.
  const said = heard.heard;
  const from = said.findIndex((e) => e.busy);
  const inside = said.filter((e) => e.busy);
  const articles = said.slice(from).filter((e) =>
    e.type.startsWith('object:children-changed:add') && e.role === 'log' && e.child === 'article');
  console.log(`one reply, to a screen reader: ${JSON.stringify(heard.counts)}; `
    + `${inside.length} inside the busy reply (${inside.filter((e) => e.type.includes('text-changed')).length} `
    + `text changes); articles the log gained once it ended: ${articles.length}`);
  assert.ok(from >= 0, 'nothing was heard from the busy reply');
  assert.equal(articles.length, 1, JSON.stringify(articles));
});

test('closing the window leaves no process behind', async () => {
  const helpers = descendants(pid);
  assert.ok(helpers.some((p) => p.name === 'llama-server'), JSON.stringify(helpers));
  await closeWindow(await windowOf(pid));
  const exited = await app.exited;
  assert.equal(exited.code, 0, app.stderr());
  // WebKit's helpers notice their parent is gone a moment later.
  await waitFor(() => !helpers.some((p) => alive(p.pid)), { timeout: 15000, message: 'every helper process to end' })
    .catch(() => assert.deepEqual(helpers.filter((p) => alive(p.pid)), [], 'processes left after the close'));
});
