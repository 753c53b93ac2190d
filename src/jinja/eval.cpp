// Expressions: the evaluation half of the renderer.

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "jinja/format.hpp"
#include "jinja/number.hpp"
#include "jinja/runtime.hpp"
#include "jinja/text.hpp"

namespace nuvex::jinja {

using base::Json;

namespace {

std::string_view op_text(ast::BinaryOp op) {
  switch (op) {
    case ast::BinaryOp::Add: return "+";
    case ast::BinaryOp::Sub: return "-";
    case ast::BinaryOp::Mul: return "*";
    case ast::BinaryOp::Div: return "/";
    case ast::BinaryOp::FloorDiv: return "//";
    case ast::BinaryOp::Mod: return "%";
    case ast::BinaryOp::Pow: return "**";
    default: return "?";
  }
}

// Python's floor division and modulo on integers.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// Python's slice index rules for a sequence of length n.
struct SliceRange {
  std::int64_t start, stop, step;
};
SliceRange adjust(std::optional<std::int64_t> start, std::optional<std::int64_t> stop, std::int64_t step,
                  std::int64_t n) {
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
    if (!v) return dflt;
    std::int64_t x = *v;
    if (x < 0) {
      x += n;
      if (x < 0) x = step < 0 ? -1 : 0;
    } else if (x >= n) {
      x = step < 0 ? n - 1 : n;
    }
    return x;
  };
  return {clamp(start, step < 0 ? n - 1 : 0), clamp(stop, step < 0 ? -1 : n), step};
}

}  // namespace

Result<CallValues> Renderer::eval_args(const ast::CallArgs& args) {
  CallValues out;
  out.positional.reserve(args.positional.size());
  for (const auto& a : args.positional) out.positional.push_back(NUVEX_TRY(eval(*a)));
  for (const auto& k : args.keywords) out.keywords.emplace_back(k.name, NUVEX_TRY(eval(*k.value)));
  return out;
}

Result<Value> Renderer::eval(const ast::Expr& expr) {
  std::size_t line = expr.line;
  return std::visit(
      [&](const auto& node) -> Result<Value> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ast::Literal>) {
          return Value::ref(node.value);
        } else if constexpr (std::is_same_v<T, ast::Name>) {
          return lookup(node.name);
        } else if constexpr (std::is_same_v<T, ast::GetAttr>) {
          Value object = NUVEX_TRY(eval(*node.object));
          return get_attr(object, node.attr, line);
        } else if constexpr (std::is_same_v<T, ast::GetItem>) {
          Value object = NUVEX_TRY(eval(*node.object));
          Value index = NUVEX_TRY(eval(*node.index));
          return get_item(object, index, line);
        } else if constexpr (std::is_same_v<T, ast::Slice>) {
          Value object = NUVEX_TRY(eval(*node.object));
          return slice(object, node, line);
        } else if constexpr (std::is_same_v<T, ast::Unary>) {
          Value v = NUVEX_TRY(eval(*node.operand));
          if (node.op == ast::UnaryOp::Not) return Value::boolean(!NUVEX_TRY(to_bool(v, line)));
          if (v.is_undefined() && chainable()) return v;
          const Json& j = *NUVEX_TRY(require(v, line));
          if (!is_numeric(j))
            return error(ErrorKind::InvalidOperation,
                         fmt::format("bad operand type for unary {}: '{}'", node.op == ast::UnaryOp::Neg ? '-' : '+',
                                     type_name(j)),
                         line);
          if (node.op == ast::UnaryOp::Pos) return Value::owned(j.is_boolean() ? Json(as_int(j)) : j);
          if (j.is_number_float()) return Value::owned(-j.get<double>());
          std::int64_t n = as_int(j);
          if (n == std::numeric_limits<std::int64_t>::min()) return Value::owned(-static_cast<double>(n));
          return Value::owned(-n);
        } else if constexpr (std::is_same_v<T, ast::Binary>) {
          return eval_binary(node, line);
        } else if constexpr (std::is_same_v<T, ast::Compare>) {
          return eval_compare(node, line);
        } else if constexpr (std::is_same_v<T, ast::Filter>) {
          return eval_filter(node, line, nullptr);
        } else if constexpr (std::is_same_v<T, ast::Test>) {
          Value v = NUVEX_TRY(eval(*node.value));
          CallValues args = NUVEX_TRY(eval_args(node.args));
          bool r = NUVEX_TRY(apply_test(node.name, v, args, line));
          return Value::boolean(r != node.negated);
        } else if constexpr (std::is_same_v<T, ast::Call>) {
          return eval_call(node, line);
        } else if constexpr (std::is_same_v<T, ast::Conditional>) {
          Value test = NUVEX_TRY(eval(*node.test));
          if (NUVEX_TRY(to_bool(test, line))) return eval(*node.then);
          if (node.otherwise) return eval(*node.otherwise);
          return Value::undefined("the inline if expression evaluated to false and no else section was defined");
        } else if constexpr (std::is_same_v<T, ast::List> || std::is_same_v<T, ast::Tuple>) {
          Json array = Json::array();
          for (const auto& item : node.items) {
            Value v = NUVEX_TRY(eval(*item));
            if (v.is_undefined() && strict()) return undefined_error(v, item->line);
            array.push_back(v.to_json());
          }
          return Value::owned(std::move(array));
        } else if constexpr (std::is_same_v<T, ast::Dict>) {
          Json object = Json::object();
          for (const auto& [k, v] : node.items) {
            Value key = NUVEX_TRY(eval(*k));
            std::string name = NUVEX_TRY(to_str(key, k->line));
            Value value = NUVEX_TRY(eval(*v));
            if (value.is_undefined() && strict()) return undefined_error(value, v->line);
            object[name] = value.to_json();
          }
          return Value::owned(std::move(object));
        }
      },
      expr.node);
}

