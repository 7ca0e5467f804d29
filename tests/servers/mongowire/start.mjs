// Starts the in-memory MongoDB-wire server on 127.0.0.1 and the port given as the first argument,
// prints one ready line once it accepts connections, and stops on SIGTERM or SIGINT.
import { CongoServer } from '@push.rocks/smartmongo/dist_ts/congodb/index.js';

const port = Number(process.argv[2]);
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: node start.mjs PORT');
  process.exit(2);
}
const server = new CongoServer({ port, host: '127.0.0.1' });
await server.start();
console.log(`mongo-wire ready on 127.0.0.1:${port}`);
const stop = async () => {
  await server.stop();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
