#include "acp_sdk/types/capabilities.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kFileSystem = codec::record<FileSystemCapabilities>(
    "FileSystemCapabilities", codec::defaulted("readTextFile", &FileSystemCapabilities::read_text_file),
    codec::defaulted("writeTextFile", &FileSystemCapabilities::write_text_file),
    codec::optional("_meta", &FileSystemCapabilities::meta));

constexpr auto kAuth =
    codec::record<AuthCapabilities>("AuthCapabilities", codec::defaulted("terminal", &AuthCapabilities::terminal),
                                    codec::optional("_meta", &AuthCapabilities::meta));

constexpr auto kConfigOptions = codec::record<SessionConfigOptionsCapabilities>(
    "SessionConfigOptionsCapabilities", codec::optional("boolean", &SessionConfigOptionsCapabilities::boolean),
    codec::optional("_meta", &SessionConfigOptionsCapabilities::meta));

constexpr auto kClientSession = codec::record<ClientSessionCapabilities>(
    "ClientSessionCapabilities", codec::optional("compaction", &ClientSessionCapabilities::compaction),
    codec::optional("configOptions", &ClientSessionCapabilities::config_options),
    codec::optional("notices", &ClientSessionCapabilities::notices),
    codec::optional("_meta", &ClientSessionCapabilities::meta));

constexpr auto kElicitation = codec::record<ElicitationCapabilities>(
    "ElicitationCapabilities", codec::optional("form", &ElicitationCapabilities::form),
    codec::optional("url", &ElicitationCapabilities::url), codec::optional("_meta", &ElicitationCapabilities::meta));

constexpr auto kClient = codec::record<ClientCapabilities>(
    "ClientCapabilities", codec::defaulted("fs", &ClientCapabilities::fs),
    codec::defaulted("terminal", &ClientCapabilities::terminal),
    codec::optional("session", &ClientCapabilities::session),
    codec::optional("subagents", &ClientCapabilities::subagents), codec::optional("plan", &ClientCapabilities::plan),
    codec::defaulted("auth", &ClientCapabilities::auth),
    codec::optional("elicitation", &ClientCapabilities::elicitation),
    codec::optional("_meta", &ClientCapabilities::meta));

constexpr auto kPrompt =
    codec::record<PromptCapabilities>("PromptCapabilities", codec::defaulted("image", &PromptCapabilities::image),
                                      codec::defaulted("audio", &PromptCapabilities::audio),
                                      codec::defaulted("embeddedContext", &PromptCapabilities::embedded_context),
                                      codec::optional("_meta", &PromptCapabilities::meta));

constexpr auto kMcp = codec::record<McpCapabilities>(
    "McpCapabilities", codec::defaulted("http", &McpCapabilities::http), codec::defaulted("sse", &McpCapabilities::sse),
    codec::defaulted("acp", &McpCapabilities::acp), codec::optional("_meta", &McpCapabilities::meta));

constexpr auto kSystemPromptMode = codec::record<SessionSystemPromptModeCapabilities>(
    "SessionSystemPromptModeCapabilities", codec::optional("override", &SessionSystemPromptModeCapabilities::override_),
    codec::optional("_meta", &SessionSystemPromptModeCapabilities::meta));

constexpr auto kSystemPrompt = codec::record<SessionSystemPromptCapabilities>(
    "SessionSystemPromptCapabilities", codec::optional("mode", &SessionSystemPromptCapabilities::mode),
    codec::optional("_meta", &SessionSystemPromptCapabilities::meta));

constexpr auto kSession = codec::record<SessionCapabilities>(
    "SessionCapabilities", codec::optional("list", &SessionCapabilities::list),
    codec::optional("delete", &SessionCapabilities::delete_),
    codec::optional("additionalDirectories", &SessionCapabilities::additional_directories),
    codec::optional("systemPrompt", &SessionCapabilities::system_prompt),
    codec::optional("fork", &SessionCapabilities::fork), codec::optional("resume", &SessionCapabilities::resume),
    codec::optional("close", &SessionCapabilities::close), codec::optional("_meta", &SessionCapabilities::meta));

constexpr auto kSubagentSession = codec::record<SubagentSessionCapabilities>(
    "SubagentSessionCapabilities", codec::optional("cancel", &SubagentSessionCapabilities::cancel),
    codec::optional("_meta", &SubagentSessionCapabilities::meta));

