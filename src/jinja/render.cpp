#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "jinja/number.hpp"
#include "jinja/parser.hpp"
#include "jinja/runtime.hpp"
#include "jinja/text.hpp"

namespace nuvex::jinja {

using base::Json;

namespace {

std::string object_repr(const Json& v) {
  if (v.is_null()) return "None";
  return fmt::format("{} object", type_name(v));
}

Value missing_attribute(const Json& object, std::string_view name) {
  return Value::undefined(fmt::format("'{}' has no attribute '{}'", object_repr(object), name));
}

Value missing_element(const Json& object, const Json& key) {
  std::string k;
  append_repr(k, key);
  return Value::undefined(fmt::format("'{}' has no element {}", object_repr(object), k));
}

template <class Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Variable names and keys are short and mostly differ in length; comparing
// them a word at a time in place beats a call to memcmp for each candidate.
bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load<std::uint64_t>(p + i) != load<std::uint64_t>(q + i)) return false;
    return load<std::uint64_t>(p + n - 8) == load<std::uint64_t>(q + n - 8);
  }
  if (n >= 4)
    return load<std::uint32_t>(p) == load<std::uint32_t>(q) &&
           load<std::uint32_t>(p + n - 4) == load<std::uint32_t>(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

// The ordered map of the JSON library looks keys up by their own type only.
const Json* find_member(const Json::object_t& object, std::string_view name) {
  for (const auto& [k, v] : object)
    if (same_name(k, name)) return &v;
  return nullptr;
}

}  // namespace

std::size_t weight(const Json& value) {
  std::size_t n = 16;
  if (value.is_string()) {
    n += value.get_ref<const std::string&>().size();
  } else if (value.is_array()) {
    for (const auto& item : value) n += weight(item);
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) n += k.size() + weight(v);
  }
  return n;
}

std::string too_large_message(std::string_view what) {
  return fmt::format("{} too large: at most {} MiB", what, kMaxTextBytes >> 20);
}

Arguments to_arguments(const CallValues& args) {
  Arguments out;
  out.positional.reserve(args.positional.size());
  for (const auto& v : args.positional) out.positional.push_back(v.to_json());
  for (const auto& [k, v] : args.keywords) out.keywords.emplace_back(std::string(k), v.to_json());
  return out;
}

// ---- uses of values ----

Result<bool> Renderer::to_bool(const Value& v, std::size_t line) const {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      if (strict()) return undefined_error(v, line);
      return false;
    case Value::Kind::Loop:
    case Value::Kind::Callable:
    case Value::Kind::Module: return true;
    case Value::Kind::Json: return truthy(v.json());
  }
  return false;
}

Result<void> Renderer::append(std::string& out, const Value& v, std::size_t line) const {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      if (strict()) return undefined_error(v, line);
      return {};
    case Value::Kind::Loop:
      out += fmt::format("<LoopContext {}/{}>", v.loop_state().index + 1, v.loop_state().length());
      return {};
    case Value::Kind::Json: append_str(out, v.json()); return {};
    case Value::Kind::Callable: out += "<macro>"; return {};
    case Value::Kind::Module:
      out += fmt::format("<template {}>", static_cast<const ModuleObject*>(v.object())->name);
      return {};
  }
  return {};
}

Result<std::string> Renderer::finalized(std::string text, std::size_t line) const {
  auto answer = env_.options.finalize(std::move(text));
  if (!answer) return error(ErrorKind::InvalidOperation, answer.error().full_message(), line);
  return std::move(*answer);
}

Result<void> Renderer::print(std::string& out, const Value& v, std::size_t line) const {
  if (v.is_markup()) {
    out += v.printed();
    return {};
  }
  if (!env_.options.finalize) return append(out, v, line);
  std::string printed;
  NUVEX_TRY(append(printed, v, line));
  out += NUVEX_TRY(finalized(std::move(printed), line));
  return {};
}

Result<Value> Renderer::built(std::string printed, std::size_t line) const {
  if (!env_.options.finalize || !env_.options.reveal) return Value::built(std::move(printed));
  auto text = env_.options.reveal(printed);
  if (!text) return error(ErrorKind::InvalidOperation, text.error().full_message(), line);
  return Value::built(std::move(*text), std::move(printed));
}

Result<std::string> Renderer::to_str(const Value& v, std::size_t line) const {
  if (v.is_json() && v.json().is_string()) return v.json().get<std::string>();
  std::string out;
  NUVEX_TRY(append(out, v, line));
  return out;
}

