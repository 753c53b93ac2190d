# Third-party libraries as the program links them.
#
# Every shared object costs the dynamic loader time before `main` (finding,
# mapping, relocating, running its initialisers), which `nuvex --version`
# pays as much as a long session does. So the libraries Debian ships as static
# archives are linked from those archives, and the heavy ones that only some
# commands need (libcurl, libsecret with GLib) are not linked at all: src/net
# and src/platform open them with dlopen on first use and take only their
# headers from here.

# nuvex_dep_<name>: <shared-target>'s headers and definitions, linked from the
# static archive <archive> (plus LIBS, what the archive itself needs) when it
# is installed, else from <shared-target> as before.
function(nuvex_static_dep name shared_target archive)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_library(nuvex_dep_${name} INTERFACE)
  find_library(_archive NAMES ${archive} NO_CACHE)
  if(NOT _archive)
    message(STATUS "${archive} not found: linking ${shared_target} as a shared library")
    target_link_libraries(nuvex_dep_${name} INTERFACE ${shared_target})
    return()
  endif()
  foreach(_prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(_value ${shared_target} ${_prop})
    if(_value)
      set_property(TARGET nuvex_dep_${name} APPEND PROPERTY ${_prop} ${_value})
    endif()
  endforeach()
  target_link_libraries(nuvex_dep_${name} INTERFACE ${_archive} ${ARG_LIBS})
endfunction()

# nuvex_headers_only(<name> <target>): <target>'s headers and compile flags
# without linking it, for libraries opened with dlopen.
function(nuvex_headers_only name target)
  add_library(nuvex_dep_${name} INTERFACE)
  foreach(_prop INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS)
    get_target_property(_value ${target} ${_prop})
    if(_value)
      set_property(TARGET nuvex_dep_${name} APPEND PROPERTY ${_prop} ${_value})
    endif()
  endforeach()
  target_link_libraries(nuvex_dep_${name} INTERFACE ${CMAKE_DL_LIBS})
endfunction()

nuvex_static_dep(sqlite3 SQLite::SQLite3 libsqlite3.a LIBS m Threads::Threads ${CMAKE_DL_LIBS})
nuvex_static_dep(yaml_cpp yaml-cpp libyaml-cpp.a)
nuvex_static_dep(utf8proc PkgConfig::UTF8PROC libutf8proc.a)
nuvex_static_dep(pcre2 PkgConfig::PCRE2 libpcre2-8.a)
nuvex_static_dep(tree_sitter PkgConfig::TREE_SITTER libtree-sitter.a)

nuvex_headers_only(curl CURL::libcurl)
nuvex_headers_only(libsecret PkgConfig::LIBSECRET)
