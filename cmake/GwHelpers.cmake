# gw_add_gtest(<name> SOURCES ... LIBS ... [ISOLATED])
#   A GoogleTest executable registered with CTest, one CTest entry per test.
#   ISOLATED runs it in a private mount namespace with tmpfs over /tmp,
#   /run, for tests that start daemons on their fixed paths.
function(gw_add_gtest name)
  cmake_parse_arguments(T "ISOLATED" "" "SOURCES;LIBS" ${ARGN})
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # gtest_discover_tests lists and runs the tests through the target's
  # emulator; it sets the environment (a list value cannot pass through its
  # PROPERTIES) and, for ISOLATED, the private mount namespace.
  set(runner /usr/bin/env GW_BUILD_DIR=${PROJECT_BINARY_DIR} GW_SOURCE_DIR=${PROJECT_SOURCE_DIR})
  if(T_ISOLATED)
    list(APPEND runner ${PROJECT_SOURCE_DIR}/scripts/isolated.sh)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}.")
endfunction()

# gw_add_cram(<name> <file.t>): a transcript test of a command-line program.
function(gw_add_cram name file)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/isolated.sh cram3 --shell=/bin/bash -E ${file})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "GW_BUILD_DIR=${PROJECT_BINARY_DIR};GW_SOURCE_DIR=${PROJECT_SOURCE_DIR};PATH=${PROJECT_BINARY_DIR}/bin:$ENV{PATH}")
endfunction()

# gw_add_gtests_from_dir(<prefix> <dir> LIBS ... [ISOLATED]): one test
# executable per <dir>/test_*.cpp, named <prefix>_<stem>.
function(gw_add_gtests_from_dir prefix dir)
  cmake_parse_arguments(T "ISOLATED" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/test_*.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    if(T_ISOLATED)
      gw_add_gtest(${prefix}_${stem} SOURCES ${t} LIBS ${T_LIBS} ISOLATED)
    else()
      gw_add_gtest(${prefix}_${stem} SOURCES ${t} LIBS ${T_LIBS})
    endif()
  endforeach()
endfunction()
