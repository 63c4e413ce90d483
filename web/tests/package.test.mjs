// The npm package of zeb.mjs as its users get it: the tarball scripts/web
// pack writes, installed into a project of its own, imported from node,
// type-checked by TypeScript under node16 and bundler resolution, and
// imported through an import map by a page in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, scratch, decodeC, read, launchChromium } from './support.mjs';
import { serve } from '../tools/serve.mjs';
import { parseHeader } from '../tools/header.mjs';

const npmDir = process.env.ZEB_NPM_DIR ?? join(ROOT, 'build-web/npm');
const tarball = process.env.ZEB_PACKAGE ?? (() => {
  const dist = join(ROOT, 'dist');
  const found = existsSync(dist) ? readdirSync(dist).filter((name) => /^zeb-.*\.tgz$/.test(name)) : [];
  assert.ok(found.length > 0, 'scripts/web pack writes dist/zeb-VERSION.tgz');
  return join(dist, found.sort().pop());
})();
const DEMO = join(ROOT, 'demo/demo.zeb');
const { constants } = parseHeader(readFileSync(join(ROOT, 'include/zeb/zeb.h'), 'utf8'));
const VERSION = `${constants.VERSION_MAJOR}.${constants.VERSION_MINOR}.${constants.VERSION_PATCH}`;

const project = scratch();
const run = (command, args, options = {}) => spawnSync(command, args, { cwd: project, encoding: 'utf8', ...options });

before(() => {
  writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
  // A tarball without dependencies installs without the network.
  const installed = run('npm', ['install', '--offline', '--no-audit', '--no-fund', '--cache', join(project, '.npm'), tarball]);
  assert.equal(installed.status, 0, installed.stderr);
});

test('the tarball holds the module, zeb.wasm, the types, the README and the licence', () => {
  const listed = execFileSync('tar', ['-tzf', tarball], { encoding: 'utf8' }).trim().split('\n').sort();
  const expected = ['package/README.md', 'package/package.json', 'package/zeb.d.ts', 'package/zeb.mjs', 'package/zeb.wasm'];
  if (existsSync(join(ROOT, 'LICENSE')))
    expected.push('package/LICENSE');
  assert.deepEqual(listed, expected.sort());
  assert.equal(tarball.endsWith(`zeb-${VERSION}.tgz`), true, tarball);
  const manifest = JSON.parse(readFileSync(join(project, 'node_modules/zeb/package.json'), 'utf8'));
  assert.equal(manifest.version, VERSION, 'the version is zeb.h\'s');
  assert.equal(manifest.type, 'module');
  assert.equal(manifest.license, 'BSD-3-Clause');
  assert.equal(manifest.sideEffects, false);
  assert.match(manifest.engines.node, /^>=18/);
  assert.deepEqual(Object.keys(manifest.exports['.']), ['types', 'default'], 'types first');
  assert.equal(manifest.exports['./zeb.wasm'], './zeb.wasm');
  // The installed module is the one the site ships.
  assert.deepEqual(read(join(project, 'node_modules/zeb/zeb.wasm')), read(join(ROOT, 'build-web/wasm/zeb.wasm')));
});

test('node imports it by name and decodes as the C library does', () => {
  writeFileSync(join(project, 'use.mjs'), `
    import { readFileSync } from 'node:fs';
    import { createRequire } from 'node:module';
    import { init, decode, encode, ZebStream } from 'zeb';
    await init();
    const pass = decode(readFileSync(${JSON.stringify(DEMO)}));
    const wasm = createRequire(import.meta.url).resolve('zeb/zeb.wasm');
    const stream = new ZebStream(encode(pass.samples.subarray(0, 2 * 5000), 2, 44100, 'fast'));
    process.stdout.write(JSON.stringify({ frames: pass.frames, head: Array.from(pass.samples.subarray(0, 64)),
      wasm, again: stream.frames }));
  `);
  const used = run(process.execPath, ['use.mjs']);
  assert.equal(used.status, 0, used.stderr);
  const result = JSON.parse(used.stdout);
  assert.equal(result.frames, 705600);
  assert.deepEqual(result.head, Array.from(decodeC(DEMO).subarray(0, 64)));
  assert.equal(result.wasm, join(project, 'node_modules/zeb/zeb.wasm'));
  assert.equal(result.again, 5000);
});

