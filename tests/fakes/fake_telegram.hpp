#pragma once

// A loopback stand-in for the Telegram Bot API, written from its public
// documentation, for the gateway's tests and the end-to-end runs of
// `nuvex gateway`. Point TELEGRAM_API_BASE_URL at `base_url()`.
//
//   fakes::FakeTelegram telegram;               // token "123456:TEST-bot-token"
//   telegram.push_message(fakes::FakeTelegram::private_text(42, "hi"));
//   ... run the gateway ...
//   telegram.wait_for_calls("sendMessage", 1);
//   telegram.texts_to(42)                      // what reached chat 42, in order
//
// Served under "/bot<token>/<method>" (GET or POST; parameters as a JSON body,
// a form, a query or multipart/form-data, as the API takes them):
// getMe, getWebhookInfo, getUpdates, sendMessage, sendRichMessage,
// sendChatAction, getFile and sendDocument; files under
// "/file/bot<token>/<path>". A wrong token gets 401 with
// {"ok":false,"error_code":401,"description":"Unauthorized"}, an unknown
// method 404.
//
// getUpdates is a real long poll: it answers with the queued updates whose
// id is at least "offset" (and forgets the ones below it, as the API does once
// they are confirmed), or holds the request until one is queued or its
// "timeout" seconds have passed. A test may script the raw answer of the
// next polls (`answer_polls_with`), and have sendRichMessage refuse pieces
// (`reject_rich`). Every call is recorded, in arrival order. An upload whose
// part names its filename without quotes keeps its content but not its
// filename (the form reader underneath takes quoted ones only).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/loopback_server.hpp"

namespace nuvex::fakes {

class FakeTelegram {
 public:
  struct UploadedFile {
    std::string field;  // the form field, "document"
    std::string filename;
    std::string content_type;
    std::string content;
  };
  struct Call {
    std::string method;          // "sendMessage"; "file" for a file download
    base::Json body;             // the parameters as a JSON object; {"path": ...} for a download
    std::vector<UploadedFile> files;  // sendDocument's uploads
  };

  explicit FakeTelegram(std::string token = "123456:TEST-bot-token")
      : token_(std::move(token)), server_([this](httplib::Server& s, const base::CancellationToken& stopping) {
          stopping_ = stopping;
          auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
          s.Get(".*", handle);
          s.Post(".*", handle);
        }) {}
  ~FakeTelegram() {
    // Held polls must let go before the server joins its threads.
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;

  // The value for TELEGRAM_API_BASE_URL.
  std::string base_url() const { return server_.origin(); }
  const std::string& token() const { return token_; }

  // ---- scripting ----

  // Queues an update; "update_id" is given the next free id when missing.
  // Returns its id.
  std::int64_t push_update(base::Json update) {
    std::lock_guard lock(mutex_);
    if (!update.contains("update_id")) update["update_id"] = next_update_id_;
    const std::int64_t id = update["update_id"].get<std::int64_t>();
    next_update_id_ = std::max(next_update_id_, id + 1);
    updates_.push_back(std::move(update));
    changed_.notify_all();
    return id;
  }
  std::int64_t push_message(base::Json message) { return push_update(base::Json{{"message", std::move(message)}}); }

  // A text message in the private chat of user `chat_id`, sent by that user.
  static base::Json private_text(std::int64_t chat_id, std::string_view text, std::string_view first_name = "Ada") {
    return base::Json{{"message_id", next_message_id()},
                      {"from", {{"id", chat_id}, {"is_bot", false}, {"first_name", first_name}}},
                      {"chat", {{"id", chat_id}, {"type", "private"}, {"first_name", first_name}}},
                      {"date", 1767052800},
                      {"text", text}};
  }
  // A voice note in that chat; `file_size` is left out when absent.
  static base::Json private_voice(std::int64_t chat_id, std::string_view file_id, std::optional<std::int64_t> file_size,
                                  std::optional<int> duration = 3, std::string_view mime_type = "audio/ogg") {
    base::Json voice{{"file_id", file_id}, {"file_unique_id", std::string(file_id) + "-u"}};
    if (duration) voice["duration"] = *duration;
    if (!mime_type.empty()) voice["mime_type"] = mime_type;
    if (file_size) voice["file_size"] = *file_size;
    auto message = private_text(chat_id, "");
    message.erase("text");
    message["voice"] = std::move(voice);
    return message;
  }

  // The next `count` getUpdates answer with `body` (status 200) instead of updates.
  void answer_polls_with(std::string body, int count = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) scripted_polls_.push_back(body);
  }
  // The next `count` getUpdates answer with a chunked JSON body that never
  // ends: its start, then spaces for as long as the client reads.
  void answer_polls_endlessly(int count = 1) {
    std::lock_guard lock(mutex_);
    endless_polls_ += count;
  }
  // sendRichMessage answers {"ok":false,"description":...} from its
  // `after`-th call on (0: at once); a raw `body` replaces that answer.
  void reject_rich(std::string description, int after = 0, std::optional<std::string> body = std::nullopt) {
    std::lock_guard lock(mutex_);
    rich_reject_ = RichRejection{std::move(description), after, std::move(body)};
  }
  // sendMessage answers with this raw body.
  void answer_send_message_with(std::string body) {
    std::lock_guard lock(mutex_);
    send_message_body_ = std::move(body);
  }
  // getMe answers with this status and body instead of the bot's record.
  void answer_get_me_with(int status, std::string body) {
    std::lock_guard lock(mutex_);
    get_me_ = std::make_pair(status, std::move(body));
  }
  // A file getFile knows: served at "/file/bot<token>/<path>" with `status`.
  void add_file(std::string file_id, std::string path, std::string bytes, int status = 200) {
    std::lock_guard lock(mutex_);
    files_[file_id] = StoredFile{std::move(path), std::move(bytes), status, false};
  }
  // The same, sent chunked: the download declares no length.
  void add_chunked_file(std::string file_id, std::string path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[file_id] = StoredFile{std::move(path), std::move(bytes), 200, true};
  }
  // getFile answers with this raw body for `file_id`.
  void answer_get_file_with(std::string file_id, std::string body) {
    std::lock_guard lock(mutex_);
    get_file_bodies_[std::move(file_id)] = std::move(body);
  }

