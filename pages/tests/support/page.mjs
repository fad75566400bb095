// Opens the real index.html in happy-dom and runs its scripts the way the
// window does: classic scripts sharing one global scope, in the document's
// order, once the document is parsed. happy-dom's own script runner wraps
// each script in a function, which would hide one script's namespace from
// the next, so the scripts run here in the window's global scope instead.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { Window } from 'happy-dom';

export const pagesDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const html = readFileSync(resolve(pagesDir, 'index.html'), 'utf8');

// Scripts the build copies in from their npm packages (see the list of
// embedded pages in apps/desktop/CMakeLists.txt), by the path the page uses.
export const vendored = {
  'vendor/markdown-it.js': resolve(pagesDir, '../node_modules/markdown-it/dist/browser/markdown-it.umd.min.js'),
};
const sourceFile = (src) => vendored[src] ?? resolve(pagesDir, src);
export const readScript = (src) => readFileSync(sourceFile(src), 'utf8');

// The page's script files, in the order the document runs them.
export const scripts = [...html.matchAll(/<script\b[^>]*\ssrc="([^"]+)"/g)].map((match) => match[1]);

// core: the command bridge the window gives the page (none: the document
// opened outside the application). width: the window's inner width.
// before(window): runs before the first script, to replace what the test
// must control (storage, the clipboard, the frame clock).
// sources: a file's text to run instead of the shipped one, by its src.
export function openPage({ core = null, width = 1200, before = () => {}, sources = {} } = {}) {
  const window = new Window({ url: 'http://127.0.0.1/index.html', width, height: 800 });
  if (core) window.__VELMORA__ = { core };
  window.document.write(html);
  before(window);
  for (const element of window.document.querySelectorAll('script[src]')) {
    const src = element.getAttribute('src');
    const source = sources[src] ?? readScript(src);
    vm.runInContext(source, window, { filename: src });
  }
  // A namespace a script declared, such as "Chat" or "Library".
  const global = (name) => vm.runInContext(name, window);
  return { window, document: window.document, global, $: (selector) => window.document.querySelector(selector) };
}

// A command bridge whose every call waits until the test settles it.
export function pendingBridge() {
  const calls = [];
  const core = {
    Channel: class Channel { constructor() { this.onmessage = null; } },
    invoke(name, args) {
      return new Promise((resolve, reject) => calls.push({ name, args, resolve, reject }));
    },
  };
  const last = (name) => calls.filter((call) => call.name === name).at(-1);
  const count = (name) => calls.filter((call) => call.name === name).length;
  return { core, calls, last, count };
}

// Web storage as the page sees it; `broken` makes every call throw, as a
// disabled or full store does.
export function storage(entries = {}, broken = false) {
  const data = new Map(Object.entries(entries));
  const fail = () => { throw new Error('QuotaExceededError'); };
  return {
    data,
    getItem: (key) => (broken ? fail() : data.has(key) ? data.get(key) : null),
    setItem: (key, value) => (broken ? fail() : data.set(key, String(value))),
  };
}

// Replaces a property the window offers, such as localStorage.
export function replace(window, name, value) {
  Object.defineProperty(window, name, { value, configurable: true, writable: true });
}

export const settle = () => new Promise((resolve) => setImmediate(resolve));
