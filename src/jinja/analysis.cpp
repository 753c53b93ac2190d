// Which variables a template reads that it does not define itself: what a
// caller has to supply. Names are followed through the template's scopes as
// the renderer binds them (a loop's target lives in its body, a macro's
// parameters in the macro), without evaluating anything.

#include <string>
#include <vector>

#include "jinja/runtime.hpp"

namespace nuvex::jinja {

namespace {

class Analyzer {
 public:
  Analyzer(const EnvState& env, std::set<std::string>& out) : env_(env), out_(out) { scopes_.emplace_back(); }

  void body(const ast::Body& stmts) {
    for (const auto& stmt : stmts) statement(stmt);
  }

 private:
  bool declared(const std::string& name) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      if (s->contains(name)) return true;
    return name == "range" || name == "dict" || name == "namespace" || env_.functions.contains(name) ||
           env_.globals.find(name) != env_.globals.end();
  }
  void declare(const std::string& name) { scopes_.back().insert(name); }
  void declare(const ast::Target& target) {
    if (!target.attribute.empty()) {
      read(target.names[0]);
      return;
    }
    for (const auto& n : target.names) declare(n);
  }
  void read(const std::string& path_start, const std::string& path) {
    if (!declared(path_start)) out_.insert(path);
  }
  void read(const std::string& name) { read(name, name); }

  // A scope that ends with the statement opening it.
  struct Scope {
    Analyzer& a;
    explicit Scope(Analyzer& analyzer) : a(analyzer) { a.scopes_.emplace_back(); }
    ~Scope() { a.scopes_.pop_back(); }
  };

  void params(const std::vector<ast::Parameter>& ps) {
    for (const auto& p : ps) {
      if (p.default_value) expr(*p.default_value);
      declare(p.name);
    }
  }

  void args(const ast::CallArgs& a) {
    for (const auto& e : a.positional) expr(*e);
    for (const auto& k : a.keywords) expr(*k.value);
  }

  void opt(const ast::ExprPtr& e) {
    if (e) expr(*e);
  }

  void expr(const ast::Expr& e) {
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, ast::Name>) {
            read(node.name);
          } else if constexpr (std::is_same_v<T, ast::GetAttr>) {
            // `user.name.first` is one path; anything but a name at its root
            // (an item, a call) leaves the root's own reads to report.
            std::string path = node.attr;
            const ast::Expr* root = node.object.get();
            while (const auto* inner = std::get_if<ast::GetAttr>(&root->node)) {
              path = inner->attr + "." + path;
              root = inner->object.get();
            }
            if (const auto* name = std::get_if<ast::Name>(&root->node)) read(name->name, name->name + "." + path);
            else expr(*root);
          } else if constexpr (std::is_same_v<T, ast::GetItem>) {
            expr(*node.object);
            expr(*node.index);
          } else if constexpr (std::is_same_v<T, ast::Slice>) {
            expr(*node.object);
            opt(node.start);
            opt(node.stop);
            opt(node.step);
          } else if constexpr (std::is_same_v<T, ast::Unary>) {
            expr(*node.operand);
          } else if constexpr (std::is_same_v<T, ast::Binary>) {
            expr(*node.left);
            expr(*node.right);
          } else if constexpr (std::is_same_v<T, ast::Compare>) {
            expr(*node.first);
            for (const auto& [_, r] : node.rest) expr(*r);
          } else if constexpr (std::is_same_v<T, ast::Filter> || std::is_same_v<T, ast::Test>) {
            opt(node.value);
            args(node.args);
          } else if constexpr (std::is_same_v<T, ast::Call>) {
            // A method call reads the object it is called on, not the method.
            if (const auto* method = std::get_if<ast::GetAttr>(&node.callee->node)) expr(*method->object);
            else expr(*node.callee);
            args(node.args);
          } else if constexpr (std::is_same_v<T, ast::Conditional>) {
            expr(*node.test);
            expr(*node.then);
            opt(node.otherwise);
          } else if constexpr (std::is_same_v<T, ast::List> || std::is_same_v<T, ast::Tuple>) {
            for (const auto& i : node.items) expr(*i);
          } else if constexpr (std::is_same_v<T, ast::Dict>) {
            for (const auto& [k, v] : node.items) {
              expr(*k);
              expr(*v);
            }
          }
        },
        e.node);
  }

  void statement(const ast::Stmt& stmt) {
    std::visit(
        [&](const auto& node) {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, ast::Output>) {
            expr(*node.expr);
          } else if constexpr (std::is_same_v<T, ast::If>) {
            for (const auto& [cond, branch] : node.branches) {
              expr(*cond);
              body(branch);
            }
            body(node.otherwise);
          } else if constexpr (std::is_same_v<T, ast::For>) {
            expr(*node.iter);
            {
              Scope scope(*this);
              declare(node.target);
              declare("loop");
              opt(node.filter);
              body(node.body);
            }
            body(node.otherwise);
          } else if constexpr (std::is_same_v<T, ast::Set>) {
            expr(*node.value);
            declare(node.target);
          } else if constexpr (std::is_same_v<T, ast::SetBlock>) {
            opt(node.filter);
            body(node.body);
            declare(node.target);
          } else if constexpr (std::is_same_v<T, ast::Include> || std::is_same_v<T, ast::Extends>) {
            expr(*node.name);
          } else if constexpr (std::is_same_v<T, ast::FilterBlock>) {
            expr(*node.filter);
            body(node.body);
          } else if constexpr (std::is_same_v<T, ast::With>) {
            for (const auto& [_, value] : node.assignments) expr(*value);
            Scope scope(*this);
            for (const auto& [name, _] : node.assignments) declare(name);
            body(node.body);
          } else if constexpr (std::is_same_v<T, ast::Macro>) {
            declare(node.name);
            Scope scope(*this);
            declare("caller");
            params(node.params);
            body(node.body);
          } else if constexpr (std::is_same_v<T, ast::CallBlock>) {
            expr(*node.call);
            Scope scope(*this);
            params(node.params);
            body(node.body);
          } else if constexpr (std::is_same_v<T, ast::Import>) {
            expr(*node.name);
            declare(node.alias);
          } else if constexpr (std::is_same_v<T, ast::FromImport>) {
            expr(*node.name);
            for (const auto& [_, alias] : node.names) declare(alias);
          } else if constexpr (std::is_same_v<T, ast::Block>) {
            Scope scope(*this);
            declare("super");
            body(node.body);
          }
        },
        stmt.node);
  }

  const EnvState& env_;
  std::set<std::string>& out_;
  std::vector<std::set<std::string>> scopes_;
};

}  // namespace

void collect_undeclared(const EnvState& env, const ast::Body& body, std::set<std::string>& out) {
  Analyzer(env, out).body(body);
}

}  // namespace nuvex::jinja
