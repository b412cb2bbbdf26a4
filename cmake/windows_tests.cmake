# The tests of a Windows build, all under the label windows, run on this
# machine under Wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR).
set_property(DIRECTORY PROPERTY LABELS windows)

# Windows has no fork: a test's child process is the test program again.
target_sources(rescale_tests PRIVATE tests/child_process.cpp)

# The program under Wine against the Linux one of the same commit (which
# tools/windows.sh names; ./test builds it first), and the modules' tables,
# in groups that run side by side.
set(MORVANE_LINUX_CLI "${CMAKE_SOURCE_DIR}/build/morvane" CACHE FILEPATH
    "The Linux build's program that the Windows one is compared with")
set(windows_compare_environment
    "MORVANE_WINDOWS_CLI=$<TARGET_FILE:morvane>;MORVANE_LINUX_CLI=${MORVANE_LINUX_CLI};MORVANE_WINE=${CMAKE_SOURCE_DIR}/tools/windows.sh;MORVANE_WINDOWS_PREFIX=${MORVANE_WINDOWS_PREFIX};MORVANE_SOURCE=${CMAKE_SOURCE_DIR}")
if(TARGET morvane_python3)
  string(APPEND windows_compare_environment ";MORVANE_WINDOWS_PY3_MODULE=$<TARGET_FILE:morvane_python3>")
endif()
if(TARGET morvane_python27)
  string(APPEND windows_compare_environment ";MORVANE_WINDOWS_PY27_MODULE=$<TARGET_FILE:morvane_python27>")
endif()
foreach(group sample raccoon generated other)
  if(group STREQUAL "other")
    set(selection "not test_trees_match_linux")
  else()
    set(selection "test_trees_match_linux and ${group}")
  endif()
  add_test(NAME windows_compare_${group}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider -k ${selection}
            ${CMAKE_SOURCE_DIR}/tests/test_windows.py)
  set_tests_properties(windows_compare_${group} PROPERTIES
    ENVIRONMENT "${windows_compare_environment}" TIMEOUT 1200)
endforeach()
