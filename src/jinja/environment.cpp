#include "jinja/environment.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "jinja/parser.hpp"
#include "jinja/runtime.hpp"

namespace nuvex::jinja {

struct Template::Data {
  std::shared_ptr<const EnvState> env;
  std::shared_ptr<const LoadedTemplate> source;
  // The output is reserved once: as long as the source, or as long as the
  // last render's output when that was longer.
  mutable std::atomic<std::size_t> last_size{0};
};

Template Template::from(std::shared_ptr<const EnvState> env, std::shared_ptr<const LoadedTemplate> source) {
  auto data = std::make_shared<Data>();
  data->env = std::move(env);
  data->source = std::move(source);
  return Template(std::move(data));
}

const std::string& Template::name() const { return data_->source->name; }
const ast::Body& Template::body() const { return data_->source->body; }

std::set<std::string> Template::undeclared_variables() const {
  std::set<std::string> out;
  collect_undeclared(*data_->env, data_->source->body, out);
  return out;
}

Result<std::shared_ptr<const LoadedTemplate>> load_template(const EnvState& env, std::string_view name) {
  if (auto held = env.cache->find(name)) return held;
  if (!env.loader) return fail(ErrorKind::TemplateNotFound, fmt::format("template \"{}\" not found", name));
  auto text = env.loader->load(name);
  if (!text) return std::unexpected(std::move(text).error());
  const Options& o = env.options;
  auto body = parse_template(*text, name, LexOptions{o.trim_blocks, o.lstrip_blocks, o.keep_trailing_newline});
  if (!body) return std::unexpected(std::move(body).error());
  auto tpl = std::make_shared<LoadedTemplate>(LoadedTemplate{std::string(name), std::move(*body), text->size()});
  return env.cache->insert(std::move(tpl), false);
}

Result<std::string> Template::render(const base::Json::object_t& context) const {
  return render_with(context, nullptr);
}
Result<std::string> Template::render(const base::Json& context) const { return render_json(context, nullptr); }
Result<std::string> Template::render(const base::Json::object_t& context, const base::CancellationToken& cancel) const {
  return render_with(context, &cancel);
}
Result<std::string> Template::render(const base::Json& context, const base::CancellationToken& cancel) const {
  return render_json(context, &cancel);
}

Result<std::string> Template::render_with(const base::Json::object_t& context,
                                          const base::CancellationToken* cancel) const {
  Renderer renderer(*data_->env, data_->source->name, &context, cancel);
  std::string out;
  out.reserve(std::max(data_->source->source_size, data_->last_size.load(std::memory_order_relaxed)));
  if (auto r = renderer.render_template(data_->source->body, out); !r) return std::unexpected(std::move(r).error());
  data_->last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

Result<std::string> Template::render_json(const base::Json& context, const base::CancellationToken* cancel) const {
  if (context.is_null()) return render_with(base::Json::object_t{}, cancel);
  if (!context.is_object())
    return fail(ErrorKind::InvalidOperation, "the render context must be an object", data_->source->name);
  return render_with(context.get_ref<const base::Json::object_t&>(), cancel);
}

Environment::Environment(Options options) : state_(std::make_shared<EnvState>()) { state_->options = options; }
Environment::~Environment() = default;
// A copy holds what the original held so far; from then on each loads and
// adds templates of its own.
Environment::Environment(const Environment& other) : state_(std::make_shared<EnvState>(*other.state_)) {
  state_->cache = other.state_->cache->clone();
}
Environment& Environment::operator=(const Environment& other) {
  if (this != &other) *this = Environment(other);
  return *this;
}
Environment::Environment(Environment&&) noexcept = default;
Environment& Environment::operator=(Environment&&) noexcept = default;

// Templates share the state they were parsed with; a change copies it first
// so they keep seeing what they were made with.
EnvState& Environment::mutable_state() {
  if (state_.use_count() > 1) state_ = std::make_shared<EnvState>(*state_);
  return *state_;
}

const Options& Environment::options() const { return state_->options; }
void Environment::set_options(Options options) { mutable_state().options = options; }
void Environment::add_filter(std::string name, FilterFn filter) {
  mutable_state().filters.insert_or_assign(std::move(name), std::move(filter));
}
void Environment::add_test(std::string name, TestFn test) {
  mutable_state().tests.insert_or_assign(std::move(name), std::move(test));
}
void Environment::add_function(std::string name, FunctionFn function) {
  mutable_state().functions.insert_or_assign(std::move(name), std::move(function));
}
void Environment::add_global(std::string name, base::Json value) {
  mutable_state().globals[std::move(name)] = std::move(value);
}
void Environment::set_loader(std::shared_ptr<const Loader> loader) { mutable_state().loader = std::move(loader); }

Result<Template> Environment::parse(std::string_view name, std::string_view text) const {
  const Options& o = state_->options;
  auto body = parse_template(text, name, LexOptions{o.trim_blocks, o.lstrip_blocks, o.keep_trailing_newline});
  if (!body) return std::unexpected(std::move(body).error());
  return Template::from(state_,
                       std::make_shared<LoadedTemplate>(LoadedTemplate{std::string(name), std::move(*body), text.size()}));
}

Result<void> Environment::add_template(std::string_view name, std::string_view text) {
  auto tpl = parse(name, text);
  if (!tpl) return std::unexpected(std::move(tpl).error());
  state_->cache->insert(tpl->data_->source, true);
  return {};
}

Result<Template> Environment::get_template(std::string_view name) const {
  auto source = load_template(*state_, name);
  if (!source) return std::unexpected(std::move(source).error());
  return Template::from(state_, std::move(*source));
}

std::vector<std::string> Environment::template_names() const {
  std::vector<std::string> names;
  for (const auto& tpl : state_->cache->all()) names.push_back(tpl->name);
  return names;
}

std::set<std::string> Environment::undeclared_variables() const {
  std::set<std::string> out;
  for (const auto& tpl : state_->cache->all()) collect_undeclared(*state_, tpl->body, out);
  return out;
}

Result<std::string> Environment::render(std::string_view name, const base::Json& context) const {
  return render_with(name, context, nullptr);
}
Result<std::string> Environment::render(std::string_view name, const base::Json& context,
                                        const base::CancellationToken& cancel) const {
  return render_with(name, context, &cancel);
}

Result<std::string> Environment::render_with(std::string_view name, const base::Json& context,
                                             const base::CancellationToken* cancel) const {
  if (!state_->loader && !state_->cache->find(name))
    return fail(ErrorKind::TemplateNotFound, "no loader to load templates with", std::string(name));
  auto tpl = get_template(name);
  if (!tpl) return std::unexpected(std::move(tpl).error());
  return tpl->render_json(context, cancel);
}

}  // namespace nuvex::jinja
