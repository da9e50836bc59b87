// Starts the MCP project's "everything" test server, as shipped, in its
// Streamable HTTP mode (answers as event streams, resumable), on a port of
// 127.0.0.1. The server listens on every interface by itself; the listen
// calls are narrowed to the loopback interface here, so that nothing of a
// test run is reachable from outside.
//
//   PORT=<port> node everything-server.mjs
import net from 'node:net';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === 'number' || typeof args[0] === 'string') {
    const port = Number(args[0]);
    const rest = args.slice(1).filter((a) => typeof a === 'function');
    return listen.call(this, { port, host: '127.0.0.1' }, ...rest);
  }
  if (args[0] && typeof args[0] === 'object') {
    return listen.call(this, { ...args[0], host: '127.0.0.1' }, ...args.slice(1));
  }
  return listen.apply(this, args);
};

await import('@modelcontextprotocol/server-everything/dist/transports/streamableHttp.js');
