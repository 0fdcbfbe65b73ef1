// The flag map's encoding and size rules, on made-up flags and on the real set.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, describe, test } from 'node:test';
import { DATA_PREFIX, INLINE_LIMIT, buildFlags, minifySvg, svgDataUrl } from './build-flags.mjs';

const decode = (url) => decodeURIComponent(url.slice(DATA_PREFIX.length));

// Loads a generated module with each asset import replaced by "asset:<code>".
async function loadModule(dir) {
  const text = (await readFile(path.join(dir, 'flag-urls.js'), 'utf8'))
    .replace(/^import (\w+) from '\.\/([a-z-]+)\.svg\?no-inline';$/gm, 'const $1 = "asset:$2";');
  assert.doesNotMatch(text, /^import /m);
  return import(`data:text/javascript,${encodeURIComponent(text)}`);
}

const scratch = [];
after(() => Promise.all(scratch.map((dir) => rm(dir, { recursive: true, force: true }))));

async function fakePackage(files) {
  const dir = await mkdtemp(path.join(tmpdir(), 'flags-'));
  scratch.push(dir);
  await mkdir(path.join(dir, 'flags', '4x3'), { recursive: true });
  await writeFile(path.join(dir, 'package.json'), '{"name":"flag-icons","version":"0.0.0"}');
  for (const [name, text] of Object.entries(files)) await writeFile(path.join(dir, 'flags', '4x3', name), text);
  return dir;
}

describe('data address of a small flag', () => {
  const cases = [
    ['indentation and line breaks between tags',
      '<svg a="1">\n  <path d="M0 0"/>\n</svg>\n',
      "%3csvg%20a='1'%3e%3cpath%20d='M0%200'/%3e%3c/svg%3e"],
    ['a line break inside a tag keeps the attributes apart',
      '<svg\r\n    id="x"\r\n    viewBox="0 0 4 3"/>',
      "%3csvg%20id='x'%20viewBox='0%200%204%203'/%3e"],
    ['"%" is escaped before the escapes it would otherwise hide',
      '<svg id="a%20b" width="100%"/>',
      "%3csvg%20id='a%2520b'%20width='100%25'/%3e"],
    ['"#" of colours and references',
      '<use href="#a" fill="#fff"/>',
      "%3cuse%20href='%23a'%20fill='%23fff'/%3e"],
  ];
  for (const [name, svg, encoded] of cases) {
    test(name, () => {
      const url = svgDataUrl(svg);
      assert.equal(url, DATA_PREFIX + encoded);
      assert.equal(decode(url), minifySvg(svg).replaceAll('"', "'"));
    });
  }

  test('an SVG that already holds a single quote is refused', () => {
    assert.throws(() => svgDataUrl(`<text font-family="'A'"/>`), /single quote/);
  });
});

describe('the 4,096-byte rule', () => {
  test('a file of 4,096 bytes or more becomes a separate asset, a smaller one inline', async () => {
    const svg = (size) => {
      const head = '<svg xmlns="http://www.w3.org/2000/svg"><path d="';
      const tail = '"/></svg>\n';
      return head + 'M'.repeat(size - head.length - tail.length) + tail;
    };
    const pkg = await fakePackage({
      'aa.svg': svg(INLINE_LIMIT - 1), 'bb.svg': svg(INLINE_LIMIT), 'gb-xy.svg': svg(INLINE_LIMIT + 1),
    });
    const out = path.join(pkg, 'out');
    await buildFlags(pkg, out);
    const { FLAG_URLS } = await loadModule(out);
    assert.ok(Object.isFrozen(FLAG_URLS));
    assert.deepEqual(Object.keys(FLAG_URLS), ['aa', 'bb', 'gb-xy']);
    assert.equal(decode(FLAG_URLS.aa), minifySvg(svg(INLINE_LIMIT - 1)).replaceAll('"', "'"));
    assert.equal(FLAG_URLS.bb, 'asset:bb');
    assert.equal(FLAG_URLS['gb-xy'], 'asset:gb-xy');
    assert.equal(await readFile(path.join(out, 'bb.svg'), 'utf8'), svg(INLINE_LIMIT));
    assert.ok(!existsSync(path.join(out, 'aa.svg')));
  });
});

