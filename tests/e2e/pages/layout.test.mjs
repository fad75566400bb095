// Every screen keeps its layout at every window size and with any content,
// and the keyboard user keeps their place. One real window walks the screens
// a person meets, from the welcome view through the setup picker, the
// library and a download to the chat, at four window sizes, light and dark,
// with stress content: an 80-character first message, a 300-character word
// with no break, an Arabic chat, a title of 40 emoji, 30 chats in the sidebar. In each it checks the rules of
// layout-check.mjs and keeps a picture in the shots folder
// (layout-STATE-WxH-THEME.png). Failures name the state, size, theme and
// element, and are also written to layout-failures.txt there.
//
// Transient states are held still with real parts: the model host sends
// slowly, and the engine is frozen (SIGSTOP) to hold a reply open.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';
import { modelsDir, serveModels } from './setup-host.mjs';
import { contrasts, layoutProblems } from './layout-check.mjs';
import { shotsDir, sleep, startApp, tempHome, waitFor } from '../support/app.mjs';

const SIZES = [[520, 480], [700, 560], [960, 640], [1600, 1000]];
const NARROW = SIZES.filter(([width]) => width <= 760);
const THEMES = ['light', 'dark'];
const FIRST_MESSAGE = 'Could you tell me a short story about a lighthouse keeper and a lost blue whale?';
const LONG_WORD = 'Pneumonoultramicroscopicsilicovolcanoconiosis'.repeat(7).slice(0, 300);
const ARABIC = 'هل يمكنك أن تحكي لي قصة قصيرة عن حارس منارة وحوت أزرق ضائع؟';
const EMOJI = `1 ${[...'🌍🐋🏮🚢🌊🌙🌟🐟🦀🐚'].join('').repeat(4)}`; // 40 emoji of two UTF-16 units

// Types `text` into the draft as an input method would: WebDriver's keys
// cover only what the keyboard has.
const compose = (text) => js(`
  const draft = document.querySelector('#draft');
  draft.value = arguments[0];
  draft.dispatchEvent(new Event('input'));`, text);

// A reply written in Markdown, with a code line of 300 characters.
const CODE_LINE = `const total = [${Array.from({ length: 80 }, (_, i) => i).join(', ')}].reduce((a, b) => a + b, 0);`.padEnd(300, ' // keep going');
const MARKDOWN_REPLY = [
  '## Sorting a list', '', 'Use **`sorted`** for a *new* list, or `list.sort()` to sort ~~a copy~~ in place:', '',
  '```python', CODE_LINE.slice(0, 300), 'print(sorted([3, 1, 2]))', '```', '',
  '1. Pick a key', '2. Pick the order', '   - ascending', '   - descending', '',
  '| Function | Returns | In place |', '|:--|:--|:-:|', '| `sorted()` | a new list | no |', '| `list.sort()` | `None` | yes |', '',
  '> Both are stable: equal items keep their order.', '', 'See [the sorting guide](https://docs.python.org/3/howto/sorting.html).',
].join('\n');

let host;
let app;
let driver;
const home = tempHome();
const failures = new Map(); // "state @ size: what broke" -> the themes it broke in
const fault = (state, [width, height], text, theme = null) => {
  const key = `${state} @ ${width}x${height}: ${text}`;
  failures.set(key, [...(failures.get(key) ?? []), ...(theme ? [theme] : [])]);
};
const lowest = new Map(); // "boundary, theme" -> the lowest contrast ratio seen

before(async () => {
  assert.equal(FIRST_MESSAGE.length, 80);
  host = await serveModels('rate=60000');
  // An installed file that fails verification: the launch hands it over,
  // and starting it gives the workspace its error notice.
  mkdirSync(modelsDir(home), { recursive: true });
  writeFileSync(join(modelsDir(home), 'llama-2-tiny-random.gguf'), Buffer.alloc(1750560));
  app = await startApp({ home });
  driver = app.driver;
});

after(async () => {
  engine('SIGCONT');
  await app?.stop();
  await host?.stop();
  home.remove();
});

