/* ============================== topics ============================== */

function cleanPart(p) {
  return (p === null || p === undefined ? '' : String(p)).trim().replace(/^\/+|\/+$/g, '');
}

function joinTopic(...parts) { return parts.map(cleanPart).filter((p) => p !== '').join('/'); }

function effRel(device, param) {
  const own = cleanPart(param.mqttTopic);
  return own !== '' ? own : joinTopic(device.mqttPrefix, param.pkey);
}

function effTopic(device, param) { return joinTopic(MQTTCFG.baseTopic, effRel(device, param)); }

function effCmd(device, param) {
  if (param.access !== 'rw') return '';
  const own = cleanPart(param.commandTopic);
  return joinTopic(MQTTCFG.baseTopic, own !== '' ? own : joinTopic(effRel(device, param), 'set'));
}

