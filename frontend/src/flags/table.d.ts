declare module "virtual:flag-urls" {
  /** Flag code to image address: a separate asset or an inline data address. */
  export const FLAG_URLS: Readonly<Record<string, string>>;
}
