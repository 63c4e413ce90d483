// What zeb.mjs knows of zeb.h, taken from the header itself: its numeric
// constants (object-like ZEB_ macros), the status names in their order and
// the levels. The build writes them into zeb.mjs in place of its import of
// './zeb-header.mjs', so the built module stands alone:
//   node header.mjs include/zeb/zeb.h web/site/zeb.mjs OUT/zeb.mjs
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const withoutComments = (text) => text.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/\/\/.*$/gm, '');

// { constants: { FRAME_SAMPLES: 5120, ... }, enums: { zeb_status: [['ZEB_OK', 0], ...], ... } }
export function parseHeader(text) {
  const source = withoutComments(text);
  const constants = {};
  for (const match of source.matchAll(/^[ \t]*#[ \t]*define[ \t]+ZEB_(\w+)[ \t]+\(?[ \t]*(0[xX][0-9a-fA-F]+|\d+)[uUlL]*[ \t]*\)?[ \t]*$/gm))
    constants[match[1]] = Number(match[2]);
  const enums = {};
  for (const match of source.matchAll(/typedef\s+enum\s+(zeb_\w+)\s+ZEB_ENUM_INT\s*\{([^}]*)\}/g)) {
    let next = 0;
    enums[match[1]] = match[2].split(',').map((item) => item.trim()).filter(Boolean).map((item) => {
      const entry = /^(ZEB_\w+)\s*(?:=\s*(0[xX][0-9a-fA-F]+|\d+))?$/.exec(item);
      if (!entry)
        throw new Error(`${match[1]}: cannot read "${item}"`);
      const value = entry[2] === undefined ? next : Number(entry[2]);
      next = value + 1;
      return [entry[1], value];
    });
  }
  for (const name of ['zeb_status', 'zeb_level'])
    if (!enums[name])
      throw new Error(`zeb.h declares no ${name}`);
  return { constants, enums };
}

// The statements that stand in for the import in zeb.mjs.
export function headerModule({ constants, enums }) {
  const names = [];
  for (const [name, value] of enums.zeb_status)
    names[value] = name;
  if (names.length !== enums.zeb_status.length || names.includes(undefined))
    throw new Error('zeb_status: the values are not 0, 1, 2, ...');
  const levels = Object.fromEntries(enums.zeb_level.map(([name, value]) => [name.replace(/^ZEB_LEVEL_/, '').toLowerCase(), value]));
  return [
    '// From include/zeb/zeb.h, written in by the build (web/tools/header.mjs).',
    `const HEADER = Object.freeze(${JSON.stringify(constants)});`,
    `const STATUS_NAMES = Object.freeze(${JSON.stringify(names)});`,
    `const LEVEL_VALUES = Object.freeze(${JSON.stringify(levels)});`,
  ].join('\n');
}

const IMPORT = /^import \{[^}]*\} from '\.\/zeb-header\.mjs';$/m;

export function writeModule(headerPath, modulePath, outPath) {
  const module = readFileSync(modulePath, 'utf8');
  if (!IMPORT.test(module))
    throw new Error(`${modulePath}: no import from './zeb-header.mjs' to replace`);
  const text = module.replace(IMPORT, () => headerModule(parseHeader(readFileSync(headerPath, 'utf8'))));
  writeFileSync(`${outPath}.new`, text);
  renameSync(`${outPath}.new`, outPath);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [header, module, out] = process.argv.slice(2);
  try {
    writeModule(header, module, out);
  } catch (error) {
    console.error(`header.mjs: ${error.message}`);
    process.exit(1);
  }
}