Result<Value> Renderer::eval_binary(const ast::Binary& node, std::size_t line) {
  using ast::BinaryOp;
  Value left = NUVEX_TRY(eval(*node.left));
  if (node.op == BinaryOp::And) return NUVEX_TRY(to_bool(left, line)) ? eval(*node.right) : left;
  if (node.op == BinaryOp::Or) return NUVEX_TRY(to_bool(left, line)) ? left : eval(*node.right);
  Value right = NUVEX_TRY(eval(*node.right));
  if (node.op == BinaryOp::Concat) {
    std::string s = NUVEX_TRY(to_str(left, line));
    NUVEX_TRY(append(s, right, line));
    NUVEX_TRY(check_size(s.size(), "concatenated text", line));
    if (!env_.options.finalize || (!left.is_markup() && !right.is_markup())) return Value::owned(std::move(s));
    // Built text joined to more prints as the two would side by side.
    std::string printed;
    for (const auto* part : {&left, &right}) {
      const ast::Expr& expr = part == &left ? *node.left : *node.right;
      if (std::holds_alternative<ast::Literal>(expr.node)) NUVEX_TRY(append(printed, *part, line));
      else NUVEX_TRY(print(printed, *part, line));
    }
    return Value::built(std::move(s), std::move(printed));
  }
  if (chainable() && (left.is_undefined() || right.is_undefined())) return left.is_undefined() ? left : right;
  const Json& a = *NUVEX_TRY(require(left, line));
  const Json& b = *NUVEX_TRY(require(right, line));
  auto unsupported = [&]() {
    return error(
        ErrorKind::InvalidOperation,
        fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op_text(node.op), type_name(a), type_name(b)),
        line);
  };
  if (is_numeric(a) && is_numeric(b)) {
    bool ints = is_integral(a) && is_integral(b);
    double x = as_double(a), y = as_double(b);
    std::int64_t p = ints ? as_int(a) : 0, q = ints ? as_int(b) : 0, r = 0;
    switch (node.op) {
      case BinaryOp::Add:
        if (ints && !__builtin_add_overflow(p, q, &r)) return Value::owned(r);
        return Value::owned(x + y);
      case BinaryOp::Sub:
        if (ints && !__builtin_sub_overflow(p, q, &r)) return Value::owned(r);
        return Value::owned(x - y);
      case BinaryOp::Mul:
        if (ints && !__builtin_mul_overflow(p, q, &r)) return Value::owned(r);
        return Value::owned(x * y);
      case BinaryOp::Div:
        if (y == 0) return error(ErrorKind::InvalidOperation, "division by zero", line);
        return Value::owned(x / y);
      case BinaryOp::FloorDiv:
        if (y == 0) return error(ErrorKind::InvalidOperation, "integer division or modulo by zero", line);
        if (ints && !(p == std::numeric_limits<std::int64_t>::min() && q == -1)) return Value::owned(floor_div(p, q));
        return Value::owned(std::floor(x / y));
      case BinaryOp::Mod:
        if (y == 0) return error(ErrorKind::InvalidOperation, "integer division or modulo by zero", line);
        if (ints) return Value::owned(q == -1 ? 0 : floor_mod(p, q));
        {
          double m = std::fmod(x, y);
          if (m != 0 && ((m < 0) != (y < 0))) m += y;
          return Value::owned(m);
        }
      case BinaryOp::Pow:
        if (ints && q >= 0) {
          std::int64_t acc = 1, base_v = p;
          bool overflow = false;
          for (std::int64_t e = q; e > 0 && !overflow; e >>= 1) {
            if (e & 1) overflow = __builtin_mul_overflow(acc, base_v, &acc);
            if (e > 1 && !overflow) overflow = __builtin_mul_overflow(base_v, base_v, &base_v);
          }
          if (!overflow) return Value::owned(acc);
        }
        return Value::owned(std::pow(x, y));
      default: return unsupported();
    }
  }
  if (node.op == BinaryOp::Add) {
    if (a.is_string() && b.is_string()) {
      NUVEX_TRY(check_size(a.get_ref<const std::string&>().size() + b.get_ref<const std::string&>().size(),
                           "concatenated text", line));
      return Value::owned(a.get_ref<const std::string&>() + b.get_ref<const std::string&>());
    }
    if (a.is_array() && b.is_array()) {
      NUVEX_TRY(check_size(weight(a) + weight(b), "concatenated list", line));
      Json out = a;
      for (const auto& item : b) out.push_back(item);
      return Value::owned(std::move(out));
    }
  }
  if (node.op == BinaryOp::Mul && ((a.is_string() || a.is_array()) != (b.is_string() || b.is_array()))) {
    const Json& seq = a.is_string() || a.is_array() ? a : b;
    const Json& count = &seq == &a ? b : a;
    if (!is_integral(count)) return unsupported();
    std::int64_t n = std::max<std::int64_t>(0, as_int(count));
    // A list's items are copied, so what counts is their weight.
    std::size_t unit = seq.is_string() ? seq.get_ref<const std::string&>().size() : weight(seq) - weight(Json::array());
    if (n > 0 && unit > 0 && static_cast<std::size_t>(n) > kMaxTextBytes / unit)
      return size_error("repetition result", line);
    if (seq.is_string()) {
      // Doubled rather than appended n times: "x" * 1000000 is a handful of copies.
      const std::size_t total = static_cast<std::size_t>(n) * unit;
      std::string out;
      out.reserve(total);
      if (n > 0) out = seq.get_ref<const std::string&>();
      while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
      return Value::owned(std::move(out));
    }
    Json out = Json::array();
    for (std::int64_t i = 0; i < n; ++i)
      for (const auto& item : seq) out.push_back(item);
    return Value::owned(std::move(out));
  }
  if (node.op == BinaryOp::Mod && a.is_string()) {
    std::vector<Json> args;
    if (b.is_array()) args.assign(b.begin(), b.end());
    else args.push_back(b);
    auto r = printf_format(a.get_ref<const std::string&>(), args, b.is_object() ? &b : nullptr);
    if (!r) return error(ErrorKind::InvalidOperation, r.error(), line);
    return Value::owned(std::move(*r));
  }
  return unsupported();
}

