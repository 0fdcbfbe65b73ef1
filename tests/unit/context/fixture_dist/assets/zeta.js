export const zeta = 26;
