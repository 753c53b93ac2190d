#pragma once

// A Jinja-syntax template engine. An Environment holds the options, the
// custom filters, tests, functions and globals, a loader for `include`,
// `import` and `extends`, and every template it was given or loaded; it
// parses text into Templates. A Template is immutable: it can be rendered
// any number of times, from several threads at once. What a render may build
// is bounded (options.hpp); how long it may run is the caller's to bound
// with a cancellation token, which every pass of a loop and every include
// checks.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.hpp"
#include "base/json.hpp"
#include "jinja/ast.hpp"
#include "jinja/error.hpp"
#include "jinja/loader.hpp"
#include "jinja/options.hpp"

namespace nuvex::jinja {

struct EnvState;
struct LoadedTemplate;

class Template {
 public:
  const std::string& name() const;
  const ast::Body& body() const;
  // The variables the template reads without defining them, an attribute
  // chain as one dotted path ("user.name").
  std::set<std::string> undeclared_variables() const;

  // The context's members are the template's top-level variables; the
  // context is an object, or null for none.
  Result<std::string> render(const base::Json& context) const;
  Result<std::string> render(const base::Json::object_t& context) const;
  // Once `cancel` is cancelled the render stops with a Cancelled error.
  Result<std::string> render(const base::Json& context, const base::CancellationToken& cancel) const;
  Result<std::string> render(const base::Json::object_t& context, const base::CancellationToken& cancel) const;

 private:
  friend class Environment;
  Result<std::string> render_with(const base::Json::object_t& context, const base::CancellationToken* cancel) const;
  Result<std::string> render_json(const base::Json& context, const base::CancellationToken* cancel) const;
  struct Data;
  static Template from(std::shared_ptr<const EnvState> env, std::shared_ptr<const LoadedTemplate> source);
  explicit Template(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

class Environment {
 public:
  explicit Environment(Options options = {});
  ~Environment();
  Environment(const Environment&);
  Environment& operator=(const Environment&);
  Environment(Environment&&) noexcept;
  Environment& operator=(Environment&&) noexcept;

  const Options& options() const;
  // Changing the environment leaves templates parsed earlier as they were.
  void set_options(Options options);
  void add_filter(std::string name, FilterFn filter);
  void add_test(std::string name, TestFn test);
  void add_function(std::string name, FunctionFn function);
  void add_global(std::string name, base::Json value);
  // Templates loaded through the previous loader stay held.
  void set_loader(std::shared_ptr<const Loader> loader);

  Result<Template> parse(std::string_view name, std::string_view text) const;
  // Parses `text` and holds it as `name`, in place of a template held under
  // that name; includes, imports and extends find it without the loader.
  Result<void> add_template(std::string_view name, std::string_view text);
  // The template held as `name`, else loaded through the loader and held
  // from then on. It renders with the environment's current options.
  Result<Template> get_template(std::string_view name) const;
  // The names of the templates held, in order.
  std::vector<std::string> template_names() const;
  // The undeclared variables of every template held, together.
  std::set<std::string> undeclared_variables() const;
  // The template `name` (held, else loaded) rendered.
  Result<std::string> render(std::string_view name, const base::Json& context) const;
  Result<std::string> render(std::string_view name, const base::Json& context,
                             const base::CancellationToken& cancel) const;

 private:
  Result<std::string> render_with(std::string_view name, const base::Json& context,
                                  const base::CancellationToken* cancel) const;
  EnvState& mutable_state();
  std::shared_ptr<EnvState> state_;
};

}  // namespace nuvex::jinja
