// Runs the stand-in service on loopback until it is told to stop.
//   tsx standin/main.ts [--port N] [--site DIR] [--password P] [--origin O]... [--state FILE]
// With --state, sessions, runners and chats outlive a restart.
import { parseArgs } from 'node:util';
import { Standin } from './server.ts';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '8787' },
    site: { type: 'string' },
    password: { type: 'string' },
    origin: { type: 'string', multiple: true },
    state: { type: 'string' },
  },
});

const standin = new Standin({
  port: Number(values.port),
  siteDir: values.site,
  password: values.password,
  origins: values.origin,
  stateFile: values.state,
});
const url = await standin.listen();
console.log(`stand-in service listening on ${url}`);
const stop = () => void standin.close().then(() => process.exit(0));
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