const js = (script, ...args) => driver.executeScript(script, ...args);
const find = (css) => driver.findElement(By.css(css));
const click = async (css) => (await find(css)).click();
const shown = (css) => js('const e = document.querySelector(arguments[0]); return !!e && !e.closest("[hidden]") && e.getClientRects().length > 0', css);
const focused = () => js(`const e = document.activeElement;
  return !e || e === document.body ? 'body' : e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.value ? '[value=' + e.value + ']' : '')`);

async function resize(width, height) {
  await driver.manage().window().setRect({ width, height });
  await waitFor(async () => {
    const [w, h] = await js('return [innerWidth, innerHeight]');
    return w === width && h === height;
  }, { timeout: 20000, message: `a ${width} x ${height} window` });
  // One frame for layout that listens to the size (the narrow-window rule).
  await js('return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))');
}

// Checks the current screen in both themes and photographs it.
async function check(state, size, themes = THEMES) {
  for (const theme of themes) {
    // Colours change with a short transition: measure once they have settled.
    await js(`document.documentElement.dataset.theme = arguments[0];
      return Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})))
        .then(() => new Promise((done) => requestAnimationFrame(() => done())))`, theme);
    for (const { element, problem } of await layoutProblems(driver)) fault(state, size, `${element} ${problem}`, theme);
    for (const { boundary, ratio } of await contrasts(driver)) {
      const key = `${boundary}, ${theme}`;
      lowest.set(key, Math.min(lowest.get(key) ?? Infinity, ratio));
      if (ratio < 3) fault(state, size, `the ${boundary} has a contrast of ${ratio.toFixed(2)}:1`, theme);
    }
    await app.screenshot(`layout-${state}-${size.join('x')}-${theme}`);
  }
  await js('delete document.documentElement.dataset.theme');
}

// The same screen at every size.
async function walk(state, sizes = SIZES) {
  for (const size of sizes) {
    await resize(...size);
    await check(state, size);
  }
}

// The engine's process group, found among the application's children.
function engine(signal) {
  if (!app?.pid) return;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [, ppid, pgid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ').map(Number);
      if (ppid === app.pid && readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes('llama-server')) {
        process.kill(-pgid, signal);
      }
    } catch { /* gone */ }
  }
}

const reply = () => js(`const last = document.querySelector('.lane').lastElementChild;
  return last && last.classList.contains('msg-ai') ? { text: last.firstElementChild.textContent,
    waiting: last.firstElementChild.classList.contains('working'), settled: !!last.querySelector('.msg-actions') } : null`);
const settled = () => waitFor(async () => {
  const r = await reply();
  return r?.settled ? r : null;
}, { timeout: 60000, message: 'the reply to settle' });
const picker = () => waitFor(async () => (await shown('#picker')) && (await js('return document.querySelectorAll("#choices input").length')) === 2,
  { timeout: 60000, message: 'the picker' });

