#include "store/config/signup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/record_codec.hpp"
#include "net/http_client.hpp"
#include "net/http_status.hpp"
#include "net/pkce.hpp"
#include "net/sign_in_address.hpp"
#include "platform/browser.hpp"
#include "store/config/providers_section.hpp"
#include "term/terminal_text.hpp"

namespace nuvex::config {
namespace {

namespace codec = base::codec;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Sent as the Referer of the Tetrate key exchange.
constexpr std::string_view kProjectPage = "https://github.com/nuvex-project/nuvex";

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~").
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// A self-contained page: a centred white card on a light grey page, in the
// accent colour of its outcome.
std::string page(std::string_view title, std::string_view accent, std::string_view body) {
  const std::string a(accent);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
         std::string(title) +
         "</title>\n<style>\n"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#f3f4f6;color:#1f2937;"
         "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif}\n"
         ".card{background:#fff;border-radius:12px;box-shadow:0 4px 16px rgba(0,0,0,.08);padding:40px 48px;"
         "max-width:480px;text-align:center;border-top:4px solid " +
         a +
         "}\n"
         "h1{color:" +
         a +
         "}\n"
         ".icon{font-size:48px}\n"
         ".detail{background:#fef2f2;border:1px solid " +
         a +
         ";border-radius:8px;padding:12px 16px;margin:16px 0;"
         "font-family:monospace;word-break:break-word}\n"
         ".note{color:#6b7280;font-size:14px}\n"
         "</style>\n</head>\n<body>\n<div class=\"card\">\n" +
         std::string(body) + "\n</div>\n</body>\n</html>\n";
}

constexpr std::string_view kRed = "#dc2626";
constexpr std::string_view kOrange = "#ea580c";
constexpr std::string_view kGreen = "#16a34a";

constexpr std::string_view kErrorBox = R"(<div class="detail">{{ error }}</div>)";

// A circled line drawing in the page's accent colour.
std::string icon(std::string_view accent, std::string_view lines) {
  return R"(<svg width="56" height="56" viewBox="0 0 24 24" fill="none" stroke=")" + std::string(accent) +
         R"(" stroke-width="2" stroke-linecap="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/>)" +
         std::string(lines) + "</svg>";
}

// The pages as templates: the error page holds "{{ error }}".
struct Pages {
  std::string error, invalid, success;
};

Pages openrouter_pages() {
  return {
      page("Authentication Failed", kRed,
           "<h1>❌ Authentication Failed</h1>\n"
           "<p>There was an error during the authentication process.</p>\n" +
               std::string(kErrorBox) + "\n<p>Please close this tab and try again.</p>"),
      page("Invalid Request", kOrange,
           "<h1>⚠️ Invalid Request</h1>\n"
           "<p>This doesn't appear to be a valid authentication callback.</p>\n"
           "<p>Please close this tab and try the authentication process again.</p>"),
      page("Authentication Successful", kGreen,
           "<div class=\"icon\">✅</div>\n"
           "<h1>Authentication Successful!</h1>\n"
           "<p>You have successfully authenticated with OpenRouter.</p>\n"
           "<p>You can now close this tab and return to nuvex.</p>"),
  };
}

Pages tetrate_pages() {
  return {
      page("Authentication Error - Tetrate Agent Router Service", kRed,
           icon(kRed, R"(<path d="M15 9l-6 6M9 9l6 6"/>)") +
               "\n<h1>Authentication Failed</h1>\n"
               "<p>There was an error during the authentication process.</p>\n" +
               std::string(kErrorBox) + "\n<p class=\"note\">Please close this window and try again.</p>"),
      page("Invalid Request - Tetrate Agent Router Service", kOrange,
           icon(kOrange, R"(<path d="M12 8v4M12 16h.01"/>)") +
               "\n<h1>Invalid Request</h1>\n"
               "<p>The authentication request is missing required parameters.</p>\n"
               "<p class=\"note\">Please ensure you're accessing this page through the proper authentication "
               "flow.</p>"),
      page("Authentication Successful - Tetrate Agent Router Service", kGreen,
           icon(kGreen, R"(<path d="M8 12l3 3 5-6"/>)") +
               "\n<h1>Authentication Successful!</h1>\n"
               "<p>You've successfully authenticated with Tetrate Agent Router Service.</p>\n"
               "<p class=\"note\">You can now close this window and return to your terminal.</p>"),
  };
}

const Pages& pages_of(Gateway gateway) {
  static const Pages openrouter = openrouter_pages();
  static const Pages tetrate = tetrate_pages();
  return gateway == Gateway::OpenRouter ? openrouter : tetrate;
}

base::Error decode_error(const std::string& url, base::Error cause) {
  net::HttpError e;
  e.kind = net::HttpError::Kind::Decode;
  e.url = url;
  e.message = fmt::format("error decoding response body for url ({})", url);
  std::string message = e.message;
  return base::Error::of(std::move(e), std::move(message)).caused_by(std::move(cause));
}

// Progress lines are read by a person waiting on the terminal, so they must
// not sit in a buffer.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void tell(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string signup_host(const Config& config, Gateway gateway) {
  const bool openrouter = gateway == Gateway::OpenRouter;
  auto host = config.get_param<std::string>(openrouter ? kOpenRouterSignupHostKey : kTetrateSignupHostKey);
  std::string out =
      host && !host->empty() ? std::move(*host) : std::string(openrouter ? kOpenRouterSignupHost : kTetrateSignupHost);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

ConfigResult<void> store_key(const Config& config, std::string_view secret, std::string_view api_key,
                             std::string_view provider, std::string_view model) {
  if (auto stored = config.set_secret(secret, std::string(api_key)); !stored) return stored;
  return providers::set_active_provider(config, provider, model);
}

constexpr auto kTokenRequestFields =
    codec::record<TokenRequest>("TokenRequest", codec::required("code", &TokenRequest::code),
                                codec::required("code_verifier", &TokenRequest::code_verifier),
                                codec::optional("code_challenge_method", &TokenRequest::code_challenge_method));

constexpr auto kTokenResponseFields =
    codec::record<TokenResponse>("TokenResponse", codec::required("key", &TokenResponse::key)).objects_only();

}  // namespace