Result<const Json*> Renderer::require(const Value& v, std::size_t line) const {
  if (v.is_undefined()) return undefined_error(v, line);
  if (v.is_loop()) return error(ErrorKind::InvalidOperation, "the loop object cannot be used as a value", line);
  if (v.is_callable() || v.is_module())
    return error(ErrorKind::InvalidOperation,
                 v.is_module() ? "a template module cannot be used as a value" : "a macro cannot be used as a value",
                 line);
  return &v.json();
}

Result<std::vector<Value>> Renderer::iterate(const Value& v, std::size_t line) const {
  std::vector<Value> items;
  if (v.is_undefined()) {
    if (strict()) return undefined_error(v, line);
    return items;
  }
  if (v.is_loop()) return error(ErrorKind::InvalidOperation, "'LoopContext' object is not iterable", line);
  const Json& j = v.json();
  if (j.is_array()) {
    items.reserve(j.size());
    for (const auto& item : j) items.push_back(v.child(item));
  } else if (j.is_object()) {
    items.reserve(j.size());
    for (const auto& [k, _] : j.items()) items.push_back(Value::owned(k));
  } else if (j.is_string()) {
    // Each character becomes a value of its own, at far more than its bytes.
    const auto& s = j.get_ref<const std::string&>();
    if (base::count_code_points(s) > static_cast<std::size_t>(kMaxRangeItems))
      return error(ErrorKind::InvalidOperation,
                   fmt::format("text too long to iterate: at most {} characters", kMaxRangeItems), line);
    for (auto c : code_points(s)) items.push_back(Value::owned(std::string(c)));
  } else {
    return error(ErrorKind::InvalidOperation, fmt::format("'{}' object is not iterable", type_name(j)), line);
  }
  // What walks the items (a filter, a test, a loop) does about as much per item.
  NUVEX_TRY(iterations(line, items.size()));
  return items;
}

Result<Value> Renderer::get_attr(const Value& v, std::string_view name, std::size_t line) const {
  if (v.is_undefined()) return undefined_result(v, line);
  if (v.is_loop()) {
    const LoopState& s = v.loop_state();
    std::size_t n = s.length();
    auto num = [](std::size_t x) { return Value::owned(static_cast<std::int64_t>(x)); };
    if (name == "index") return num(s.index + 1);
    if (name == "index0") return num(s.index);
    if (name == "revindex") return num(n - s.index);
    if (name == "revindex0") return num(n - s.index - 1);
    if (name == "first") return Value::boolean(s.index == 0);
    if (name == "last") return Value::boolean(s.index + 1 == n);
    if (name == "length") return num(n);
    if (name == "depth") return num(s.depth);
    if (name == "depth0") return num(s.depth - 1);
    if (name == "previtem") return s.index > 0 ? s.item(s.index - 1) : Value::undefined("there is no previous item");
    if (name == "nextitem") return s.index + 1 < n ? s.item(s.index + 1) : Value::undefined("there is no next item");
    return Value::undefined(fmt::format("'LoopContext object' has no attribute '{}'", name));
  }
  if (v.is_module()) {
    const auto& module = *static_cast<const ModuleObject*>(v.object());
    for (const auto& [k, var] : module.frame->vars)
      if (k == name) return var;
    return Value::undefined(fmt::format("'{}' has no attribute '{}'", module.name, name));
  }
  const Json& j = v.json();
  if (j.is_object()) {
    auto it = j.find(name);
    if (it != j.end()) return v.child(*it);
  }
  return missing_attribute(j, name);
}

Result<Value> Renderer::get_item(const Value& v, const Value& key, std::size_t line) const {
  if (v.is_undefined()) return undefined_result(v, line);
  if (key.is_undefined()) {
    if (strict()) return undefined_error(key, line);
  }
  if (v.is_loop() || !key.is_json()) {
    if (key.is_json() && key.json().is_string()) return get_attr(v, key.json().get_ref<const std::string&>(), line);
    return Value::undefined("no such element");
  }
  const Json& j = v.json();
  const Json& k = key.json();
  if (j.is_object()) {
    if (k.is_string()) {
      auto it = j.find(k.get_ref<const std::string&>());
      if (it != j.end()) return v.child(*it);
      return missing_attribute(j, k.get_ref<const std::string&>());
    }
    return missing_element(j, k);
  }
  if ((j.is_array() || j.is_string()) && (k.is_number_integer())) {
    std::int64_t i = k.get<std::int64_t>();
    if (j.is_array()) {
      auto n = static_cast<std::int64_t>(j.size());
      if (i < 0) i += n;
      if (i < 0 || i >= n) return missing_element(j, k);
      return v.child(j[static_cast<std::size_t>(i)]);
    }
    auto chars = code_points(j.get_ref<const std::string&>());
    auto n = static_cast<std::int64_t>(chars.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) return missing_element(j, k);
    return Value::owned(std::string(chars[static_cast<std::size_t>(i)]));
  }
  if (k.is_string()) return missing_attribute(j, k.get_ref<const std::string&>());
  return missing_element(j, k);
}

