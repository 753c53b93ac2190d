#include "jinja/parser.hpp"

#include <initializer_list>
#include <set>

#include <fmt/format.h>

namespace nuvex::jinja {

namespace {

using namespace ast;

template <class Node>
ExprPtr make(std::size_t line, Node node) {
  return std::make_unique<Expr>(Expr{std::move(node), line});
}

std::string quote_list(std::initializer_list<std::string_view> names) {
  std::string out;
  std::size_t i = 0;
  for (auto n : names) {
    if (i > 0) out += (i + 1 == names.size()) ? " or " : ", ";
    out += fmt::format("'{}'", n);
    ++i;
  }
  return out;
}

// Templates nest at most this deep (blocks, brackets, operators and chains
// of attributes or filters all count), so neither parsing nor rendering a
// hostile template can run out of stack.
constexpr int kMaxDepth = 200;

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::string_view name) : tokens_(std::move(tokens)), name_(name) {}

  Result<Body> run() {
    Body body;
    std::string_view end_tag;
    if (auto r = parse_body(body, {}, end_tag); !r) return std::unexpected(r.error());
    return body;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::Operator && t.text == op;
  }
  bool is_name(std::string_view name, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == TokenKind::Name && t.text == name;
  }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view name) {
    if (!is_name(name)) return false;
    next();
    return true;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case TokenKind::Text: return "template data";
      case TokenKind::VarBegin: return "'{{'";
      case TokenKind::VarEnd: return "'}}'";
      case TokenKind::BlockBegin: return "'{%'";
      case TokenKind::BlockEnd: return "end of statement block";
      case TokenKind::String: return "string";
      case TokenKind::Integer: return "integer";
      case TokenKind::Float: return "float";
      case TokenKind::End: return "end of template";
      default: return fmt::format("'{}'", t.text);
    }
  }

  std::unexpected<TemplateError> error(std::string message, std::size_t line) const {
    return fail(ErrorKind::Syntax, std::move(message), std::string(name_), line);
  }
  std::unexpected<TemplateError> unexpected(std::string_view expected) const {
    return error(fmt::format("unexpected {}, expected {}", describe(peek()), expected), peek().line);
  }

  Result<void> expect_op(std::string_view op) {
    if (!skip_op(op)) return unexpected(fmt::format("'{}'", op));
    return {};
  }
  Result<void> expect_block_end() {
    if (peek().kind != TokenKind::BlockEnd) return unexpected("end of statement block");
    next();
    return {};
  }
  Result<std::string> expect_name() {
    if (peek().kind != TokenKind::Name) return unexpected("name");
    return next().text;
  }

  // Parses statements until one of `ends` opens a block tag; that tag's name
  // is left in `found` with the tag's name consumed. At top level (no ends)
  // parses to the end of the template.
  Result<void> parse_body(Body& body, std::initializer_list<std::string_view> ends, std::string_view& found) {
    while (true) {
      const Token& t = peek();
      switch (t.kind) {
        case TokenKind::End:
          if (ends.size() == 0) return {};
          return error(fmt::format("unexpected end of template, expected {}", quote_list(ends)), t.line);
        case TokenKind::Text: body.push_back(Stmt{Text{next().text}, t.line}); break;
        case TokenKind::VarBegin: {
          std::size_t line = next().line;
          auto e = parse_tuple(true);
          if (!e) return std::unexpected(e.error());
          if (peek().kind != TokenKind::VarEnd) return unexpected("'}}'");
          next();
          body.push_back(Stmt{Output{std::move(*e)}, line});
          break;
        }
        case TokenKind::BlockBegin: {
          std::size_t line = next().line;
          if (peek().kind != TokenKind::Name) return unexpected("statement name");
          const std::string& tag = peek().text;
          for (auto e : ends) {
            if (tag == e) {
              found = e;
              next();
              return {};
            }
          }
          auto r = parse_statement(body, line, ends);
          if (!r) return std::unexpected(r.error());
          break;
        }
        default: return unexpected("template data or a tag");
      }
    }
  }

  Result<void> parse_statement(Body& body, std::size_t line, std::initializer_list<std::string_view> ends) {
    DepthScope scope(depth_);
    NUVEX_TRY(deeper());
    std::string tag = next().text;
    if (tag == "if") return parse_if(body, line);
    if (tag == "for") return parse_for(body, line);
    if (tag == "set") return parse_set(body, line);
    if (tag == "include") return parse_include(body, line);
    if (tag == "filter") return parse_filter_block(body, line);
    if (tag == "with") return parse_with(body, line);
    if (tag == "macro") return parse_macro(body, line);
    if (tag == "call") return parse_call_block(body, line);
    if (tag == "import") return parse_import(body, line);
    if (tag == "from") return parse_from_import(body, line);
    if (tag == "extends") return parse_extends(body, line);
    if (tag == "block") return parse_block(body, line);
    if (ends.size() > 0) return error(fmt::format("unknown tag '{}', expected {}", tag, quote_list(ends)), line);
    return error(fmt::format("unknown tag '{}'", tag), line);
  }

  Result<void> parse_if(Body& body, std::size_t line) {
    If node;
    while (true) {
      auto cond = parse_tuple(false);
      if (!cond) return std::unexpected(cond.error());
      NUVEX_TRY(expect_block_end());
      Body branch;
      std::string_view found;
      NUVEX_TRY(parse_body(branch, {"elif", "else", "endif"}, found));
      node.branches.emplace_back(std::move(*cond), std::move(branch));
      if (found == "elif") continue;
      if (found == "else") {
        NUVEX_TRY(expect_block_end());
        NUVEX_TRY(parse_body(node.otherwise, {"endif"}, found));
      }
      NUVEX_TRY(expect_block_end());
      break;
    }
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<Target> parse_target(bool allow_attribute) {
    Target target;
    bool paren = skip_op("(");
    target.names.push_back(NUVEX_TRY(expect_name()));
    if (allow_attribute && !paren && is_op(".")) {
      next();
      target.attribute = NUVEX_TRY(expect_name());
      return target;
    }
    while (skip_op(",")) {
      target.unpack = true;
      if (peek().kind != TokenKind::Name) break;
      target.names.push_back(next().text);
    }
    if (paren) {
      target.unpack = true;
      NUVEX_TRY(expect_op(")"));
    }
    return target;
  }

  Result<void> parse_for(Body& body, std::size_t line) {
    For node;
    node.target = NUVEX_TRY(parse_target(false));
    if (!skip_name("in")) return unexpected("'in'");
    node.iter = NUVEX_TRY(parse_tuple(false));
    if (skip_name("if")) node.filter = NUVEX_TRY(parse_expression(true));
    if (is_name("recursive")) return error("recursive loops are not supported", peek().line);
    NUVEX_TRY(expect_block_end());
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"else", "endfor"}, found));
    if (found == "else") {
      NUVEX_TRY(expect_block_end());
      NUVEX_TRY(parse_body(node.otherwise, {"endfor"}, found));
    }
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_set(Body& body, std::size_t line) {
    Target target = NUVEX_TRY(parse_target(true));
    if (skip_op("=")) {
      Set node{std::move(target), nullptr};
      node.value = NUVEX_TRY(parse_tuple(true));
      NUVEX_TRY(expect_block_end());
      body.push_back(Stmt{std::move(node), line});
      return {};
    }
    if (target.unpack || !target.attribute.empty()) return unexpected("'='");
    SetBlock node{std::move(target), nullptr, {}};
    if (is_op("|")) node.filter = NUVEX_TRY(parse_filters(nullptr));
    NUVEX_TRY(expect_block_end());
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"endset"}, found));
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_include(Body& body, std::size_t line) {
    Include node;
    node.name = NUVEX_TRY(parse_expression(true));
    if (is_name("ignore") && is_name("missing", 1)) {
      next();
      next();
      node.ignore_missing = true;
    }
    if ((is_name("with") || is_name("without")) && is_name("context", 1)) {
      node.with_context = next().text == "with";
      next();
    }
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_filter_block(Body& body, std::size_t line) {
    FilterBlock node;
    if (peek().kind != TokenKind::Name) return unexpected("filter name");
    node.filter = NUVEX_TRY(parse_filters(nullptr, true));
    NUVEX_TRY(expect_block_end());
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"endfilter"}, found));
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_with(Body& body, std::size_t line) {
    With node;
    while (peek().kind != TokenKind::BlockEnd) {
      if (!node.assignments.empty()) NUVEX_TRY(expect_op(","));
      std::string name = NUVEX_TRY(expect_name());
      NUVEX_TRY(expect_op("="));
      node.assignments.emplace_back(std::move(name), NUVEX_TRY(parse_expression(true)));
    }
    next();
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"endwith"}, found));
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  // `(a, b=1)`, the opening parenthesis not yet consumed.
  Result<std::vector<Parameter>> parse_parameters() {
    std::vector<Parameter> params;
    NUVEX_TRY(expect_op("("));
    while (!skip_op(")")) {
      if (!params.empty()) {
        NUVEX_TRY(expect_op(","));
        if (skip_op(")")) break;
      }
      Parameter p{NUVEX_TRY(expect_name()), nullptr};
      for (const auto& other : params)
        if (other.name == p.name) return error(fmt::format("duplicate argument '{}'", p.name), peek().line);
      if (skip_op("=")) p.default_value = NUVEX_TRY(parse_expression(true));
      else if (!params.empty() && params.back().default_value)
        return error("non-default argument follows default argument", peek().line);
      params.push_back(std::move(p));
    }
    return params;
  }

  Result<void> parse_macro(Body& body, std::size_t line) {
    Macro node;
    node.name = NUVEX_TRY(expect_name());
    node.params = NUVEX_TRY(parse_parameters());
    NUVEX_TRY(expect_block_end());
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"endmacro"}, found));
    skip_name(node.name);
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_call_block(Body& body, std::size_t line) {
    CallBlock node;
    if (is_op("(")) node.params = NUVEX_TRY(parse_parameters());
    node.call = NUVEX_TRY(parse_expression(true));
    if (!std::holds_alternative<Call>(node.call->node)) return error("expected call", node.call->line);
    NUVEX_TRY(expect_block_end());
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"endcall"}, found));
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  // `with context` / `without context` after an import; imports go without by default.
  bool parse_import_context() {
    if ((is_name("with") || is_name("without")) && is_name("context", 1)) {
      bool with = next().text == "with";
      next();
      return with;
    }
    return false;
  }

  Result<void> parse_import(Body& body, std::size_t line) {
    Import node;
    node.name = NUVEX_TRY(parse_expression(true));
    if (!skip_name("as")) return unexpected("'as'");
    node.alias = NUVEX_TRY(expect_name());
    node.with_context = parse_import_context();
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_from_import(Body& body, std::size_t line) {
    FromImport node;
    node.name = NUVEX_TRY(parse_expression(true));
    if (!skip_name("import")) return unexpected("'import'");
    while (true) {
      if (!node.names.empty() && (is_name("with") || is_name("without")) && is_name("context", 1)) break;
      std::string name = NUVEX_TRY(expect_name());
      std::string alias = name;
      if (skip_name("as")) alias = NUVEX_TRY(expect_name());
      node.names.emplace_back(std::move(name), std::move(alias));
      if (!skip_op(",")) break;
    }
    node.with_context = parse_import_context();
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_extends(Body& body, std::size_t line) {
    Extends node;
    node.name = NUVEX_TRY(parse_expression(true));
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  Result<void> parse_block(Body& body, std::size_t line) {
    Block node;
    node.name = NUVEX_TRY(expect_name());
    if (!block_names_.insert(node.name).second)
      return error(fmt::format("block '{}' defined twice", node.name), line);
    skip_name("scoped");
    NUVEX_TRY(expect_block_end());
    std::string_view found;
    NUVEX_TRY(parse_body(node.body, {"endblock"}, found));
    if (peek().kind == TokenKind::Name && peek().text != node.name)
      return error(fmt::format("mismatching name on endblock: expected '{}', found '{}'", node.name, peek().text),
                   peek().line);
    skip_name(node.name);
    NUVEX_TRY(expect_block_end());
    body.push_back(Stmt{std::move(node), line});
    return {};
  }

  // ---- expressions ----

  // An expression, or a bare tuple `a, b` when a comma follows.
  Result<ExprPtr> parse_tuple(bool with_condexpr) {
    std::size_t line = peek().line;
    ExprPtr first = NUVEX_TRY(parse_expression(with_condexpr));
    if (!is_op(",")) return first;
    Tuple tuple;
    tuple.items.push_back(std::move(first));
    while (skip_op(",")) {
      if (at_expression_end()) break;
      tuple.items.push_back(NUVEX_TRY(parse_expression(with_condexpr)));
    }
    return make(line, std::move(tuple));
  }

  bool at_expression_end() const {
    auto k = peek().kind;
    return k == TokenKind::VarEnd || k == TokenKind::BlockEnd || k == TokenKind::End || is_op(")") || is_name("if") ||
           is_name("in");
  }

  Result<ExprPtr> parse_expression(bool with_condexpr = true) {
    DepthScope scope(depth_);
    NUVEX_TRY(deeper());
    if (!with_condexpr) return parse_or();
    std::size_t line = peek().line;
    ExprPtr expr = NUVEX_TRY(parse_or());
    while (skip_name("if")) {
      NUVEX_TRY(deeper());
      Conditional node;
      node.then = std::move(expr);
      node.test = NUVEX_TRY(parse_or());
      if (skip_name("else")) node.otherwise = NUVEX_TRY(parse_expression(true));
      expr = make(line, std::move(node));
    }
    return expr;
  }

  Result<ExprPtr> parse_or() {
    DepthScope scope(depth_);
    ExprPtr left = NUVEX_TRY(parse_and());
    while (is_name("or")) {
      NUVEX_TRY(deeper());
      std::size_t line = next().line;
      ExprPtr right = NUVEX_TRY(parse_and());
      left = make(line, Binary{BinaryOp::Or, std::move(left), std::move(right)});
    }
    return left;
  }

  Result<ExprPtr> parse_and() {
    DepthScope scope(depth_);
    ExprPtr left = NUVEX_TRY(parse_not());
    while (is_name("and")) {
      NUVEX_TRY(deeper());
      std::size_t line = next().line;
      ExprPtr right = NUVEX_TRY(parse_not());
      left = make(line, Binary{BinaryOp::And, std::move(left), std::move(right)});
    }
    return left;
  }

  Result<ExprPtr> parse_not() {
    DepthScope scope(depth_);
    if (is_name("not")) {
      NUVEX_TRY(deeper());
      std::size_t line = next().line;
      ExprPtr operand = NUVEX_TRY(parse_not());
      return make(line, Unary{UnaryOp::Not, std::move(operand)});
    }
    return parse_compare();
  }

  Result<ExprPtr> parse_compare() {
    std::size_t line = peek().line;
    ExprPtr first = NUVEX_TRY(parse_math1());
    Compare node;
    while (true) {
      std::optional<CompareOp> op;
      const Token& t = peek();
      if (t.kind == TokenKind::Operator) {
        if (t.text == "==") op = CompareOp::Eq;
        else if (t.text == "!=") op = CompareOp::Ne;
        else if (t.text == "<") op = CompareOp::Lt;
        else if (t.text == "<=") op = CompareOp::Le;
        else if (t.text == ">") op = CompareOp::Gt;
        else if (t.text == ">=") op = CompareOp::Ge;
        if (op) next();
      } else if (is_name("in")) {
        op = CompareOp::In;
        next();
      } else if (is_name("not") && is_name("in", 1)) {
        op = CompareOp::NotIn;
        next();
        next();
      }
      if (!op) break;
      node.rest.emplace_back(*op, NUVEX_TRY(parse_math1()));
    }
    if (node.rest.size() > static_cast<std::size_t>(kMaxDepth)) return error("template nested too deeply", line);
    if (node.rest.empty()) return first;
    node.first = std::move(first);
    return make(line, std::move(node));
  }

  Result<ExprPtr> parse_binary_level(Result<ExprPtr> (Parser::*operand)(),
                                     std::initializer_list<std::pair<std::string_view, BinaryOp>> ops) {
    DepthScope scope(depth_);
    ExprPtr left = NUVEX_TRY((this->*operand)());
    while (true) {
      std::optional<BinaryOp> op;
      for (auto& [text, o] : ops)
        if (is_op(text)) op = o;
      if (!op) return left;
      NUVEX_TRY(deeper());
      std::size_t line = next().line;
      ExprPtr right = NUVEX_TRY((this->*operand)());
      left = make(line, Binary{*op, std::move(left), std::move(right)});
    }
  }

  Result<ExprPtr> parse_math1() {
    return parse_binary_level(&Parser::parse_concat, {{"+", BinaryOp::Add}, {"-", BinaryOp::Sub}});
  }
  Result<ExprPtr> parse_concat() { return parse_binary_level(&Parser::parse_math2, {{"~", BinaryOp::Concat}}); }
  Result<ExprPtr> parse_math2() {
    return parse_binary_level(
        &Parser::parse_pow,
        {{"*", BinaryOp::Mul}, {"/", BinaryOp::Div}, {"//", BinaryOp::FloorDiv}, {"%", BinaryOp::Mod}});
  }
  Result<ExprPtr> parse_pow() { return parse_binary_level(&Parser::parse_unary_filtered, {{"**", BinaryOp::Pow}}); }
  Result<ExprPtr> parse_unary_filtered() { return parse_unary(true); }

  Result<ExprPtr> parse_unary(bool with_filter) {
    DepthScope scope(depth_);
    NUVEX_TRY(deeper());
    std::size_t line = peek().line;
    ExprPtr node;
    if (skip_op("-")) {
      ExprPtr operand = NUVEX_TRY(parse_unary(false));
      node = make(line, Unary{UnaryOp::Neg, std::move(operand)});
    } else if (skip_op("+")) {
      ExprPtr operand = NUVEX_TRY(parse_unary(false));
      node = make(line, Unary{UnaryOp::Pos, std::move(operand)});
    } else {
      node = NUVEX_TRY(parse_primary());
    }
    node = NUVEX_TRY(parse_postfix(std::move(node)));
    if (with_filter) node = NUVEX_TRY(parse_filter_expr(std::move(node)));
    return node;
  }

  Result<ExprPtr> parse_primary() {
    const Token& t = peek();
    std::size_t line = t.line;
    switch (t.kind) {
      case TokenKind::Name: {
        std::string name = next().text;
        if (name == "true" || name == "True") return make(line, Literal{true});
        if (name == "false" || name == "False") return make(line, Literal{false});
        if (name == "none" || name == "None") return make(line, Literal{nullptr});
        return make(line, Name{std::move(name)});
      }
      case TokenKind::String: {
        std::string s = next().text;
        while (peek().kind == TokenKind::String) s += next().text;
        return make(line, Literal{std::move(s)});
      }
      case TokenKind::Integer: return make(line, Literal{next().integer});
      case TokenKind::Float: return make(line, Literal{next().number});
      case TokenKind::Operator:
        if (t.text == "(") {
          next();
          if (skip_op(")")) return make(line, Tuple{});
          ExprPtr first = NUVEX_TRY(parse_expression(true));
          if (skip_op(")")) return first;
          Tuple tuple;
          tuple.items.push_back(std::move(first));
          while (skip_op(",")) {
            if (is_op(")")) break;
            tuple.items.push_back(NUVEX_TRY(parse_expression(true)));
          }
          NUVEX_TRY(expect_op(")"));
          return make(line, std::move(tuple));
        }
        if (t.text == "[") {
          next();
          List list;
          while (!skip_op("]")) {
            if (!list.items.empty()) NUVEX_TRY(expect_op(","));
            if (skip_op("]")) break;
            list.items.push_back(NUVEX_TRY(parse_expression(true)));
          }
          return make(line, std::move(list));
        }
        if (t.text == "{") {
          next();
          Dict dict;
          while (!skip_op("}")) {
            if (!dict.items.empty()) NUVEX_TRY(expect_op(","));
            if (skip_op("}")) break;
            ExprPtr key = NUVEX_TRY(parse_expression(true));
            NUVEX_TRY(expect_op(":"));
            dict.items.emplace_back(std::move(key), NUVEX_TRY(parse_expression(true)));
          }
          return make(line, std::move(dict));
        }
        break;
      default: break;
    }
    return error(fmt::format("unexpected {}", describe(t)), line);
  }

  // Chains of postfix operators and filters count towards the caller's depth.
  Result<ExprPtr> parse_postfix(ExprPtr node) {
    while (true) {
      std::size_t line = peek().line;
      if (is_op(".") || is_op("[") || is_op("(")) NUVEX_TRY(deeper());
      if (skip_op(".")) {
        const Token& t = peek();
        if (t.kind == TokenKind::Name) {
          node = make(line, GetAttr{std::move(node), next().text});
        } else if (t.kind == TokenKind::Integer) {
          node = make(line, GetItem{std::move(node), make(line, Literal{next().integer})});
        } else {
          return unexpected("name or number after '.'");
        }
      } else if (skip_op("[")) {
        node = NUVEX_TRY(parse_subscript(std::move(node), line));
      } else if (is_op("(")) {
        next();
        CallArgs args = NUVEX_TRY(parse_call_args());
        node = make(line, Call{std::move(node), std::move(args)});
      } else {
        return node;
      }
    }
  }

  Result<ExprPtr> parse_subscript(ExprPtr object, std::size_t line) {
    ExprPtr parts[3];
    int part = 0;
    bool slice = false;
    while (!is_op("]")) {
      if (skip_op(":")) {
        slice = true;
        if (++part > 2) return unexpected("']'");
        continue;
      }
      if (parts[part]) return unexpected("':' or ']'");
      parts[part] = NUVEX_TRY(parse_expression(true));
    }
    next();
    if (!slice) {
      if (!parts[0]) return error("expected an index", line);
      return make(line, GetItem{std::move(object), std::move(parts[0])});
    }
    return make(line, Slice{std::move(object), std::move(parts[0]), std::move(parts[1]), std::move(parts[2])});
  }

  // After '(' has been consumed; consumes the ')'.
  Result<CallArgs> parse_call_args() {
    CallArgs args;
    while (!skip_op(")")) {
      if (!args.positional.empty() || !args.keywords.empty()) {
        NUVEX_TRY(expect_op(","));
        if (skip_op(")")) break;
      }
      if (peek().kind == TokenKind::Name && is_op("=", 1)) {
        std::string name = next().text;
        next();
        ExprPtr value = NUVEX_TRY(parse_expression(true));
        args.keywords.push_back(KeywordArg{std::move(name), std::move(value)});
      } else {
        if (!args.keywords.empty()) return error("positional argument after keyword argument", peek().line);
        args.positional.push_back(NUVEX_TRY(parse_expression(true)));
      }
    }
    return args;
  }

  Result<std::string> parse_dotted_name() {
    std::string name = NUVEX_TRY(expect_name());
    while (is_op(".") && peek(1).kind == TokenKind::Name) {
      next();
      name += '.';
      name += next().text;
    }
    return name;
  }

  // `value | f | g(x)`; with `first_without_pipe` the chain starts at a bare
  // filter name (`{% filter upper %}`).
  Result<ExprPtr> parse_filters(ExprPtr value, bool first_without_pipe = false) {
    while (first_without_pipe || is_op("|")) {
      NUVEX_TRY(deeper());
      std::size_t line = peek().line;
      if (!first_without_pipe) next();
      first_without_pipe = false;
      std::string name = NUVEX_TRY(parse_dotted_name());
      CallArgs args;
      if (skip_op("(")) args = NUVEX_TRY(parse_call_args());
      value = make(line, Filter{std::move(value), std::move(name), std::move(args)});
    }
    return value;
  }

  Result<ExprPtr> parse_filter_expr(ExprPtr node) {
    DepthScope scope(depth_);
    while (true) {
      if (is_op("|")) {
        node = NUVEX_TRY(parse_filters(std::move(node)));
      } else if (is_name("is")) {
        NUVEX_TRY(deeper());
        std::size_t line = next().line;
        Test test{std::move(node), {}, {}, skip_name("not")};
        const Token& t = peek();
        if (t.kind == TokenKind::Name) {
          test.name = NUVEX_TRY(parse_dotted_name());
        } else if (t.kind == TokenKind::Operator && (t.text == "==" || t.text == "!=" || t.text == "<" ||
                                                     t.text == "<=" || t.text == ">" || t.text == ">=")) {
          test.name = next().text;
        } else {
          return unexpected("test name");
        }
        if (skip_op("(")) {
          test.args = NUVEX_TRY(parse_call_args());
        } else if (takes_bare_test_argument()) {
          ExprPtr arg = NUVEX_TRY(parse_primary());
          test.args.positional.push_back(NUVEX_TRY(parse_postfix(std::move(arg))));
        }
        node = make(line, std::move(test));
      } else {
        return node;
      }
    }
  }

  // `x is divisibleby 3`: a test takes one argument without parentheses when
  // a primary expression follows that is not a keyword continuing the expression.
  bool takes_bare_test_argument() const {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::String:
      case TokenKind::Integer:
      case TokenKind::Float: return true;
      case TokenKind::Name:
        return t.text != "else" && t.text != "or" && t.text != "and" && t.text != "if" && t.text != "in" &&
               t.text != "not" && t.text != "is";
      case TokenKind::Operator: return t.text == "[" || t.text == "{";
      default: return false;
    }
  }

  // Restores the depth when a parse function returns.
  struct DepthScope {
    int& depth;
    int saved;
    explicit DepthScope(int& d) : depth(d), saved(d) {}
    ~DepthScope() { depth = saved; }
  };
  Result<void> deeper() {
    if (++depth_ > kMaxDepth) return error("template nested too deeply", peek().line);
    return {};
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::string_view name_;
  int depth_ = 0;
  std::set<std::string> block_names_;
};

}  // namespace

Result<ast::Body> parse_template(std::string_view source, std::string_view name, const LexOptions& options) {
  auto tokens = tokenize(source, name, options);
  if (!tokens) return std::unexpected(tokens.error());
  return Parser(std::move(*tokens), name).run();
}

}  // namespace nuvex::jinja
