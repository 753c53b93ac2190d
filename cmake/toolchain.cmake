# Compiler cache, linker and warnings shared by every target.
find_program(NUVEX_CCACHE ccache)
if(NUVEX_CCACHE)
  # Precompiled headers need these sloppiness settings to get cache hits.
  # Paths under the source tree are hashed relative to it, and the build
  # folder is left out of the hash, so a fresh clone elsewhere (CI's) hits
  # the cache a previous clone filled.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${NUVEX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

find_program(NUVEX_MOLD mold)
if(NUVEX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wpedantic)

# Each function and object in a section of its own, and the linker drops the
# sections nothing reaches: the release preset turns it on for a smaller
# program that maps less at start.
option(NUVEX_GC_SECTIONS "Compile into per-symbol sections and let the linker drop unreferenced ones" OFF)
if(NUVEX_GC_SECTIONS)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()
# The kernel maps a program's code in 64 KiB pieces around each page it
# touches, and a turn runs a few megabytes of code spread over the whole
# program: laid out as the compiler and mold leave it, two thirds of the code
# became resident. With this option the functions a headless turn runs
# (src/cli/startup_order.txt, written by scripts/startup-order.sh) go first
# in nuvex's code, and the compiler's cold and start-up parts into sections
# of their own. mold cannot order symbols, so nuvex is then linked by lld.
option(NUVEX_STARTUP_ORDER "Lay out the functions a headless turn runs together in nuvex (links it with lld)" OFF)
# CI builds with warnings as errors (the asan preset): the tree has none.
option(NUVEX_WERROR "Treat compiler warnings as errors" OFF)
if(NUVEX_WERROR)
  add_compile_options(-Werror)
endif()

# The test build links each library of src/ once, as a shared object, where
# static archives would put a copy of the whole program into every one of the
# hundred-odd test binaries (tens of gigabytes under the sanitizers, and most
# of the link time). Third-party libraries are then linked shared as well: a
# static archive pulled into two of our shared objects would be two copies.
# (The static and object libraries that go into one of them are built
# position-independent where they are defined.)
option(NUVEX_SHARED_LIBS "Build the libraries of src/ as shared objects" OFF)

if(NUVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # An undefined-behaviour check traps where it fails rather than calling the
  # runtime with a description of the site: the descriptions are pointer-laden
  # data, nine tenths of every object's writable data, relocated (and so
  # copied) by each process at its start, some 650 MiB apiece, and the
  # end-to-end tests run dozens at once. The test presets set handle_sigill,
  # so the sanitizer reports a trap with the stack that led to it.
  if(NOT NUVEX_FUZZ)
    add_compile_options(-fsanitize-undefined-trap-on-error)
  endif()
  # Sanitized string literals and globals make millions of relative
  # relocations in a position-independent test binary: a quarter of its size,
  # and work for the loader at every start of every test process.
  add_link_options(-no-pie)
  # Every test binary carries the line tables of the whole program; kept
  # compressed they take a quarter less disk across the hundred binaries.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

# Coverage for libFuzzer in every library; the harnesses alone link its main.
if(NUVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
