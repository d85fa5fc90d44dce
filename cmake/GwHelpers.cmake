# gw_add_gtest(<name> SOURCES ... LIBS ... [ISOLATED] [ENV VAR=value...])
#   A GoogleTest executable registered with CTest, one CTest entry per test.
#   ISOLATED runs it in a private mount namespace with tmpfs over /tmp,
#   /run, for tests that start daemons on their fixed paths. ENV adds to
#   its environment (GW_ISOLATED_DIRS=... makes more directories private).
#   Every test runs in its own PID namespace (scripts/pid_namespace.sh, also
#   under ISOLATED), so nothing it starts outlives it, and has a time-out, so
#   a hang fails that test alone: long enough for the slowest transcript
#   under scripts/stress_tests.sh on a machine loaded besides.
set(GW_TEST_TIMEOUT 900)
function(gw_add_gtest name)
  cmake_parse_arguments(T "ISOLATED" "" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # gtest_discover_tests lists and runs the tests through the target's
  # emulator; it sets the environment (a list value cannot pass through its
  # PROPERTIES) and, for ISOLATED, the private mount namespace.
  set(runner /usr/bin/env GW_BUILD_DIR=${PROJECT_BINARY_DIR} GW_SOURCE_DIR=${PROJECT_SOURCE_DIR} ${T_ENV})
  if(T_ISOLATED)
    list(APPEND runner ${PROJECT_SOURCE_DIR}/scripts/isolated.sh)
  else()
    list(APPEND runner ${PROJECT_SOURCE_DIR}/scripts/pid_namespace.sh)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}."
    PROPERTIES TIMEOUT ${GW_TEST_TIMEOUT})
endfunction()

# gw_add_cram(<name> <file.t>): a transcript test of a command-line program.
function(gw_add_cram name file)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/isolated.sh cram3 --shell=/bin/bash -E ${file})
  # The target's compilers and the definitions its users need: what a
  # transcript builds must run where the build's programs do.
  string(STRIP "${GW_PC_CFLAGS}" target_cflags)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${GW_TEST_TIMEOUT} ENVIRONMENT
    "GW_BUILD_DIR=${PROJECT_BINARY_DIR};GW_SOURCE_DIR=${PROJECT_SOURCE_DIR};PATH=${PROJECT_BINARY_DIR}/bin:$ENV{PATH};GW_CC=${CMAKE_C_COMPILER};GW_CXX=${CMAKE_CXX_COMPILER};GW_TARGET_CFLAGS=${target_cflags}")
  # A transcript that meets a known difference of its surroundings skips
  # itself (cram's exit 80) and says why.
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "# Ran [0-9]+ tests, [1-9][0-9]* skipped")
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

# ---- Installation -------------------------------------------------------
include(GNUInstallDirs)
set(GW_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# gw_install_library(<target> PC_NAME <name> [DESCRIPTION <text>]
#                    [HEADERS_DIR <dir>...] [REQUIRES <module>...]
#                    [REQUIRES_PRIVATE <module>...] [LIBS <flag>...])
#   Installs a library for programs and plug-ins built out of tree: the
#   shared object with a versioned SONAME (lib<name>.so.<major>, from the
#   project version) and a run path relative to itself, or the static
#   archive; every header under each HEADERS_DIR at the same sub-path under
#   include/; and <PC_NAME>.pc. REQUIRES names the pkg-config modules a user
#   needs too (those whose headers this library's headers include, or whose
#   symbols a static archive leaves open); REQUIRES_PRIVATE those only a
#   static link needs; LIBS adds flags after -l<name> (a static archive of
#   C++ code: -lstdc++).
function(gw_install_library target)
  cmake_parse_arguments(L "" "PC_NAME;DESCRIPTION" "HEADERS_DIR;REQUIRES;REQUIRES_PRIVATE;LIBS" ${ARGN})
  if(NOT L_PC_NAME)
    message(FATAL_ERROR "gw_install_library(${target}): PC_NAME is missing")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
      INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS ${target}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  foreach(dir IN LISTS L_HEADERS_DIR)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  endforeach()

  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  if(NOT L_DESCRIPTION)
    set(L_DESCRIPTION "${L_PC_NAME} of the gateway middleware")
  endif()
  string(JOIN " " PC_LIBS -l${output} ${L_LIBS})
  string(JOIN " " PC_REQUIRES ${L_REQUIRES})
  string(JOIN " " PC_REQUIRES_PRIVATE ${L_REQUIRES_PRIVATE})
  set(PC_NAME ${L_PC_NAME})
  set(PC_DESCRIPTION ${L_DESCRIPTION})
  # The prefix is the one of the install itself (cmake --install --prefix
  # may differ from the configured one): the file is written then.
  set(PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
  set(pc_in ${PROJECT_BINARY_DIR}/pkgconfig/${L_PC_NAME}.pc.in)
  configure_file(${GW_HELPERS_DIR}/gw_library.pc.in ${pc_in} @ONLY)
  install(CODE "
    set(pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${L_PC_NAME}.pc\")
    message(STATUS \"Installing: \${pc}\")
    configure_file([[${pc_in}]] \"\${pc}\" @ONLY)")
endfunction()

# gw_install_program(<target> [MAN <page>] [HELP <argument>...])
#   Installs a program under bin/ with a run path to the installed
#   libraries, and its manual page (section from the file name's suffix).
#   The man-page test runs the program with HELP (default -h; NONE for a
#   program without options) and checks that every option the output names
#   appears in the page: a new program adds only this call.
function(gw_install_program target)
  cmake_parse_arguments(P "" "MAN" "HELP" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT P_MAN)
    return()
  endif()
  get_filename_component(page ${P_MAN} ABSOLUTE)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  if(NOT P_HELP)
    set(P_HELP -h)
  endif()
  string(JOIN " " help ${P_HELP})
  set_property(GLOBAL APPEND PROPERTY GW_MAN_PAGES "${target}|${page}|${help}")
  get_property(deferred GLOBAL PROPERTY GW_MAN_TEST_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY GW_MAN_TEST_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL gw_add_man_page_test)
  endif()
endfunction()

# One test over every page gw_install_program registered.
function(gw_add_man_page_test)
  if(NOT GW_BUILD_TESTS)
    return()
  endif()
  get_property(pages GLOBAL PROPERTY GW_MAN_PAGES)
  set(args)
  foreach(entry IN LISTS pages)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 target)
    list(GET fields 1 page)
    list(GET fields 2 help)
    list(APPEND args "$<TARGET_FILE:${target}>" "${page}" "${help}")
  endforeach()
  add_test(NAME man_pages COMMAND ${PROJECT_SOURCE_DIR}/scripts/pid_namespace.sh
    ${GW_HELPERS_DIR}/check_man_pages.sh ${args})
  set_tests_properties(man_pages PROPERTIES TIMEOUT ${GW_TEST_TIMEOUT})
endfunction()
