// The page's configuration values, set by the build (the same defaults outside it).
// Every host lies on the program's allowed hosts for opening links.

export const pageConfig = {
  homePage: import.meta.env.VITE_VORN_HOME_PAGE || "https://vorn.example",
  docsSite: import.meta.env.VITE_VORN_DOCS_SITE || "https://docs.vorn.example",
  downloadPage: import.meta.env.VITE_VORN_DOWNLOAD_PAGE || "https://vorn.example/download",
  errorReportKey: import.meta.env.VITE_VORN_ERROR_REPORT_KEY || "",
} as const;
