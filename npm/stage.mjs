// Lays out the npm packages of a release, ready for `npm pack`: the main
// package (tessaril-mcp, from npm/tessaril-mcp) with the release's version
// and its platform packages as optional dependencies, and one package per
// platform (tessaril-mcp-<platform>, limited to that os and cpu) holding its
// binary.
//
//   node npm/stage.mjs VERSION OUT PLATFORM=BINARY...
//
// PLATFORM is named as Node.js names it: darwin-arm64, linux-x64, ...
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const [version, out, ...binaries] = process.argv.slice(2);
if (!version || !out || binaries.length === 0) {
  console.error('usage: node npm/stage.mjs VERSION OUT PLATFORM=BINARY...');
  process.exit(2);
}

function writeJson(file, value) {
  fs.writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);
}

const main = JSON.parse(fs.readFileSync(path.join(here, 'tessaril-mcp', 'package.json'), 'utf8'));
fs.rmSync(out, { recursive: true, force: true });

const optional = {};
for (const pair of binaries) {
  const [platform, binary] = pair.split('=');
  const [os, cpu] = platform.split('-');
  const name = `tessaril-mcp-${platform}`;
  const folder = path.join(out, name);
  fs.mkdirSync(path.join(folder, 'bin'), { recursive: true });
  fs.copyFileSync(binary, path.join(folder, 'bin', 'tessaril-mcp'));
  fs.chmodSync(path.join(folder, 'bin', 'tessaril-mcp'), 0o755);
  writeJson(path.join(folder, 'package.json'), {
    name,
    version,
    description: `The tessaril-mcp bridge for ${os === 'darwin' ? 'macOS' : 'Linux'} on ${cpu}; install tessaril-mcp, which picks it`,
    os: [os],
    cpu: [cpu],
    files: ['bin/tessaril-mcp'],
    preferUnplugged: true,
  });
  fs.writeFileSync(
    path.join(folder, 'README.md'),
    `# ${name}\n\nThe native \`tessaril-mcp\` bridge for ${platform}. Install \`tessaril-mcp\` instead: it depends on this package on ${platform} and provides the \`tessaril-mcp\` command.\n`
  );
  optional[name] = version;
}

const folder = path.join(out, 'tessaril-mcp');
fs.cpSync(path.join(here, 'tessaril-mcp'), folder, { recursive: true });
writeJson(path.join(folder, 'package.json'), { name: main.name, version, ...main, optionalDependencies: optional });
console.log(Object.keys(optional).concat('tessaril-mcp').map((name) => path.join(out, name)).join('\n'));
