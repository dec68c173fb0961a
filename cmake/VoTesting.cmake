find_package(GTest REQUIRED)
include(GoogleTest)

# vo_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...])
# One executable per layer's test folder; every TEST becomes its own ctest
# entry so that `ctest -j` runs them side by side. LABELS lets a build run a
# chosen part only (`ctest -L <label>`).
function(vo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vo_testsupport GTest::gtest_main)
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
endfunction()
