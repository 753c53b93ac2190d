#include "mcp_servers/common/server_identity.hpp"

namespace nuvex::mcp_servers {

std::string_view server_version() { return NUVEX_VERSION; }

base::Json server_info(std::string_view name) { return base::Json{{"name", name}, {"version", server_version()}}; }

}  // namespace nuvex::mcp_servers
