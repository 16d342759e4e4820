/* ============================== finding things in large installations ============================== */

// The slave address a new device on a gateway most likely has: one above the highest address
// in use there, or the lowest free one when the highest is taken; 1 on an empty gateway. Two
// devices on one gateway cannot share an address (the server refuses it).
function nextFreeSlave(devices, gatewayId) {
  const used = new Set((devices || []).filter((d) => d.gatewayId === gatewayId).map((d) => Number(d.slaveId)));
  const [lo, hi] = LIMITS.slave;
  const highest = Math.max(lo - 1, ...[...used].filter((n) => n >= lo && n <= hi));
  if (highest < hi) return highest + 1;
  for (let n = lo; n <= hi; n++) if (!used.has(n)) return n;
  return lo;
}

// A text as a search compares it: lower case, "ё" as "е", runs of white space as one.
function searchForm(text) {
  return String(text ?? '').toLowerCase().replace(/ё/g, 'е').replace(/\s+/g, ' ').trim();
}

// True when every word of the query is found in one of the texts; an empty query finds all.
function matchesQuery(texts, query) {
  const words = searchForm(query).split(' ').filter((w) => w !== '');
  if (!words.length) return true;
  const hay = texts.map(searchForm).join('\n');
  return words.every((w) => hay.includes(w));
}
