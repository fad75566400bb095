// Helpers for window journeys: start the real application under WebDriver
// (or on its own) with a private home, wait for conditions, take screenshots.
//
//   const app = await startApp();            // WebKitWebDriver + bin/velmora, fresh HOME
//   await waitFor(() => app.driver.executeScript('return document.title'));
//   await app.screenshot('welcome');        // <build>/e2e-shots/welcome.png
//   await app.stop();                       // waits until the application has exited
//
// resizeWindow and closeWindow act through the window manager, as a user would;
// they take a title or an X id (await app.window()).
//
// Each app gets a temporary HOME, XDG_DATA_HOME, XDG_STATE_HOME and
// XDG_CACHE_HOME (app.home.dir, removed by stop() unless passed in). Pass
// `home: tempHome()` to keep state across two runs, `env` for more variables.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Builder } from 'selenium-webdriver';

export const binary = process.env.VELMORA_BIN;
export const buildDir = process.env.VELMORA_BUILD;
export const testBinDir = process.env.VELMORA_TEST_BIN_DIR;
export const shotsDir = join(buildDir ?? tmpdir(), 'e2e-shots');
const run = promisify(execFile);

export function tempHome() {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-home-'));
  const env = {
    HOME: dir,
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_STATE_HOME: join(dir, 'state'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    // Software rendering would otherwise fill the home with a shader cache,
    // still being written by WebKit's web process after the window is gone.
    MESA_SHADER_CACHE_DISABLE: 'true',
  };
  // WebKit's helper processes can outlive the application by a moment, so
  // removal retries briefly (the delay grows with each try: 4.5 s at most); a
  // folder still in use after that is left in the temporary folder rather
  // than failing the journey that used it.
  const remove = () => {
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 9, retryDelay: 100 });
    } catch {}
  };
  return { dir, env, remove };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `condition` (sync or async) until it returns a truthy value, which
// it then returns; throws after `timeout` ms with `message`.
export async function waitFor(condition, { timeout = 20000, interval = 50, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await condition();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${message}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(interval);
  }
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function needDisplay() {
  if (!process.env.DISPLAY) throw new Error('window tests need an X display: run scripts/test');
  if (!binary) throw new Error('VELMORA_BIN is not set: run the journeys through CTest');
}

async function startSession(home, env, args, driverPrefix) {
  const port = await freePort();
  const [program, ...prefixArgs] = [...driverPrefix, 'WebKitWebDriver'];
  const driverProcess = spawn(program, [...prefixArgs, `--port=${port}`, '--host=127.0.0.1'], {
    env: { ...process.env, ...home.env, ...env },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = once(driverProcess, 'exit');
  const stopDriver = async () => {
    if (driverProcess.exitCode === null && driverProcess.signalCode === null) {
      driverProcess.kill('SIGTERM');
      await exited;
    }
  };
  try {
    await waitFor(() => {
      if (driverProcess.exitCode !== null) throw new Error('WebKitWebDriver exited');
      return new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1', () => { socket.end(); resolve(true); });
        socket.on('error', () => resolve(false));
      });
    }, { message: 'WebKitWebDriver to listen' });
    const driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
      })
      .build();
    await waitFor(async () => (await driver.executeScript('return document.readyState')) === 'complete',
      { message: 'the start page to load' });
    return { driver, driverProcess, stopDriver };
  } catch (error) {
    for (const pid of childrenOf(driverProcess.pid)) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    await stopDriver();
    throw error;
  }
}

// The real application under WebDriver. `driverPrefix` runs the driver (and
// so the application) through another command that execs it in the end.
export async function startApp({ home = null, env = {}, args = [], driverPrefix = [] } = {}) {
  needDisplay();
  const owned = !home;
  home ??= tempHome();
  // A port found free can be taken before the driver binds it; one more
  // attempt on a new port, never more.
  let started;
  for (let attempt = 1; !started; attempt += 1) {
    try {
      started = await startSession(home, env, args, driverPrefix);
    } catch (error) {
      if (attempt >= 2) {
        if (owned) home.remove();
        throw error;
      }
      console.error(`startApp: retrying after: ${error.message}`);
    }
  }
  const { driver, driverProcess, stopDriver } = started;
  const pid = childrenOf(driverProcess.pid)[0] ?? null;
  return {
    driver,
    home,
    pid,
    // The X id of the application's window ("0x…"), for resizeWindow and closeWindow.
    window: () => windowOf(pid),
    screenshot: (name) => screenshot(driver, name),
    // Ends the session and waits until the application has exited, so the
    // next journey never finds this window.
    async stop() {
      try { await driver.quit(); } catch { /* the window may be gone already */ }
      if (pid) {
        const gone = () => !existsSync(`/proc/${pid}`) || /^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
        try {
          await waitFor(gone, { timeout: 10000, message: 'the application to exit' });
        } catch {
          try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
        }
      }
      await stopDriver();
      if (owned) home.remove();
    },
  };
}