base::Result<CallbackQuery> parse_callback_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  CallbackQuery query;
  for (const auto& [key, value] : pairs) {
    std::optional<std::string>* field = key == "code" ? &query.code : key == "error" ? &query.error : nullptr;
    if (!field) continue;
    if (*field) return std::unexpected(base::duplicate_field(key));
    *field = value;
  }
  return query;
}

Json to_json(const TokenRequest& request) { return codec::write(kTokenRequestFields, request); }

base::Result<TokenResponse> from_json(Json& v, base::Tag<TokenResponse>) {
  return codec::read(kTokenResponseFields, v);
}

net::LoopbackResponse handle_callback(Gateway gateway, const CallbackQuery& query, CodeSlot& slot) {
  const Pages& pages = pages_of(gateway);
  if (query.error) {
    std::string body = pages.error;
    body.replace(body.find("{{ error }}"), std::string_view("{{ error }}").size(), html_escape(*query.error));
    return {.status = 400, .content_type = std::string(kHtml), .body = std::move(body)};
  }
  if (!query.code) return {.status = 400, .content_type = std::string(kHtml), .body = pages.invalid};
  std::optional<base::OneshotSender<std::string>> sender;
  {
    std::lock_guard lock(slot.mutex);
    sender.swap(slot.sender);
  }
  // A flow that stopped listening just misses the code.
  if (sender) sender->send(*query.code);
  return {.status = 200, .content_type = std::string(kHtml), .body = pages.success};
}

net::LoopbackServer run_callback_server(Gateway gateway, net::LoopbackListener listener,
                                        base::OneshotSender<std::string> code_sender) {
  auto slot = std::make_shared<CodeSlot>();
  slot->sender.emplace(std::move(code_sender));
  net::LoopbackRoutes routes;
  routes.emplace("/", [gateway, slot](const net::LoopbackRequest& request) {
    auto query = parse_callback_query(request.query);
    if (!query) {
      return net::LoopbackResponse{
          .status = 400, .body = fmt::format("Failed to deserialize query string: {}", query.error().message())};
    }
    return handle_callback(gateway, *query, *slot);
  });
  return net::LoopbackServer::start(std::move(listener), std::move(routes), [](const base::Error& error) {
    tell(fmt::format("Server error: {}\n", error.message()));
  });
}

std::string code_challenge_for(std::string_view code_verifier) { return net::pkce_code_challenge(code_verifier); }

PkceAuthFlow::PkceAuthFlow(Gateway gateway, const Config& config, SignupOptions options)
    : gateway_(gateway),
      host_(signup_host(config, gateway)),
      options_(options),
      code_verifier_(net::pkce_code_verifier()),
      code_challenge_(code_challenge_for(code_verifier_)) {}

std::string PkceAuthFlow::get_auth_url(std::uint16_t callback_port) const {
  const std::string callback = percent_encode(fmt::format("http://localhost:{}", callback_port));
  if (gateway_ == Gateway::OpenRouter) {
    return fmt::format("{}/auth?callback_url={}&code_challenge={}&code_challenge_method=S256", host_, callback,
                       percent_encode(code_challenge_));
  }
  return fmt::format("{}/auth?callback={}&code_challenge={}", host_, callback, percent_encode(code_challenge_));
}

base::OneshotReceiver<std::string> PkceAuthFlow::serve(net::LoopbackListener listener) {
  // An earlier server goes first; its port may be the one wanted again.
  shutdown_sender_.reset();
  auto [sender, receiver] = base::oneshot<std::string>();
  shutdown_sender_.emplace(run_callback_server(gateway_, std::move(listener), std::move(sender)));
  return std::move(receiver);
}

