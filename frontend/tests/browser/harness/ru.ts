// A fixture locale of the browser tests: a few texts, English for the rest.
const ru: Readonly<Record<string, string>> = {
  "app.name": "Ворн",
  "theme.dark": "Тёмная",
};
export default ru;