Result<Value> Renderer::eval_compare(const ast::Compare& node, std::size_t line) {
  Value left = NUVEX_TRY(eval(*node.first));
  for (const auto& [op, expr] : node.rest) {
    Value right = NUVEX_TRY(eval(*expr));
    const bool ordering = op != ast::CompareOp::Eq && op != ast::CompareOp::Ne && op != ast::CompareOp::In &&
                          op != ast::CompareOp::NotIn;
    if (ordering && chainable() && (left.is_undefined() || right.is_undefined()))
      return left.is_undefined() ? left : right;
    bool ok = false;
    switch (op) {
      case ast::CompareOp::Eq: ok = NUVEX_TRY(equals(left, right, line)); break;
      case ast::CompareOp::Ne: ok = !NUVEX_TRY(equals(left, right, line)); break;
      case ast::CompareOp::Lt: ok = NUVEX_TRY(compare(left, right, line)) < 0; break;
      case ast::CompareOp::Le: ok = NUVEX_TRY(compare(left, right, line)) <= 0; break;
      case ast::CompareOp::Gt: ok = NUVEX_TRY(compare(left, right, line)) > 0; break;
      case ast::CompareOp::Ge: ok = NUVEX_TRY(compare(left, right, line)) >= 0; break;
      case ast::CompareOp::In: ok = NUVEX_TRY(contains(right, left, line)); break;
      case ast::CompareOp::NotIn: ok = !NUVEX_TRY(contains(right, left, line)); break;
    }
    if (!ok) return Value::boolean(false);
    left = std::move(right);
  }
  return Value::boolean(true);
}

