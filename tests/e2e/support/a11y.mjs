// The application's accessibility tree, read over AT-SPI by atspi.py: the way
// in that a screen reader uses, and one that outlives WebKit's web process
// (a WebDriver session ends with it).
//
// The application must run on the test display's session bus without
// NO_AT_BRIDGE (see a11yEnv), so that GTK and WebKit join the accessibility
// bus, which the bus starts on demand.
//
//   const tree = await a11yTree(pid);           // JSON, or null before the window
//   find(tree, (n) => n.attributes.id === 'draft');
//   await press(pid, 'start');                  // a button by its DOM id
//   const events = await watchEvents(pid);  ...  const heard = await events.stop();
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const helper = join(dirname(fileURLToPath(import.meta.url)), 'atspi.py');

// Debian's GObject bindings belong to its own python; a python of another
// origin first on the PATH cannot load them.
let python = null;
async function pythonWithGi() {
  if (python) return python;
  for (const candidate of ['python3', '/usr/bin/python3']) {
    try {
      await run(candidate, ['-c', 'import gi; gi.require_version("Atspi", "2.0")']);
      python = candidate;
      return python;
    } catch { /* the next one */ }
  }
  throw new Error('no python3 with the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0)');
}

// The environment an application needs to show up in the tree: the test
// display turns the bridge off for every other journey.
export function a11yEnv() {
  const env = { ...process.env };
  delete env.NO_AT_BRIDGE;
  return env;
}

async function call(...args) {
  const { stdout } = await run(await pythonWithGi(), [helper, ...args.map(String)],
    { timeout: 90000, env: a11yEnv() });
  return JSON.parse(stdout.trim().split('\n').pop());
}

export const a11yTree = (pid) => call('tree', pid);
export const press = (pid, id) => call('press', pid, id);
export const focus = (pid, id) => call('focus', pid, id);

// Every node of `tree` for which `test` holds, depth first.
export function findAll(tree, test, found = []) {
  if (!tree) return found;
  if (test(tree)) found.push(tree);
  for (const child of tree.children ?? []) findAll(child, test, found);
  return found;
}
export const find = (tree, test) => findAll(tree, test)[0] ?? null;
export const byId = (tree, id) => find(tree, (n) => n.attributes?.id === id);

// All the text under a node, as a screen reader would read it through.
export function textUnder(node) {
  return findAll(node, (n) => n.text).map((n) => n.text).join(' ');
}

// Runs the stopped process `engine` in slices of a few milliseconds until a
// busy reply in `pid`'s window shows words other than `placeholder`, and
// leaves it stopped there; resolves { frozen, text, slices }.
export const stepUntilWriting = (pid, engine, placeholder, seconds = 60) =>
  call('step', pid, engine, placeholder, seconds);

// The tree as indented lines (role, name, text, DOM id, states), for a
// failure's report.
export function outline(tree) {
  const lines = [];
  const walk = (node, depth) => {
    const id = node.attributes?.id ? `#${node.attributes.id}` : '';
    lines.push(`${'  '.repeat(depth)}${node.role}${id} ${JSON.stringify(node.name ?? '')} `
      + `${JSON.stringify((node.text ?? '').slice(0, 80))} [${(node.states ?? []).join(' ')}]`);
    for (const child of node.children ?? []) walk(child, depth + 1);
  };
  if (tree) walk(tree, 0);
  return lines.join('\n');
}

// Records what the pages of `pid` say to a screen reader until stop(), which
// resolves with { counts (by event type), heard (the events in order) }.
export async function watchEvents(pid) {
  const child = spawn(await pythonWithGi(), [helper, 'watch', String(pid)],
    { env: a11yEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  const exited = once(child, 'exit');
  const deadline = Date.now() + 30000;
  while (!out.includes('"listening"')) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('the AT-SPI listener did not start');
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    async stop() {
      child.stdin.end('stop\n');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
      await exited;
      clearTimeout(timer);
      return JSON.parse(out.trim().split('\n').pop());
    },
  };
}
