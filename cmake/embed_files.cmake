# nuvex_embed_files(<output.cpp> FILES ... HEADER <include> NAMESPACE <ns>
#                   FUNCTION <name> TYPE <entry type>)
# Generates <output.cpp> defining `std::span<const TYPE> NAMESPACE::FUNCTION()`
# over {file name, file text} entries, in ascending byte order of the file
# name. TYPE must be an aggregate of two std::string_view members declared in
# HEADER. The file is rewritten only when one of FILES (or this script)
# changes.
function(nuvex_embed_files output)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE;FUNCTION;TYPE" "FILES" ${ARGN})
  # "|" rather than ";" so the list survives the command line as one argument.
  list(JOIN ARG_FILES "|" joined)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
      "-DEMBED_OUTPUT=${output}" "-DEMBED_FILES=${joined}" "-DEMBED_HEADER=${ARG_HEADER}"
      "-DEMBED_NAMESPACE=${ARG_NAMESPACE}" "-DEMBED_FUNCTION=${ARG_FUNCTION}" "-DEMBED_TYPE=${ARG_TYPE}"
      -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${ARG_FILES} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${ARG_FUNCTION} (${output})"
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
  foreach(name IN LISTS names)
    set(path "${path_of_${name}}")
    file(READ "${path}" text)
    string(FIND "${text}" ")${delimiter}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${path} contains the raw string delimiter )${delimiter}\"")
    endif()
    string(APPEND body "    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
  endforeach()

  file(WRITE "${EMBED_OUTPUT}.tmp"
    "// Generated from the files it embeds; edit those, not this.\n"
    "#include <array>\n#include <span>\n\n#include \"${EMBED_HEADER}\"\n\n"
    "namespace ${EMBED_NAMESPACE} {\n\nnamespace {\n"
    "constexpr std::array<${EMBED_TYPE}, ${count}> kEntries{{\n${body}}};\n}  // namespace\n\n"
    "std::span<const ${EMBED_TYPE}> ${EMBED_FUNCTION}() { return kEntries; }\n\n"
    "}  // namespace ${EMBED_NAMESPACE}\n")
  file(RENAME "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}")
endif()
