// Runs page scripts the way the window does (classic scripts sharing one
// global scope) inside a Node vm context, so their pure functions can be
// tested without a browser. Returns a lookup for any global name, including
// top-level const and function declarations.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

export const pagesDir = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export function loadPages(files, globals = {}) {
  const context = vm.createContext({ console, ...globals });
  context.window = context;
  context.globalThis = context;
  for (const file of files) {
    vm.runInContext(readFileSync(resolve(pagesDir, file), 'utf8'), context, { filename: file });
  }
  return (name) => vm.runInContext(name, context);
}
