// Parsing a pasted text of 10,000 proxy lines in all the accepted forms, against
// the anchor of only splitting and trimming the same text.
import { bench, describe } from "vitest";
import { parsePastedText } from "../../src/proxies/paste";

const FORMS = [
  (i: number) => `10.0.${i >> 8 & 255}.${i & 255}:8080`,
  (i: number) => `user${i}:pass${i}@proxy${i}.example.com:3128`,
  (i: number) => `socks5h://u%40${i}:p%3A${i}@[2001:db8::${(i % 65535).toString(16)}]:1080/`,
  (i: number) => `proxy${i}.example.com:8000:user${i}:pa:ss`,
  (i: number) => `ftp://bad${i}.example.com:21`,
];
const text = Array.from({ length: 10_000 }, (_, i) => FORMS[i % FORMS.length](i)).join("\r\n");

describe("a pasted text of 10,000 lines", () => {
  bench("anchor: split and trim", () => {
    text.split(/\r?\n/).map((line) => line.trim());
  });
  bench("parsePastedText", () => {
    parsePastedText(text);
  });
});