Result<Value> Renderer::get_path(const Value& v, std::string_view path, std::size_t line) const {
  Value cur = v;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t index = 0;
    if (digits && cur.is_json() && cur.json().is_array() &&
        std::from_chars(part.data(), part.data() + part.size(), index).ec == std::errc()) {
      cur = NUVEX_TRY(get_item(cur, Value::owned(index), line));
    } else {
      cur = NUVEX_TRY(get_attr(cur, part, line));
    }
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

Result<bool> Renderer::equals(const Value& a, const Value& b, std::size_t line) const {
  if (a.is_undefined() || b.is_undefined()) {
    if (strict()) return undefined_error(a.is_undefined() ? a : b, line);
    return a.is_undefined() && b.is_undefined();
  }
  if (!a.is_json() || !b.is_json()) return a.is_loop() && b.is_loop() && &a.loop_state() == &b.loop_state();
  return a.json() == b.json();
}

Result<int> Renderer::compare(const Value& a, const Value& b, std::size_t line, bool case_sensitive) const {
  const Json& x = *NUVEX_TRY(require(a, line));
  const Json& y = *NUVEX_TRY(require(b, line));
  if (is_numeric(x) && is_numeric(y)) {
    if (x.is_number_float() || y.is_number_float()) {
      double p = as_double(x), q = as_double(y);
      return p < q ? -1 : p > q ? 1 : 0;
    }
    std::int64_t p = as_int(x), q = as_int(y);
    return p < q ? -1 : p > q ? 1 : 0;
  }
  if (x.is_string() && y.is_string()) {
    if (case_sensitive) {
      int c = x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    int c = base::to_lower(x.get_ref<const std::string&>()).compare(base::to_lower(y.get_ref<const std::string&>()));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (x.is_array() && y.is_array()) {
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      int c = NUVEX_TRY(compare(a.child(x[i]), b.child(y[i]), line, case_sensitive));
      if (c != 0) return c;
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  return error(ErrorKind::InvalidOperation,
               fmt::format("'<' not supported between instances of '{}' and '{}'", type_name(x), type_name(y)), line);
}

Result<bool> Renderer::contains(const Value& container, const Value& item, std::size_t line) const {
  if (container.is_undefined()) {
    if (strict()) return undefined_error(container, line);
    return false;
  }
  const Json& c = *NUVEX_TRY(require(container, line));
  if (c.is_string()) {
    if (!item.is_json() || !item.json().is_string()) {
      if (item.is_undefined()) return undefined_error(item, line);
      return error(ErrorKind::InvalidOperation,
                   fmt::format("'in <string>' requires string as left operand, not {}", type_name(item.to_json())),
                   line);
    }
    return c.get_ref<const std::string&>().find(item.json().get_ref<const std::string&>()) != std::string::npos;
  }
  if (c.is_array()) {
    NUVEX_TRY(iterations(line, c.size()));
    for (const auto& e : c)
      if (NUVEX_TRY(equals(container.child(e), item, line))) return true;
    return false;
  }
  if (c.is_object()) {
    if (item.is_undefined() && strict()) return undefined_error(item, line);
    return item.is_json() && item.json().is_string() && c.contains(item.json().get_ref<const std::string&>());
  }
  return error(ErrorKind::InvalidOperation, fmt::format("argument of type '{}' is not iterable", type_name(c)), line);
}

// ---- filters and tests ----

Result<Value> Renderer::apply_filter(std::string_view name, const Value& input, const CallValues& args,
                                     std::size_t line) {
  const bool is_default = name == "default" || name == "d";
  if (input.is_undefined() && chainable() && !is_default) return input;
  if (auto it = env_.filters.find(name); it != env_.filters.end()) {
    if (input.is_undefined() && strict()) return undefined_error(input, line);
    auto r = it->second(input.to_json(), to_arguments(args));
    if (!r) return error(ErrorKind::InvalidOperation, r.error().full_message(), line);
    return Value::owned(std::move(*r));
  }
  BuiltinFilter f = find_builtin_filter(name);
  if (!f) return error(ErrorKind::UnknownFilter, fmt::format("no filter named '{}'", name), line);
  if (input.is_undefined() && strict() && !is_default) return undefined_error(input, line);
  return f(*this, input, args, line);
}

Result<bool> Renderer::apply_test(std::string_view name, const Value& input, const CallValues& args, std::size_t line) {
  if (auto it = env_.tests.find(name); it != env_.tests.end()) {
    if (input.is_undefined() && strict()) return undefined_error(input, line);
    auto r = it->second(input.to_json(), to_arguments(args));
    if (!r) return error(ErrorKind::InvalidOperation, r.error().full_message(), line);
    return *r;
  }
  BuiltinTest t = find_builtin_test(name);
  if (!t) return error(ErrorKind::UnknownTest, fmt::format("no test named '{}'", name), line);
  return t(*this, input, args, line);
}

// ---- variables ----

Renderer::Binding Renderer::bind(std::string_view name) const {
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f)
    for (auto v = f->vars.rbegin(); v != f->vars.rend(); ++v)
      if (same_name(v->first, name)) return {&v->second, nullptr};
  if (module_)
    for (const auto& v : module_->vars)
      if (same_name(v.first, name)) return {&v.second, nullptr};
  if (parent_) return parent_->bind(name);
  if (context_)
    if (const Json* v = find_member(*context_, name)) return {nullptr, v};
  return {nullptr, find_member(env_.globals, name)};
}

Value Renderer::lookup(std::string_view name) const {
  Binding b = bind(name);
  if (b.var) return *b.var;
  if (b.json) return Value::ref(*b.json);
  return Value::undefined(fmt::format("'{}' is undefined", name));
}

const Json* Renderer::find_json(const ast::Expr& expr) const {
  if (const auto* name = std::get_if<ast::Name>(&expr.node)) {
    Binding b = bind(name->name);
    if (b.var) return b.var->is_json() ? &b.var->json() : nullptr;
    return b.json;
  }
  if (const auto* attr = std::get_if<ast::GetAttr>(&expr.node)) {
    const Json* object = find_json(*attr->object);
    if (!object || !object->is_object()) return nullptr;
    return find_member(object->get_ref<const Json::object_t&>(), attr->attr);
  }
  if (const auto* literal = std::get_if<ast::Literal>(&expr.node)) return &literal->value;
  return nullptr;
}

Result<bool> Renderer::eval_bool(const ast::Expr& expr, std::size_t line) {
  if (const Json* j = find_json(expr)) return truthy(*j);
  if (const auto* unary = std::get_if<ast::Unary>(&expr.node); unary && unary->op == ast::UnaryOp::Not)
    return !NUVEX_TRY(eval_bool(*unary->operand, expr.line));
  if (const auto* binary = std::get_if<ast::Binary>(&expr.node)) {
    // The operand that decides is the value of the whole; the left one has
    // been tested already when it is that operand.
    if (binary->op == ast::BinaryOp::And)
      return NUVEX_TRY(eval_bool(*binary->left, expr.line)) && NUVEX_TRY(eval_bool(*binary->right, line));
    if (binary->op == ast::BinaryOp::Or)
      return NUVEX_TRY(eval_bool(*binary->left, expr.line)) || NUVEX_TRY(eval_bool(*binary->right, line));
  }
  if (const auto* test = std::get_if<ast::Test>(&expr.node);
      test && (test->name == "defined" || test->name == "undefined") && test->args.positional.empty() &&
      test->args.keywords.empty() && !env_.tests.contains(test->name) && find_json(*test->value))
    return (test->name == "defined") != test->negated;
  Value v = NUVEX_TRY(eval(expr));
  return to_bool(v, line);
}

void Renderer::set_var(std::string_view name, Value value) {
  auto& vars = frames_.back().vars;
  for (auto& v : vars) {
    if (same_name(v.first, name)) {
      v.second = std::move(value);
      return;
    }
  }
  vars.emplace_back(std::string(name), std::move(value));
}

Result<void> Renderer::assign(const ast::Target& target, Value value, std::size_t line) {
  if (!target.attribute.empty()) {
    // `ns.attr = value`: the namespace is replaced by an updated copy where it lives.
    for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
      for (auto& [name, v] : f->vars) {
        if (name != target.names[0]) continue;
        if (!v.is_namespace())
          return error(ErrorKind::InvalidOperation, "cannot assign attribute on non-namespace object", line);
        Json updated = v.json();
        if (value.is_undefined() && strict()) return undefined_error(value, line);
        updated[target.attribute] = value.to_json();
        v = Value::owned(std::move(updated)).as_namespace();
        return {};
      }
    }
    return error(ErrorKind::InvalidOperation, "cannot assign attribute on non-namespace object", line);
  }
  if (!target.unpack) {
    set_var(target.names[0], std::move(value));
    return {};
  }
  auto items = NUVEX_TRY(iterate(value, line));
  if (items.size() != target.names.size()) {
    if (items.size() > target.names.size())
      return error(ErrorKind::InvalidOperation,
                   fmt::format("too many values to unpack (expected {})", target.names.size()), line);
    return error(ErrorKind::InvalidOperation,
                 fmt::format("not enough values to unpack (expected {}, got {})", target.names.size(), items.size()),
                 line);
  }
  for (std::size_t i = 0; i < items.size(); ++i) set_var(target.names[i], std::move(items[i]));
  return {};
}

// ---- statements ----

Result<void> Renderer::render(const ast::Body& body, std::string& out) {
  for (const auto& stmt : body) {
    // Once a template extends another, its own text goes nowhere: only its
    // blocks show, rendered where the extended template places them.
    if (extends_) {
      if (std::holds_alternative<ast::Text>(stmt.node) || std::holds_alternative<ast::Output>(stmt.node) ||
          std::holds_alternative<ast::Block>(stmt.node))
        continue;
      std::string discarded;
      NUVEX_TRY(exec(stmt, discarded));
      continue;
    }
    // Text and the printing of plain values are most of a template; they
    // need no dispatch.
    if (const auto* text = std::get_if<ast::Text>(&stmt.node)) {
      out += text->text;
    } else if (const auto* output = std::get_if<ast::Output>(&stmt.node); output && print_in_place(*output, out)) {
    } else {
      NUVEX_TRY(exec(stmt, out));
    }
    // Whatever a statement printed, the output (or the block captured) stays bounded.
    if (out.size() > kMaxTextBytes) return size_error("rendered output", stmt.line);
  }
  return {};
}

bool Renderer::print_in_place(const ast::Output& node, std::string& out) const {
  if (env_.options.finalize) return false;
  const Json* j = find_json(*node.expr);
  if (!j) return false;
  if (j->is_string()) append_large(out, j->get_ref<const std::string&>());
  else append_str(out, *j);
  return true;
}

void Renderer::append_large(std::string& out, const std::string& text) {
  // A long value (a whole conversation) is usually followed by a little more
  // template text: leave room for it rather than doubling and copying the
  // value again for the tail.
  constexpr std::size_t kLarge = 64 * 1024;
  if (text.size() >= kLarge && out.capacity() - out.size() < text.size())
    out.reserve(out.size() + text.size() + kLarge);
  out += text;
}

Result<void> Renderer::exec(const ast::Stmt& stmt, std::string& out) {
  std::size_t line = stmt.line;
  return std::visit(
      [&](const auto& node) -> Result<void> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ast::Text>) {
          out += node.text;
          return {};
        } else if constexpr (std::is_same_v<T, ast::Output>) {
          if (print_in_place(node, out)) return {};
          Value v = NUVEX_TRY(eval(*node.expr));
          return print(out, v, line);
        } else if constexpr (std::is_same_v<T, ast::If>) {
          for (const auto& [cond, branch] : node.branches)
            if (NUVEX_TRY(eval_bool(*cond, cond->line))) return render(branch, out);
          return render(node.otherwise, out);
        } else if constexpr (std::is_same_v<T, ast::For>) {
          return exec_for(node, line, out);
        } else if constexpr (std::is_same_v<T, ast::Set>) {
          Value v = NUVEX_TRY(eval(*node.value));
          return assign(node.target, std::move(v), line);
        } else if constexpr (std::is_same_v<T, ast::SetBlock>) {
          std::string text;
          NUVEX_TRY(render(node.body, text));
          Value v = NUVEX_TRY(built(std::move(text), line));
          if (node.filter) v = NUVEX_TRY(eval_filter(std::get<ast::Filter>(node.filter->node), node.filter->line, &v));
          return assign(node.target, std::move(v), line);
        } else if constexpr (std::is_same_v<T, ast::Include>) {
          return exec_include(node, line, out);
        } else if constexpr (std::is_same_v<T, ast::FilterBlock>) {
          std::string text;
          NUVEX_TRY(render(node.body, text));
          Value body = NUVEX_TRY(built(std::move(text), line));
          Value v = NUVEX_TRY(eval_filter(std::get<ast::Filter>(node.filter->node), node.filter->line, &body));
          return print(out, v, line);
        } else if constexpr (std::is_same_v<T, ast::With>) {
          frames_.emplace_back();
          for (const auto& [name, expr] : node.assignments) {
            auto v = eval(*expr);
            if (!v) {
              frames_.pop_back();
              return std::unexpected(v.error());
            }
            set_var(name, std::move(*v));
          }
          auto r = render(node.body, out);
          frames_.pop_back();
          return r;
        } else if constexpr (std::is_same_v<T, ast::Macro>) {
          auto macro = std::make_shared<MacroObject>();
          macro->node = &node;
          macro->template_name = std::string(name_);
          macro->module = defining_module_;
          macro->context = context_;
          macro->owner = held_.empty() ? nullptr : held_.back();
          set_var(node.name, Value::object(Value::Kind::Callable, std::move(macro)));
          return {};
        } else if constexpr (std::is_same_v<T, ast::CallBlock>) {
          auto caller = std::make_shared<CallerObject>();
          caller->node = &node;
          caller->renderer = this;
          Value c = Value::object(Value::Kind::Callable, std::move(caller));
          Value v = NUVEX_TRY(eval_call(std::get<ast::Call>(node.call->node), node.call->line, &c));
          return print(out, v, line);
        } else if constexpr (std::is_same_v<T, ast::Import>) {
          std::string module_name;
          const Frame* frame = NUVEX_TRY(import(node.name, node.with_context, line, module_name));
          auto module = std::make_shared<ModuleObject>();
          module->name = std::move(module_name);
          module->frame = frame;
          set_var(node.alias, Value::object(Value::Kind::Module, std::move(module)));
          return {};
        } else if constexpr (std::is_same_v<T, ast::FromImport>) {
          std::string module_name;
          const Frame* frame = NUVEX_TRY(import(node.name, node.with_context, line, module_name));
          for (const auto& [name, alias] : node.names) {
            auto it = std::find_if(frame->vars.begin(), frame->vars.end(),
                                   [&](const auto& v) { return v.first == name; });
            set_var(alias, it != frame->vars.end()
                               ? it->second
                               : Value::undefined(fmt::format("the template \"{}\" does not export the requested name '{}'",
                                                              module_name, name)));
          }
          return {};
        } else if constexpr (std::is_same_v<T, ast::Extends>) {
          Value name = NUVEX_TRY(eval(*node.name));
          auto parent = NUVEX_TRY(load(name, line));
          extends_ = std::move(parent);
          return {};
        } else if constexpr (std::is_same_v<T, ast::Block>) {
          return render_block(node.name, 0, out);
        }
      },
      stmt.node);
}

