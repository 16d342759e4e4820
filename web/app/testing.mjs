// What the unit tests of the page's pieces share: a piece is a plain script, not a module, so a
// test runs the pieces it needs the way the page gets them, joined in order into one script (the
// first, state.js, makes it strict), inside a fresh context without a page.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The context with the named pieces (without ".js") run in it. Functions the pieces declare are
// its properties; `run` evaluates code inside it, where the pieces' let and const names are seen.
export function loadPieces(...names) {
  const source = names.map((n) => fs.readFileSync(path.join(here, n + '.js'), 'utf8')).join('');
  const context = vm.createContext({});
  vm.runInContext(source, context, { filename: names.join('+') + '.js' });
  return { fn: context, run: (code) => vm.runInContext(code, context) };
}
