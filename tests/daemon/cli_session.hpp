#pragma once

// The daemon test program run as the payload's "vorn": the CLI lease operations of
// one process, named on standard input.

namespace vornd_test {

// Runs "runtimeCliPrepare", "runtimeCliAssert HANDLE" and "runtimeCliRelease HANDLE",
// one a line, printing each result line, until standard input closes.
int cli_session();

}  // namespace vornd_test
