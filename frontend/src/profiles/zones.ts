// The time zones the page knows, each with the country it lies in: the profile form
// offers them as timezone choices, and the identity view warns when a proxy's exit
// country differs from the zone's.

const COUNTRY_ZONES: ReadonlyArray<readonly [country: string, zones: readonly string[]]> = [
  ["US", ["America/New_York", "America/Chicago", "America/Denver", "America/Phoenix", "America/Los_Angeles", "America/Anchorage", "Pacific/Honolulu"]],
  ["CA", ["America/Toronto", "America/Vancouver"]],
  ["MX", ["America/Mexico_City"]], ["CO", ["America/Bogota"]], ["PE", ["America/Lima"]], ["CL", ["America/Santiago"]],
  ["BR", ["America/Sao_Paulo"]], ["AR", ["America/Argentina/Buenos_Aires"]],
  ["GB", ["Europe/London"]], ["IE", ["Europe/Dublin"]], ["PT", ["Europe/Lisbon"]], ["ES", ["Europe/Madrid"]],
  ["FR", ["Europe/Paris"]], ["BE", ["Europe/Brussels"]], ["NL", ["Europe/Amsterdam"]], ["DE", ["Europe/Berlin"]],
  ["CH", ["Europe/Zurich"]], ["AT", ["Europe/Vienna"]], ["IT", ["Europe/Rome"]],
  ["DK", ["Europe/Copenhagen"]], ["NO", ["Europe/Oslo"]], ["SE", ["Europe/Stockholm"]], ["FI", ["Europe/Helsinki"]],
  ["PL", ["Europe/Warsaw"]], ["CZ", ["Europe/Prague"]], ["HU", ["Europe/Budapest"]], ["RO", ["Europe/Bucharest"]],
  ["GR", ["Europe/Athens"]], ["TR", ["Europe/Istanbul"]], ["RU", ["Europe/Moscow"]],
  ["UA", ["Europe/Kyiv", "Europe/Kiev"]],
  ["IL", ["Asia/Jerusalem"]], ["SA", ["Asia/Riyadh"]], ["AE", ["Asia/Dubai"]], ["IR", ["Asia/Tehran"]], ["PK", ["Asia/Karachi"]],
  ["IN", ["Asia/Kolkata", "Asia/Calcutta"]],
  ["BD", ["Asia/Dhaka"]], ["TH", ["Asia/Bangkok"]], ["VN", ["Asia/Ho_Chi_Minh"]], ["ID", ["Asia/Jakarta"]],
  ["MY", ["Asia/Kuala_Lumpur"]], ["SG", ["Asia/Singapore"]], ["PH", ["Asia/Manila"]], ["HK", ["Asia/Hong_Kong"]],
  ["CN", ["Asia/Shanghai"]], ["TW", ["Asia/Taipei"]], ["KR", ["Asia/Seoul"]], ["JP", ["Asia/Tokyo"]],
  ["EG", ["Africa/Cairo"]], ["NG", ["Africa/Lagos"]], ["KE", ["Africa/Nairobi"]], ["ZA", ["Africa/Johannesburg"]],
  ["AU", ["Australia/Perth", "Australia/Melbourne", "Australia/Sydney"]],
  ["NZ", ["Pacific/Auckland"]],
];

/** Names older zone databases still use; they are looked up but never offered. */
const LEGACY_ALIASES: ReadonlySet<string> = new Set(["Europe/Kiev", "Asia/Calcutta"]);

export const ZONE_COUNTRY: ReadonlyMap<string, string> = new Map(
  COUNTRY_ZONES.flatMap(([country, zones]) => zones.map((zone) => [zone, country] as const)),
);

/** The zones offered as choices, in plain text order. */
export const TIMEZONE_CHOICES: readonly string[] = [...ZONE_COUNTRY.keys()]
  .filter((zone) => !LEGACY_ALIASES.has(zone))
  .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

/** The country of a zone, looked up after trimming; none for a zone not listed. */
export const zoneCountry = (zone: string): string | undefined => ZONE_COUNTRY.get(zone.trim());
