#pragma once

// The renderer's inside, shared by the statement walker and the built-in
// filters and tests. Not part of the public interface.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// A parsed template as an environment keeps it.
struct LoadedTemplate {
  std::string name;
  ast::Body body;
  std::size_t source_size = 0;
};

// Every template an environment was given or loaded, by name, for the life
// of the environment: a template loaded once is never read again, so one
// reached before its loader was replaced stays available. Shared by the
// threads rendering with the environment.
class TemplateCache {
 public:
  std::shared_ptr<const LoadedTemplate> find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second;
  }
  // Keeps the template already held under that name when `replace` is false.
  std::shared_ptr<const LoadedTemplate> insert(std::shared_ptr<const LoadedTemplate> tpl, bool replace) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = templates_.try_emplace(tpl->name, tpl);
    if (!inserted && replace) it->second = std::move(tpl);
    return it->second;
  }
  std::shared_ptr<TemplateCache> clone() const {
    auto copy = std::make_shared<TemplateCache>();
    std::lock_guard lock(mutex_);
    copy->templates_ = templates_;
    return copy;
  }
  std::vector<std::shared_ptr<const LoadedTemplate>> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<const LoadedTemplate>> out;
    for (const auto& [_, tpl] : templates_) out.push_back(tpl);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const LoadedTemplate>, std::less<>> templates_;
};

struct EnvState {
  Options options;
  std::map<std::string, FilterFn, std::less<>> filters;
  std::map<std::string, TestFn, std::less<>> tests;
  std::map<std::string, FunctionFn, std::less<>> functions;
  base::Json::object_t globals;
  std::shared_ptr<const Loader> loader;
  // Kept when the state is copied for a change of options or loader.
  std::shared_ptr<TemplateCache> cache = std::make_shared<TemplateCache>();
};

// The template of that name from the cache, else loaded, parsed and cached.
// A loader's error comes back as the loader gave it (without a place); a
// syntax error names the loaded template.
Result<std::shared_ptr<const LoadedTemplate>> load_template(const EnvState& env, std::string_view name);

// The variables `body` reads without defining them; an attribute chain on a
// name is one dotted path (`user.name`). Names the environment provides
// (its functions and globals, the built-in functions) are left out.
void collect_undeclared(const EnvState& env, const ast::Body& body, std::set<std::string>& out);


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
struct Frame {
  std::vector<std::pair<std::string, Value>> vars;
};

// A macro: its definition, the template it lives in, and, when it came from
// an import, the top-level variables of that template it sees besides its
// arguments (a macro of the rendering template sees its callers' variables).
struct MacroObject : Object {
  const ast::Macro* node = nullptr;
  std::shared_ptr<const LoadedTemplate> owner;
  std::string template_name;
  const Frame* module = nullptr;
  const base::Json::object_t* context = nullptr;
};
// `caller` inside a macro invoked by a call block: renders the block's body
// where the block stands.
struct CallerObject : Object {
  const ast::CallBlock* node = nullptr;
  const Renderer* renderer = nullptr;
};
// An imported template: its top-level variables and macros.
struct ModuleObject : Object {
  std::string name;
  const Frame* frame = nullptr;
};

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
  // A whole template: its blocks, and the templates it extends.
  Result<void> render_template(const ast::Body& body, std::string& out);

  const EnvState& env() const { return env_; }
  bool strict() const { return env_.options.undefined == UndefinedMode::Strict; }
  bool chainable() const { return env_.options.undefined == UndefinedMode::Chainable; }
  // An undefined operand: undefined again when chainable, else its error.
  Result<Value> undefined_result(const Value& v, std::size_t line) const {
    if (chainable()) return v;
    return undefined_error(v, line);
  }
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
  // Spends `n` of the render's kMaxLoopIterations (shared by every template
  // and macro it goes through), after checking the caller's token.
  Result<void> iterations(std::size_t line, std::uint64_t n = 1) const {
    NUVEX_TRY(check_cancel(line));
    std::uint64_t& spent = root_->iterations_spent_;  // never past the bound
    if (n > kMaxLoopIterations - spent)
      return error(ErrorKind::InvalidOperation,
                   "render too long: at most " + std::to_string(kMaxLoopIterations) + " loop iterations", line);
    spent += n;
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

  Result<void> exec(const ast::Stmt& stmt, std::string& out);
  Result<void> exec_for(const ast::For& node, std::size_t line, std::string& out);
  Result<void> exec_include(const ast::Include& node, std::size_t line, std::string& out);
  Result<void> assign(const ast::Target& target, Value value, std::size_t line);
  Result<Value> eval(const ast::Expr& expr);
  Result<Value> eval_binary(const ast::Binary& node, std::size_t line);
  Result<Value> eval_compare(const ast::Compare& node, std::size_t line);
  Result<Value> eval_call(const ast::Call& node, std::size_t line, const Value* caller = nullptr);
  Result<Value> call_value(const Value& callee, const CallValues& args, std::size_t line);
  Result<void> bind_parameters(std::string_view what, const std::vector<ast::Parameter>& params,
                               const CallValues& args, bool takes_caller, std::size_t line);
  Result<Value> call_super(std::size_t line);
  Result<std::shared_ptr<const LoadedTemplate>> load(const Value& name, std::size_t line);
  Result<const Frame*> import(const ast::ExprPtr& name, bool with_context, std::size_t line, std::string& module_name);
  // The blocks of the template being rendered (`name_`), nested ones too.
  void collect_blocks(const ast::Body& body);
  Result<void> render_block(const std::string& name, std::size_t index, std::string& out);
  Result<Value> eval_filter(const ast::Filter& node, std::size_t line, const Value* body);
  // A filter's result `out` as built text when it is the template's own
  // text, else as it is (a value); see Options::finalize.
  Result<Value> keep_filtered_text(const ast::Filter& node, const Value& input, const CallValues& args, Value out,
                                   std::size_t line);
  // Built text from what a body printed.
  Result<Value> built(std::string printed, std::size_t line) const;
  // `v` where `{{ v }}` stands: built text as it is, anything else through
  // Options::finalize.
  Result<void> print(std::string& out, const Value& v, std::size_t line) const;
  Result<std::string> finalized(std::string text, std::size_t line) const;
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
  // The top-level variables of the imported template a macro came from.
  const Frame* module_ = nullptr;
  // Where a module being imported will keep its variables, for the macros it defines.
  const Frame* defining_module_ = nullptr;
  // The renderer that began the render; it keeps the imported modules and
  // counts the render's loop iterations and macro calls.
  Renderer* root_ = this;
  std::uint64_t iterations_spent_ = 0;
  std::uint64_t macro_calls_ = 0;
  std::vector<std::unique_ptr<Frame>> modules_;
  // The templates a render went through (extended ones), kept alive.
  std::vector<std::shared_ptr<const LoadedTemplate>> held_;
  // Blocks by name with the template each is in, the most derived first;
  // the blocks being rendered, for super().
  std::map<std::string, std::vector<std::pair<const ast::Block*, std::string_view>>, std::less<>> blocks_;
  std::vector<std::pair<const std::string*, std::size_t>> block_stack_;
  // Set by `extends`: the template to render once this one is done.
  std::shared_ptr<const LoadedTemplate> extends_;
};

Arguments to_arguments(const CallValues& args);

// About how many bytes a JSON value holds: its strings and keys, and 16 per
// value. What a list's repetition or concatenation is bounded by.
std::size_t weight(const base::Json& value);

}  // namespace nuvex::jinja
