#pragma once

// The renderer's inside, shared by the statement walker and the built-in
// filters and tests. Not part of the public interface.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "jinja/ast.hpp"
#include "jinja/error.hpp"
#include "jinja/loader.hpp"
#include "jinja/options.hpp"
#include "jinja/value.hpp"

namespace nuvex::jinja {

struct EnvState {
  Options options;
  std::map<std::string, FilterFn, std::less<>> filters;
  std::map<std::string, TestFn, std::less<>> tests;
  std::map<std::string, FunctionFn, std::less<>> functions;
  base::Json::object_t globals;
  std::shared_ptr<const Loader> loader;
};

struct LoopState {
  // A list is walked where it lies; anything else is first iterated into items.
  Value list;
  bool in_place = false;
  std::vector<Value> items;
  std::size_t index = 0;  // 0-based
  std::size_t depth = 1;
  // What the last `loop.changed(...)` saw; the loop object is otherwise read-only.
  mutable std::optional<base::Json> last_changed;

  std::size_t length() const { return in_place ? list.json().size() : items.size(); }
  Value item(std::size_t i) const { return in_place ? list.child(list.json()[i]) : items[i]; }
};

// Evaluated call arguments.
struct CallValues {
  std::vector<Value> positional;
  std::vector<std::pair<std::string_view, Value>> keywords;

  const Value* get(std::size_t index, std::string_view name) const {
    if (index < positional.size()) return &positional[index];
    for (const auto& [k, v] : keywords)
      if (k == name) return &v;
    return nullptr;
  }
};

// "`what` too large: at most 16 MiB": the message of every size bound.
std::string too_large_message(std::string_view what);

class Renderer;
using BuiltinFilter = Result<Value> (*)(Renderer& r, const Value& input, const CallValues& args, std::size_t line);
using BuiltinTest = Result<bool> (*)(Renderer& r, const Value& input, const CallValues& args, std::size_t line);
BuiltinFilter find_builtin_filter(std::string_view name);
BuiltinTest find_builtin_test(std::string_view name);

class Renderer {
 public:
  Renderer(const EnvState& env, std::string_view name, const base::Json::object_t* context,
           const base::CancellationToken* cancel = nullptr)
      : env_(env), name_(name), context_(context), cancel_(cancel) {
    // Room for the top level and a few nested blocks before any reallocation.
    frames_.reserve(4);
    frames_.emplace_back();
  }

  Result<void> render(const ast::Body& body, std::string& out);

  const EnvState& env() const { return env_; }
  bool strict() const { return env_.options.undefined == UndefinedMode::Strict; }
  std::unexpected<TemplateError> error(ErrorKind kind, std::string message, std::size_t line) const {
    return fail(kind, std::move(message), std::string(name_), line);
  }
  std::unexpected<TemplateError> undefined_error(const Value& v, std::size_t line) const {
    return error(ErrorKind::Undefined, v.undefined_hint(), line);
  }

  // Fails once the caller's token is cancelled; whatever repeats checks it.
  Result<void> check_cancel(std::size_t line) const {
    if (cancel_ && cancel_->is_cancelled()) return error(ErrorKind::Cancelled, "rendering was cancelled", line);
    return {};
  }
  // Fails when a text (or list, by its weight) of `size` bytes passes
  // kMaxTextBytes; `what` names it: "joined text too large: at most 16 MiB".
  Result<void> check_size(std::size_t size, std::string_view what, std::size_t line) const {
    if (size > kMaxTextBytes) return size_error(what, line);
    return {};
  }
  std::unexpected<TemplateError> size_error(std::string_view what, std::size_t line) const {
    return error(ErrorKind::InvalidOperation, too_large_message(what), line);
  }

