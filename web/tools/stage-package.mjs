// The npm package's folder before `npm pack`: web/package/'s files, with
// the version of zeb.h written into package.json, so the two never differ.
//   node stage-package.mjs include/zeb/zeb.h web/package STAGE
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseHeader } from './header.mjs';

const [header, source, stage] = process.argv.slice(2);
const { constants } = parseHeader(readFileSync(header, 'utf8'));
const manifest = JSON.parse(readFileSync(join(source, 'package.json'), 'utf8'));
const version = `${constants.VERSION_MAJOR}.${constants.VERSION_MINOR}.${constants.VERSION_PATCH}`;
writeFileSync(join(stage, 'package.json'), `${JSON.stringify({ name: manifest.name, version, ...manifest }, null, 2)}\n`);
for (const file of ['README.md', 'zeb.d.ts'])
  copyFileSync(join(source, file), join(stage, file));
