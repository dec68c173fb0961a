find_package(GTest REQUIRED)
include(GoogleTest)

# vo_add_gtest(<name> SOURCES ... LIBS ...)
# One executable per layer's test folder; every TEST becomes its own ctest
# entry so that `ctest -j` runs them side by side.
function(vo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vo_testsupport GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