describe('builds side by side', () => {
  test('a reader of the output folder only ever sees whole files while builds rewrite it', async () => {
    const big = `<svg xmlns="http://www.w3.org/2000/svg"><path d="${'M1 1'.repeat(1 << 20)}"/></svg>\n`;
    const pkg = await fakePackage({ 'aa.svg': big, 'bb.svg': '<svg/>\n' });
    const out = path.join(pkg, 'out');
    await buildFlags(pkg, out);
    const module = await readFile(path.join(out, 'flag-urls.js'), 'utf8');
    let building = true;
    const builds = Promise.all(Array.from({ length: 6 }, () => buildFlags(pkg, out))).finally(() => (building = false));
    const seen = new Set();
    while (building) {
      const [svg, js] = await Promise.all([readFile(path.join(out, 'aa.svg'), 'utf8'), readFile(path.join(out, 'flag-urls.js'), 'utf8')]);
      seen.add(`${svg === big} ${js === module}`);
    }
    await builds;
    assert.deepEqual([...seen], ['true true']);
    assert.deepEqual((await readdir(out)).sort(), ['aa.svg', 'flag-urls.d.ts', 'flag-urls.js']);
  });
});

const FRONTEND = fileURLToPath(new URL('..', import.meta.url));
const FLAG_ICONS = process.env.FLAG_ICONS_DIR ?? path.join(FRONTEND, 'node_modules', 'flag-icons');

const ALL_CODES = `ad ae af ag ai al am ao aq ar arab as asean at au aw ax az ba bb bd be bf bg bh bi bj bl bm bn
bo bq br bs bt bv bw by bz ca cc cd cefta cf cg ch ci ck cl cm cn co cp cr cu cv cw cx cy cz de dg dj dk dm do
dz eac ec ee eg eh er es-ct es-ga es-pv es et eu fi fj fk fm fo fr ga gb-eng gb-nir gb-sct gb-wls gb gd ge gf gg
gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu ic id ie il im in io iq ir is it je jm jo jp ke kg kh ki
km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mf mg mh mk ml mm mn mo mp mq mr ms mt mu mv mw
mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pc pe pf pg ph pk pl pm pn pr ps pt pw py qa re ro rs ru rw sa
sb sc sd se sg sh-ac sh-hl sh-ta sh si sj sk sl sm sn so sr ss st sv sx sy sz tc td tf tg th tj tk tl tm tn to
tr tt tv tw tz ua ug um un us uy uz va vc ve vg vi vn vu wf ws xk xx ye yt za zm zw`.split(/\s+/);

const ASSET_CODES = `ad af arab as aw bm bn bo br bt bz cy dg dm do eac ec eg es-ga es fj fk gb-nir gb-wls gq gs gt
gu hr ht im io ir je kg kh ki ky kz li lk md me mp ms mt mx nf ni om pn pt py rs sa sh-ac sh-hl sh-ta sm sv sx sz
tc tm un va vg vi xk zm zw`.split(/\s+/);

describe('the flag-icons set', { skip: !existsSync(FLAG_ICONS) && `no flag-icons package at ${FLAG_ICONS}` }, () => {
  test('gives 271 frozen entries: 71 separate assets, 200 inline addresses that decode to their flags', async () => {
    const out = await mkdtemp(path.join(tmpdir(), 'flag-urls-'));
    scratch.push(out);
    const flags = await buildFlags(FLAG_ICONS, out);
    const { FLAG_URLS } = await loadModule(out);
    assert.ok(Object.isFrozen(FLAG_URLS));
    assert.deepEqual(Object.keys(FLAG_URLS).sort(), [...ALL_CODES].sort());
    const assets = Object.keys(FLAG_URLS).filter((code) => FLAG_URLS[code].startsWith('asset:'));
    assert.deepEqual(assets.sort(), [...ASSET_CODES].sort());
    for (const { code, file, size } of flags) {
      const text = await readFile(file, 'utf8');
      if (size >= INLINE_LIMIT) {
        assert.equal(FLAG_URLS[code], `asset:${code}`);
        assert.equal(await readFile(path.join(out, `${code}.svg`), 'utf8'), text, code);
      } else {
        assert.ok(FLAG_URLS[code].startsWith(DATA_PREFIX), code);
        const svg = decode(FLAG_URLS[code]);
        assert.equal(svg, minifySvg(text).replaceAll('"', "'"), code);
        assert.equal(svg.replace(/\s/g, ''), text.replace(/\s/g, '').replaceAll('"', "'"), code);
        assert.doesNotMatch(svg, /\n/, code);
        assert.match(svg, /viewBox='0 0 640 480'/, code);
        assert.doesNotMatch(FLAG_URLS[code], /[\s"<>#]/, code);
      }
    }
  });
});
