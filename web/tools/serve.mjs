// A static file server on 127.0.0.1 for one folder: `node serve.mjs DIR
// [PORT]` by hand, or serve(dir, port) from the tests (port 0: any free one).
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.wasm': 'application/wasm', '.json': 'application/json', '.png': 'image/png',
  '.wav': 'audio/wav', '.zeb': 'application/octet-stream',
};

// `mounts`: extra folders under a prefix, such as the tests' fixtures.
export function serve(root, port = 0, mounts = {}) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    let base = resolve(root);
    let rest = path;
    for (const [prefix, folder] of Object.entries(mounts)) {
      if (path.startsWith(`/${prefix}/`)) {
        base = resolve(folder);
        rest = path.slice(prefix.length + 1);
      }
    }
    let file = normalize(join(base, rest));
    if (file !== base && !file.startsWith(base + sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      if ((await stat(file)).isDirectory())
        file = join(file, 'index.html');
      const body = await readFile(file);
      response.writeHead(200, {
        'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-cache',
      });
      response.end(request.method === 'HEAD' ? undefined : body);
    } catch {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
    }
  });
  return new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', fail);
      done(server);
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [dir, port = '8000'] = process.argv.slice(2);
  try {
    const server = await serve(dir, Number(port));
    console.log(`serving ${dir} on http://127.0.0.1:${server.address().port}/`);
  } catch (error) {
    const why = error.code === 'EADDRINUSE' ? 'is in use; give another: scripts/web serve PORT'
      : error.code === 'EACCES' ? 'is not open to this user' : `cannot be served (${error.message})`;
    console.error(`serve: port ${port} on 127.0.0.1 ${why}`);
    process.exit(1);
  }
}