Result<std::shared_ptr<const LoadedTemplate>> Renderer::load(const Value& name, std::size_t line) {
  const Json& n = *NUVEX_TRY(require(name, line));
  if (!n.is_string())
    return error(ErrorKind::InvalidOperation, fmt::format("cannot load a template named by a '{}'", type_name(n)), line);
  if (include_depth_ >= kMaxNesting)
    return error(ErrorKind::InvalidOperation, "templates include each other too deeply", line);
  NUVEX_TRY(check_cancel(line));
  const auto& text = n.get_ref<const std::string&>();
  auto tpl = load_template(env_, text);
  if (!tpl) {
    // A loader's error has no place yet: it is where the statement stands.
    if (tpl.error().name.empty()) return error(tpl.error().kind, tpl.error().message, line);
    return std::unexpected(std::move(tpl).error());
  }
  return std::move(*tpl);
}

Result<const Frame*> Renderer::import(const ast::ExprPtr& name, bool with_context, std::size_t line,
                                      std::string& module_name) {
  Value n = NUVEX_TRY(eval(*name));
  auto tpl = NUVEX_TRY(load(n, line));
  root_->modules_.push_back(std::make_unique<Frame>());
  Frame* frame = root_->modules_.back().get();
  Renderer inner(env_, tpl->name, with_context ? context_ : nullptr, cancel_);
  if (with_context) inner.parent_ = this;
  inner.root_ = root_;
  inner.include_depth_ = include_depth_ + 1;
  inner.defining_module_ = frame;
  inner.held_.push_back(tpl);
  std::string discarded;
  NUVEX_TRY(inner.render_template(tpl->body, discarded));
  frame->vars = std::move(inner.frames_.front().vars);
  root_->held_.push_back(tpl);
  module_name = tpl->name;
  return frame;
}