Result<Value> Renderer::eval_filter(const ast::Filter& node, std::size_t line, const Value* body) {
  Value input;
  if (!node.value) input = *body;
  else if (auto* inner = std::get_if<ast::Filter>(&node.value->node); inner && body)
    input = NUVEX_TRY(eval_filter(*inner, node.value->line, body));
  else input = NUVEX_TRY(eval(*node.value));
  CallValues args = NUVEX_TRY(eval_args(node.args));
  Value out = NUVEX_TRY(apply_filter(node.name, input, args, line));
  if (!env_.options.finalize || !input.is_markup()) return out;
  return keep_filtered_text(node, input, args, std::move(out), line);
}

Result<Value> Renderer::keep_filtered_text(const ast::Filter& node, const Value& input, const CallValues& args,
                                           Value out, std::size_t line) {
  if (!out.is_json() || !out.json().is_string()) return out;
  // Text the filter left as it was (a `replace` that found nothing) prints
  // as it did.
  if (out.json() == input.json()) return input;
  // The same filter over what the text and the arguments print as, each
  // value as what finalize answered for it; the template's literals are its
  // own text.
  bool tokens = input.printed() != input.json().get_ref<const std::string&>();
  auto as_printed = [&](const ast::Expr& expr, const Value& v) -> Result<std::optional<Value>> {
    if (std::holds_alternative<ast::Literal>(expr.node)) return v;
    if (v.is_markup()) {
      tokens = tokens || v.printed() != v.json().get_ref<const std::string&>();
      return Value::owned(v.printed());
    }
    if (!v.is_json() || v.json().is_number() || v.json().is_boolean() || v.json().is_null()) return v;
    // Values inside a list or a dict are not worth following.
    if (!v.json().is_string()) return std::nullopt;
    tokens = true;
    return Value::owned(NUVEX_TRY(finalized(v.json().get<std::string>(), line)));
  };
  CallValues printed_args;
  for (std::size_t i = 0; i < args.positional.size(); ++i) {
    auto v = NUVEX_TRY(as_printed(*node.args.positional[i], args.positional[i]));
    if (!v) return out;
    printed_args.positional.push_back(std::move(*v));
  }
  for (std::size_t i = 0; i < args.keywords.size(); ++i) {
    auto v = NUVEX_TRY(as_printed(*node.args.keywords[i].value, args.keywords[i].second));
    if (!v) return out;
    printed_args.keywords.emplace_back(args.keywords[i].first, std::move(*v));
  }
  std::string text = out.json().get<std::string>();
  if (!tokens) return Value::built(std::move(text));
  // The filter looked inside a value (it cut, changed or moved one) unless
  // putting the values back into its result gives what it gave over them.
  auto printed = apply_filter(node.name, Value::owned(input.printed()), printed_args, line);
  if (!printed || !printed->is_json() || !printed->json().is_string()) return out;
  std::string printed_text = printed->json().get<std::string>();
  if (env_.options.reveal) {
    auto revealed = env_.options.reveal(printed_text);
    if (!revealed || *revealed != text) return out;
  } else if (printed_text != text) {
    return out;
  }
  return Value::built(std::move(text), std::move(printed_text));
}

