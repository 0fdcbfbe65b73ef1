import { describe, expect, it } from "vitest";
import { scrubText } from "../../src/shell/scrub";

describe("scrubText", () => {
  const folders = { dataDir: "/home/ana/.local/share/Vorn/", homeDir: "/home/ana" };
  it.each([
    ["data folder before home", "open /home/ana/.local/share/Vorn/logs failed in /home/ana/x", "open <data-dir>/logs failed in <home>/x"],
    ["other slash form", "C:\\home\\ana\\.local\\share\\Vorn\\db", "C:<data-dir>\\db"],
    ["bearer token, any case", "header BEARER abc.DEF-123 sent", "header Bearer <redacted> sent"],
    ["credentials in an address", "GET https://user:pa55@proxy.example:8080/x", "GET https://<credentials>@proxy.example:8080/x"],
    ["e-mail address", "signed in as ana.b+x@mail.example.com today", "signed in as <email> today"],
    ["32 hex digits and more", `key ${"aB".repeat(16)} and ${"f".repeat(31)}`, `key <hex> and ${"f".repeat(31)}`],
  ])("%s", (_name, input, expected) => {
    expect(scrubText(input, folders)).toBe(expected);
  });

  it("skips folders shorter than four characters", () => {
    expect(scrubText("/a/ and /tmp/x", { dataDir: "/a/", homeDir: "/tm" })).toBe("/a/ and /tmp/x");
  });
});
