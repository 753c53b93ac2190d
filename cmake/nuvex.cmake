# nuvex_library(<name> SOURCES ... DEPS ...)
# One library per top-level folder of src/, target nuvex_<name>: static, or
# shared with NUVEX_SHARED_LIBS.
function(nuvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    # Header-only for now.
    add_library(nuvex_${name} INTERFACE)
    target_include_directories(nuvex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(nuvex_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(NUVEX_SHARED_LIBS)
    add_library(nuvex_${name} SHARED ${ARG_SOURCES})
  else()
    add_library(nuvex_${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(nuvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nuvex_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(nuvex_${name} PRIVATE
    <string> <string_view> <vector> <optional> <memory> <expected> <map>
    <nlohmann/json.hpp> <fmt/format.h> ${ARG_PCH})
endfunction()

# nuvex_test(<binary> LABEL <label> [RESOURCE_LOCK <name>] SOURCES ... DEPS ...)
# A GoogleTest binary whose tests each run as their own ctest process. Every
# test binary reuses the one precompiled header of nuvex_test_pch, so each
# test source is compiled with the same flags and definitions.
function(nuvex_test binary)
  cmake_parse_arguments(ARG "" "LABEL;RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  if(NOT TARGET nuvex_test_pch)
    set(_pch_src ${CMAKE_CURRENT_BINARY_DIR}/test_pch.cpp)
    if(NOT EXISTS ${_pch_src})
      file(WRITE ${_pch_src} "// The precompiled header shared by the test binaries.\n")
    endif()
    add_library(nuvex_test_pch OBJECT ${_pch_src})
    nuvex_test_settings(nuvex_test_pch)
    target_link_libraries(nuvex_test_pch PRIVATE nuvex_base GTest::gtest GTest::gmock)
    target_precompile_headers(nuvex_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
      <string> <string_view> <vector> <optional> <memory> <expected> <map> <filesystem> <functional>)
  endif()
  # Binaries on the agent register its in-process tools first, as the program does.
  if("nuvex_core" IN_LIST ARG_DEPS OR "nuvex_cli" IN_LIST ARG_DEPS)
    list(APPEND ARG_SOURCES ${PROJECT_SOURCE_DIR}/tests/fakes/register_tools.cpp)
  endif()
  foreach(_src IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY NUVEX_TEST_SOURCES ${_src})
  endforeach()
  add_executable(${binary} ${ARG_SOURCES})
  nuvex_test_settings(${binary})
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${binary} REUSE_FROM nuvex_test_pch)
  # A lock keeps tests that need one fixed resource (a fixed port) from
  # running at the same time as each other.
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${binary} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL} ${_lock})
endfunction()

# What every test translation unit shares; a difference would make the shared
# precompiled header unusable.
function(nuvex_test_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Say so when the shared header cannot be used instead of silently compiling without it.
  # -pthread and the loopback server library's definitions reach some tests through their
  # dependencies; giving them to all keeps one set of flags.
  target_compile_options(${target} PRIVATE -Winvalid-pch -pthread)
  target_link_libraries(${target} PRIVATE PkgConfig::HTTPLIB)
  # The scripted fakes that stand in for MCP servers and docker, and the pinned
  # npm packages; building a test binary builds the fake server.
  target_compile_definitions(${target} PRIVATE
    NUVEX_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    NUVEX_FAKE_MCP_SERVER="$<TARGET_FILE:fake_mcp_server>"
    NUVEX_FAKE_DOCKER="${PROJECT_SOURCE_DIR}/tests/fakes/fake_docker"
    NUVEX_NPM_DIR="${NUVEX_NPM_DIR}")
  add_dependencies(${target} fake_mcp_server)
endfunction()

# Sets `out` to `file`, a file scripts/install-deps.sh puts in place, for a
# build step's DEPENDS; when it is missing, to nothing with a warning naming
# `what`, so that configuring still works and only that step fails.
function(nuvex_npm_asset out file what)
  if(NOT EXISTS ${file})
    message(WARNING "${file} is missing; building ${what} will fail until `bash scripts/install-deps.sh` has run")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} ${file} PARENT_SCOPE)
  endif()
endfunction()
