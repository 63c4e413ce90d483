// zeb.mjs's constants, status names and levels are zeb.h's: the C compiler
// reads the header and says each value, against what the build wrote in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT, SITE, scratch } from './support.mjs';

const zeb = await import(join(SITE, 'zeb.mjs'));
await zeb.init();
const dir = scratch();

// Each name's value as the compiler sees it through the header.
function compiled(names) {
  const source = join(dir, 'values.c');
  writeFileSync(source, [
    '#include <stdio.h>',
    '#include <zeb/zeb.h>',
    'int main(void) {',
    ...names.map((name) => `  printf("%s %llu\\n", "${name}", (unsigned long long)(${name}));`),
    '  return 0;',
    '}',
  ].join('\n'));
  const program = join(dir, 'values');
  execFileSync(process.env.CC ?? 'cc', ['-std=c99', '-I', join(ROOT, 'include'), source, '-o', program]);
  return Object.fromEntries(execFileSync(program, { encoding: 'utf8' }).trim().split('\n').map((line) => {
    const [name, value] = line.split(' ');
    return [name, Number(value)];
  }));
}

test('every constant zeb.mjs has is the header\'s', () => {
  const names = Object.keys(zeb.HEADER);
  for (const name of ['FRAME_SAMPLES', 'MAX_CHANNELS', 'MAX_SAMPLE_RATE', 'HEADER_BYTES', 'LENGTH_UNKNOWN'])
    assert.ok(names.includes(name), name);
  const values = compiled(names.map((name) => `ZEB_${name}`));
  for (const name of names)
    assert.equal(zeb.HEADER[name], values[`ZEB_${name}`], name);
  assert.deepEqual([zeb.FRAME_SAMPLES, zeb.MAX_CHANNELS, zeb.MAX_SAMPLE_RATE],
    [values.ZEB_FRAME_SAMPLES, values.ZEB_MAX_CHANNELS, values.ZEB_MAX_SAMPLE_RATE]);
});

test('the status names are zeb_status\'s, in its order, each with the library\'s text', () => {
  const values = compiled(zeb.STATUS_NAMES);
  zeb.STATUS_NAMES.forEach((name, value) => assert.equal(values[name], value, name));
  // The last name is the enum's last: one past it the library knows no text.
  const unknown = new zeb.ZebError(zeb.STATUS_NAMES.length).reason;
  const texts = zeb.STATUS_NAMES.map((_, value) => new zeb.ZebError(value).reason);
  for (const [value, reason] of texts.entries())
    assert.notEqual(reason, unknown, `${zeb.STATUS_NAMES[value]} has a text of its own`);
  assert.equal(new Set(texts).size, texts.length, 'one text per status');
  assert.equal(new zeb.ZebError(zeb.STATUS_NAMES.length).code, 'ZEB_ERROR_UNKNOWN');
});

test('the levels are zeb_level\'s', () => {
  const values = compiled(zeb.LEVELS.map((level) => `ZEB_LEVEL_${level.toUpperCase()}`));
  assert.deepEqual(zeb.LEVELS, ['fast', 'default', 'best']);
  assert.equal(Object.keys(values).length, 3);
});
