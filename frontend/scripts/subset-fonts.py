#!/usr/bin/python3
"""Cuts the page's typefaces into the 19 woff2 files under src/styles/fonts.

Run by hand after changing a source or a range; the outputs are committed.
Needs Debian's python3-fonttools, python3-brotli and fonts-noto-cjk, and npm
(for the geist package). With --update-ideographs it first rewrites the list
of the 3,500 level-one ideographs from Debian's unicode-data (Unihan kTGH).

Geist and Geist Mono come from the geist npm package: its variable TrueType
files carry the whole 100-900 weight axis. Noto Sans SC is the Simplified
Chinese face of the Regular Noto Sans CJK collection: one static weight.
"""

import argparse
import bz2
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTCollection, TTFont

GEIST_PACKAGE = "geist@1.7.2"
NOTO_COLLECTION = Path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")
NOTO_FACE = "Noto Sans CJK SC"
NOTO_COPYRIGHT = Path("/usr/share/doc/fonts-noto-cjk/copyright")
UNIHAN_MAPPINGS = Path("/usr/share/unicode/Unihan_OtherMappings.txt.bz2")

FONTS_DIR = Path(__file__).resolve().parent.parent / "src" / "styles" / "fonts"
IDEOGRAPH_LIST = "ideographs-level1.txt"
SIZE_BUDGET = 1_300_000

CYRILLIC = "U+400-45F, U+490-491, U+4B0-4B1, U+2116"
VIETNAMESE = (
    "U+102-103, U+110-111, U+128-129, U+168-169, U+1A0-1A1, U+1AF-1B0, "
    "U+300-301, U+303-304, U+308-309, U+323, U+329, U+1EA0-1EF9, U+20AB"
)
CJK_PUNCTUATION = "U+3000-303F, U+FF00-FFEF"
IDEOGRAPHS_PER_FILE = 292
IDEOGRAPH_SPANS = [
    (0x4E00, 0x51F0), (0x51F3, 0x5570), (0x5578, 0x5C06), (0x5C09, 0x614E),
    (0x6155, 0x65FA), (0x6602, 0x6CAE), (0x6CB3, 0x7406), (0x7409, 0x7B2C),
    (0x7B3C, 0x8236), (0x8239, 0x8BF7), (0x8BF8, 0x94A6), (0x94A7, 0x9F9F),
]

# Geist keeps every feature (tabular digits, stylistic sets); the Chinese
# files only need kerning and half-width punctuation, and their CFF outlines
# compress better without subroutines.
GEIST_OPTIONS = {"layout_features": ["*"]}
NOTO_OPTIONS = {"layout_features": ["kern", "halt"], "desubroutinize": True}


def parse_ranges(text):
    points = set()
    for part in text.split(","):
        m = re.fullmatch(r"U\+([0-9A-F]+)(?:-([0-9A-F]+))?", part.strip())
        if not m:
            raise ValueError(f"bad range {part!r}")
        lo = int(m.group(1), 16)
        hi = int(m.group(2) or m.group(1), 16)
        points.update(range(lo, hi + 1))
    return points


def span_text(lo, hi):
    return f"U+{lo:X}-{hi:X}"


def level_one_ideographs_from_unihan(path):
    points = set()
    with bz2.open(path, "rt", encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3 or fields[1] != "kTGH":
                continue
            for entry in fields[2].split():
                year, position = entry.split(":")
                if year == "2013" and int(position) <= 3500:
                    points.add(int(fields[0][2:], 16))
    return sorted(points)


def write_ideograph_list(path, points):
    path.write_text("".join(f"U+{cp:04X} {chr(cp)}\n" for cp in points), encoding="utf-8")


def read_ideograph_list(path):
    points = []
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        m = re.fullmatch(r"U\+([0-9A-F]{4,5}) (.)", line)
        if not m or ord(m.group(2)) != int(m.group(1), 16):
            raise ValueError(f"{path.name}:{n}: bad line {line!r}")
        points.append(int(m.group(1), 16))
    if points != sorted(set(points)):
        raise ValueError(f"{path.name}: not in ascending code-point order")
    return points


def ideograph_chunks(points):
    """The list cut into files of 292; fails unless it gives the twelve spans."""
    if len(points) != 3500:
        raise ValueError(f"expected 3500 ideographs, found {len(points)}")
    chunks = [points[i:i + IDEOGRAPHS_PER_FILE] for i in range(0, len(points), IDEOGRAPHS_PER_FILE)]
    spans = [(c[0], c[-1]) for c in chunks]
    if spans != IDEOGRAPH_SPANS:
        raise ValueError(f"the cut gives {[span_text(*s) for s in spans]}")
    return chunks


def fetch_geist(workdir):
    subprocess.run(["npm", "pack", "--silent", GEIST_PACKAGE], cwd=workdir, check=True,
                   stdout=subprocess.DEVNULL)
    tarball = next(Path(workdir).glob("geist-*.tgz"))
    shutil.unpack_archive(tarball, workdir)
    return Path(workdir) / "package"


def load_noto(path):
    for font in TTCollection(path).fonts:
        if font["name"].getDebugName(1) == NOTO_FACE:
            return font
    raise ValueError(f"{path}: no face named {NOTO_FACE}")


def cut(source, unicodes, settings, out_path):
    """Writes a woff2 subset of `source` (a path or a loaded font) holding `unicodes`."""
    options = subset.Options(flavor="woff2", name_languages=["*"], **settings)
    options.drop_tables += ["meta"]
    font = TTFont(source) if isinstance(source, Path) else source
    font.recalcTimestamp = False  # the same sources give the same files
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=unicodes)
    subsetter.subset(font)
    subset.save_font(font, str(out_path), options)