constexpr auto kAgentAuth = codec::record<AgentAuthCapabilities>(
    "AgentAuthCapabilities", codec::optional("logout", &AgentAuthCapabilities::logout),
    codec::optional("_meta", &AgentAuthCapabilities::meta));

constexpr auto kAgent = codec::record<AgentCapabilities>(
    "AgentCapabilities", codec::defaulted("loadSession", &AgentCapabilities::load_session),
    codec::defaulted("promptCapabilities", &AgentCapabilities::prompt_capabilities),
    codec::defaulted("mcpCapabilities", &AgentCapabilities::mcp_capabilities),
    codec::defaulted("sessionCapabilities", &AgentCapabilities::session_capabilities),
    codec::defaulted("auth", &AgentCapabilities::auth), codec::optional("providers", &AgentCapabilities::providers),
    codec::optional("_meta", &AgentCapabilities::meta));

}  // namespace

Json to_json(const FileSystemCapabilities& v) { return codec::write(kFileSystem, v); }
Result<FileSystemCapabilities> from_json(Json& v, Tag<FileSystemCapabilities>) { return codec::read(kFileSystem, v); }
Json to_json(const AuthCapabilities& v) { return codec::write(kAuth, v); }
Result<AuthCapabilities> from_json(Json& v, Tag<AuthCapabilities>) { return codec::read(kAuth, v); }
Json to_json(const SessionConfigOptionsCapabilities& v) { return codec::write(kConfigOptions, v); }
Result<SessionConfigOptionsCapabilities> from_json(Json& v, Tag<SessionConfigOptionsCapabilities>) {
  return codec::read(kConfigOptions, v);
}
Json to_json(const ClientSessionCapabilities& v) { return codec::write(kClientSession, v); }
Result<ClientSessionCapabilities> from_json(Json& v, Tag<ClientSessionCapabilities>) {
  return codec::read(kClientSession, v);
}
Json to_json(const ElicitationCapabilities& v) { return codec::write(kElicitation, v); }
Result<ElicitationCapabilities> from_json(Json& v, Tag<ElicitationCapabilities>) {
  return codec::read(kElicitation, v);
}
Json to_json(const ClientCapabilities& v) { return codec::write(kClient, v); }
Result<ClientCapabilities> from_json(Json& v, Tag<ClientCapabilities>) { return codec::read(kClient, v); }
Json to_json(const PromptCapabilities& v) { return codec::write(kPrompt, v); }
Result<PromptCapabilities> from_json(Json& v, Tag<PromptCapabilities>) { return codec::read(kPrompt, v); }
Json to_json(const McpCapabilities& v) { return codec::write(kMcp, v); }
Result<McpCapabilities> from_json(Json& v, Tag<McpCapabilities>) { return codec::read(kMcp, v); }
Json to_json(const SessionSystemPromptModeCapabilities& v) { return codec::write(kSystemPromptMode, v); }
Result<SessionSystemPromptModeCapabilities> from_json(Json& v, Tag<SessionSystemPromptModeCapabilities>) {
  return codec::read(kSystemPromptMode, v);
}
Json to_json(const SessionSystemPromptCapabilities& v) { return codec::write(kSystemPrompt, v); }
Result<SessionSystemPromptCapabilities> from_json(Json& v, Tag<SessionSystemPromptCapabilities>) {
  return codec::read(kSystemPrompt, v);
}
Json to_json(const SessionCapabilities& v) { return codec::write(kSession, v); }
Result<SessionCapabilities> from_json(Json& v, Tag<SessionCapabilities>) { return codec::read(kSession, v); }
Json to_json(const SubagentSessionCapabilities& v) { return codec::write(kSubagentSession, v); }
Result<SubagentSessionCapabilities> from_json(Json& v, Tag<SubagentSessionCapabilities>) {
  return codec::read(kSubagentSession, v);
}
Json to_json(const AgentAuthCapabilities& v) { return codec::write(kAgentAuth, v); }
Result<AgentAuthCapabilities> from_json(Json& v, Tag<AgentAuthCapabilities>) { return codec::read(kAgentAuth, v); }
Json to_json(const AgentCapabilities& v) { return codec::write(kAgent, v); }
Result<AgentCapabilities> from_json(Json& v, Tag<AgentCapabilities>) { return codec::read(kAgent, v); }

}  // namespace nuvex::acp_sdk
