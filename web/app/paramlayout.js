/* ============================== parameter editor: which fields apply ============================== */

// The parameter record has some thirty fields; most matter only for some register tables, data
// types or widgets. The editor shows those that apply to the current choice and keeps the rest
// under "Дополнительно", from where they still reach the server unchanged.

const WIDE_TYPES = ['uint32', 'int32', 'float32'];

// The names of the fields shown in the main part for a choice of register table, data type,
// widget and access; every other field goes under "Дополнительно".
function paramMainFields(choice) {
  const c = choice || {};
  const main = ['name', 'pkey', 'regType', 'address', 'access', 'widget', 'enabled'];
  const bits = BIT_TABLES.includes(c.regType);
  if (!bits) {
    main.push('dataType', 'scale', 'offset', 'unit');
    if (WIDE_TYPES.includes(c.dataType) || c.dataType === 'string') main.push('quantity', 'wordOrder', 'byteOrder');
  }
  if (c.access === 'rw' && c.widget === 'toggle' && c.regType === 'holding') main.push('writeOn', 'writeOff');
  if (c.widget === 'slider') main.push('vmin', 'vmax', 'vstep');
  if (c.widget === 'select') main.push('enumStr');
  if (bits || c.widget === 'toggle') main.push('mqttBoolStyle');
  return new Set(main);
}

// What a field holds when nobody changed it, as the editor shows it.
const PARAM_FIELD_DEFAULTS = {
  quantity: 1, dataType: 'uint16', wordOrder: 'big', byteOrder: 'big', bitMask: 0, bitShift: 0, hasInvalidValue: false,
  invalidValue: 0, writeOn: 0, writeOff: 0, scale: 1, offset: 0, unit: '', vmin: 0, vmax: 0, vstep: 0, pollSeconds: 0,
  pollContinuous: false, readOnce: false, mqttTopic: '', commandTopic: '', mqttBoolStyle: '', mqttRetain: true, enumStr: '[]',
};

// True when a field kept under "Дополнительно" holds something other than its default, so the
// part opens by itself and nothing set there goes unseen. values: the form's values by name.
function paramExtrasSet(values, main) {
  return Object.keys(PARAM_FIELD_DEFAULTS).some((name) => !main.has(name) && name in values &&
    String(values[name]) !== String(PARAM_FIELD_DEFAULTS[name]));
}

// The register count a data type needs at least (the server refuses fewer).
function minQuantity(dataType) { return WIDE_TYPES.includes(dataType) ? 2 : 1; }
