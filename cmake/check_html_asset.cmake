# cmake -DASSET_IN=<file> -DASSET_OUT=<file> -P check_html_asset.cmake
# Copies a text that the exported session page inlines into one of its
# <script> or <style> elements, after making sure it can stand there: a
# "</script" or "</style" would end the element early, and one of the page's
# placeholders would be mistaken for a slot to fill.
file(READ "${ASSET_IN}" text)
string(TOLOWER "${text}" lowered)
foreach(closing IN ITEMS "</script" "</style")
  string(FIND "${lowered}" "${closing}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${ASSET_IN} holds \"${closing}\" and cannot be inlined into the exported page")
  endif()
endforeach()
foreach(placeholder IN ITEMS "{{CSS}}" "{{SESSION_DATA}}" "{{MARKED_JS}}" "{{HIGHLIGHT_JS}}" "{{JS}}")
  string(FIND "${text}" "${placeholder}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${ASSET_IN} holds the placeholder ${placeholder} of the exported page")
  endif()
endforeach()
file(WRITE "${ASSET_OUT}.tmp" "${text}")
file(RENAME "${ASSET_OUT}.tmp" "${ASSET_OUT}")
