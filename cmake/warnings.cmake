option(VORN_WERROR "Treat warnings as errors" ON)

# Warnings for the project's own targets; third-party headers come in as SYSTEM.
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough -Wmisleading-indentation -Wduplicated-cond -Wlogical-op
  # g++ 12 reports coroutine frames freed by their promise's operator delete as a
  # mismatch when optimising; the frames are allocated by the matching operator new.
  -Wno-mismatched-new-delete
  $<$<BOOL:${VORN_WERROR}>:-Werror>)