function childrenOf(parent) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent) found.push(Number(entry));
    } catch { /* gone */ }
  }
  return found;
}

// The application (or a test program built on its shell) without WebDriver.
// Resolves `exited` with { code, signal }.
export function launch({ program = binary, args = [], home = null, env = {} } = {}) {
  needDisplay();
  const owned = !home;
  home ??= tempHome();
  const child = spawn(program, args, {
    env: { ...process.env, ...home.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
  return {
    child,
    home,
    exited,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
      if (owned) home.remove();
    },
  };
}

// WebDriver's picture of the page.
// Without compositing (the window's policy where GL runs in software) WebKit
// answers a screenshot at the next paint, and a page at rest never paints
// again: one nearly transparent pixel in the corner changes every frame until
// the picture is taken.
export async function screenshot(driver, name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = join(shotsDir, `${name}.png`);
  await driver.executeScript(`
    const dot = document.createElement('div');
    dot.id = 'velmora-test-repaint';
    Object.assign(dot.style, { position: 'fixed', right: '0', bottom: '0', width: '1px', height: '1px',
      opacity: '0.01', pointerEvents: 'none', zIndex: '2147483647' });
    document.documentElement.append(dot);
    let on = false;
    const tick = () => {
      if (!dot.isConnected) return;
      on = !on;
      dot.style.background = on ? '#000' : '#fff';
      requestAnimationFrame(tick);
    };
    tick();`);
  try {
    writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
  } finally {
    await driver.executeScript('document.getElementById("velmora-test-repaint")?.remove()').catch(() => {});
  }
  return file;
}

// The whole X screen, window frame included.
export async function screenshotRoot(name) {
  mkdirSync(shotsDir, { recursive: true });
  const file = join(shotsDir, `${name}.png`);
  await run('import', ['-window', 'root', file]);
  return file;
}

// The X id of the top-level window of process `pid` that the window manager
// has taken on, or null.
// wmctrl fails only while no window manager answers (the test display's
// keeper is starting it again): wait a moment for it rather than report
// the window as gone.
export async function windowOf(pid) {
  let stdout;
  try {
    ({ stdout } = await waitFor(() => run('wmctrl', ['-lp']), { timeout: 5000, message: 'the window manager' }));
  } catch {
    return null;
  }
  const line = stdout.split('\n').find((l) => l.split(/\s+/)[2] === String(pid));
  return line ? line.split(/\s+/)[0] : null;
}

// A window is named by its title or by its X id ("0x…").
const select = (window) => (window.startsWith('0x') ? ['-id', window] : ['-name', window]);

// Inner size of a top-level window, as X reports it, or null.
export async function windowSize(window = 'Velmora') {
  try {
    const { stdout } = await run('xwininfo', select(window));
    const width = Number(/Width: (\d+)/.exec(stdout)?.[1]);
    const height = Number(/Height: (\d+)/.exec(stdout)?.[1]);
    return width && height ? { width, height } : null;
  } catch {
    return null;
  }
}

// Asks the window manager to resize or close a window, as a user would with
// the mouse. wmctrl fails until the window manager has taken the window on.
const wm = (window, args) => waitFor(
  () => run('wmctrl', [...(window.startsWith('0x') ? ['-i'] : []), ...args]).then(() => true),
  { timeout: 10000, message: `wmctrl ${args.join(' ')}` });

export async function resizeWindow(width, height, window = 'Velmora') {
  await wm(window, ['-r', window, '-e', `0,-1,-1,${width},${height}`]);
}

export async function closeWindow(window = 'Velmora') {
  await wm(window, ['-c', window]);
}

// Starts the application with `options` (as startApp) on a home whose models
// folder already holds a model, presses "Start chatting" and waits until the
// composer is ready, that is until the engine answers.
export async function startChatting(options) {
  const app = await startApp(options);
  const { driver } = app;
  await waitFor(() => driver.executeScript('return !document.querySelector("#start").disabled'), { message: 'Start chatting' });
  await driver.findElement({ css: '#start' }).click();
  await waitFor(() => driver.executeScript('return document.querySelector(".composer").classList.contains("ready")'),
    { timeout: 90000, message: 'the engine to start' });
  return app;
}
