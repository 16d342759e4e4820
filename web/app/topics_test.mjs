// MQTT topics as the device table shows them. They follow the joining rules of the bridge's
// mqtt/topics.cpp, so that what the table shows is where the values go.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn, run } = loadPieces('state', 'utilities', 'topics');

test('topic parts are trimmed of blanks and outer slashes, and empty parts dropped', () => {
  const cases = [
    [['a', 'b'], 'a/b'],
    [[' /base/ ', '', null, 'dev//x/', '/key'], 'base/dev//x/key'],
    [['///', ' ', undefined], ''],
    [[], ''],
    [['a/b', 'c'], 'a/b/c'],
    [[0, 'x'], '0/x'],
  ];
  for (const [parts, want] of cases) assert.equal(fn.joinTopic(...parts), want, JSON.stringify(parts));
});

test("a parameter's state and command topics, with and without its own topics", () => {
  const device = { mqttPrefix: '/home/hall/' };
  const cases = [
    // base topic, parameter, state topic, command topic
    ['', { pkey: 't', access: 'r' }, 'home/hall/t', ''],
    ['site', { pkey: 't', access: 'rw' }, 'site/home/hall/t', 'site/home/hall/t/set'],
    // An own topic replaces the device prefix and key; the command topic follows it.
    ['site/', { pkey: 't', access: 'rw', mqttTopic: '/own/t/' }, 'site/own/t', 'site/own/t/set'],
    ['site', { pkey: 't', access: 'rw', commandTopic: 'cmd/t' }, 'site/home/hall/t', 'site/cmd/t'],
    // A topic of blanks and slashes counts as none.
    ['', { pkey: 'k', access: 'rw', mqttTopic: ' / ', commandTopic: ' / ' }, 'home/hall/k', 'home/hall/k/set'],
    // Read-only parameters have no command topic, even with one stored.
    ['site', { pkey: 't', access: 'r', commandTopic: 'cmd/t' }, 'site/home/hall/t', ''],
  ];
  for (const [base, param, state, command] of cases) {
    run('MQTTCFG = ' + JSON.stringify({ baseTopic: base }));
    assert.equal(fn.effTopic(device, param), state, 'state topic of ' + JSON.stringify(param));
    assert.equal(fn.effCmd(device, param), command, 'command topic of ' + JSON.stringify(param));
  }
});

test('a device without a prefix publishes under the key alone', () => {
  run("MQTTCFG = { baseTopic: '' }");
  assert.equal(fn.effTopic({ mqttPrefix: '' }, { pkey: 'v', access: 'rw' }), 'v');
  assert.equal(fn.effCmd({}, { pkey: 'v', access: 'rw' }), 'v/set');
});
