#!/usr/bin/env node
// Writes the flag map module from flag-icons' 4:3 set.
//
//   node scripts/build-flags.mjs <flag-icons folder> <output folder>
//
// The output folder receives flag-urls.js (one export, FLAG_URLS), its
// flag-urls.d.ts, and a copy of every flag of INLINE_LIMIT bytes or more.
// Smaller flags are written into the map as data addresses; the large ones
// are imported as separate assets, with `?no-inline` so that the bundler
// never inlines them on its own.

import { randomUUID } from 'node:crypto';
import { copyFile, mkdir, readdir, readFile, rename, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

export const INLINE_LIMIT = 4096;
export const DATA_PREFIX = 'data:image/svg+xml,';

// Line breaks and the indentation around them go; a break inside a tag
// becomes one space, so that attributes stay apart.
export function minifySvg(text) {
  const lines = text.split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
  let out = '';
  for (const line of lines) {
    const joinsTags = out === '' || out.endsWith('>') || line.startsWith('<');
    out += (joinsTags ? '' : ' ') + line;
  }
  return out;
}

export function svgDataUrl(text) {
  const svg = minifySvg(text);
  if (svg.includes("'")) {
    throw new Error('an SVG holding a single quote cannot have its double quotes turned into single ones');
  }
  const encoded = svg
    .replaceAll('"', "'")
    .replaceAll('%', '%25')
    .replaceAll(' ', '%20')
    .replaceAll('<', '%3c')
    .replaceAll('>', '%3e')
    .replaceAll('#', '%23');
  return DATA_PREFIX + encoded;
}

const importName = (code) => `flag_${code.replaceAll('-', '_')}`;

// Reads the set and sorts each flag into an asset or an inline address.
export async function readFlags(packageDir) {
  const dir = path.join(packageDir, 'flags', '4x3');
  const names = (await readdir(dir)).filter((n) => n.endsWith('.svg')).sort();
  const flags = [];
  for (const name of names) {
    const code = name.slice(0, -'.svg'.length);
    if (!/^[a-z]{2,}(-[a-z]{2,3})?$/.test(code)) throw new Error(`unexpected flag file ${name}`);
    const file = path.join(dir, name);
    const { size } = await stat(file);
    flags.push(size >= INLINE_LIMIT
      ? { code, file, size, asset: true }
      : { code, file, size, asset: false, url: svgDataUrl(await readFile(file, 'utf8')) });
  }
  return flags;
}

export function moduleText(flags, source) {
  const imports = flags
    .filter((f) => f.asset)
    .map((f) => `import ${importName(f.code)} from './${f.code}.svg?no-inline';\n`);
  const entries = flags.map((f) =>
    `  ${JSON.stringify(f.code)}: ${f.asset ? importName(f.code) : JSON.stringify(f.url)},\n`);
  return `// Generated from ${source} by scripts/build-flags.mjs; do not edit.\n` +
    imports.join('') +
    '\nexport const FLAG_URLS = Object.freeze({\n' + entries.join('') + '});\n';
}

const DECLARATION =
  '// Flag code to image address: a separate asset or an inline data address.\n' +
  'export declare const FLAG_URLS: Readonly<Record<string, string>>;\n';

// Builds running side by side (the program's page, the test harness) write the same
// folder while the bundler reads it: each file is replaced whole by a rename, so a
// reader never sees one half written.
async function replaceFile(file, write) {
  const temp = `${file}.${randomUUID()}.tmp`;
  try {
    await write(temp);
    await rename(temp, file);
  } finally {
    await rm(temp, { force: true });
  }
}

export async function buildFlags(packageDir, outDir) {
  const { name, version } = JSON.parse(await readFile(path.join(packageDir, 'package.json'), 'utf8'));
  const flags = await readFlags(packageDir);
  await mkdir(outDir, { recursive: true });
  for (const f of flags.filter((f) => f.asset)) {
    await replaceFile(path.join(outDir, `${f.code}.svg`), (temp) => copyFile(f.file, temp));
  }
  const text = moduleText(flags, `${name} ${version}`);
  await replaceFile(path.join(outDir, 'flag-urls.js'), (temp) => writeFile(temp, text));
  await replaceFile(path.join(outDir, 'flag-urls.d.ts'), (temp) => writeFile(temp, DECLARATION));
  return flags;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const [packageDir, outDir] = process.argv.slice(2);
  if (!packageDir || !outDir) {
    console.error('usage: build-flags.mjs <flag-icons folder> <output folder>');
    process.exit(2);
  }
  const flags = await buildFlags(packageDir, outDir);
  const assets = flags.filter((f) => f.asset).length;
  console.log(`${flags.length} flags: ${assets} assets, ${flags.length - assets} inline`);
}
