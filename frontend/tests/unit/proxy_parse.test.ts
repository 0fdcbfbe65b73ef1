import { describe, expect, it } from "vitest";
import { parseProxyLine, proxyName, type ParsedProxy } from "../../src/proxies/parse";
import { linesToSend, parsePastedText, remapLineErrors, daemonMessageOf } from "../../src/proxies/paste";

const host130 = `${"a".repeat(126)}.com`;

// Every line form and failure the parser knows: the result, or the exact message.
const LINES: Array<[string, ParsedProxy | string]> = [
  ["1.2.3.4:8080", { type: "http", host: "1.2.3.4", port: 8080, name: "1.2.3.4:8080" }],
  ["  1.2.3.4:8080\t", { type: "http", host: "1.2.3.4", port: 8080, name: "1.2.3.4:8080" }],
  ["1.2.3.4:8080:user:pa:ss", { type: "http", host: "1.2.3.4", port: 8080, username: "user", password: "pa:ss", name: "1.2.3.4:8080" }],
  ["ab:80:cd", { type: "http", host: "ab", port: 80, username: "cd", name: "ab:80" }],
  ["h:80:user", { type: "http", host: "h", port: 80, username: "user", name: "h:80" }],
  ["h:80::pw", { type: "http", host: "h", port: 80, password: "pw", name: "h:80" }],
  ["user:pass@host:3128", { type: "http", host: "host", port: 3128, username: "user", password: "pass", name: "host:3128" }],
  ["user:@host:3128", { type: "http", host: "host", port: 3128, username: "user", name: "host:3128" }],
  [":pass@host:3128", { type: "http", host: "host", port: 3128, password: "pass", name: "host:3128" }],
  ["u@x:p%3A@host:1", { type: "http", host: "host", port: 1, username: "u@x", password: "p%3A", name: "host:1" }],
  ["[2001:db8::1]:1080", { type: "http", host: "2001:db8::1", port: 1080, name: "[2001:db8::1]:1080" }],
  ["socks5h://u%40x:p%3Ay@[2001:db8::1]:1080/",
    { type: "socks5", host: "2001:db8::1", port: 1080, username: "u@x", password: "p:y", name: "[2001:db8::1]:1080" }],
  ["socks5://h", { type: "socks5", host: "h", port: 1080, name: "h:1080" }],
  ["https://h", { type: "https", host: "h", port: 443, name: "h:443" }],
  ["http://h:", { type: "http", host: "h", port: 80, name: "h:80" }],
  ["HTTP://h:8080/", { type: "http", host: "h", port: 8080, name: "h:8080" }],
  ["socks4a://h:1", { type: "socks4", host: "h", port: 1, name: "h:1" }],
  ["socks4://u@h:1080", { type: "socks4", host: "h", port: 1080, username: "u", name: "h:1080" }],
  ["http://h:80:u:p%41", { type: "http", host: "h", port: 80, username: "u", password: "p%41", name: "h:80" }],
  [host130 + ":80", { type: "http", host: host130, port: 80, name: `${host130}:80`.slice(0, 120) }],
  ["", "Empty line."],
  ["   ", "Empty line."],
  ["h".repeat(2047) + ":1", "Line too long (2049 characters, limit 2048). This is probably not a proxy."],
  ["1.2.3.4 :8080", "A proxy line cannot contain spaces."],
  ["h", "Missing port. Write host:port."],
  ["h:", "Missing port. Write host:port."],
  ["u:p@h", "Missing port. Write host:port."],
  ["socks4://u:p@h:1080", "SOCKS4 proxies take a user ID, not a password."],
  ["2001:db8::1:1080", "Write IPv6 hosts in brackets, e.g. [2001:db8::1]:1080."],
  ["fe80:abcd:1", "Write IPv6 hosts in brackets, e.g. [2001:db8::1]:1080."],
  ["[2001:db8::1", "IPv6 address is missing its closing bracket."],
  ["[abc]:80", "\"[abc]\" is not a valid host."],
  ["[::1]x", "Unexpected text after the port: \"x\"."],
  ["http://h:80/x", "A proxy URL can't include a path."],
  ["http://h?q", "A proxy URL can't include a path."],
  ["http://u:p@h/x", "A proxy URL can't include a path."],
  ["ftp://h:1", "Unsupported type \"ftp\". Use http, https, socks4 or socks5."],
  ["FTP://h:1", "Unsupported type \"ftp\". Use http, https, socks4 or socks5."],
  ["h:70000", "Port 70000 is out of range 1–65535."],
  ["h:0", "Port 0 is out of range 1–65535."],
  ["h:123456", "\"123456\" is not a valid port."],
  ["h:8o", "\"8o\" is not a valid port."],
  ["h:80:", "Expected host:port or host:port:user:pass."],
  ["u:p@h:80:extra", "Unexpected text after the port: \":extra\"."],
  ["http://u:p@h:80:extra", "Unexpected text after the port: \":extra\"."],
  ["http://h:80:", "Unexpected text after the port: \":\"."],
  ["http://u%zz:p@h:80", "Username or password has invalid percent-encoding."],
  ["http://u:p%@h:80", "Username or password has invalid percent-encoding."],
  [":80", "Missing host."],
  ["u:p@:80", "Missing host."],
  ["http://:80", "Missing host."],
  ["h\\x:80", "\"h\\x\" is not a valid host."],
  ["http://a b:80", "\"a b\" is not a valid host."],
];

