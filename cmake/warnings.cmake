# Warnings are errors where the tree is kept clean (the Debug test build). Optimised
# builds keep them as warnings: g++ 12's optimiser-driven diagnostics report
# false positives inside library headers, and a user's build must not fail on them.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(vorn_werror_default ON)
else()
  set(vorn_werror_default OFF)
endif()
option(VORN_WERROR "Treat warnings as errors" ${vorn_werror_default})

# Warnings for the project's own targets; third-party headers come in as SYSTEM.
add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wdouble-promotion -Wformat=2
  -Wimplicit-fallthrough -Wmisleading-indentation -Wduplicated-cond -Wlogical-op
  # g++ 12 reports coroutine frames freed by their promise's operator delete as a
  # mismatch when optimising; the frames are allocated by the matching operator new.
  -Wno-mismatched-new-delete
  # g++ 12 at -O3 reports overlapping copies inside std::string's own code that
  # cannot happen (a known false positive of its -Wrestrict).
  -Wno-restrict
  $<$<BOOL:${VORN_WERROR}>:-Werror>)