  // The uses of a value; each fails on an undefined value in strict mode.
  Result<bool> to_bool(const Value& v, std::size_t line) const;
  Result<void> append(std::string& out, const Value& v, std::size_t line) const;
  Result<std::string> to_str(const Value& v, std::size_t line) const;
  // The JSON of a defined value; undefined fails in both modes.
  Result<const base::Json*> require(const Value& v, std::size_t line) const;
  // Items of a list, characters of a string, keys of a dict.
  Result<std::vector<Value>> iterate(const Value& v, std::size_t line) const;

  // `v.name`: the member, else (for digits) the item; undefined when absent.
  // Fails when `v` itself is undefined.
  Result<Value> get_attr(const Value& v, std::string_view name, std::size_t line) const;
  Result<Value> get_item(const Value& v, const Value& key, std::size_t line) const;
  // `a.b.c` through get_attr, for the `attribute` arguments of filters.
  Result<Value> get_path(const Value& v, std::string_view path, std::size_t line) const;

  Result<bool> equals(const Value& a, const Value& b, std::size_t line) const;
  // -1, 0 or 1; values that Python cannot order fail.
  Result<int> compare(const Value& a, const Value& b, std::size_t line, bool case_sensitive = true) const;

  Result<Value> apply_filter(std::string_view name, const Value& input, const CallValues& args, std::size_t line);
  Result<bool> apply_test(std::string_view name, const Value& input, const CallValues& args, std::size_t line);

 private:
  struct Frame {
    std::vector<std::pair<std::string, Value>> vars;
  };

  Result<void> exec(const ast::Stmt& stmt, std::string& out);
  Result<void> exec_for(const ast::For& node, std::size_t line, std::string& out);
  Result<void> exec_include(const ast::Include& node, std::size_t line, std::string& out);
  Result<void> assign(const ast::Target& target, Value value, std::size_t line);
  Result<Value> eval(const ast::Expr& expr);
  Result<Value> eval_binary(const ast::Binary& node, std::size_t line);
  Result<Value> eval_compare(const ast::Compare& node, std::size_t line);
  Result<Value> eval_call(const ast::Call& node, std::size_t line);
  Result<Value> eval_filter(const ast::Filter& node, std::size_t line, const Value* body);
  Result<CallValues> eval_args(const ast::CallArgs& args);
  Result<Value> call_method(const Value& object, std::string_view method, const CallValues& args, std::size_t line);
  Result<Value> slice(const Value& object, const ast::Slice& node, std::size_t line);
  Result<bool> contains(const Value& container, const Value& item, std::size_t line) const;
  Value lookup(std::string_view name) const;
  // Where a name is bound: a variable of a frame (here or in an includer),
  // else a member of the context or of the globals; both null when unbound.
  struct Binding {
    const Value* var = nullptr;
    const base::Json* json = nullptr;
  };
  Binding bind(std::string_view name) const;
  // The JSON a literal, a name or a chain of attributes stands for, read in
  // place; null whenever the general evaluation has more to say (an
  // undefined or loop value, a missing member), so callers fall back to it.
  const base::Json* find_json(const ast::Expr& expr) const;
  // eval and to_bool in one, without making Values for the plain cases of
  // conditions: names, attributes, `not`, `and`, `or`, `is defined`.
  Result<bool> eval_bool(const ast::Expr& expr, std::size_t line);
  // `{{ x }}` of a value find_json reads; false when it must be evaluated.
  bool print_in_place(const ast::Output& node, std::string& out) const;
  static void append_large(std::string& out, const std::string& text);
  void set_var(std::string_view name, Value value);

  const EnvState& env_;
  std::string_view name_;
  const base::Json::object_t* context_;
  // An included template rendered with its includer's context sees the includer's variables.
  const Renderer* parent_ = nullptr;
  const base::CancellationToken* cancel_;
  std::vector<Frame> frames_;
  std::size_t include_depth_ = 0;
};

Arguments to_arguments(const CallValues& args);

// About how many bytes a JSON value holds: its strings and keys, and 16 per
// value. What a list's repetition or concatenation is bounded by.
std::size_t weight(const base::Json& value);

}  // namespace nuvex::jinja
