// The page's configuration values, set by the build (the same defaults outside it).
// Every host lies on the program's allowed hosts for opening links.

const env = import.meta.env;

export const pageConfig = {
  homePage: env.VITE_VORN_HOME_PAGE || "https://vorn.example",
  docsSite: env.VITE_VORN_DOCS_SITE || "https://docs.vorn.example",
  downloadPage: env.VITE_VORN_DOWNLOAD_PAGE || "https://vorn.example/download",
  errorReportKey: env.VITE_VORN_ERROR_REPORT_KEY || "",
} as const;
