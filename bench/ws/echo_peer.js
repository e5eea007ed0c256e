// The Node `ws` peer of the WebSocket benchmark: a client that connects to
// the benchmark's server and sends every message back unchanged.
'use strict';
const WebSocket = require('ws');

const ws = new WebSocket(process.argv[2], { perMessageDeflate: false });
ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
ws.on('close', () => process.exit(0));
ws.on('error', () => process.exit(1));