Result<Value> Renderer::slice(const Value& object, const ast::Slice& node, std::size_t line) {
  if (object.is_undefined() && chainable()) return object;
  const Json& j = *NUVEX_TRY(require(object, line));
  auto bound = [&](const ast::ExprPtr& e) -> Result<std::optional<std::int64_t>> {
    if (!e) return std::nullopt;
    Value v = NUVEX_TRY(eval(*e));
    const Json& b = *NUVEX_TRY(require(v, e->line));
    if (b.is_null()) return std::nullopt;
    if (!is_integral(b)) return error(ErrorKind::InvalidOperation, "slice indices must be integers or None", e->line);
    return as_int(b);
  };
  auto start = NUVEX_TRY(bound(node.start));
  auto stop = NUVEX_TRY(bound(node.stop));
  auto step = NUVEX_TRY(bound(node.step)).value_or(1);
  if (step == 0) return error(ErrorKind::InvalidOperation, "slice step cannot be zero", line);
  auto pick = [&](std::int64_t n, auto&& take) {
    SliceRange r = adjust(start, stop, step, n);
    for (std::int64_t i = r.start; step > 0 ? i < r.stop : i > r.stop;) {
      take(static_cast<std::size_t>(i));
      if (__builtin_add_overflow(i, step, &i)) break;
    }
  };
  if (j.is_array()) {
    Json out = Json::array();
    pick(static_cast<std::int64_t>(j.size()), [&](std::size_t i) { out.push_back(j[i]); });
    return Value::owned(std::move(out));
  }
  if (j.is_string()) {
    auto chars = code_points(j.get_ref<const std::string&>());
    std::string out;
    pick(static_cast<std::int64_t>(chars.size()), [&](std::size_t i) { out += chars[i]; });
    return Value::owned(std::move(out));
  }
  return error(ErrorKind::InvalidOperation, fmt::format("'{}' object is not subscriptable", type_name(j)), line);
}

Result<Value> Renderer::eval_call(const ast::Call& node, std::size_t line, const Value* caller) {
  auto arguments = [&]() -> Result<CallValues> {
    CallValues args = NUVEX_TRY(eval_args(node.args));
    if (caller) args.keywords.emplace_back("caller", *caller);
    return args;
  };
  if (auto* attr = std::get_if<ast::GetAttr>(&node.callee->node)) {
    Value object = NUVEX_TRY(eval(*attr->object));
    CallValues args = NUVEX_TRY(arguments());
    if (object.is_module()) {
      Value callee = NUVEX_TRY(get_attr(object, attr->attr, line));
      if (callee.is_callable()) return call_value(callee, args, line);
      if (callee.is_undefined()) return undefined_result(callee, line);
      return error(ErrorKind::InvalidOperation,
                   fmt::format("'{}' object is not callable", type_name(callee.to_json())), line);
    }
    if (object.is_loop() && attr->attr == "cycle") {
      if (args.positional.empty()) return error(ErrorKind::InvalidOperation, "no items for cycling given", line);
      const LoopState& s = object.loop_state();
      return args.positional[s.index % args.positional.size()];
    }
    if (object.is_loop() && attr->attr == "changed") {
      Json values = Json::array();
      for (const auto& a : args.positional) values.push_back(a.to_json());
      const LoopState& s = object.loop_state();
      if (s.last_changed == values) return Value::boolean(false);
      s.last_changed = std::move(values);
      return Value::boolean(true);
    }
    return call_method(object, attr->attr, args, line);
  }
  if (auto* name = std::get_if<ast::Name>(&node.callee->node)) {
    CallValues args = NUVEX_TRY(arguments());
    Binding bound = bind(name->name);
    if (bound.var && bound.var->is_callable()) return call_value(*bound.var, args, line);
    if (name->name == "super" && !bound.var && !bound.json) return call_super(line);
    if (auto it = env_.functions.find(name->name); it != env_.functions.end()) {
      for (const auto& a : args.positional)
        if (a.is_undefined() && strict()) return undefined_error(a, line);
      auto r = it->second(to_arguments(args));
      if (!r) return error(ErrorKind::InvalidOperation, r.error().full_message(), line);
      return Value::owned(std::move(*r));
    }
    if (name->name == "range") {
      std::int64_t start = 0, stop = 0, step = 1;
      std::vector<std::int64_t> n;
      for (const auto& a : args.positional) {
        const Json& j = *NUVEX_TRY(require(a, line));
        if (!is_integral(j))
          return error(ErrorKind::InvalidOperation,
                       fmt::format("'{}' object cannot be interpreted as an integer", type_name(j)), line);
        n.push_back(as_int(j));
      }
      if (n.empty() || n.size() > 3 || !args.keywords.empty())
        return error(ErrorKind::InvalidOperation, "range expected 1 to 3 integer arguments", line);
      if (n.size() == 1) stop = n[0];
      if (n.size() >= 2) start = n[0], stop = n[1];
      if (n.size() == 3) step = n[2];
      if (step == 0) return error(ErrorKind::InvalidOperation, "range() arg 3 must not be zero", line);
      Json out = Json::array();
      for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
        if (static_cast<std::int64_t>(out.size()) >= kMaxRangeItems)
          return error(ErrorKind::InvalidOperation, fmt::format("range too big: at most {} items", kMaxRangeItems),
                       line);
        out.push_back(i);
        if (__builtin_add_overflow(i, step, &i)) break;
      }
      NUVEX_TRY(iterations(line, out.size()));
      return Value::owned(std::move(out));
    }
    if (name->name == "dict" || name->name == "namespace") {
      Json out = Json::object();
      for (const auto& a : args.positional) {
        const Json& j = *NUVEX_TRY(require(a, line));
        if (!j.is_object())
          return error(ErrorKind::InvalidOperation, fmt::format("cannot make a {} from '{}'", name->name, type_name(j)),
                       line);
        for (const auto& [k, v] : j.items()) out[k] = v;
      }
      for (const auto& [k, v] : args.keywords) out[std::string(k)] = v.to_json();
      Value v = Value::owned(std::move(out));
      return name->name == "namespace" ? std::move(v).as_namespace() : v;
    }
    Value callee = lookup(name->name);
    if (callee.is_undefined()) return undefined_result(callee, line);
    return error(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", type_name(callee.to_json())),
                 line);
  }
  Value callee = NUVEX_TRY(eval(*node.callee));
  if (callee.is_callable()) return call_value(callee, NUVEX_TRY(arguments()), line);
  if (callee.is_undefined()) return undefined_result(callee, line);
  return error(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", type_name(callee.to_json())),
               line);
}