  // ---- inspection ----

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_)
      if (c.method == method) out.push_back(c);
    return out;
  }
  // Waits until `count` calls of `method` arrived; returns whether they did.
  bool wait_for_calls(std::string_view method, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& c : calls_) n += c.method == method ? 1 : 0;
      return n >= count;
    });
  }
  // The texts that reached `chat_id` through sendMessage and sendRichMessage, in order.
  std::vector<std::string> texts_to(std::int64_t chat_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.body.value("chat_id", base::Json()) != base::Json(chat_id)) continue;
      if (c.method == "sendMessage") out.push_back(c.body.value("text", ""));
      if (c.method == "sendRichMessage" && c.body.contains("rich_message"))
        out.push_back(c.body["rich_message"].value("markdown", ""));
    }
    return out;
  }

 private:
  struct RichRejection {
    std::string description;
    int after = 0;
    std::optional<std::string> body;
  };
  struct StoredFile {
    std::string path;
    std::string bytes;
    int status = 200;
    bool chunked = false;
  };

  static std::int64_t next_message_id() {
    static std::atomic<std::int64_t> id{100};
    return id++;
  }

  static void answer(httplib::Response& res, int status, const base::Json& body) {
    res.status = status;
    res.set_content(base::to_compact(body), "application/json");
  }
  static void ok(httplib::Response& res, base::Json result) {
    answer(res, 200, base::Json{{"ok", true}, {"result", std::move(result)}});
  }

  static base::Json parameters(const httplib::Request& req, std::vector<UploadedFile>& files) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : req.params) out[k] = v;
    if (req.get_header_value("Content-Type").starts_with("application/json")) {
      auto parsed = base::Json::parse(req.body, nullptr, false);
      if (parsed.is_object())
        for (auto& [k, v] : parsed.items()) out[k] = v;
    }
    for (const auto& [field, part] : req.files) {
      if (part.filename.empty()) {
        // Numbers come as text in a form; read them back as the API does.
        auto parsed = base::Json::parse(part.content, nullptr, false);
        out[field] = parsed.is_number() ? parsed : base::Json(part.content);
      } else {
        files.push_back({field, part.filename, part.content_type, part.content});
      }
    }
    // A client may send a file under a name of its own and point the
    // parameter at it with "attach://<name>".
    for (auto& [k, v] : out.items()) {
      if (!v.is_string() || !v.get<std::string>().starts_with("attach://")) continue;
      const std::string id = v.get<std::string>().substr(9);
      bool found = false;
      for (auto& file : files)
        if (file.field == id) {
          file.field = k;
          found = true;
        }
      // httplib's form reader takes only quoted parameters of a part's
      // Content-Disposition and drops an unquoted filename (as grammy sends
      // it) together with the part's name: the nameless part is the file.
      if (!found && out.contains("")) {
        files.push_back({k, "", "", out[""].get<std::string>()});
        out.erase("");
        break;
      }
    }
    return out;
  }

  static base::Json chat_of(const base::Json& params) {
    base::Json id = params.value("chat_id", base::Json());
    if (id.is_string()) {
      auto parsed = base::Json::parse(id.get<std::string>(), nullptr, false);
      if (parsed.is_number_integer()) id = parsed;
    }
    return base::Json{{"id", id}, {"type", "private"}};
  }

  void record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    const std::string file_prefix = "/file/bot";
    if (path.starts_with(file_prefix)) return serve_file(req, res);
    // "/bot<token>/<method>"
    if (!path.starts_with("/bot")) return answer(res, 404, not_found());
    const auto slash = path.find('/', 4);
    if (slash == std::string::npos) return answer(res, 404, not_found());
    if (path.substr(4, slash - 4) != token_)
      return answer(res, 401, base::Json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
    const std::string method = path.substr(slash + 1);
    std::vector<UploadedFile> files;
    base::Json params = parameters(req, files);
    record(Call{method, params, files});

    if (method == "getMe") return get_me(res);
    if (method == "getWebhookInfo") {
      std::lock_guard lock(mutex_);
      return ok(res, base::Json{{"url", ""},
                                {"has_custom_certificate", false},
                                {"pending_update_count", static_cast<std::int64_t>(updates_.size())}});
    }
    if (method == "getUpdates") return get_updates(params, res);
    if (method == "sendMessage") return send_message(params, res);
    if (method == "sendRichMessage") return send_rich(params, res);
    if (method == "sendChatAction") return ok(res, true);
    if (method == "getFile") return get_file(params, res);
    if (method == "sendDocument") return send_document(params, files, res);
    answer(res, 404, not_found());
  }

  static base::Json not_found() { return base::Json{{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}; }

  void get_me(httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (get_me_) {
      res.status = get_me_->first;
      res.set_content(get_me_->second, "application/json");
      return;
    }
    lock.unlock();
    ok(res, base::Json{{"id", 123456},
                       {"is_bot", true},
                       {"first_name", "Nuvex Test"},
                       {"username", "nuvex_test_bot"},
                       {"can_join_groups", true},
                       {"can_read_all_group_messages", false},
                       {"supports_inline_queries", false}});
  }

  static std::int64_t integer_param(const base::Json& params, const char* key, std::int64_t fallback) {
    const auto v = params.value(key, base::Json());
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_string()) {
      auto parsed = base::Json::parse(v.get<std::string>(), nullptr, false);
      if (parsed.is_number_integer()) return parsed.get<std::int64_t>();
    }
    return fallback;
  }

  void get_updates(const base::Json& params, httplib::Response& res) {
    const std::int64_t offset = integer_param(params, "offset", 0);
    const std::int64_t timeout = integer_param(params, "timeout", 0);
    const std::int64_t limit = std::clamp<std::int64_t>(integer_param(params, "limit", 100), 1, 100);
    auto registration = stopping_.on_cancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    if (endless_polls_ > 0) {
      --endless_polls_;
      res.set_chunked_content_provider("application/json", [stopping = stopping_](std::size_t, httplib::DataSink& sink) {
        const std::string head = R"({"ok":true,"result":[)";
        if (!sink.write(head.data(), head.size())) return false;
        const std::string filler(64 * 1024, ' ');
        while (!stopping.is_cancelled())
          if (!sink.write(filler.data(), filler.size())) return false;
        return false;
      });
      return;
    }
    if (!scripted_polls_.empty()) {
      res.status = 200;
      res.set_content(scripted_polls_.front(), "application/json");
      scripted_polls_.pop_front();
      return;
    }
    // Confirmed updates are gone for good.
    if (offset > 0)
      while (!updates_.empty() && updates_.front()["update_id"].get<std::int64_t>() < offset) updates_.pop_front();
    auto ready = [&] { return !updates_.empty() || closing_ || stopping_.is_cancelled(); };
    changed_.wait_for(lock, std::chrono::seconds(timeout), ready);
    base::Json result = base::Json::array();
    for (const auto& u : updates_) {
      if (static_cast<std::int64_t>(result.size()) >= limit) break;
      if (u["update_id"].get<std::int64_t>() >= offset) result.push_back(u);
    }
    lock.unlock();
    ok(res, std::move(result));
  }

  base::Json sent_message(const base::Json& params, base::Json extra) {
    base::Json message{{"message_id", next_message_id()}, {"date", 1767052800}, {"chat", chat_of(params)}};
    for (auto& [k, v] : extra.items()) message[k] = v;
    return message;
  }

  void send_message(const base::Json& params, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (send_message_body_) {
      res.status = 200;
      res.set_content(*send_message_body_, "application/json");
      return;
    }
    lock.unlock();
    if (!params.contains("chat_id") || !params.contains("text"))
      return answer(res, 400, base::Json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: message text is empty"}});
    ok(res, sent_message(params, base::Json{{"text", params["text"]}}));
  }

  void send_rich(const base::Json& params, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    const int seen = rich_calls_++;
    if (rich_reject_ && seen >= rich_reject_->after) {
      res.status = rich_reject_->body ? 200 : 400;
      res.set_content(rich_reject_->body.value_or(base::to_compact(
                          base::Json{{"ok", false}, {"error_code", 400}, {"description", rich_reject_->description}})),
                      "application/json");
      return;
    }
    lock.unlock();
    ok(res, sent_message(params, base::Json{{"text", params.value("rich_message", base::Json::object()).value("markdown", "")}}));
  }

  void get_file(const base::Json& params, httplib::Response& res) {
    const std::string id = params.value("file_id", "");
    std::lock_guard lock(mutex_);
    if (auto body = get_file_bodies_.find(id); body != get_file_bodies_.end()) {
      res.status = 200;
      res.set_content(body->second, "application/json");
      return;
    }
    auto file = files_.find(id);
    if (file == files_.end())
      return answer(res, 400, base::Json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: invalid file_id"}});
    ok(res, base::Json{{"file_id", id},
                       {"file_unique_id", id + "-u"},
                       {"file_size", static_cast<std::int64_t>(file->second.bytes.size())},
                       {"file_path", file->second.path}});
  }

  void serve_file(const httplib::Request& req, httplib::Response& res) {
    const std::string rest = req.path.substr(std::string_view("/file/bot").size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(0, slash) != token_)
      return answer(res, 401, base::Json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
    const std::string file_path = rest.substr(slash + 1);
    record(Call{"file", base::Json{{"path", file_path}}, {}});
    std::lock_guard lock(mutex_);
    for (const auto& [id, file] : files_) {
      if (file.path != file_path) continue;
      res.status = file.status;
      if (!file.chunked) {
        res.set_content(file.bytes, "application/octet-stream");
        return;
      }
      auto bytes = std::make_shared<std::string>(file.bytes);
      res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= bytes->size()) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min<std::size_t>(64 * 1024, bytes->size() - offset);
        return sink.write(bytes->data() + offset, n);
      });
      return;
    }
    answer(res, 404, not_found());
  }

  void send_document(const base::Json& params, const std::vector<UploadedFile>& files, httplib::Response& res) {
    if (!params.contains("chat_id") || files.empty())
      return answer(res, 400, base::Json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: there is no document in the request"}});
    const auto& doc = files.front();
    ok(res, sent_message(params, base::Json{{"document",
                                             {{"file_id", "doc-" + doc.filename},
                                              {"file_unique_id", "doc-u-" + doc.filename},
                                              {"file_name", doc.filename},
                                              {"mime_type", doc.content_type},
                                              {"file_size", static_cast<std::int64_t>(doc.content.size())}}}}));
  }

  std::string token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool closing_ = false;
  base::CancellationToken stopping_;
  std::deque<base::Json> updates_;
  std::int64_t next_update_id_ = 1;
  std::deque<std::string> scripted_polls_;
  int endless_polls_ = 0;
  std::optional<RichRejection> rich_reject_;
  int rich_calls_ = 0;
  std::optional<std::string> send_message_body_;
  std::optional<std::pair<int, std::string>> get_me_;
  std::map<std::string, StoredFile> files_;
  std::map<std::string, std::string> get_file_bodies_;
  std::vector<Call> calls_;
  // Last, so the server stops before what its handlers use goes.
  LoopbackServer server_;
};

}  // namespace nuvex::fakes
