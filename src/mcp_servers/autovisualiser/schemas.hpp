#pragma once

// The input schemas of the visualiser's tools, one per parameters record,
// with the records they use as named definitions.

#include "base/json.hpp"

namespace nuvex::mcp_servers::autovisualiser::schemas {

using base::Json;

Json render_sankey();
Json render_radar();
Json render_donut();
Json render_treemap();
Json render_chord();
Json render_map();
Json render_mermaid();
Json show_chart();

}  // namespace nuvex::mcp_servers::autovisualiser::schemas
