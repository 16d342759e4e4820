// The pieces as the build joins them: a piece left out of web/CMakeLists.txt would be missing
// from the page, and two pieces declaring one name would stop the whole script from loading.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const listed = [...fs.readFileSync(path.join(here, '..', 'CMakeLists.txt'), 'utf8').matchAll(/^\s*app\/([\w-]+\.js)\s*$/gm)].map((m) => m[1]);

test('every piece is listed once, state.js first', () => {
  const onDisk = fs.readdirSync(here).filter((f) => f.endsWith('.js')).sort();
  assert.deepEqual([...listed].sort(), onDisk);
  assert.equal(new Set(listed).size, listed.length);
  assert.equal(listed[0], 'state.js');
  assert.match(fs.readFileSync(path.join(here, 'state.js'), 'utf8'), /^(\/\/.*\n)*'use strict';\n/);
});

test('the joined script loads and waits for the page before it does anything', () => {
  const source = listed.map((f) => fs.readFileSync(path.join(here, f), 'utf8')).join('');
  const waits = [];
  const document = { addEventListener: (type) => waits.push(type) };
  vm.runInContext(source, vm.createContext({ document }), { filename: 'app.js' });
  assert.deepEqual(waits, ['DOMContentLoaded']);
});