void Renderer::collect_blocks(const ast::Body& body) {
  for (const auto& stmt : body) {
    if (const auto* block = std::get_if<ast::Block>(&stmt.node)) {
      blocks_[block->name].emplace_back(block, name_);
      collect_blocks(block->body);
    } else if (const auto* branch = std::get_if<ast::If>(&stmt.node)) {
      for (const auto& [_, b] : branch->branches) collect_blocks(b);
      collect_blocks(branch->otherwise);
    } else if (const auto* loop = std::get_if<ast::For>(&stmt.node)) {
      collect_blocks(loop->body);
    } else if (const auto* with = std::get_if<ast::With>(&stmt.node)) {
      collect_blocks(with->body);
    }
  }
}

Result<void> Renderer::render_template(const ast::Body& body, std::string& out) {
  collect_blocks(body);
  NUVEX_TRY(render(body, out));
  std::size_t depth = include_depth_;
  while (extends_) {
    if (++depth > kMaxNesting)
      return error(ErrorKind::InvalidOperation, "templates extend each other too deeply", 0);
    auto parent = std::move(extends_);
    extends_ = nullptr;
    held_.push_back(parent);
    name_ = parent->name;
    collect_blocks(parent->body);
    NUVEX_TRY(render(parent->body, out));
  }
  return {};
}