base::OneshotReceiver<std::string> PkceAuthFlow::start_server() {
  shutdown_sender_.reset();
  auto listener = net::LoopbackListener::bind(options_.openrouter_callback_port);
  if (!listener) {
    tell(fmt::format("Server error: {}\n", listener.error().message()));
    // The sender goes with this scope: the receiver reports that no code
    // will come.
    return base::oneshot<std::string>().receiver;
  }
  return serve(std::move(*listener));
}

base::Result<std::string> PkceAuthFlow::complete_flow(const base::CancellationToken& token) {
  // The browser goes to the sign-up page and the code with its verifier to
  // the same host: nothing is shown, opened or served for any other kind.
  NUVEX_TRY(net::check_sign_in_address(host_, "sign-up host"));
  const auto open = [](const std::string& url) {
    tell(fmt::format("\nAuth URL: {}\n", url));
    if (auto opened = platform::open_browser(url); !opened) {
      tell(fmt::format("Failed to open browser automatically: {}\n", opened.error().message()));
      say(fmt::format("Please open this URL manually: {}\n", url));
    }
  };

  std::optional<base::OneshotReceiver<std::string>> code_receiver;
  if (gateway_ == Gateway::OpenRouter) {
    const std::string url = get_auth_url(options_.openrouter_callback_port);
    say("Opening browser for authentication...\n");
    open(url);
    say("Waiting for authentication callback...\n");
    code_receiver.emplace(start_server());
  } else {
    auto listener = NUVEX_TRY(net::LoopbackListener::bind(0));
    const std::uint16_t port = listener.port();
    code_receiver.emplace(serve(std::move(listener)));
    const std::string url = get_auth_url(port);
    say("Opening browser for Tetrate Agent Router Service authentication...\n");
    open(url);
    say(fmt::format("Waiting for authentication callback on port {}...\n", port));
  }

  auto code = code_receiver->recv(token, base::deadline_after(options_.callback_timeout));
  if (!code) {
    switch (code.error()) {
      case base::WaitError::TimedOut: return base::fail("Authentication timeout - please try again");
      case base::WaitError::Closed: return base::fail("Failed to receive authorization code");
      case base::WaitError::Cancelled: return base::fail("Authentication cancelled");
    }
  }
  say("Authorization code received. Exchanging for API key...\n");
  std::string key = NUVEX_TRY(exchange_code(*code, token));
  shutdown_sender_.reset();
  return key;
}

base::Result<std::string> PkceAuthFlow::exchange_code(std::string_view code,
                                                      const base::CancellationToken& token) const {
  tell("Exchanging code for API key...\n");
  tell(fmt::format("Code verifier length: {}\n", code_verifier_.size()));
  tell(fmt::format("Code challenge: {}\n", code_challenge_));

  const bool openrouter = gateway_ == Gateway::OpenRouter;
  const TokenRequest body{std::string(code), code_verifier_,
                          openrouter ? std::optional<std::string>("S256") : std::nullopt};
  net::HttpRequest request{
      .method = "POST",
      .url = host_ + (openrouter ? "/api/v1/auth/keys" : "/api/api-keys/verify"),
      .headers = {{"Content-Type", "application/json"}},
      .body = base::write_compact(body),
      .timeout = options_.exchange_timeout,
  };
  if (!openrouter) {
    request.headers.emplace_back("X-Title", "nuvex");
    request.headers.emplace_back("Referer", std::string(kProjectPage));
  }
  const net::HttpResponse response = NUVEX_TRY(net::HttpClient().send(request, token));
  if (response.status < 200 || response.status > 299) {
    const std::string status = net::reason_phrase(response.status).empty()
                                   ? fmt::format("{} <unknown status code>", response.status)
                                   : fmt::format("{} {}", response.status, net::reason_phrase(response.status));
    tell("Token exchange failed!\n");
    tell(fmt::format("Status: {}\n", status));
    // The gateway's text, shown on the terminal.
    tell(fmt::format("Error response: {}\n", term::clean_terminal_text(response.body)));
    return base::fail(fmt::format("Failed to exchange code: {} - {}", status, response.body));
  }
  auto parsed = base::read_json_text<TokenResponse>(response.body);
  if (!parsed) return std::unexpected(decode_error(response.url, std::move(parsed).error()));
  return std::move(parsed->key);
}

ConfigResult<void> configure_openrouter(const Config& config, std::string_view api_key) {
  return store_key(config, "OPENROUTER_API_KEY", api_key, "openrouter", "anthropic/claude-sonnet-4");
}

ConfigResult<void> configure_tetrate(const Config& config, std::string_view api_key) {
  return store_key(config, "TETRATE_API_KEY", api_key, "tetrate", "claude-haiku-4-5");
}

}  // namespace nuvex::config
