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
  if(NOT NUVEX_SHARED_LIBS)
    find_library(_archive NAMES ${archive} NO_CACHE)
  endif()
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
# libcrypto, for hashing, random bytes and PEM checks; TLS is libcurl's, which
# brings the shared libssl and libcrypto when it is loaded and is handed them
# back through src/net/curl_api.hpp. The static archive goes only into
# executables that set NUVEX_STATIC_CRYPTO: there no shared library on the
# link line wants OpenSSL, so the two copies never meet. The test binaries
# link cpp-httplib, which needs the shared libcrypto; a static copy beside
# it would take over some of its calls.
add_library(nuvex_dep_crypto INTERFACE)
if(NOT NUVEX_SHARED_LIBS)
  find_library(_crypto_archive NAMES libcrypto.a NO_CACHE)
endif()
if(_crypto_archive)
  set(_static "$<BOOL:$<TARGET_PROPERTY:NUVEX_STATIC_CRYPTO>>")
  target_link_libraries(nuvex_dep_crypto INTERFACE
    "$<${_static}:${_crypto_archive}>" "$<$<NOT:${_static}>:OpenSSL::Crypto>" Threads::Threads ${CMAKE_DL_LIBS})
  target_include_directories(nuvex_dep_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
else()
  message(STATUS "libcrypto.a not found: linking OpenSSL::Crypto as a shared library")
  target_link_libraries(nuvex_dep_crypto INTERFACE OpenSSL::Crypto)
endif()
# libssl, for the HTTP server's own TLS: static beside the static libcrypto
# in the same executables, shared beside the shared one elsewhere, so that
# each program holds one copy of the pair (libcurl's, loaded later, is
# separate as above).
add_library(nuvex_dep_ssl INTERFACE)
if(NOT NUVEX_SHARED_LIBS)
  find_library(_ssl_archive NAMES libssl.a NO_CACHE)
endif()
if(_ssl_archive AND _crypto_archive)
  target_link_libraries(nuvex_dep_ssl INTERFACE
    "$<${_static}:${_ssl_archive}>" "$<$<NOT:${_static}>:OpenSSL::SSL>" nuvex_dep_crypto)
else()
  target_link_libraries(nuvex_dep_ssl INTERFACE OpenSSL::SSL nuvex_dep_crypto)
endif()
nuvex_static_dep(yaml_cpp yaml-cpp libyaml-cpp.a)
nuvex_static_dep(utf8proc PkgConfig::UTF8PROC libutf8proc.a)
nuvex_static_dep(pcre2 PkgConfig::PCRE2 libpcre2-8.a)
nuvex_static_dep(zstd PkgConfig::ZSTD libzstd.a)
nuvex_static_dep(zlib ZLIB::ZLIB libz.a)
nuvex_static_dep(tree_sitter PkgConfig::TREE_SITTER libtree-sitter.a)
# Only the tar reader of libarchive is used (recipes fetched from a code
# host); it needs none of the compression or XML libraries the archive
# names for its other formats.
nuvex_static_dep(archive PkgConfig::LIBARCHIVE libarchive.a)
# XML: the security token service's replies and the office documents of the
# computer controller.
nuvex_static_dep(pugixml PkgConfig::PUGIXML libpugixml.a)
# libwebp with its demuxer (animated images); the demuxer's archive needs
# libwebp's after it.
if(NOT NUVEX_SHARED_LIBS)
  find_library(_webp_archive NAMES libwebp.a NO_CACHE)
endif()
if(_webp_archive)
  nuvex_static_dep(webp PkgConfig::WEBP libwebpdemux.a LIBS ${_webp_archive} m)
else()
  add_library(nuvex_dep_webp INTERFACE)
  target_link_libraries(nuvex_dep_webp INTERFACE PkgConfig::WEBP)
endif()
# stb's image codecs are single headers; src/CMakeLists.txt compiles their
# implementation once. Debian's libstb archive is not used.
add_library(nuvex_dep_stb INTERFACE)
target_include_directories(nuvex_dep_stb SYSTEM INTERFACE ${STB_INCLUDE_DIRS})

# {fmt} and spdlog have no static archives in Debian; their header-only forms
# keep libfmt.so, libspdlog.so and the shared libstdc++ they need out of the
# program. (spdlog::spdlog_header_only would link the shared libfmt.)
add_library(nuvex_dep_fmt INTERFACE)
target_link_libraries(nuvex_dep_fmt INTERFACE fmt::fmt-header-only)
add_library(nuvex_dep_spdlog INTERFACE)
get_target_property(_spdlog_includes spdlog::spdlog_header_only INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(nuvex_dep_spdlog INTERFACE ${_spdlog_includes})
target_compile_definitions(nuvex_dep_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
target_link_libraries(nuvex_dep_spdlog INTERFACE nuvex_dep_fmt Threads::Threads)

nuvex_headers_only(curl CURL::libcurl)
nuvex_headers_only(openssl OpenSSL::SSL)
nuvex_headers_only(libsecret PkgConfig::LIBSECRET)

# `nuvex update` reads tar.bz2 through libarchive, whose bzip2 filter needs
# libbz2 after it, and raw Snappy bundles through libsnappy (C++, so the
# standard library the program already links).
find_package(BZip2 REQUIRED)
nuvex_static_dep(bz2 BZip2::BZip2 libbz2.a)
find_package(Snappy CONFIG QUIET)
if(TARGET Snappy::snappy)
  nuvex_static_dep(snappy Snappy::snappy libsnappy.a)
else()
  find_library(_snappy_library NAMES snappy REQUIRED)
  add_library(nuvex_dep_snappy INTERFACE)
  target_link_libraries(nuvex_dep_snappy INTERFACE ${_snappy_library})
endif()