Result<void> Renderer::render_block(const std::string& name, std::size_t index, std::string& out) {
  auto it = blocks_.find(name);
  if (it == blocks_.end() || index >= it->second.size())
    return error(ErrorKind::InvalidOperation, fmt::format("there is no parent block called '{}'", name), 0);
  block_stack_.emplace_back(&it->first, index);
  frames_.emplace_back();
  // Errors inside name the template the block was written in.
  auto [block, where] = it->second[index];
  std::string_view here = std::exchange(name_, where);
  auto r = render(block->body, out);
  name_ = here;
  frames_.pop_back();
  block_stack_.pop_back();
  return r;
}

Result<Value> Renderer::call_super(std::size_t line) {
  if (block_stack_.empty()) return error(ErrorKind::InvalidOperation, "super() is only available in a block", line);
  auto [name, index] = block_stack_.back();
  const auto& stack = blocks_.find(*name)->second;
  if (index + 1 >= stack.size())
    return error(ErrorKind::InvalidOperation, fmt::format("there is no parent block called '{}'", *name), line);
  std::string text;
  NUVEX_TRY(render_block(*name, index + 1, text));
  return built(std::move(text), line);
}

Result<void> Renderer::bind_parameters(std::string_view what, const std::vector<ast::Parameter>& params,
                                       const CallValues& args, bool takes_caller, std::size_t line) {
  if (args.positional.size() > params.size())
    return error(ErrorKind::InvalidOperation,
                 fmt::format("{} takes not more than {} argument(s)", what, params.size()), line);
  std::vector<const Value*> given(params.size(), nullptr);
  for (std::size_t i = 0; i < args.positional.size(); ++i) given[i] = &args.positional[i];
  for (const auto& [k, v] : args.keywords) {
    auto p = std::find_if(params.begin(), params.end(), [&](const auto& param) { return param.name == k; });
    if (p == params.end()) {
      if (takes_caller && k == "caller") {
        set_var("caller", v);
        continue;
      }
      return error(ErrorKind::InvalidOperation, fmt::format("{} takes no keyword argument '{}'", what, k), line);
    }
    auto i = static_cast<std::size_t>(p - params.begin());
    if (given[i])
      return error(ErrorKind::InvalidOperation, fmt::format("{} got multiple values for argument '{}'", what, k),
                   line);
    given[i] = &v;
  }
  // In order, so a default can use the parameters before it.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (given[i]) set_var(params[i].name, *given[i]);
    else if (params[i].default_value) set_var(params[i].name, NUVEX_TRY(eval(*params[i].default_value)));
    else set_var(params[i].name, Value::undefined(fmt::format("parameter '{}' was not provided", params[i].name)));
  }
  return {};
}

