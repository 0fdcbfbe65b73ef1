// Reads the untransformed tables of a WOFF2 font (cmap, fvar, ...) with
// node's own Brotli, enough to check what a committed font file holds.

import { brotliDecompressSync } from 'node:zlib';

const KNOWN_TAGS = [
  'cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca',
  'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea',
  'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL',
  'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar',
  'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat',
  'Gloc', 'Feat', 'Sill',
];

function readBase128(buf, pos) {
  let value = 0;
  for (let i = 0; i < 5; i++) {
    const byte = buf[pos.at++];
    if (i === 0 && byte === 0x80) throw new Error('UIntBase128 with a leading zero');
    value = value * 128 + (byte & 0x7f);
    if (!(byte & 0x80)) return value;
  }
  throw new Error('UIntBase128 longer than five bytes');
}

// Returns a map from table tag to its bytes; transformed tables (glyf, loca,
// hmtx) are left out, as their original bytes need rebuilding.
export function woff2Tables(file) {
  if (file.toString('latin1', 0, 4) !== 'wOF2') throw new Error('not a WOFF2 file');
  if (file.toString('latin1', 4, 8) === 'ttcf') throw new Error('font collections are not read');
  const numTables = file.readUInt16BE(12);
  const compressedLength = file.readUInt32BE(20);
  const pos = { at: 48 };
  const directory = [];
  for (let i = 0; i < numTables; i++) {
    const flags = file[pos.at++];
    let tag = KNOWN_TAGS[flags & 0x3f];
    if ((flags & 0x3f) === 63) {
      tag = file.toString('latin1', pos.at, pos.at + 4);
      pos.at += 4;
    }
    const version = flags >> 6;
    const origLength = readBase128(file, pos);
    const transformed = tag === 'glyf' || tag === 'loca' ? version === 0 : version !== 0;
    const length = transformed ? readBase128(file, pos) : origLength;
    directory.push({ tag, length, transformed });
  }
  const stream = brotliDecompressSync(file.subarray(pos.at, pos.at + compressedLength));
  const tables = new Map();
  let offset = 0;
  for (const { tag, length, transformed } of directory) {
    if (!transformed) tables.set(tag, stream.subarray(offset, offset + length));
    offset += length;
  }
  if (offset !== stream.length) throw new Error('table lengths do not add up to the stream');
  return tables;
}

function format4(t, codes) {
  const segX2 = t.readUInt16BE(6);
  const ends = 14;
  const starts = ends + segX2 + 2;
  const deltas = starts + segX2;
  const rangeOffsets = deltas + segX2;
  for (let s = 0; s < segX2; s += 2) {
    const start = t.readUInt16BE(starts + s);
    const end = t.readUInt16BE(ends + s);
    const delta = t.readUInt16BE(deltas + s);
    const rangeOffset = t.readUInt16BE(rangeOffsets + s);
    for (let c = start; c <= end && c !== 0xffff; c++) {
      let glyph;
      if (rangeOffset === 0) {
        glyph = (c + delta) & 0xffff;
      } else {
        glyph = t.readUInt16BE(rangeOffsets + s + rangeOffset + 2 * (c - start));
        if (glyph !== 0) glyph = (glyph + delta) & 0xffff;
      }
      if (glyph !== 0) codes.add(c);
    }
  }
}

function format12(t, codes) {
  const groups = t.readUInt32BE(12);
  for (let g = 0; g < groups; g++) {
    const at = 16 + 12 * g;
    const start = t.readUInt32BE(at);
    const end = t.readUInt32BE(at + 4);
    const firstGlyph = t.readUInt32BE(at + 8);
    for (let c = start; c <= end; c++) if (firstGlyph + (c - start) !== 0) codes.add(c);
  }
}

// The code points that the font's Unicode character maps give a glyph.
export function cmapCodePoints(tables) {
  const cmap = tables.get('cmap');
  if (!cmap) throw new Error('no cmap table');
  const codes = new Set();
  const count = cmap.readUInt16BE(2);
  for (let i = 0; i < count; i++) {
    const platform = cmap.readUInt16BE(4 + 8 * i);
    const encoding = cmap.readUInt16BE(6 + 8 * i);
    const sub = cmap.subarray(cmap.readUInt32BE(8 + 8 * i));
    const unicode = platform === 0 || (platform === 3 && (encoding === 1 || encoding === 10));
    if (!unicode) continue;
    const format = sub.readUInt16BE(0);
    if (format === 4) format4(sub, codes);
    else if (format === 12) format12(sub, codes);
    else if (format !== 14) throw new Error(`cmap format ${format} is not read`);
  }
  return codes;
}

// The variation axes: tag, minimum, default and maximum.
export function fvarAxes(tables) {
  const fvar = tables.get('fvar');
  if (!fvar) return [];
  const first = fvar.readUInt16BE(4);
  const count = fvar.readUInt16BE(8);
  const size = fvar.readUInt16BE(10);
  const fixed = (at) => fvar.readInt32BE(at) / 65536;
  return Array.from({ length: count }, (_, i) => {
    const at = first + i * size;
    return { tag: fvar.toString('latin1', at, at + 4), min: fixed(at + 4), def: fixed(at + 8), max: fixed(at + 12) };
  });
}