Result<Value> Renderer::call_method(const Value& object, std::string_view method, const CallValues& args,
                                    std::size_t line) {
  if (object.is_undefined()) return undefined_result(object, line);
  const Json& j = *NUVEX_TRY(require(object, line));
  auto arg_str = [&](std::size_t i, std::string_view kw) -> Result<std::optional<std::string>> {
    const Value* v = args.get(i, kw);
    if (!v) return std::nullopt;
    if (v->is_json() && v->json().is_null()) return std::nullopt;
    return NUVEX_TRY(to_str(*v, line));
  };
  auto arg_int = [&](std::size_t i, std::string_view kw, std::int64_t dflt) -> Result<std::int64_t> {
    const Value* v = args.get(i, kw);
    if (!v) return dflt;
    const Json& n = *NUVEX_TRY(require(*v, line));
    if (!is_integral(n)) return error(ErrorKind::InvalidOperation, "an integer argument is required", line);
    return as_int(n);
  };
  if (j.is_object()) {
    if (method == "items") {
      Json out = Json::array();
      for (const auto& [k, v] : j.items()) out.push_back(Json::array({k, v}));
      return Value::owned(std::move(out));
    }
    if (method == "keys") {
      Json out = Json::array();
      for (const auto& [k, _] : j.items()) out.push_back(k);
      return Value::owned(std::move(out));
    }
    if (method == "values") {
      Json out = Json::array();
      for (const auto& [_, v] : j.items()) out.push_back(v);
      return Value::owned(std::move(out));
    }
    if (method == "get") {
      const Value* key = args.get(0, "key");
      if (!key) return error(ErrorKind::InvalidOperation, "get expected at least 1 argument, got 0", line);
      if (key->is_json() && key->json().is_string()) {
        auto it = j.find(key->json().get_ref<const std::string&>());
        if (it != j.end()) return object.child(*it);
      }
      if (const Value* d = args.get(1, "default")) return *d;
      return Value::owned(nullptr);
    }
  }
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (method == "upper") return Value::owned(base::to_upper(s));
    if (method == "lower") return Value::owned(base::to_lower(s));
    if (method == "title") return Value::owned(title_case(s));
    if (method == "capitalize") return Value::owned(capitalize(s));
    if (method == "strip" || method == "lstrip" || method == "rstrip") {
      auto chars = NUVEX_TRY(arg_str(0, "chars"));
      bool left = method != "rstrip", right = method != "lstrip";
      std::string_view cut = trim_chars(s, chars ? *chars : std::string_view(" \t\n\r\f\v"), left, right);
      return Value::owned(std::string(cut));
    }
    if (method == "startswith" || method == "endswith") {
      const Value* p = args.get(0, "prefix");
      if (!p) return error(ErrorKind::InvalidOperation, fmt::format("{} takes one argument", method), line);
      const Json& pj = *NUVEX_TRY(require(*p, line));
      std::vector<std::string> options;
      if (pj.is_array())
        for (const auto& o : pj) options.push_back(str(o));
      else options.push_back(str(pj));
      for (const auto& o : options)
        if (method == "startswith" ? s.starts_with(o) : s.ends_with(o)) return Value::boolean(true);
      return Value::boolean(false);
    }
    if (method == "split") {
      auto sep = NUVEX_TRY(arg_str(0, "sep"));
      if (sep && sep->empty()) return error(ErrorKind::InvalidOperation, "empty separator", line);
      Json out = Json::array();
      for (auto& part : split(s, sep.value_or(""), NUVEX_TRY(arg_int(1, "maxsplit", -1)))) out.push_back(part);
      return Value::owned(std::move(out));
    }
    if (method == "replace") {
      auto from = NUVEX_TRY(arg_str(0, "old"));
      auto to = NUVEX_TRY(arg_str(1, "new"));
      if (!from || !to) return error(ErrorKind::InvalidOperation, "replace expected 2 arguments", line);
      std::string out = replace_all(s, *from, *to, NUVEX_TRY(arg_int(2, "count", -1)), kMaxTextBytes);
      NUVEX_TRY(check_size(out.size(), "replaced text", line));
      return Value::owned(std::move(out));
    }
    if (method == "count") {
      auto sub = NUVEX_TRY(arg_str(0, "sub"));
      if (!sub) return error(ErrorKind::InvalidOperation, "count expected 1 argument", line);
      if (sub->empty()) return Value::owned(static_cast<std::int64_t>(code_points(s).size() + 1));
      std::int64_t n = 0;
      for (std::size_t p = s.find(*sub); p != std::string::npos; p = s.find(*sub, p + sub->size())) ++n;
      return Value::owned(n);
    }
    if (method == "join") {
      const Value* items = args.get(0, "iterable");
      if (!items) return error(ErrorKind::InvalidOperation, "join expected 1 argument", line);
      std::string out;
      bool first = true;
      for (const auto& item : NUVEX_TRY(iterate(*items, line))) {
        if (!first) out += s;
        first = false;
        NUVEX_TRY(append(out, item, line));
        NUVEX_TRY(check_size(out.size(), "joined text", line));
      }
      return Value::owned(std::move(out));
    }
    if (method == "splitlines") {
      Json out = Json::array();
      for (auto& part : split(s, "\n")) out.push_back(part);
      if (!s.empty() && s.back() == '\n') out.erase(out.size() - 1);
      if (s.empty()) out = Json::array();
      return Value::owned(std::move(out));
    }
    if (method == "format") {
      // str.format with positional `{}` / `{0}` and named `{name}` fields.
      std::string out;
      std::size_t auto_index = 0;
      for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if ((c == '{' || c == '}') && i + 1 < s.size() && s[i + 1] == c) {
          out += c;
          ++i;
          continue;
        }
        if (c != '{') {
          out += c;
          continue;
        }
        std::size_t close = s.find('}', i);
        if (close == std::string::npos)
          return error(ErrorKind::InvalidOperation, "single '{' encountered in format string", line);
        std::string field = s.substr(i + 1, close - i - 1);
        const Value* v = nullptr;
        if (field.empty()) {
          v = auto_index < args.positional.size() ? &args.positional[auto_index] : nullptr;
          ++auto_index;
        } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
          std::size_t k = SIZE_MAX;
          std::from_chars(field.data(), field.data() + field.size(), k);
          v = k < args.positional.size() ? &args.positional[k] : nullptr;
        } else {
          for (const auto& [name, value] : args.keywords)
            if (name == field) v = &value;
        }
        if (!v) return error(ErrorKind::InvalidOperation, fmt::format("no value for format field '{}'", field), line);
        NUVEX_TRY(append(out, *v, line));
        NUVEX_TRY(check_size(out.size(), "formatted text", line));
        i = close;
      }
      return Value::owned(std::move(out));
    }
  }
  Value attr = NUVEX_TRY(get_attr(object, method, line));
  if (attr.is_undefined()) return undefined_result(attr, line);
  return error(ErrorKind::InvalidOperation, fmt::format("'{}' object is not callable", type_name(attr.to_json())),
               line);
}

}  // namespace nuvex::jinja
