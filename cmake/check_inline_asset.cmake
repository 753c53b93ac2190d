# cmake -DASSET_IN=<file> -DASSET_OUT=<file> -P check_inline_asset.cmake
# Copies a script or style sheet that a page inlines into one of its
# <script> or <style> elements, after making sure it can stand there: a
# "</script" or "</style" would end the element early, and a placeholder
# ("{{NAME}}") would be taken for a slot of the page.
file(READ "${ASSET_IN}" text)
string(TOLOWER "${text}" lowered)
foreach(closing IN ITEMS "</script" "</style")
  string(FIND "${lowered}" "${closing}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${ASSET_IN} holds \"${closing}\" and cannot be inlined into a page")
  endif()
endforeach()
string(REGEX MATCH "{{[A-Z0-9_]+}}" placeholder "${text}")
if(placeholder)
  message(FATAL_ERROR "${ASSET_IN} holds the placeholder ${placeholder}")
endif()
file(WRITE "${ASSET_OUT}.tmp" "${text}")
file(RENAME "${ASSET_OUT}.tmp" "${ASSET_OUT}")
