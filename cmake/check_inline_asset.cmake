# nuvex_check_inline_asset(<list var> <asset> DEPENDS <file or target>
#                          OUTPUT_DIR <folder> PAGE <what inlines it>)
# Copies a script or style sheet that a page inlines into one of its <script>
# or <style> elements into OUTPUT_DIR, after making sure it can stand there:
# a "</script" or "</style" would end the element early, and a placeholder
# ("{{NAME}}") would be taken for a slot of the page. Appends the copy's path
# to <list var>.
function(nuvex_check_inline_asset list_var asset)
  cmake_parse_arguments(ARG "" "DEPENDS;OUTPUT_DIR;PAGE" "" ${ARGN})
  if(NOT ARG_DEPENDS)
    set(ARG_DEPENDS ${asset})
  endif()
  get_filename_component(asset_name ${asset} NAME)
  set(checked ${ARG_OUTPUT_DIR}/${asset_name})
  add_custom_command(OUTPUT ${checked}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIR}
    COMMAND ${CMAKE_COMMAND} -DASSET_IN=${asset} -DASSET_OUT=${checked} "-DASSET_PAGE=${ARG_PAGE}"
      -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${ARG_DEPENDS} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Checking ${asset_name} for ${ARG_PAGE}"
    VERBATIM)
  set(${list_var} ${${list_var}} ${checked} PARENT_SCOPE)
endfunction()

# Script mode: check and copy one asset.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ASSET_IN)
  file(READ "${ASSET_IN}" text)
  string(TOLOWER "${text}" lowered)
  foreach(closing IN ITEMS "</script" "</style")
    string(FIND "${lowered}" "${closing}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${ASSET_IN} holds \"${closing}\" and cannot be inlined into ${ASSET_PAGE}")
    endif()
  endforeach()
  string(REGEX MATCH "{{[A-Z0-9_]+}}" placeholder "${text}")
  if(placeholder)
    message(FATAL_ERROR "${ASSET_IN} holds the placeholder ${placeholder} of ${ASSET_PAGE}")
  endif()
  file(WRITE "${ASSET_OUT}.tmp" "${text}")
  file(RENAME "${ASSET_OUT}.tmp" "${ASSET_OUT}")
endif()
