// Preload for the npm MCP servers in tests: their HTTP modes call
// listen(PORT) without a host, which binds every interface. Bind 127.0.0.1
// instead, report the port (for PORT=0) on stderr as "listening <port>", and
// give node 18 the global crypto these servers expect.
const net = require('node:net');
globalThis.crypto ??= require('node:crypto').webcrypto;
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if ((typeof args[0] === 'number' || typeof args[0] === 'string') && typeof args[1] !== 'string') {
    args.splice(1, 0, '127.0.0.1');
  }
  this.once('listening', () => process.stderr.write(`listening ${this.address().port}\n`));
  return listen.apply(this, args);
};