Result<Value> Renderer::call_value(const Value& callee, const CallValues& args, std::size_t line) {
  if (include_depth_ >= kMaxNesting)
    return error(ErrorKind::InvalidOperation, "macros call each other too deeply", line);
  NUVEX_TRY(check_cancel(line));
  // A macro calling itself twice stays within the nesting bound yet doubles
  // its work at every level.
  if (++root_->macro_calls_ > kMaxMacroCalls)
    return error(ErrorKind::InvalidOperation,
                 fmt::format("macros called too many times: at most {} calls", kMaxMacroCalls), line);
  std::string text;
  if (const auto* macro = dynamic_cast<const MacroObject*>(callee.object())) {
    // A macro of the rendering template resolves names where it is called;
    // an imported one among the variables of its own template.
    Renderer inner(env_, macro->template_name, macro->module ? macro->context : context_, cancel_);
    if (!macro->module) inner.parent_ = this;
    inner.module_ = macro->module;
    inner.root_ = root_;
    inner.include_depth_ = include_depth_ + 1;
    NUVEX_TRY(inner.bind_parameters(fmt::format("macro '{}'", macro->node->name), macro->node->params, args, true,
                                    line));
    NUVEX_TRY(inner.render(macro->node->body, text));
  } else if (const auto* caller = dynamic_cast<const CallerObject*>(callee.object())) {
    const Renderer& at = *caller->renderer;
    Renderer inner(env_, at.name_, at.context_, cancel_);
    inner.parent_ = &at;
    inner.root_ = root_;
    inner.include_depth_ = include_depth_ + 1;
    NUVEX_TRY(inner.bind_parameters("caller", caller->node->params, args, false, line));
    NUVEX_TRY(inner.render(caller->node->body, text));
  }
  return built(std::move(text), line);
}

