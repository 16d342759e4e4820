/* ============================== RTU frames ============================== */

// The log keeps a transaction as its fields, not its bytes; the terminal's HEX view rebuilds the
// frame as it would travel on a serial line, CRC included, whatever the gateway's transport.
const FN_READ = { coil: 1, discrete: 2, holding: 3, input: 4 };

function crc16(bytes) {
  let crc = 0xffff;
  for (const b of bytes) {
    crc ^= b;
    for (let i = 0; i < 8; i++) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
  }
  return crc;
}

// The function code the bridge sends for a transaction: reads by register table (holding when the
// table is unknown); a coil is written alone, registers one by one or as a block.
function rtuFunction(e) {
  if (e.op !== 'write') return FN_READ[e.regType] || 3;
  if (e.regType === 'coil') return 5;
  return (e.quantity || 0) <= 1 ? 6 : 16;
}

const RTU_FUNCTION_NAMES = { 1: 'Read Coils', 2: 'Read Discrete Inputs', 3: 'Read Holding Registers', 4: 'Read Input Registers',
  5: 'Write Single Coil', 6: 'Write Single Register', 16: 'Write Multiple Registers' };

function rtuFrame(e, dir) {
  const u16 = (n) => [(n >> 8) & 0xff, n & 0xff];
  const vals = e.values || [];
  const q = e.quantity || 0;
  const slave = (e.slaveId || 0) & 0xff;
  const fn = rtuFunction(e);
  let body;
  if (e.op === 'write') {
    if (fn === 5) body = [slave, 5, ...u16(e.address), ...u16(vals[0] ? 0xff00 : 0)];
    else if (fn === 6) body = [slave, 6, ...u16(e.address), ...u16(vals.length ? vals[0] & 0xffff : 0)];
    else if (dir === 'req') {
      body = [slave, 16, ...u16(e.address), ...u16(q), (q * 2) & 0xff];
      for (let i = 0; i < q; i++) body.push(...u16((vals[i] || 0) & 0xffff));
    } else body = [slave, 16, ...u16(e.address), ...u16(q)];
  } else {
    if (dir === 'req') body = [slave, fn, ...u16(e.address), ...u16(q)];
    else if (!e.ok) return '';
    else if (fn === 1 || fn === 2) {
      const n = Math.ceil(q / 8);
      const data = new Array(n).fill(0);
      vals.forEach((v, i) => { if (v && i < n * 8) data[i >> 3] |= 1 << (i & 7); });
      body = [slave, fn, n & 0xff, ...data];
    } else {
      body = [slave, fn, (q * 2) & 0xff];
      for (let i = 0; i < q; i++) body.push(...u16((vals[i] || 0) & 0xffff));
    }
  }
  const crc = crc16(body);
  body.push(crc & 0xff, (crc >> 8) & 0xff);
  return body.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

