#pragma once

// The parsed form of a template: a tree of statements holding expressions.
// Every node carries the line it starts on. The tree is immutable once
// parsed; a renderer and any later analysis walk it with std::visit.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"

namespace nuvex::jinja::ast {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Literal {
  base::Json value;
};
struct Name {
  std::string name;
};
// `object.attr`: an attribute, falling back to the item of that key.
struct GetAttr {
  ExprPtr object;
  std::string attr;
};
// `object[index]` (and `object.0`): an item, falling back to the attribute.
struct GetItem {
  ExprPtr object;
  ExprPtr index;
};
// `object[start:stop:step]`; absent parts are null.
struct Slice {
  ExprPtr object;
  ExprPtr start;
  ExprPtr stop;
  ExprPtr step;
};

enum class UnaryOp { Neg, Pos, Not };
struct Unary {
  UnaryOp op;
  ExprPtr operand;
};

enum class BinaryOp { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat, And, Or };
struct Binary {
  BinaryOp op;
  ExprPtr left;
  ExprPtr right;
};

enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
// `a < b <= c`, chained as `a < b and b <= c` with `b` evaluated once.
struct Compare {
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};

struct KeywordArg {
  std::string name;
  ExprPtr value;
};
struct CallArgs {
  std::vector<ExprPtr> positional;
  std::vector<KeywordArg> keywords;
};

// `value | name(args)`. In a filter block or block set the innermost filter
// of the chain has no value: the rendered body takes its place.
struct Filter {
  ExprPtr value;
  std::string name;
  CallArgs args;
};
// `value is [not] name(args)`.
struct Test {
  ExprPtr value;
  std::string name;
  CallArgs args;
  bool negated = false;
};
struct Call {
  ExprPtr callee;
  CallArgs args;
};
// `then if test else otherwise`; without `else`, otherwise is null (undefined).
struct Conditional {
  ExprPtr test;
  ExprPtr then;
  ExprPtr otherwise;
};
struct List {
  std::vector<ExprPtr> items;
};
struct Tuple {
  std::vector<ExprPtr> items;
};
struct Dict {
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};

struct Expr {
  std::variant<Literal, Name, GetAttr, GetItem, Slice, Unary, Binary, Compare, Filter, Test, Call, Conditional, List,
               Tuple, Dict>
      node;
  std::size_t line = 0;
};

struct Stmt;
using Body = std::vector<Stmt>;

// Template text between tags, after whitespace control.
struct Text {
  std::string text;
};
// `{{ expr }}`.
struct Output {
  ExprPtr expr;
};
struct If {
  // `if` and each `elif`, in order.
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};
// What a `for` or `set` assigns to: one name, a tuple of names to unpack, or
// (set only) an attribute of a namespace, `ns.attr`.
struct Target {
  std::vector<std::string> names;
  bool unpack = false;
  std::string attribute;
};
struct For {
  Target target;
  ExprPtr iter;
  ExprPtr filter;  // `for x in y if cond`; null when absent
  Body body;
  Body otherwise;
};
struct Set {
  Target target;
  ExprPtr value;
};
// `{% set x | filters %}body{% endset %}`; filter is a chain with no innermost value, or null.
struct SetBlock {
  Target target;
  ExprPtr filter;
  Body body;
};
struct Include {
  ExprPtr name;  // a name, or a list of names of which the first that exists is used
  bool ignore_missing = false;
  bool with_context = true;
};
// `{% filter f %}body{% endfilter %}`; filter is a chain with no innermost value.
struct FilterBlock {
  ExprPtr filter;
  Body body;
};
// `{% with a = 1, b = 2 %}body{% endwith %}`: the names live inside the block only.
struct With {
  std::vector<std::pair<std::string, ExprPtr>> assignments;
  Body body;
};

// A parameter of a macro or of a call block; default is null when absent.
struct Parameter {
  std::string name;
  ExprPtr default_value;
};
// `{% macro name(params) %}body{% endmacro %}`: binds `name` to a callable
// that renders the body with its arguments and returns the text.
struct Macro {
  std::string name;
  std::vector<Parameter> params;
  Body body;
};
// `{% call(params) callee(args) %}body{% endcall %}`: calls a macro that
// may render the body through `caller(args)`.
struct CallBlock {
  std::vector<Parameter> params;
  ExprPtr call;  // a Call expression
  Body body;
};
// `{% import name as alias %}`.
struct Import {
  ExprPtr name;
  std::string alias;
  bool with_context = false;
};
// `{% from name import a, b as c %}`: pairs of the exported name and the name bound here.
struct FromImport {
  ExprPtr name;
  std::vector<std::pair<std::string, std::string>> names;
  bool with_context = false;
};
// `{% extends name %}`: the rest of the template only fills the blocks of that one.
struct Extends {
  ExprPtr name;
};
// `{% block name %}body{% endblock %}`.
struct Block {
  std::string name;
  Body body;
};

struct Stmt {
  std::variant<Text, Output, If, For, Set, SetBlock, Include, FilterBlock, With, Macro, CallBlock, Import, FromImport,
               Extends, Block>
      node;
  std::size_t line = 0;
};

}  // namespace nuvex::jinja::ast
