/* ============================== live status helpers ============================== */

// Lookups by id, rebuilt with every status object (the lists carry no order).
let STAT_P = new Map();
let STAT_G = new Map();

function pStat(id) { return STAT_P.get(id) || {}; }
function gStat(id) { return STAT_G.get(id) || {}; }

function devOnline(d) {
  if (!gStat(d.gatewayId).online) return false;
  return (d.params || []).some((p) => pStat(p.id).online);
}

function devErr(d) {
  const g = gStat(d.gatewayId);
  if (!g.online) return g.error || 'нет связи со шлюзом';
  for (const p of d.params || []) {
    const s = pStat(p.id);
    if (!s.online && s.error) return s.error;
  }
  return 'нет ответа от устройства';
}

function gwName(id) {
  const g = GATEWAYS.find((x) => x.id === id);
  return g ? g.name : '?';
}

