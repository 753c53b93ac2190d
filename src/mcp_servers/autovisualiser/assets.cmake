# The visualiser's pages: its own templates, bridge script and base style
# sheet, and the pinned chart libraries that scripts/install-deps.sh fetches
# into ${NUVEX_NPM_DIR}/visualiser (the same pins as there), each checked to
# stand inside its element (cmake/check_inline_asset.cmake), then embedded
# byte for byte (cmake/embed_large_files.cmake: Mermaid alone is over 3 MB).
# Sets visualiser_assets_cpp to the generated source.
set(_visualiser_dir ${CMAKE_CURRENT_LIST_DIR}/assets)
set(_visualiser_npm ${NUVEX_NPM_DIR}/visualiser)
set(_visualiser_libraries
  ${_visualiser_npm}/d3@7.9.0/dist/d3.min.js
  ${_visualiser_npm}/d3-sankey@0.12.3/dist/d3-sankey.min.js
  ${_visualiser_npm}/chart.js@4.5.0/dist/chart.umd.min.js
  ${_visualiser_npm}/leaflet@1.9.4/dist/leaflet.js
  ${_visualiser_npm}/leaflet@1.9.4/dist/leaflet.css
  ${_visualiser_npm}/leaflet.markercluster@1.5.3/dist/leaflet.markercluster.js
  ${_visualiser_npm}/mermaid@10.9.0/dist/mermaid.min.js)
set(_visualiser_generated ${CMAKE_CURRENT_BINARY_DIR}/generated/autovisualiser)
set(_visualiser_checked)
include(${PROJECT_SOURCE_DIR}/cmake/check_inline_asset.cmake)
foreach(asset IN LISTS _visualiser_libraries)
  nuvex_npm_asset(asset_dep ${asset} "the visualiser's pages")
  nuvex_check_inline_asset(_visualiser_checked ${asset} DEPENDS ${asset_dep}
    OUTPUT_DIR ${_visualiser_generated} PAGE "the visualiser's pages")
endforeach()
foreach(asset IN ITEMS bridge.js base.css)
  nuvex_check_inline_asset(_visualiser_checked ${_visualiser_dir}/${asset}
    OUTPUT_DIR ${_visualiser_generated} PAGE "the visualiser's pages")
endforeach()
file(GLOB _visualiser_templates CONFIGURE_DEPENDS ${_visualiser_dir}/*.html)
set(visualiser_assets_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/autovisualiser_assets.cpp)
include(${PROJECT_SOURCE_DIR}/cmake/embed_large_files.cmake)
nuvex_embed_large_files(${visualiser_assets_cpp}
  FILES ${_visualiser_templates} ${_visualiser_checked}
  HEADER mcp_servers/autovisualiser/assets.hpp NAMESPACE nuvex::mcp_servers::autovisualiser
  FUNCTION asset_files TYPE AssetFile SYMBOL nuvex_autovisualiser_asset)