def cmap_of(path):
    return set(TTFont(path).getBestCmap())


def build(geist_dir, noto_path, out_dir, chunks):
    geist = geist_dir / "dist" / "fonts" / "geist-sans" / "Geist-Variable.ttf"
    geist_mono = geist_dir / "dist" / "fonts" / "geist-mono" / "GeistMono-Variable.ttf"
    cyrillic, vietnamese = parse_ranges(CYRILLIC), parse_ranges(VIETNAMESE)
    claimed = cyrillic | vietnamese

    files = []  # (name, family, unicode-range text or None, cmap it must equal, source)
    for prefix, family, source in (("geist", "Geist", geist), ("geist-mono", "Geist Mono", geist_mono)):
        covered = set(TTFont(source).getBestCmap())
        files.append((prefix, family, None, covered - claimed, source))
        files.append((f"{prefix}-cyrillic", family, CYRILLIC, covered & cyrillic, source))
        files.append((f"{prefix}-vietnamese", family, VIETNAMESE, covered & vietnamese, source))

    noto_cover = set(load_noto(noto_path).getBestCmap())
    punct = parse_ranges(CJK_PUNCTUATION) & noto_cover
    files.append(("noto-sans-sc-punct", "Noto Sans SC", CJK_PUNCTUATION, punct, noto_path))
    for i, chunk in enumerate(chunks):
        missing = set(chunk) - noto_cover
        if missing:
            raise ValueError(f"{NOTO_FACE} lacks {sorted(missing)}")
        files.append((f"noto-sans-sc-{i}", "Noto Sans SC", span_text(chunk[0], chunk[-1]), set(chunk), noto_path))

    for name, family, _, unicodes, source in files:
        out = out_dir / f"{name}.woff2"
        font = load_noto(source) if family == "Noto Sans SC" else source
        cut(font, unicodes, NOTO_OPTIONS if family == "Noto Sans SC" else GEIST_OPTIONS, out)
        got = cmap_of(out)
        if got != unicodes:
            raise ValueError(f"{out.name}: character map differs by {sorted(got ^ unicodes)[:10]}")

    # Declaration order: Geist, Noto Sans SC (punctuation, then 0 to 11), Geist Mono.
    order = [f for f in files if f[1] == "Geist"] + [f for f in files if f[1] == "Noto Sans SC"] + \
        [f for f in files if f[1] == "Geist Mono"]
    manifest = [{"name": name, "file": f"{name}.woff2", "family": family, "weight": "100 900",
                 "display": "block", "unicodeRange": rng}
                for name, family, rng, _, _ in order]
    (out_dir / "fonts.json").write_text(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
    return [out_dir / f"{name}.woff2" for name, *_ in order]


def write_licences(geist_dir, noto_path, out_dir):
    shutil.copyfile(geist_dir / "LICENSE.txt", out_dir / "LICENSE-geist.txt")
    # The OFL text from the Debian package's copyright file, with the face's own notice.
    text = NOTO_COPYRIGHT.read_text(encoding="utf-8")
    m = re.search(r"^License: SIL-1\.1\n((?: .*\n)+)", text, re.M)
    if not m:
        raise ValueError(f"{NOTO_COPYRIGHT}: no SIL-1.1 licence text")
    body = "".join("\n" if line == " ." else line[1:] + "\n" for line in m.group(1).splitlines())
    notice = load_noto(noto_path)["name"].getDebugName(0)
    (out_dir / "LICENSE-noto-sans-sc.txt").write_text(f"{notice}\n\n{body}", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=FONTS_DIR)
    parser.add_argument("--geist", type=Path, help="an unpacked geist package (default: npm pack)")
    parser.add_argument("--noto", type=Path, default=NOTO_COLLECTION)
    parser.add_argument("--update-ideographs", action="store_true",
                        help=f"rewrite {IDEOGRAPH_LIST} from {UNIHAN_MAPPINGS}")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    list_path = args.out / IDEOGRAPH_LIST
    if args.update_ideographs:
        write_ideograph_list(list_path, level_one_ideographs_from_unihan(UNIHAN_MAPPINGS))
    chunks = ideograph_chunks(read_ideograph_list(list_path))

    with tempfile.TemporaryDirectory() as tmp:
        geist_dir = args.geist or fetch_geist(tmp)
        version = json.loads((geist_dir / "package.json").read_text())["version"]
        if f"geist@{version}" != GEIST_PACKAGE:
            sys.exit(f"{geist_dir} holds geist {version}, not {GEIST_PACKAGE}")
        outputs = build(geist_dir, args.noto, args.out, chunks)
        write_licences(geist_dir, args.noto, args.out)

    total = 0
    for path in outputs:
        size = path.stat().st_size
        total += size
        print(f"{size:>9,}  {path.name}")
    print(f"{total:>9,}  total of {len(outputs)} files")
    if total > SIZE_BUDGET:
        sys.exit(f"fonts exceed the {SIZE_BUDGET:,}-byte budget")


if __name__ == "__main__":
    main()
