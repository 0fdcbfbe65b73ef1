// Checks the committed typefaces against their manifest and the ideograph list.

import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { describe, test } from 'node:test';
import { cmapCodePoints, fvarAxes, woff2Tables } from './woff2-tables.mjs';

const FONTS = new URL('../src/styles/fonts/', import.meta.url);
const manifest = JSON.parse(readFileSync(new URL('fonts.json', FONTS), 'utf8'));
const fontFile = (entry) => new URL(entry.file, FONTS);
const codePoints = (entry) => cmapCodePoints(woff2Tables(readFileSync(fontFile(entry))));

function parseRanges(text) {
  const points = new Set();
  for (const part of text.split(',')) {
    const m = /^U\+([0-9A-F]+)(?:-([0-9A-F]+))?$/.exec(part.trim());
    assert.ok(m, `range ${part}`);
    const lo = parseInt(m[1], 16);
    const hi = parseInt(m[2] ?? m[1], 16);
    for (let c = lo; c <= hi; c++) points.add(c);
  }
  return points;
}

const hex = (c) => `U+${c.toString(16).toUpperCase().padStart(4, '0')}`;
const sorted = (set) => [...set].sort((a, b) => a - b);

function readIdeographs() {
  const lines = readFileSync(new URL('ideographs-level1.txt', FONTS), 'utf8').split('\n');
  assert.equal(lines.pop(), '', 'the list ends with a line break');
  return lines.map((line) => {
    const m = /^U\+([0-9A-F]{4,5}) (.)$/u.exec(line);
    assert.ok(m, `line ${JSON.stringify(line)}`);
    const cp = parseInt(m[1], 16);
    assert.equal(m[2].codePointAt(0), cp, line);
    return cp;
  });
}

const SPANS = [
  'U+4E00-51F0', 'U+51F3-5570', 'U+5578-5C06', 'U+5C09-614E', 'U+6155-65FA', 'U+6602-6CAE',
  'U+6CB3-7406', 'U+7409-7B2C', 'U+7B3C-8236', 'U+8239-8BF7', 'U+8BF8-94A6', 'U+94A7-9F9F',
];

describe('ideograph list', () => {
  const points = readIdeographs();

  test('holds 3,500 ideographs in ascending order that cut into the twelve spans', () => {
    assert.equal(points.length, 3500);
    assert.ok(points.every((cp, i) => i === 0 || cp > points[i - 1]), 'ascending, no repeats');
    const spans = [];
    for (let i = 0; i < points.length; i += 292) {
      const chunk = points.slice(i, i + 292);
      spans.push(`${hex(chunk[0])}-${chunk.at(-1).toString(16).toUpperCase()}`);
    }
    assert.deepEqual(spans, SPANS);
  });
});

describe('font files', () => {
  test('the manifest lists the 19 files in declaration order, each for weights 100 to 900', () => {
    const names = [
      'geist', 'geist-cyrillic', 'geist-vietnamese', 'noto-sans-sc-punct',
      ...Array.from({ length: 12 }, (_, i) => `noto-sans-sc-${i}`),
      'geist-mono', 'geist-mono-cyrillic', 'geist-mono-vietnamese',
    ];
    assert.deepEqual(manifest.map((e) => e.name), names);
    for (const e of manifest) {
      assert.equal(e.file, `${e.name}.woff2`);
      assert.equal(e.family, e.name.startsWith('noto') ? 'Noto Sans SC' : e.name.startsWith('geist-mono') ? 'Geist Mono' : 'Geist');
      assert.equal(e.weight, '100 900');
      assert.equal(e.display, 'block');
    }
  });

  test('each Chinese file holds exactly its ideographs of the list and is declared with their span', () => {
    const points = readIdeographs();
    for (let i = 0; i < 12; i++) {
      const entry = manifest.find((e) => e.name === `noto-sans-sc-${i}`);
      const chunk = points.slice(i * 292, i * 292 + 292);
      assert.equal(chunk.length, i === 11 ? 288 : 292);
      assert.equal(entry.unicodeRange, SPANS[i]);
      assert.deepEqual(sorted(codePoints(entry)), chunk, entry.name);
    }
  });

  test('the punctuation file holds only CJK punctuation and full-width forms', () => {
    const entry = manifest.find((e) => e.name === 'noto-sans-sc-punct');
    assert.equal(entry.unicodeRange, 'U+3000-303F, U+FF00-FFEF');
    const allowed = parseRanges(entry.unicodeRange);
    const held = codePoints(entry);
    assert.deepEqual(sorted(held).filter((c) => !allowed.has(c)).map(hex), []);
    for (const c of [0x3001, 0x3002, 0xff0c, 0xff1f]) assert.ok(held.has(c), hex(c));
  });

  for (const family of ['Geist', 'Geist Mono']) {
    test(`${family}: subsets hold only their ranges, the base file everything else`, () => {
      const files = manifest.filter((e) => e.family === family);
      const [base, ...subsets] = files;
      assert.equal(base.unicodeRange, null);
      const claimed = new Set();
      for (const entry of subsets) {
        const range = parseRanges(entry.unicodeRange);
        const held = codePoints(entry);
        assert.deepEqual(sorted(held).filter((c) => !range.has(c)).map(hex), [], entry.name);
        assert.ok(held.size > 90, `${entry.name} holds ${held.size}`);
        for (const c of range) claimed.add(c);
      }
      const baseHeld = codePoints(base);
      assert.deepEqual(sorted(baseHeld).filter((c) => claimed.has(c)).map(hex), []);
      for (let c = 0x20; c <= 0x7e; c++) assert.ok(baseHeld.has(c), hex(c));
      for (const entry of files) {
        assert.deepEqual(fvarAxes(woff2Tables(readFileSync(fontFile(entry)))).map((a) => [a.tag, a.min, a.max]),
          [['wght', 100, 900]], entry.name);
      }
    });
  }

  test('the 19 files together stay within 1.3 MB', () => {
    const total = manifest.reduce((sum, e) => sum + statSync(fontFile(e)).size, 0);
    assert.ok(total <= 1_300_000, `${total} bytes`);
  });
});
