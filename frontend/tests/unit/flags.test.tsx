import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CountryLabel, Flag, countryTitle } from "../../src/flags/flag";
import { createFlagLoader, flagCode, type FlagTable } from "../../src/flags/flags";

afterEach(cleanup);

const TABLE: FlagTable = Object.freeze({
  de: "data:image/svg+xml,%3csvg%3e%3c/svg%3e",
  eu: "/assets/eu-AAAAAAAA.svg",
  xx: "data:image/svg+xml,xx",
});

/** A loader whose one load the test resolves or rejects. */
function pendingLoader() {
  let settle!: { resolve: (m: { FLAG_URLS: FlagTable }) => void; reject: (e: Error) => void };
  const load = vi.fn(() => new Promise<{ FLAG_URLS: FlagTable }>((resolve, reject) => (settle = { resolve, reject })));
  return { loader: createFlagLoader(load), load, settle: () => settle };
}

async function loadedLoader() {
  const { loader, settle } = pendingLoader();
  loader.need(() => {});
  await act(async () => settle().resolve({ FLAG_URLS: TABLE }));
  return loader;
}

describe("flag codes", () => {
  it.each([
    [" DE ", "de"],
    ["de-DE", "de-de"],
    ["gb-eng", "gb-eng"],
    ["es-ct", "es-ct"],
    ["arab", null],
    ["123", null],
    ["d", null],
    ["de-", null],
    ["de-abcd", null],
    ["dé", null],
    ["", null],
    [null, null],
  ])("%j → %j", (value, expected) => {
    expect(flagCode(value)).toBe(expected);
  });
});

describe("flag table loading", () => {
  it("starts on the first valid code, once for all, and draws every waiting flag when it arrives", async () => {
    const { loader, load, settle } = pendingLoader();
    const view = render(
      <>
        <Flag code="123" loader={loader} />
      </>,
    );
    expect(load).not.toHaveBeenCalled();
    view.rerender(
      <>
        <Flag code="de" loader={loader} />
        <Flag code="EU" loader={loader} />
      </>,
    );
    expect(load).toHaveBeenCalledTimes(1);
    expect(view.container.querySelectorAll("img")).toHaveLength(0);
    await act(async () => settle().resolve({ FLAG_URLS: TABLE }));
    expect([...view.container.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual([TABLE.de, TABLE.eu]);
    render(<Flag code="xx" loader={loader} />);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a failed load is never tried again and the boxes stay empty", async () => {
    const { loader, load, settle } = pendingLoader();
    const view = render(<Flag code="de" loader={loader} />);
    await act(async () => settle().reject(new Error("offline")));
    view.rerender(<Flag code="eu" loader={loader} />);
    render(<Flag code="fr" loader={loader} />);
    expect(load).toHaveBeenCalledTimes(1);
    expect(view.container.querySelector(".flag")?.childElementCount).toBe(0);
  });
});

describe("country label", () => {
  it.each([
    // code, text, name → image, code shown, flag's name
    [" DE ", "Germany", "Germany", TABLE.de, null, null],
    ["de", "Berlin", "Germany", TABLE.de, null, "Germany"],
    ["de-DE", "Germany", undefined, null, null, null],
    ["eu", "Europe", undefined, TABLE.eu, null, null],
    ["zz", "Nowhere", undefined, null, null, null],
    ["xx", "Unknown", undefined, TABLE.xx, null, null],
    ["123", "Somewhere", undefined, "globe", "123", null],
  ])("%j", async (code, text, name, image, shownCode, flagName) => {
    const loader = await loadedLoader();
    const { container } = render(<CountryLabel code={code} text={text} name={name} title="t" loader={loader} />);
    const flag = container.querySelector(".flag")!;
    const drawn = flag.querySelector("img")?.getAttribute("src") ?? (flag.querySelector("svg") ? "globe" : null);
    expect(drawn).toBe(image);
    expect(container.querySelector(".country-code")?.textContent ?? null).toBe(shownCode);
    expect(flag.getAttribute("aria-label")).toBe(flagName);
    expect(flag.getAttribute(flagName ? "role" : "aria-hidden")).toBe(flagName ? "img" : "true");
    expect(container.querySelector(".truncate")?.textContent).toBe(text);
    expect(container.firstElementChild?.getAttribute("title")).toBe("t");
  });

  it("names a country in the current locale with its code in the title", () => {
    expect(countryTitle(" de ")).toBe("Germany (DE)");
  });
});
