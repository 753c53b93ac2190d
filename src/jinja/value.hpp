#pragma once

// A value while rendering: a JSON value read in place (from the context or
// from a value that is kept alive alongside), an undefined value, or the
// loop object of a `for`. Reading a variable copies no JSON.

#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::jinja {

struct LoopState;

// What a macro, a call block's `caller` or an imported template is at run
// time; runtime.hpp has the kinds.
struct Object {
  virtual ~Object() = default;
};

class Value {
 public:
  enum class Kind : unsigned char { Undefined, Json, Loop, Callable, Module };

  Value() = default;
  // Borrows `json`; `keep` (possibly null) owns the tree `json` lives in.
  static Value ref(const base::Json& json, std::shared_ptr<const base::Json> keep = nullptr) {
    Value v;
    v.kind_ = Kind::Json;
    v.json_ = &json;
    v.keep_ = std::move(keep);
    return v;
  }
  static Value owned(base::Json json) {
    auto keep = std::make_shared<const base::Json>(std::move(json));
    const base::Json* p = keep.get();
    return ref(*p, std::move(keep));
  }
  // True or false without an allocation: the two values live for the program.
  static Value boolean(bool b) {
    static const base::Json kTrue(true), kFalse(false);
    return ref(b ? kTrue : kFalse);
  }
  // `hint` says what was missing, as errors show it ("'x' is undefined").
  static Value undefined(std::string hint) {
    Value v;
    v.kind_ = Kind::Undefined;
    v.keep_ = std::make_shared<const base::Json>(std::move(hint));
    return v;
  }
  static Value loop(const LoopState& state) {
    Value v;
    v.kind_ = Kind::Loop;
    v.loop_ = &state;
    return v;
  }

  // A macro or `caller` (Callable) or an imported template (Module). As JSON
  // it reads as none, so code that only knows JSON values stays safe.
  static Value object(Kind kind, std::shared_ptr<const Object> object) {
    static const base::Json kNone;
    Value v;
    v.kind_ = kind;
    v.json_ = &kNone;
    v.object_ = std::move(object);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_callable() const { return kind_ == Kind::Callable; }
  bool is_module() const { return kind_ == Kind::Module; }
  const Object* object() const { return object_.get(); }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_json() const { return kind_ == Kind::Json; }
  bool is_loop() const { return kind_ == Kind::Loop; }
  const base::Json& json() const { return *json_; }
  const LoopState& loop_state() const { return *loop_; }
  const std::shared_ptr<const base::Json>& keep() const { return keep_; }
  // A value inside this one (an item or member), kept alive the same way.
  Value child(const base::Json& inside) const { return ref(inside, keep_); }
  std::string undefined_hint() const {
    return keep_ && keep_->is_string() ? keep_->get<std::string>() : std::string("value is undefined");
  }
  // A `namespace()` object: the one kind of value whose attributes `set` may assign.
  bool is_namespace() const { return namespace_; }
  Value as_namespace() && {
    namespace_ = true;
    return std::move(*this);
  }
  // Text the template built itself (a macro's or a block's output). Its JSON
  // is the text as filters, tests and comparisons read it; `printed` is what
  // it prints as where `{{ ... }}` prints it: the same text, but with what
  // `Options::finalize` answered for each value printed inside it, so those
  // values pass through the hook only once.
  static Value built(std::string text, std::string printed) {
    Value v = owned(std::move(text));
    v.markup_ = true;
    if (printed != v.json().get_ref<const std::string&>())
      v.object_ = std::make_shared<const PrintedText>(std::move(printed));
    return v;
  }
  static Value built(std::string text) {
    Value v = owned(std::move(text));
    v.markup_ = true;
    return v;
  }
  bool is_markup() const { return markup_; }
  // Of built text only.
  const std::string& printed() const {
    return object_ ? static_cast<const PrintedText&>(*object_).text : json_->get_ref<const std::string&>();
  }
  // The JSON value, copied; undefined and loop values become null.
  base::Json to_json() const { return is_json() ? *json_ : base::Json(); }

 private:
  // Where built text prints otherwise than it reads; in `object_`, which no
  // JSON value uses otherwise.
  struct PrintedText : Object {
    explicit PrintedText(std::string t) : text(std::move(t)) {}
    std::string text;
  };

  Kind kind_ = Kind::Undefined;
  bool namespace_ = false;
  bool markup_ = false;
  const base::Json* json_ = nullptr;
  const LoopState* loop_ = nullptr;
  std::shared_ptr<const base::Json> keep_;
  std::shared_ptr<const Object> object_;
};

// Python's str() of a JSON value as Jinja2 prints it: strings as they are,
// None/True/False, floats as Python writes them, lists and dicts in repr form.
void append_str(std::string& out, const base::Json& value);
// Python's repr(): strings quoted.
void append_repr(std::string& out, const base::Json& value);
void append_float(std::string& out, double d);
std::string str(const base::Json& value);

// Python truthiness: false, none, 0, 0.0, "", [] and {} are false.
bool truthy(const base::Json& value);

// The Python type name Jinja2 shows in messages: "str", "int", "dict", "NoneType", ...
std::string_view type_name(const base::Json& value);

}  // namespace nuvex::jinja
