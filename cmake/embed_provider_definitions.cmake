# nuvex_embed_provider_definitions(<output.cpp> FILES ...)
# Generates <output.cpp> defining
# `std::span<const FixedProviderEntry> nuvex::providers::declarative::builtin_provider_entries()`
# over the declarative provider definitions FILES, in ascending byte order of
# the file name. Each entry holds the file name, the JSON text, and what the
# registry needs before it parses the text: the definition's `name` and the
# settings it marks secret (`api_key_env` when not empty, then each
# `env_vars` entry with `"secret": true`), separated by single spaces. The
# file is rewritten only when one of FILES (or this script) changes.
function(nuvex_embed_provider_definitions output)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  # "|" rather than ";" so the list survives the command line as one argument.
  list(JOIN ARG_FILES "|" joined)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} "-DEMBED_OUTPUT=${output}" "-DEMBED_FILES=${joined}"
      -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${ARG_FILES} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding the built-in provider definitions (${output})"
    VERBATIM)
endfunction()

# Script mode: write the generated source.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED EMBED_OUTPUT)
  string(REPLACE "|" ";" files "${EMBED_FILES}")
  set(names "")
  foreach(path IN LISTS files)
    get_filename_component(name "${path}" NAME)
    list(APPEND names "${name}")
    set("path_of_${name}" "${path}")
  endforeach()
  list(SORT names COMPARE STRING)

  set(delimiter "nuvex_embed")
  set(body "")
  list(LENGTH names count)
  foreach(file_name IN LISTS names)
    set(path "${path_of_${file_name}}")
    file(READ "${path}" text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${path} contains the raw string delimiter )${delimiter}\"")
    endif()

    string(JSON id ERROR_VARIABLE failed GET "${text}" name)
    if(failed)
      message(FATAL_ERROR "${path}: no provider name: ${failed}")
    endif()
    set(secrets "")
    string(JSON key_type ERROR_VARIABLE failed TYPE "${text}" api_key_env)
    if(NOT failed AND key_type STREQUAL "STRING")
      string(JSON key GET "${text}" api_key_env)
      if(NOT key STREQUAL "")
        list(APPEND secrets "${key}")
      endif()
    endif()
    string(JSON vars_type ERROR_VARIABLE failed TYPE "${text}" env_vars)
    if(NOT failed AND vars_type STREQUAL "ARRAY")
      string(JSON var_count LENGTH "${text}" env_vars)
      if(var_count GREATER 0)
        math(EXPR last "${var_count} - 1")
        foreach(i RANGE ${last})
          string(JSON secret_type ERROR_VARIABLE failed TYPE "${text}" env_vars ${i} secret)
          if(failed OR NOT secret_type STREQUAL "BOOLEAN")
            continue()
          endif()
          string(JSON secret GET "${text}" env_vars ${i} secret)
          if(secret)
            string(JSON var GET "${text}" env_vars ${i} name)
            list(APPEND secrets "${var}")
          endif()
        endforeach()
      endif()
    endif()
    list(JOIN secrets " " secret_text)
    # Both go into plain string literals.
    if("${id}${secret_text}" MATCHES "[\"\\\n]")
      message(FATAL_ERROR "${path}: a name or secret setting holds a quote, a backslash or a line break")
    endif()

    string(APPEND body
      "    {\"${file_name}\", R\"${delimiter}(${text})${delimiter}\", \"${id}\", \"${secret_text}\"},\n")
  endforeach()

  file(WRITE "${EMBED_OUTPUT}.tmp"
    "// Generated from the files it embeds; edit those, not this.\n"
    "#include <array>\n#include <span>\n\n#include \"providers/declarative/fixed_providers.hpp\"\n\n"
    "namespace nuvex::providers::declarative {\n\nnamespace {\n"
    "constexpr std::array<FixedProviderEntry, ${count}> kEntries{{\n${body}}};\n}  // namespace\n\n"
    "std::span<const FixedProviderEntry> builtin_provider_entries() { return kEntries; }\n\n"
    "}  // namespace nuvex::providers::declarative\n")
  file(RENAME "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}")
endif()