Result<void> Renderer::exec_for(const ast::For& node, std::size_t line, std::string& out) {
  Value iterable = NUVEX_TRY(eval(*node.iter));
  auto state = std::make_unique<LoopState>();
  if (!node.filter && iterable.is_json() && iterable.json().is_array()) {
    state->list = std::move(iterable);
    state->in_place = true;
  } else {
    state->items = NUVEX_TRY(iterate(iterable, node.iter->line));
  }
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
    auto it = std::find_if(f->vars.begin(), f->vars.end(), [](const auto& v) { return v.first == "loop"; });
    if (it != f->vars.end() && it->second.is_loop()) {
      state->depth = it->second.loop_state().depth + 1;
      break;
    }
  }
  frames_.emplace_back();
  auto run = [&]() -> Result<void> {
    if (node.filter) {
      std::vector<Value> kept;
      for (auto& item : state->items) {
        NUVEX_TRY(iterations(line));
        NUVEX_TRY(assign(node.target, item, line));
        Value keep = NUVEX_TRY(eval(*node.filter));
        if (NUVEX_TRY(to_bool(keep, node.filter->line))) kept.push_back(std::move(item));
      }
      state->items = std::move(kept);
      frames_.back().vars.clear();
    }
    if (state->length() == 0) {
      frames_.pop_back();
      auto r = render(node.otherwise, out);
      frames_.emplace_back();
      return r;
    }
    frames_.back().vars.reserve(4);  // the loop object, the target and a few more
    set_var("loop", Value::loop(*state));
    if (node.target.unpack) {
      for (state->index = 0; state->index < state->length(); ++state->index) {
        NUVEX_TRY(iterations(line));
        NUVEX_TRY(assign(node.target, state->item(state->index), line));
        NUVEX_TRY(render(node.body, out));
      }
      return {};
    }
    // One name: its place among the loop's variables stays where the first
    // item put it (the body only adds after it), so later items go straight there.
    const std::size_t frame = frames_.size() - 1;
    set_var(node.target.names[0], state->item(0));
    const std::size_t slot = frames_[frame].vars.size() - 1;
    for (state->index = 0; state->index < state->length(); ++state->index) {
      NUVEX_TRY(iterations(line));
      if (state->index > 0) frames_[frame].vars[slot].second = state->item(state->index);
      NUVEX_TRY(render(node.body, out));
    }
    return {};
  };
  auto r = run();
  frames_.pop_back();
  return r;
}

Result<void> Renderer::exec_include(const ast::Include& node, std::size_t line, std::string& out) {
  Value name = NUVEX_TRY(eval(*node.name));
  std::vector<std::string> candidates;
  const Json& n = *NUVEX_TRY(require(name, line));
  if (n.is_string()) {
    candidates.push_back(n.get<std::string>());
  } else if (n.is_array()) {
    for (const auto& c : n) candidates.push_back(str(c));
  } else {
    return error(ErrorKind::InvalidOperation, fmt::format("cannot include a value of type '{}'", type_name(n)), line);
  }
  if (!env_.loader &&
      std::none_of(candidates.begin(), candidates.end(), [&](const auto& c) { return env_.cache->find(c); })) {
    if (node.ignore_missing) return {};
    return error(ErrorKind::TemplateNotFound, "no loader to include templates with", line);
  }
  if (include_depth_ >= kMaxNesting)
    return error(ErrorKind::InvalidOperation, "templates include each other too deeply", line);
  NUVEX_TRY(check_cancel(line));
  for (const auto& candidate : candidates) {
    auto tpl = load_template(env_, candidate);
    if (!tpl) {
      if (tpl.error().kind == ErrorKind::TemplateNotFound) continue;
      if (!tpl.error().name.empty()) return std::unexpected(std::move(tpl).error());
      return error(tpl.error().kind, tpl.error().message, line);
    }
    Renderer inner(env_, (*tpl)->name, node.with_context ? context_ : nullptr, cancel_);
    if (node.with_context) inner.parent_ = this;
    inner.root_ = root_;
    inner.include_depth_ = include_depth_ + 1;
    inner.held_.push_back(*tpl);
    return inner.render_template((*tpl)->body, out);
  }
  if (node.ignore_missing) return {};
  if (candidates.size() == 1)
    return error(ErrorKind::TemplateNotFound, fmt::format("template \"{}\" not found", candidates[0]), line);
  std::string names;
  for (const auto& c : candidates) names += (names.empty() ? "\"" : ", \"") + c + "\"";
  return error(ErrorKind::TemplateNotFound, fmt::format("none of the templates {} found", names), line);
}

}  // namespace nuvex::jinja
