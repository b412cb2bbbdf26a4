# The tests of a Windows build, all under the label windows, run on this
# machine under Wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR).
set_property(DIRECTORY PROPERTY LABELS windows)

# Windows has no fork: a test's child process is the test program again.
target_sources(rescale_tests PRIVATE tests/child_process.cpp)
