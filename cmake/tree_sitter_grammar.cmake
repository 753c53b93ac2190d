# nuvex_tree_sitter_grammar(<name> DIR <grammar folder>)
# Adds a tree-sitter grammar's generated parser, <grammar folder>/src/parser.c
# and src/scanner.c when the grammar has one, to the grammar library that
# nuvex_tree_sitter_grammar_library() then builds; the parser defines
# `tree_sitter_<name>()`. The grammar sources come from npm packages that
# scripts/install-deps.sh unpacks under NUVEX_NPM_DIR.
#
# The runtime (PkgConfig::TREE_SITTER) reads a range of language ABI versions;
# a grammar generated for another one is refused here rather than at its first
# parse.
function(nuvex_tree_sitter_grammar name)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  set(src ${ARG_DIR}/src)
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "The tree-sitter grammar `${name}` is missing (no ${src}/parser.c): "
      "run `bash scripts/install-deps.sh`, which unpacks the grammar packages under NUVEX_NPM_DIR (${NUVEX_NPM_DIR})")
  endif()

  # The version sits in the first lines of parser.c; 4 KiB spares reading megabytes.
  file(STRINGS ${src}/parser.c abi REGEX "^#define LANGUAGE_VERSION [0-9]+" LIMIT_INPUT 4096)
  string(REGEX REPLACE ".* " "" abi "${abi}")
  nuvex_tree_sitter_abi_range(min max)
  if(abi STREQUAL "" OR abi LESS min OR abi GREATER max)
    message(FATAL_ERROR "The tree-sitter grammar `${name}` (${src}) has language ABI version '${abi}'; "
      "the installed tree-sitter runtime reads versions ${min} to ${max}")
  endif()

  set(sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND sources ${src}/scanner.c)
  endif()
  # The grammar's own tree_sitter/parser.h (the one it was generated with),
  # not the runtime's copy of that header.
  set_source_files_properties(${sources} PROPERTIES INCLUDE_DIRECTORIES ${src})
  set_property(GLOBAL APPEND PROPERTY NUVEX_TREE_SITTER_GRAMMAR_SOURCES ${sources})
endfunction()

# nuvex_tree_sitter_grammar_library(<target>)
# One static C library of every grammar added before, in the same directory.
# The generated parsers are third-party code of megabytes of tables: their
# warnings are off, and they are built optimised and without sanitizer or
# fuzzer instrumentation in every preset (the directory's options are
# replaced), so debug and sanitizer builds parse at release speed.
function(nuvex_tree_sitter_grammar_library target)
  get_property(sources GLOBAL PROPERTY NUVEX_TREE_SITTER_GRAMMAR_SOURCES)
  add_library(${target} STATIC ${sources})
  set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS -w -O2)
  set_target_properties(${target} PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ${NUVEX_SHARED_LIBS})
endfunction()

# The language ABI versions the runtime's tree_sitter/api.h declares it reads.
function(nuvex_tree_sitter_abi_range out_min out_max)
  find_file(NUVEX_TREE_SITTER_API_H tree_sitter/api.h HINTS ${TREE_SITTER_INCLUDE_DIRS} REQUIRED)
  file(STRINGS ${NUVEX_TREE_SITTER_API_H} lines REGEX "^#define TREE_SITTER_(MIN_COMPATIBLE_)?LANGUAGE_VERSION ")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".* " "" value "${line}")
    if(line MATCHES "MIN_COMPATIBLE")
      set(${out_min} ${value} PARENT_SCOPE)
    else()
      set(${out_max} ${value} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
