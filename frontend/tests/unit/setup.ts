import { configure } from "@testing-library/react";

// findBy and waitFor wait for a condition; their bound only ends a wait that never
// comes. The suite shares the machine with the whole ctest run, where a first render
// can take far longer than the library's default second.
configure({ asyncUtilTimeout: 30_000 });
