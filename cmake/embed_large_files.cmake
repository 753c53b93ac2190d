# nuvex_embed_large_files(<output.cpp> FILES ... HEADER <include> NAMESPACE <ns>
#                         FUNCTION <name> TYPE <entry type> SYMBOL <prefix>)
# As nuvex_embed_files (cmake/embed_files.cmake), for files too large for a
# string literal (a constant-evaluated literal of some hundred kilobytes
# exceeds the compiler's limits) or that must keep every byte: each file is
# placed in read-only data with `.incbin` under the symbols <prefix>_<n>_begin
# and _end. TYPE must be an aggregate of two std::string_view members. The
# generated source names each file's SHA-256, so compiler caches, which do not
# see `.incbin` content, see a changed file as a new translation unit.
function(nuvex_embed_large_files output)
  cmake_parse_arguments(ARG "" "HEADER;NAMESPACE;FUNCTION;TYPE;SYMBOL" "FILES" ${ARGN})
  list(JOIN ARG_FILES "|" joined)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND}
      "-DEMBED_OUTPUT=${output}" "-DEMBED_FILES=${joined}" "-DEMBED_HEADER=${ARG_HEADER}"
      "-DEMBED_NAMESPACE=${ARG_NAMESPACE}" "-DEMBED_FUNCTION=${ARG_FUNCTION}" "-DEMBED_TYPE=${ARG_TYPE}"
      "-DEMBED_SYMBOL=${ARG_SYMBOL}"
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
    get_filename_component(absolute "${path}" ABSOLUTE)
    set("path_of_${name}" "${absolute}")
  endforeach()
  list(SORT names COMPARE STRING)

  set(assembly "")
  set(declarations "")
  set(entries "")
  set(digests "")
  set(index 0)
  foreach(name IN LISTS names)
    set(path "${path_of_${name}}")
    if(path MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "${path}: a path with a quote, backslash or line break cannot be embedded")
    endif()
    file(SHA256 "${path}" digest)
    set(symbol "${EMBED_SYMBOL}_${index}")
    string(APPEND digests "// ${name} sha256 ${digest}\n")
    string(APPEND assembly
      "  .section .rodata.${symbol},\"a\"\n"
      "  .globl ${symbol}_begin\n  .hidden ${symbol}_begin\n${symbol}_begin:\n"
      "  .incbin \"${path}\"\n"
      "  .globl ${symbol}_end\n  .hidden ${symbol}_end\n${symbol}_end:\n"
      "  .previous\n")
    string(APPEND declarations
      "extern \"C\" const char ${symbol}_begin[];\nextern \"C\" const char ${symbol}_end[];\n")
    string(APPEND entries
      "      {\"${name}\", std::string_view(${symbol}_begin, static_cast<std::size_t>(${symbol}_end - ${symbol}_begin))},\n")
    math(EXPR index "${index} + 1")
  endforeach()

  file(WRITE "${EMBED_OUTPUT}.tmp"
    "// Generated from the files it embeds; edit those, not this.\n${digests}"
    "#include <array>\n#include <cstddef>\n#include <span>\n#include <string_view>\n\n#include \"${EMBED_HEADER}\"\n\n"
    "asm(R\"nuvex_asm(\n${assembly})nuvex_asm\");\n\n${declarations}\n"
    "namespace ${EMBED_NAMESPACE} {\n\n"
    "std::span<const ${EMBED_TYPE}> ${EMBED_FUNCTION}() {\n"
    "  static const std::array<${EMBED_TYPE}, ${index}> entries{{\n${entries}  }};\n"
    "  return entries;\n}\n\n"
    "}  // namespace ${EMBED_NAMESPACE}\n")
  file(RENAME "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}")
endif()
