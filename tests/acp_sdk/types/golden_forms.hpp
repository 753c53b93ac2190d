#pragma once

// Written forms of the protocol records, each in its writer's key order, with
// the schema definition it must satisfy. Reading one and writing it again
// gives the same text.

#include <string>
#include <string_view>
#include <vector>

#include "acp_sdk/types/authenticate.hpp"
#include "acp_sdk/types/elicitation.hpp"
#include "acp_sdk/types/fs.hpp"
#include "acp_sdk/types/initialize.hpp"
#include "acp_sdk/types/permission.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "acp_sdk/types/session.hpp"
#include "acp_sdk/types/session_update.hpp"
#include "acp_sdk/types/terminal.hpp"
#include "base/record.hpp"

namespace nuvex::acp_sdk::testing {

struct GoldenForm {
  std::string_view definition;  // the schema's name for the record
  std::string_view text;
  // Reads `text` as the record and writes it back.
  base::Result<std::string> (*rewrite)(std::string_view);
};

template <class T>
base::Result<std::string> rewrite(std::string_view text) {
  T record = NUVEX_TRY(base::read_json_text<T>(text));
  return base::write_compact(record);
}

inline const std::vector<GoldenForm>& golden_forms() {
  static const std::vector<GoldenForm> forms = {
      // ---- initialize and authenticate ----
      {"InitializeRequest",
       R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true,"session":{"configOptions":{"boolean":{}}},"auth":{"terminal":false},"elicitation":{"form":{}},"_meta":{"terminal_output":true}},"clientInfo":{"name":"editor","title":"Editor","version":"0.200.0"},"_meta":{"traceparent":"00-1"}})",
       &rewrite<InitializeRequest>},
      {"InitializeResponse",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":true},"mcpCapabilities":{"http":true,"sse":false,"acp":false},"sessionCapabilities":{"list":{},"delete":{},"fork":{},"close":{}},"auth":{"logout":{}},"_meta":{"nuvex":{"v":2}}},"authMethods":[{"id":"nuvex-login","name":"Sign in","description":"Opens a browser"},{"type":"terminal","id":"cli","name":"Terminal","args":["--login"],"env":{"A":"1"}}],"agentInfo":{"name":"nuvex","version":"1.54.0"}})",
       &rewrite<InitializeResponse>},
      {"AuthenticateRequest", R"({"methodId":"nuvex-login","_meta":{}})", &rewrite<AuthenticateRequest>},
      {"AuthenticateResponse", R"({})", &rewrite<AuthenticateResponse>},

      // ---- sessions ----
      {"NewSessionRequest",
       R"({"cwd":"/w","additionalDirectories":["/x"],"mcpServers":[{"name":"fs","command":"/bin/mcp","args":["-v"],"env":[{"name":"TOKEN","value":"t"}]},{"type":"http","name":"web","url":"https://h/mcp","headers":[{"name":"Authorization","value":"Bearer x"}]},{"type":"sse","name":"s","url":"https://h/sse","headers":[]},{"type":"acp","name":"a","serverId":"srv-1"}],"systemPrompt":{"mode":"append","content":[{"type":"text","text":"Be brief."}]},"_meta":{"k":1}})",
       &rewrite<NewSessionRequest>},
      {"NewSessionResponse",
       R"({"sessionId":"s1","modes":{"currentModeId":"auto","availableModes":[{"id":"auto","name":"Auto","description":"d"},{"id":"chat","name":"Chat"}]},"configOptions":[{"id":"model","name":"Model","category":"model","type":"select","currentValue":"m1","options":[{"value":"m1","name":"M1"}]},{"id":"provider","name":"Provider","type":"select","currentValue":"p","options":[{"group":"g","name":"G","options":[{"value":"p","name":"P","description":"pd"}]}]},{"id":"fast","name":"Fast","description":"x","type":"boolean","currentValue":true,"_meta":{"m":1}}]})",
       &rewrite<NewSessionResponse>},
      {"LoadSessionRequest", R"({"mcpServers":[],"cwd":"/w","sessionId":"s1"})", &rewrite<LoadSessionRequest>},
      {"LoadSessionResponse", R"({"configOptions":[]})", &rewrite<LoadSessionResponse>},
      {"ForkSessionRequest", R"({"sessionId":"s1","cwd":"/w"})", &rewrite<ForkSessionRequest>},
      {"ForkSessionResponse", R"({"sessionId":"s2","_meta":{"a":1}})", &rewrite<ForkSessionResponse>},
      {"ResumeSessionRequest",
       R"({"sessionId":"s1","cwd":"/w","mcpServers":[{"name":"fs","command":"mcp","args":[],"env":[]}]})",
       &rewrite<ResumeSessionRequest>},
      {"ResumeSessionResponse", R"({"modes":{"currentModeId":"a","availableModes":[]}})",
       &rewrite<ResumeSessionResponse>},
      {"ListSessionsRequest", R"({"cwd":"/w","cursor":"c1"})", &rewrite<ListSessionsRequest>},
      {"ListSessionsResponse",
       R"({"sessions":[{"sessionId":"s1","cwd":"/w","title":"T","updatedAt":"2026-01-01T00:00:00Z","_meta":{"a":1}},{"sessionId":"s2","cwd":"/v","additionalDirectories":["/u"]}],"nextCursor":"c2"})",
       &rewrite<ListSessionsResponse>},
      {"CloseSessionRequest", R"({"sessionId":"s1"})", &rewrite<CloseSessionRequest>},
      {"DeleteSessionRequest", R"({"sessionId":"s1","_meta":{}})", &rewrite<DeleteSessionRequest>},
      {"SetSessionModeRequest", R"({"sessionId":"s1","modeId":"chat"})", &rewrite<SetSessionModeRequest>},
      {"SetSessionConfigOptionRequest", R"({"sessionId":"s1","configId":"model","value":"m2"})",
       &rewrite<SetSessionConfigOptionRequest>},
      {"SetSessionConfigOptionRequest",
       R"({"sessionId":"s1","configId":"fast","type":"boolean","value":false,"_meta":{"x":1}})",
       &rewrite<SetSessionConfigOptionRequest>},
      {"SetSessionConfigOptionResponse", R"({"configOptions":[]})", &rewrite<SetSessionConfigOptionResponse>},

      // ---- prompt turn ----
      {"PromptRequest",
       R"({"sessionId":"s1","prompt":[{"type":"text","annotations":{"audience":["user"],"priority":0.5},"text":"hi"},{"type":"image","data":"AAAA","mimeType":"image/png","uri":"file:///i.png"},{"type":"audio","data":"UklG","mimeType":"audio/wav"},{"type":"resource_link","description":"d","mimeType":"text/x","name":"c","size":12,"title":"C","uri":"file:///c"},{"type":"resource","resource":{"mimeType":"text/plain","text":"body","uri":"file:///a"}},{"type":"resource","resource":{"blob":"aGk=","uri":"file:///b"},"_meta":{"m":true}}]})",
       &rewrite<PromptRequest>},
      {"PromptResponse",
       R"({"stopReason":"end_turn","usage":{"totalTokens":30,"inputTokens":10,"outputTokens":20,"thoughtTokens":5,"cachedReadTokens":1,"cachedWriteTokens":2}})",
       &rewrite<PromptResponse>},
      {"PromptResponse", R"({"stopReason":"cancelled"})", &rewrite<PromptResponse>},
      {"CancelNotification", R"({"sessionId":"s1"})", &rewrite<CancelNotification>},

      // ---- session/update, one of each kind ----
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"},"messageId":"m1"}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}},"_meta":{"seq":4}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"},"_meta":{"t":1}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read a.txt","name":"read_file","kind":"read","status":"pending","content":[{"type":"content","content":{"type":"text","text":"x"}},{"type":"diff","path":"/a","oldText":"o","newText":"n"},{"type":"terminal","terminalId":"term-1"}],"locations":[{"path":"/a","line":3}],"rawInput":{"path":"/a"},"rawOutput":"ok"}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"diff","path":"/a","newText":"n"}],"rawOutput":{"ok":true}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"plan","entries":[{"content":"step","priority":"high","status":"in_progress"},{"content":"next","priority":"low","status":"pending"}]}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"plan_update","plan":{"type":"items","planId":"p","entries":[{"content":"a","priority":"medium","status":"completed"}]}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"plan_update","plan":{"type":"file","planId":"p","uri":"file:///plan.md"}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"plan_update","plan":{"type":"markdown","planId":"p","content":"# Plan"}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification", R"({"sessionId":"s1","update":{"sessionUpdate":"plan_removed","planId":"p"}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"available_commands_update","availableCommands":[{"name":"compact","description":"Compact the conversation","input":{"hint":"what to keep"}},{"name":"clear","description":"Clear"}]}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"current_mode_update","currentModeId":"chat"}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"config_option_update","configOptions":[{"id":"fast","name":"Fast","type":"boolean","currentValue":false}]}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"session_info_update","title":"T","updatedAt":"2026-01-01T00:00:00Z"}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"usage_update","used":100,"size":200000,"cost":{"amount":0.25,"currency":"USD"}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"notice","severity":"warning","title":"Slow","description":"d"}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"compaction_update","compactionId":"c","status":"completed","summary":[{"type":"text","text":"s"}]}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"compaction_summary_chunk","compactionId":"c","content":{"type":"text","text":"s"}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"subagent_update","sessionId":"sub","title":"t","capabilities":{"cancel":{}},"state":{"state":"idle","usage":{"totalTokens":3,"inputTokens":1,"outputTokens":2},"stopReason":"error","error":{"code":-32603,"message":"Internal error","data":"boom"}}}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"session_message","messageId":"m","senderSessionId":"a","recipientSessionId":"b","content":[{"type":"text","text":"x"}]}})",
       &rewrite<SessionNotification>},
      {"SessionNotification",
       R"({"sessionId":"s1","update":{"sessionUpdate":"session_message_chunk","messageId":"m","content":{"type":"text","text":"x"}}})",
       &rewrite<SessionNotification>},

      // ---- permission ----
      {"RequestPermissionRequest",
       R"({"sessionId":"s1","toolCall":{"toolCallId":"t1","kind":"edit","status":"pending","title":"Edit a"},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"always","name":"Always","kind":"allow_always"},{"optionId":"no","name":"No","kind":"reject_once"},{"optionId":"never","name":"Never","kind":"reject_always"}]})",
       &rewrite<RequestPermissionRequest>},
      {"RequestPermissionResponse", R"({"outcome":{"outcome":"selected","optionId":"allow"}})",
       &rewrite<RequestPermissionResponse>},
      {"RequestPermissionResponse", R"({"outcome":{"outcome":"cancelled"},"_meta":{"r":1}})",
       &rewrite<RequestPermissionResponse>},

      // ---- files ----
      {"ReadTextFileRequest", R"({"sessionId":"s1","path":"/a","line":1,"limit":10})", &rewrite<ReadTextFileRequest>},
      {"ReadTextFileResponse", R"({"content":"x\ny"})", &rewrite<ReadTextFileResponse>},
      {"WriteTextFileRequest", R"({"sessionId":"s1","path":"/a","content":"x"})", &rewrite<WriteTextFileRequest>},
      {"WriteTextFileResponse", R"({})", &rewrite<WriteTextFileResponse>},

      // ---- terminals ----
      {"CreateTerminalRequest",
       R"({"sessionId":"s1","command":"ls","args":["-l"],"env":[{"name":"A","value":"1"}],"cwd":"/w","outputByteLimit":1024})",
       &rewrite<CreateTerminalRequest>},
      {"CreateTerminalResponse", R"({"terminalId":"term-1"})", &rewrite<CreateTerminalResponse>},
      {"TerminalOutputRequest", R"({"sessionId":"s1","terminalId":"term-1"})", &rewrite<TerminalOutputRequest>},
      {"TerminalOutputResponse", R"({"output":"o","truncated":false,"exitStatus":{"exitCode":0}})",
       &rewrite<TerminalOutputResponse>},
      {"WaitForTerminalExitRequest", R"({"sessionId":"s1","terminalId":"term-1"})",
       &rewrite<WaitForTerminalExitRequest>},
      {"WaitForTerminalExitResponse", R"({"signal":"SIGKILL"})", &rewrite<WaitForTerminalExitResponse>},
      {"KillTerminalRequest", R"({"sessionId":"s1","terminalId":"term-1"})", &rewrite<KillTerminalRequest>},
      {"ReleaseTerminalRequest", R"({"sessionId":"s1","terminalId":"term-1","_meta":{}})",
       &rewrite<ReleaseTerminalRequest>},

      // ---- elicitation ----
      {"CreateElicitationRequest",
       R"({"message":"Fill in","mode":"form","requestedSchema":{"type":"object","title":"T","properties":{"email":{"type":"string","title":"Email","minLength":1,"format":"email","default":"a@b.c"},"n":{"type":"number","minimum":0.5},"i":{"type":"integer","maximum":9,"default":3},"b":{"type":"boolean","default":true},"tags":{"type":"array","maxItems":2,"items":{"type":"string","enum":["a","b"]}},"pick":{"type":"array","items":{"anyOf":[{"const":"x","title":"X"}]},"default":["x"]},"color":{"type":"string","oneOf":[{"const":"r","title":"Red"}]}},"required":["email"]},"sessionId":"s1","toolCallId":"t1"})",
       &rewrite<CreateElicitationRequest>},
      {"CreateElicitationRequest",
       R"({"message":"Sign in","mode":"url","elicitationId":"e1","url":"https://x.example/y","requestId":7})",
       &rewrite<CreateElicitationRequest>},
      {"CreateElicitationResponse", R"({"action":"accept","content":{"email":"a@b.c","n":1.5,"tags":["a"]}})",
       &rewrite<CreateElicitationResponse>},
      {"CreateElicitationResponse", R"({"action":"decline"})", &rewrite<CreateElicitationResponse>},
      {"CompleteElicitationNotification", R"({"elicitationId":"e1"})", &rewrite<CompleteElicitationNotification>},
  };
  return forms;
}

}  // namespace nuvex::acp_sdk::testing
