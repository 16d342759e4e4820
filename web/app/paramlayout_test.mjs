// Which fields of the parameter editor apply to the chosen register table, data type, widget and
// access, and when the folded part opens by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPieces } from './testing.mjs';

const { fn } = loadPieces('state', 'paramlayout');

const ALWAYS = ['name', 'pkey', 'regType', 'address', 'access', 'widget', 'enabled'];

test('the main part holds the fields that apply to the choice', () => {
  const cases = [
    // choice, fields shown beyond the ones always there
    [{ regType: 'holding', dataType: 'uint16', widget: 'value', access: 'r' }, ['dataType', 'scale', 'offset', 'unit']],
    [{ regType: 'input', dataType: 'float32', widget: 'value', access: 'r' },
      ['dataType', 'scale', 'offset', 'unit', 'quantity', 'wordOrder', 'byteOrder']],
    [{ regType: 'holding', dataType: 'string', widget: 'value', access: 'r' },
      ['dataType', 'scale', 'offset', 'unit', 'quantity', 'wordOrder', 'byteOrder']],
    // A holding switch writes its own on and off words; a coil has none.
    [{ regType: 'holding', dataType: 'uint16', widget: 'toggle', access: 'rw' },
      ['dataType', 'scale', 'offset', 'unit', 'writeOn', 'writeOff', 'mqttBoolStyle']],
    [{ regType: 'holding', dataType: 'uint16', widget: 'toggle', access: 'r' }, ['dataType', 'scale', 'offset', 'unit', 'mqttBoolStyle']],
    [{ regType: 'coil', dataType: 'uint16', widget: 'toggle', access: 'rw' }, ['mqttBoolStyle']],
    [{ regType: 'discrete', dataType: 'float32', widget: 'value', access: 'r' }, ['mqttBoolStyle']],
    [{ regType: 'holding', dataType: 'int16', widget: 'slider', access: 'rw' }, ['dataType', 'scale', 'offset', 'unit', 'vmin', 'vmax', 'vstep']],
    [{ regType: 'holding', dataType: 'uint16', widget: 'select', access: 'rw' }, ['dataType', 'scale', 'offset', 'unit', 'enumStr']],
  ];
  for (const [choice, extra] of cases) {
    assert.deepEqual([...fn.paramMainFields(choice)].sort(), [...ALWAYS, ...extra].sort(), JSON.stringify(choice));
  }
});

test('the folded part opens when a field in it holds something of its own', () => {
  const main = fn.paramMainFields({ regType: 'holding', dataType: 'uint16', widget: 'value', access: 'r' });
  const untouched = {
    name: 'T', quantity: 1, dataType: 'uint16', wordOrder: 'big', byteOrder: 'big', bitMask: 0, bitShift: 0, hasInvalidValue: false,
    invalidValue: 0, writeOn: 0, writeOff: 0, scale: 1, offset: 0, unit: '', vmin: 0, vmax: 0, vstep: 0, pollSeconds: 0,
    pollContinuous: false, readOnce: false, mqttTopic: '', commandTopic: '', mqttBoolStyle: '', mqttRetain: true, enumStr: '[]',
  };
  const cases = [
    [{}, false],
    // Shown in the main part: nothing hidden.
    [{ scale: 0.1, unit: '°C' }, false],
    [{ mqttTopic: 'hall/t' }, true],
    [{ mqttRetain: false }, true],
    [{ bitMask: 15 }, true],
    [{ enumStr: '[{"v":1,"t":"Вкл"}]' }, true],
    [{ pollContinuous: true }, true],
  ];
  for (const [change, want] of cases) assert.equal(fn.paramExtrasSet({ ...untouched, ...change }, main), want, JSON.stringify(change));
});

test('wide types need two registers', () => {
  for (const [type, want] of [['uint16', 1], ['int16', 1], ['uint32', 2], ['int32', 2], ['float32', 2], ['string', 1]]) {
    assert.equal(fn.minQuantity(type), want, type);
  }
});