// A consumer using the whole module, strictly typed; each @ts-expect-error
// line must fail to compile, or tsc fails on the directive itself.
const CONSUMER = `
import { init, initSync, ready, ZebStream, ZebError, decode, encode, maxFramesIn, FRAME_SAMPLES, HEADER,
  STATUS_NAMES, LEVELS, type Level, type Decoded } from 'zeb';

export async function use(bytes: ArrayBuffer, wasm: Uint8Array): Promise<number> {
  await init();
  await init(new URL('https://example.invalid/zeb.wasm'));
  initSync(wasm);
  const loaded: boolean = ready();
  const stream = new ZebStream(bytes);
  const block: Int16Array = stream.read(FRAME_SAMPLES);
  const got: number = stream.readInto(new Int16Array(4096), 0, 2048) + stream.readInto(block);
  stream.seek(0);
  const length: number = stream.frames ?? 0;
  const seconds: number | null = stream.duration;
  const flags: boolean = stream.ended || stream.short || loaded;
  stream.close();
  const pass: Decoded = decode(bytes, { allowShort: true });
  const level: Level = LEVELS[0];
  const out: Uint8Array = encode(pass.samples, pass.channels, pass.sampleRate, level);
  try {
    decode(new Uint8Array(0));
  } catch (error) {
    if (error instanceof ZebError)
      return error.status + error.code.length + error.reason.length;
  }
  // @ts-expect-error: a level that is none of the list
  encode(pass.samples, 2, 44100, 'loud');
  // @ts-expect-error: frames may be null, for a stream that cannot say its length
  stream.frames.toFixed();
  // @ts-expect-error: encode takes 16-bit samples
  encode(new Float32Array(4), 2, 44100);
  return got + length + (seconds ?? 0) + Number(flags) + out.length + HEADER.LENGTH_UNKNOWN + STATUS_NAMES.length +
    maxFramesIn(bytes.byteLength, 2);
}
`;

function tsc(config, file, source) {
  writeFileSync(join(project, file), source);
  const configFile = join(project, `tsconfig.${file}.json`);
  writeFileSync(configFile, JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, target: 'es2022', lib: ['es2022', 'dom'], types: [], ...config },
    files: [file],
  }));
  return run(process.execPath, [join(npmDir, 'node_modules/typescript/bin/tsc'), '-p', configFile]);
}

const RESOLUTIONS = {
  node16: { module: 'node16', moduleResolution: 'node16' },
  bundler: { module: 'esnext', moduleResolution: 'bundler' },
};

test('zeb.d.ts types the whole module under tsc --strict, node16 and bundler resolution', () => {
  for (const [name, config] of Object.entries(RESOLUTIONS)) {
    const checked = tsc(config, `consumer-${name}.ts`, CONSUMER);
    assert.equal(checked.status, 0, `${name}: ${checked.stdout}${checked.stderr}`);
  }
});

test('a line the types refuse does not compile', () => {
  for (const [name, config] of Object.entries(RESOLUTIONS)) {
    const refused = tsc(config, `refused-${name}.ts`, `import { encode } from 'zeb';
encode(new Int16Array(4), 2, 44100, 'loud');
`);
    assert.notEqual(refused.status, 0, name);
    assert.match(refused.stdout, /refused-\w+\.ts\(2,37\): error TS2345: Argument of type '"loud"'/, name);
    assert.equal(refused.stdout.trim().split('\n').length, 1, `${name}: only that line: ${refused.stdout}`);
  }
});

let browser;
let server;
after(async () => {
  await browser?.close();
  server?.close();
});

test('a page imports it through an import map, and init finds zeb.wasm beside it', async () => {
  mkdirSync(join(project, 'page'), { recursive: true });
  writeFileSync(join(project, 'page/demo.zeb'), read(DEMO));
  writeFileSync(join(project, 'page/index.html'), `<!doctype html>
<script type="importmap">{ "imports": { "zeb": "../node_modules/zeb/zeb.mjs" } }</script>
<script type="module">
  import { init, decode } from 'zeb';
  try {
    await init();
    const pass = decode(await (await fetch('demo.zeb')).arrayBuffer());
    window.result = { frames: pass.frames, head: Array.from(pass.samples.subarray(0, 64)) };
  } catch (error) {
    window.result = { error: String(error) };
  }
</script>`);
  server = await serve(project, 0);
  browser = await launchChromium();
  const page = await browser.newPage();
  const requested = [];
  page.on('request', (request) => requested.push(new URL(request.url()).pathname));
  await page.goto(`http://127.0.0.1:${server.address().port}/page/index.html`);
  await page.waitForFunction(() => window.result !== undefined, null, { timeout: 10000 });
  const result = await page.evaluate(() => window.result);
  assert.equal(result.error, undefined);
  assert.equal(result.frames, 705600);
  assert.deepEqual(result.head, Array.from(decodeC(DEMO).subarray(0, 64)));
  assert.ok(requested.includes('/node_modules/zeb/zeb.wasm'), requested.join(' '));
});
