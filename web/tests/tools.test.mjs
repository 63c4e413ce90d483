// scripts/web and its server as someone runs them by hand: a rebuild keeps
// what others put in the site, a busy port is one line naming it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, SITE, read } from './support.mjs';
import { serve } from '../tools/serve.mjs';

test('scripts/web rebuilds the site and keeps files it did not make', () => {
  const mine = join(SITE, 'copied-by-hand.zeb');
  writeFileSync(mine, 'a stream someone copied here');
  try {
    const built = spawnSync(join(ROOT, 'scripts/web'), [], { cwd: ROOT, encoding: 'utf8' });
    assert.equal(built.status, 0, built.stderr);
    assert.equal(readFileSync(mine, 'utf8'), 'a stream someone copied here');
    for (const file of ['index.html', 'app.mjs', 'zeb.mjs', 'zeb.wasm', 'demo.zeb'])
      assert.ok(existsSync(join(SITE, file)), file);
    assert.deepEqual(read(join(SITE, 'demo.zeb')), read(join(ROOT, 'demo/demo.zeb')));
  } finally {
    rmSync(mine, { force: true });
  }
});

test('a busy port is one line naming the port', async () => {
  const taken = await serve(SITE, 0);
  const port = taken.address().port;
  try {
    const served = spawnSync(process.execPath, [join(ROOT, 'web/tools/serve.mjs'), SITE, String(port)], { encoding: 'utf8' });
    assert.equal(served.status, 1);
    assert.equal(served.stdout, '');
    assert.equal(served.stderr, `serve: port ${port} on 127.0.0.1 is in use; give another: scripts/web serve PORT\n`);
  } finally {
    taken.close();
  }
});
