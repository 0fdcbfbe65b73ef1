import { describe, expect, it } from "vitest";
import { platformOf } from "../../src/shell/startup";

describe("platformOf", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "mac"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", "linux"],
    ["mozilla/5.0 (x11; freebsd amd64)", "linux"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "unknown"],
  ])("%s", (userAgent, expected) => {
    expect(platformOf(userAgent)).toBe(expected);
  });
});