describe("one proxy line", () => {
  it.each(LINES)("%j", (line, expected) => {
    const result = parseProxyLine(line);
    if (typeof expected === "string") {
      expect(result.ok ? result.proxy : result.error.message).toBe(expected);
      expect(result.ok || result.error.name).toBe("ProxyParseError");
    } else {
      expect(result.ok ? result.proxy : result.error.message).toEqual(expected);
    }
  });

  it("a 2048-character line is read; the length counts characters, not code units", () => {
    const atLimit = `${"h".repeat(2043)}:8080`;
    expect(parseProxyLine(atLimit).ok).toBe(true);
    // 1027 characters in 2052 code units: read, and its name cut to 120 characters.
    const astral = `${"😀".repeat(1025)}:1`;
    const result = parseProxyLine(astral);
    expect(result.ok && Array.from(result.proxy.name)).toEqual(Array.from("😀".repeat(120)));
  });

  it("names cut the host:port text to 120 characters, brackets included", () => {
    expect(proxyName("2001:db8::1", 1080)).toBe("[2001:db8::1]:1080");
    const long = "b".repeat(200);
    expect(proxyName(long, 1)).toBe(long.slice(0, 120));
  });
});

describe("a pasted text", () => {
  it("numbers every line, skips blank and comment lines and reads CR LF separators", () => {
    const parsed = parsePastedText("1.2.3.4:8080\r\n# c\r\n\r\n  socks5://h  \r\nftp://h:1\n   # indented comment\nh:1");
    expect(parsed.rows.map((r) => [r.line, r.text, r.ok])).toEqual([
      [1, "1.2.3.4:8080", true],
      [4, "socks5://h", true],
      [5, "ftp://h:1", false],
      [7, "h:1", true],
    ]);
    expect([parsed.valid, parsed.invalid]).toEqual([3, 1]);
    const bad = parsed.rows[2];
    expect(bad.ok ? "" : bad.error).toBe("Unsupported type \"ftp\". Use http, https, socks4 or socks5.");
    expect(linesToSend(parsed)).toEqual({ lines: "1.2.3.4:8080\nsocks5://h\nh:1", lineMap: [1, 4, 7] });
  });

  it("an empty or comment-only text has no rows", () => {
    expect(parsePastedText("\n  \n# only\n")).toEqual({ rows: [], valid: 0, invalid: 0 });
  });

  it("leads the daemon's errors back to the user's lines and keeps only those", () => {
    const parsed = parsePastedText("a.example:1\n\nb.example:2\n# note\nc.example:3\nbad line");
    const sent = linesToSend(parsed);
    expect(sent).toEqual({ lines: "a.example:1\nb.example:2\nc.example:3", lineMap: [1, 3, 5] });

    const one = remapLineErrors([{ line: 2, message: "proxy already exists" }], sent, parsed);
    expect(one.text).toBe("b.example:2");
    expect([...one.messages]).toEqual([[1, { text: "b.example:2", message: "proxy already exists" }]]);

    // In the order of the errors; a line number outside the sent text is dropped.
    const two = remapLineErrors(
      [{ line: 3, message: "third" }, { line: 9, message: "none" }, { line: 1, message: "first" }], sent, parsed);
    expect(two.text).toBe("c.example:3\na.example:1");
    expect([...two.messages].map(([line, m]) => [line, m.message])).toEqual([[1, "third"], [2, "first"]]);

    // The message stays with its line only while the line holds the refused text.
    const again = parsePastedText(two.text);
    expect(again.rows.map((row) => daemonMessageOf(two.messages, row))).toEqual(["third", "first"]);
    const edited = parsePastedText("c.example:33\na.example:1");
    expect(edited.rows.map((row) => daemonMessageOf(two.messages, row))).toEqual([undefined, "first"]);
  });
});
