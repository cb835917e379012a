# The unit tests of the Windows build (MSVC): the algorithms over the in-memory doubles of the
# desktop, the input system and the clock. The tests that start processes, open sockets, set
# environment variables or need the Linux desktop use POSIX test support and are built on Linux.

add_library(quillmere_test_support INTERFACE)
target_include_directories(quillmere_test_support INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(quillmere_test_support INTERFACE quillmere_core GTest::gtest)

function(quillmere_windows_test_program name)
  set(patterns)
  foreach(folder ${ARGN})
    list(APPEND patterns "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp")
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  # The trace recorder's tests write files under a temporary home (POSIX environment).
  list(FILTER sources EXCLUDE REGEX "/trigger/trace_test\\.cpp$")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE quillmere_core quillmere_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

quillmere_windows_test_program(capture_tests capture)
quillmere_windows_test_program(session_tests session)
quillmere_windows_test_program(placement_tests placement)
quillmere_windows_test_program(trigger_tests activity trigger)
