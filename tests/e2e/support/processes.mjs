// The processes a journey watches, read from /proc: the application's
// helpers (web processes, the engine) and whether they are still there.
import { readFileSync, readdirSync } from 'node:fs';

export function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const [state, ppid] = text.slice(close + 2).split(' ');
    return { name: text.slice(text.indexOf('(') + 1, close), state, ppid: Number(ppid) };
  } catch {
    return null;
  }
}

// A zombie has ended; only its parent has not yet collected it.
export const alive = (pid) => { const s = stat(pid); return s !== null && s.state !== 'Z'; };

// Every living process below `root`, with its name.
export function descendants(root) {
  const all = new Map();
  for (const entry of readdirSync('/proc')) {
    if (/^\d+$/.test(entry)) {
      const s = stat(entry);
      if (s && s.state !== 'Z') all.set(Number(entry), s);
    }
  }
  const found = [];
  const walk = (pid) => {
    for (const [child, s] of all) {
      if (s.ppid === pid) {
        found.push({ pid: child, name: s.name });
        walk(child);
      }
    }
  };
  walk(root);
  return found;
}
