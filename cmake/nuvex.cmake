# nuvex_library(<name> SOURCES ... DEPS ...)
# One static library per top-level folder of src/, target nuvex_<name>.
function(nuvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  if(NOT ARG_SOURCES)
    # Header-only for now.
    add_library(nuvex_${name} INTERFACE)
    target_include_directories(nuvex_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(nuvex_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(nuvex_${name} STATIC ${ARG_SOURCES})
  target_include_directories(nuvex_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nuvex_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(nuvex_${name} PRIVATE
    <string> <string_view> <vector> <optional> <memory> <expected> <map>
    <nlohmann/json.hpp> <fmt/format.h> ${ARG_PCH})
endfunction()

# nuvex_test(<binary> LABEL <label> SOURCES ... DEPS ...)
# A GoogleTest binary whose tests each run as their own ctest process.
function(nuvex_test binary)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${binary} ${ARG_SOURCES})
  target_include_directories(${binary} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${binary} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${binary} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <string> <vector>)
  gtest_discover_tests(${binary} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${ARG_LABEL})
endfunction()
