import { t } from "../i18n/translate";

/** A value that is missing: a muted dash with a spoken name. */
export function EmptyValue() {
  return <span className="muted" role="img" aria-label={t("kit.empty_value")}>—</span>;
}
