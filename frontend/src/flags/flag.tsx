// A country's flag, and a country label: the flag before a text.

import { useEffect, useReducer } from "react";
import { regionName, t } from "../i18n";
import { flagCode, flagLoader, type FlagLoader } from "./flags";
import "./flags.css";

function Globe() {
  return (
    <svg className="flag-globe" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" strokeWidth="1">
        <circle cx="6" cy="6" r="5" />
        <ellipse cx="6" cy="6" rx="2.2" ry="5" />
        <path d="M1 6h10" />
      </g>
    </svg>
  );
}

export interface FlagProps {
  code: string | null | undefined;
  label?: string;
  loader?: FlagLoader;
}

export function Flag({ code, label, loader = flagLoader }: FlagProps) {
  const normal = flagCode(code);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => (normal && !loader.loaded() ? loader.need(redraw) : undefined), [normal, loader]);
  const address = normal ? loader.address(normal) : undefined;
  const named = label ? { role: "img", "aria-label": label, title: label } : { "aria-hidden": true };
  return (
    <span className="flag" data-flag={normal ?? ""} {...named}>
      {address ? <img src={address} alt="" width={16} height={12} draggable={false} /> : normal ? null : <Globe />}
    </span>
  );
}

/** The name shown beside a flag: the locale's region name, or the code upper-cased. */
export function countryName(code: string): string {
  return regionName(code.trim().toUpperCase());
}

export function countryTitle(code: string): string {
  const upper = code.trim().toUpperCase();
  return t("proxies.country.title", { name: countryName(code), code: upper });
}

export interface CountryLabelProps {
  code?: string | null;
  text?: string;
  title?: string;
  name?: string;
  loader?: FlagLoader;
}

export function CountryLabel({ code, text, title, name, loader }: CountryLabelProps) {
  const flagLabel = text && name && !text.includes(name) ? name : undefined;
  const invalid = code != null && code !== "" && flagCode(code) === null;
  return (
    <span className="country-label" title={title}>
      <Flag code={code} label={flagLabel} loader={loader} />
      {invalid ? <span className="country-code">{code.trim().toUpperCase()}</span> : null}
      {text ? <span className="truncate">{text}</span> : null}
    </span>
  );
}
