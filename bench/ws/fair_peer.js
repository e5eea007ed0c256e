// The fair Node `ws` peer of the WebSocket benchmark: a client that does
// what the runner does for the benchmark's requests. It reads each request
// as JSON, reads the named file below the directory it is given, and sends
// the answer the runner sends, byte for byte.
'use strict';
const fs = require('fs');
const path = require('path');
const WebSocket = require('ws');

const [url, dir] = process.argv.slice(2);
const ws = new WebSocket(url, { perMessageDeflate: false });

function answer(m) {
  const id = typeof m.id === 'string' ? m.id : '';
  const type = `${m.type}_result`;
  if (m.type !== 'read_file') {
    return { id, payload: { error: `unknown request type: ${m.type}` }, success: false, type };
  }
  try {
    const content = fs.readFileSync(path.join(dir, m.payload.path), 'utf8');
    return { id, payload: { content }, success: true, type };
  } catch (e) {
    return { id, payload: { error: `read file: ${e.message}` }, success: false, type };
  }
}

ws.on('message', (data) => {
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return;
  }
  if (m.type === 'connected') {
    ws.send('{"type":"info"}');
    return;
  }
  ws.send(JSON.stringify(answer(m)));
});
ws.on('close', () => process.exit(0));
ws.on('error', () => process.exit(1));