test('every screen keeps its layout at every size, light and dark', async () => {
  // The launch hands the installed (damaged) model over: the welcome view waits.
  await waitFor(() => js('return !document.querySelector("#start").disabled'), { timeout: 60000, message: 'the welcome view' });
  await walk('welcome');

  await click('#start');
  await waitFor(() => shown('#retry'), { timeout: 60000, message: 'the failed start' });
  if (await focused() !== '#retry') fault('engine-error', [960, 640], `the focus is on ${await focused()}`);
  await walk('engine-error');

  // "Choose another AI": the picker, the library and a download, size by size.
  await click('#retry');
  await picker();
  for (const size of SIZES) {
    await resize(...size);
    await check('picker', size);

    // The selected row, then the other with the arrow keys: the row that
    // takes the focus shows the ring.
    const radio = await find('#choices input:checked');
    await radio.sendKeys(Key.ARROW_DOWN);
    const ring = await js(`const input = document.activeElement;
      const row = input.closest('.choice');
      return input.type === 'radio' && input.checked && [input, row].some((e) => getComputedStyle(e).outlineStyle !== 'none')`);
    if (!ring) fault('picker', size, 'a row chosen with the arrow keys shows no focus ring');
    await (await find('#choices input:checked')).sendKeys(Key.ARROW_UP);

    await click('#all-models');
    await waitFor(() => js('return document.querySelector("#library").open'), { message: 'the library' });
    await check('library', size);
    const place = () => js(`return [document.querySelector('#library').getBoundingClientRect().top,
      document.querySelector('#filters input').getBoundingClientRect().top]`);
    const before = await place();
    await driver.switchTo().activeElement().sendKeys('zzzz');
    await waitFor(async () => (await js('return document.querySelector("#matches").textContent')) === 'No matches', { message: 'no matches' });
    await check('library-no-matches', size);
    const during = await place();
    if (during.some((top, i) => Math.abs(top - before[i]) > 1)) {
      fault('library', size, `filtering moves the dialog by ${Math.round(during[0] - before[0])} px and the search field by ${Math.round(during[1] - before[1])} px`);
    }
    await click('#reset');
    await click('#results article:first-child summary');
    await check('library-open-row', size);
    await click('#close-library');
    if (await focused() !== '#all-models') fault('library', size, `after Close the focus is on ${await focused()}`);

    // The host sends slowly, so the download runs for seconds while it is
    // looked at and paused; the welcome view is always light, so one theme does.
    await click('#accept');
    await waitFor(() => js('return !document.querySelector("#pause").disabled'), { timeout: 30000, message: 'the download' });
    const afterDownload = await focused();
    await check('download', size, ['light']);
    // A pause before the first bytes are on disk leaves nothing to resume.
    await waitFor(() => readdirSync(modelsDir(home))
      .some((name) => name.endsWith('.part') && statSync(join(modelsDir(home), name)).size > 0),
    { timeout: 30000, message: 'the first bytes on disk' });
    // While progress streams in, a click under a loaded machine is now and
    // then lost by the driver; the pause itself is the download journeys'
    // subject, so a second press is fine here.
    const phaseNow = () => js('return document.querySelector("#phase").textContent');
    for (let press = 0; press < 3 && await phaseNow() !== 'Paused'; press += 1) {
      await click('#pause');
      try {
        await waitFor(async () => (await phaseNow()) === 'Paused', { timeout: 8000, message: 'the paused download' });
      } catch {}
    }
    if (await phaseNow() !== 'Paused') {
      const files = readdirSync(modelsDir(home)).map((n) => `${n}:${statSync(join(modelsDir(home), n)).size}`);
      throw new Error(`the download did not pause: ${JSON.stringify({ files, phase: await phaseNow() })}`);
    }
    await check('download-paused', size);
    await click('#cancel');
    await picker();
    const afterCancel = await focused();
    if (afterDownload !== '#pause') fault('download', size, `after Download the focus is on ${afterDownload}`);
    if (afterCancel !== 'input[value=compact]') fault('picker', size, `after Cancel the focus is on ${afterCancel}`);
  }

  // The last download runs to its end and opens the chat with the guide.
  await resize(960, 640);
  await click('#accept');
  await waitFor(() => js('return document.querySelector(".composer").classList.contains("ready")'),
    { timeout: 90000, message: 'the engine with the downloaded model' });
  if (await focused() !== '#draft') fault('chat-guide', [960, 640], `after the download the focus is on ${await focused()}`);
  await walk('chat-guide');

  // An 80-character first message: the title shows it as the draft grows.
  await (await find('#draft')).sendKeys(FIRST_MESSAGE);
  await walk('long-title');

  // A reply held open by the frozen engine, with some text already in.
  engine('SIGSTOP');
  await (await find('#draft')).sendKeys(Key.ENTER);
  await waitFor(async () => (await reply())?.waiting, { message: 'the pending reply' });
  await walk('reply-pending', [[520, 480]]);
  for (let step = 0; step < 400; step += 1) {
    engine('SIGCONT');
    await sleep(10);
    engine('SIGSTOP');
    const r = await reply();
    if (r && !r.waiting && r.text.trim() !== '') break;
  }
  assert.ok(!(await reply()).settled, 'the reply is still streaming');
  // Velmora replaces an engine that stays silent for seconds; a short thaw
  // now and then keeps the held reply alive (a few more pieces, a health
  // answer) while the walk takes its time.
  let refreeze;
  const keepAlive = setInterval(() => {
    engine('SIGCONT');
    refreeze = setTimeout(() => engine('SIGSTOP'), 10);
  }, 1500);
  await walk('streaming');

  // Another chat while the reply streams: the notice leads back.
  await click('#new');
  await walk('reply-elsewhere', [[520, 480], [960, 640]]);
  await click('#active');

  // Stop by keyboard: the focus lands in the composer, not on a hidden button.
  await (await find('#stop')).sendKeys(Key.ENTER);
  const stopped = await settled();
  clearInterval(keepAlive);
  clearTimeout(refreeze);
  engine('SIGCONT');
  if (await focused() !== '#draft') fault('reply-stopped', [1600, 1000], `after Stop by keyboard the focus is on ${await focused()}`);
  assert.match(await js('return document.querySelector(".lane .msg-ai:last-child [role=status]").textContent'), /stopped/);
  await walk('reply-stopped');

  // The whole reply, followed to its end at every size.
  await click('.lane .msg-ai:last-child .retry');
  const whole = await settled();
  assert.ok(whole.text.length >= stopped.text.length);
  await walk('long-reply');

  // One word of 300 characters in a new chat.
  await click('#new');
  await (await find('#draft')).sendKeys(LONG_WORD, Key.ENTER);
  await settled();
  await walk('long-word');

  // A Markdown-heavy reply: the real model only writes stories, so the page
  // is given these pieces for its next reply instead of the model's. The
  // code block scrolls inside itself, and nothing else moves.
  assert.equal(CODE_LINE.slice(0, 300).length, 300);
  await click('#new');
  await js(`let pieces = arguments[0].match(/[^]{1,40}/g);
    // The first channel given a handler from now on (the reply's) gets the
    // pieces; any later one passes through.
    Object.defineProperty(__VELMORA__.core.Channel.prototype, 'onmessage', { configurable: true,
      get() { return this.__handler ?? null; },
      set(handler) {
        if (typeof handler !== 'function' || pieces === null) {
          this.__handler = handler;
          return;
        }
        const mine = pieces;
        pieces = null;
        this.__handler = (value) => {
          if (value?.done && mine.length > 0) handler({ ...value, done: false, text: mine.splice(0).join('') });
          if (!value || value.done) return handler(value);
          if (mine.length > 0) handler({ ...value, text: mine.shift() });
        };
      } });`, MARKDOWN_REPLY);
  await (await find('#draft')).sendKeys('Show me how to sort a list', Key.ENTER);
  await settled();
  for (const size of SIZES) {
    await resize(...size);
    await check('markdown', size);
    const code = await js(`const pre = document.querySelector('.lane .msg-ai:last-child .code pre');
      const lane = document.querySelector('.lane').getBoundingClientRect();
      const timeline = document.querySelector('.timeline');
      const box = pre.getBoundingClientRect();
      return { scrolls: pre.scrollWidth > pre.clientWidth + 1, inside: box.left >= lane.left - 1 && box.right <= lane.right + 1,
        timeline: timeline.scrollWidth <= timeline.clientWidth + 1, lane: lane.width,
        window: document.documentElement.scrollWidth <= innerWidth + 1 }`);
    if (!code.scrolls) fault('markdown', size, 'the 300-character code line does not scroll inside its block');
    if (!code.inside || !code.timeline || !code.window) fault('markdown', size, `the code block widens the chat: ${JSON.stringify(code)}`);
  }
  // Pictures of the reply from its start, for a look at the formatting.
  for (const size of [[960, 640], [520, 480]]) {
    await resize(...size);
    for (const theme of THEMES) {
      await js(`document.documentElement.dataset.theme = arguments[0];
        document.querySelector('.lane .msg-ai:last-child').scrollIntoView({ block: 'start' });
        return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))`, theme);
      await app.screenshot(`reply-formatted-${size.join('x')}-${theme}`);
    }
  }
  await js(`delete document.documentElement.dataset.theme;
    const timeline = document.querySelector('.timeline');
    timeline.scrollTop = timeline.scrollHeight;`);
  await resize(...SIZES.at(-1));
  const formatted = await js(`const last = document.querySelector('.lane .msg-ai:last-child');
    return ['h2', 'strong', 'ol', 'table', 'blockquote', '.code', '.link'].filter((s) => !last.querySelector(s))`);
  assert.deepEqual(formatted, [], 'every part of the reply is drawn formatted');

  // An Arabic chat reads from the right: its message, its title and its row.
  await click('#new');
  await compose(ARABIC);
  await (await find('#draft')).sendKeys(Key.ENTER);
  await settled();
  const directions = await js(`return ['.msg-user', '#title', '#threads .selected']
    .map((s) => getComputedStyle(document.querySelector(s)).direction)`);
  if (directions.join() !== 'rtl,rtl,rtl') fault('arabic', [960, 640], `directions ${directions.join()}`);
  await walk('arabic');

  // 40 emoji and a number: the title is cut at a whole emoji, with an ellipsis.
  await click('#new');
  await compose(EMOJI);
  const title = await js('return document.querySelector("#title").textContent');
  const cutWhole = title.length <= 80 && title.endsWith('…') && EMOJI.startsWith(title.slice(0, -1)) &&
    !/[\uD800-\uDBFF]$/.test(title.slice(0, -1));
  if (!cutWhole) fault('emoji-title', [960, 640], `title ${JSON.stringify(title)}`);
  await walk('emoji-title', [[520, 480], [960, 640]]);

  // 30 chats in the sidebar.
  for (let n = 1; n <= 30; n += 1) {
    await click('#new');
    await (await find('#draft')).sendKeys(n % 3 === 0 ? `${n} ${FIRST_MESSAGE}` : `Chat ${n}`);
  }
  await walk('many-chats');

  await click('#delete');
  await waitFor(() => js('return document.querySelector("#workspace dialog").open'), { message: 'the delete dialog' });
  await walk('delete-dialog');
  await driver.switchTo().activeElement().sendKeys(Key.ESCAPE);
  if (await focused() !== '#delete') fault('delete-dialog', [1600, 1000], `after Cancel the focus is on ${await focused()}`);

  // The sidebar over the chat on a narrow window: the toggle, Escape and a
  // click outside close it, and the focus returns to the toggle.
  const sidebarOpen = () => js('return !document.querySelector("#sidebar").hidden');
  for (const size of NARROW) {
    await resize(...size);
    if (await sidebarOpen()) await js('document.querySelector("#toggle").click()');
    await click('#toggle');
    await check('sidebar-overlay', size);
    const ways = {
      Escape: () => driver.switchTo().activeElement().sendKeys(Key.ESCAPE),
      'a click outside': async () => driver.actions().move({ x: size[0] - 20, y: Math.round(size[1] / 2) }).click().perform(),
      'the toggle': () => click('#toggle'),
    };
    for (const [way, close] of Object.entries(ways)) {
      if (!(await sidebarOpen())) await click('#toggle');
      try {
        await close();
      } catch (error) {
        fault('sidebar-overlay', size, `${way} fails: ${error.message.split('\n')[0]}`);
        continue;
      }
      const [open, focus] = [await sidebarOpen(), await focused()];
      if (open || focus !== '#toggle') {
        fault('sidebar-overlay', size, `after ${way} the sidebar is ${open ? 'open' : 'closed'} and the focus on ${focus}`);
      }
    }
  }
  await resize(960, 640);

  const report = [...failures].map(([key, themes]) => `${key}${themes.length === 1 ? ` (${themes[0]} only)` : ''}`);
  mkdirSync(shotsDir, { recursive: true });
  writeFileSync(join(shotsDir, 'layout-contrast.txt'),
    [...lowest].map(([key, ratio]) => `${key}: ${ratio.toFixed(2)}:1`).sort().join('\n') + '\n');
  writeFileSync(join(shotsDir, 'layout-failures.txt'), report.join('\n') + (report.length ? '\n' : ''));
  assert.deepEqual(report, [], `${report.length} layout failures:\n${report.join('\n')}`);
});
