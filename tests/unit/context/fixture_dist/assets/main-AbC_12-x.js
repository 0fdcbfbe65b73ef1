export const main = "main";
