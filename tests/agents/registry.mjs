// A package registry on 127.0.0.1 that holds only the packages of the bridge
// under test, for tests/agents/run.mjs. Pointed at it (registry= in the
// user's .npmrc), `npx -y tessaril-mcp` does what it does on a user's first
// run, download included, with no other network: the agents' own commands
// are run as written.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

// packages: [{ folder, tarball }], folder holding the package.json that was
// packed into tarball.
export async function startRegistry(packages) {
  const tarballs = new Map();
  const packuments = new Map();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = decodeURIComponent(url.pathname.slice(1));
    if (req.method === 'GET' && packuments.has(name)) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(packuments.get(name)));
    } else if (req.method === 'GET' && tarballs.has(url.pathname)) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(tarballs.get(url.pathname));
    } else {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":"Not found"}');
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const url = `http://127.0.0.1:${server.address().port}`;
  for (const { folder, tarball } of packages) {
    const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
    const bytes = fs.readFileSync(tarball);
    const route = `/${manifest.name}/-/${path.basename(tarball)}`;
    tarballs.set(route, bytes);
    packuments.set(manifest.name, {
      name: manifest.name,
      'dist-tags': { latest: manifest.version },
      versions: {
        [manifest.version]: {
          ...manifest,
          _id: `${manifest.name}@${manifest.version}`,
          dist: {
            tarball: `${url}${route}`,
            integrity: `sha512-${createHash('sha512').update(bytes).digest('base64')}`,
            shasum: createHash('sha1').update(bytes).digest('hex'),
          },
        },
      },
    });
  }
  return {
    url,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
