#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"
#include "jinja/environment.hpp"

namespace nuvex::jinja {
namespace {

using base::Json;

Environment env_with(std::map<std::string, std::string, std::less<>> templates, Options options = {}) {
  Environment env(options);
  env.set_loader(std::make_shared<MemoryLoader>(std::move(templates)));
  return env;
}

std::string render_main(const Environment& env, const Json& ctx = Json::object()) {
  auto out = env.render("main", ctx);
  return out ? *out : "ERR " + out.error().display();
}

TEST(JinjaInclude, PassesContextAndLoopVariables) {
  auto env = env_with({
      {"main",
       "{% set local = 'L' %}{% for x in [1, 2] %}{% include 'item' %}{% endfor %}|{% include 'sets' %}{{ y }}"},
      {"item", "[{{ x }}{{ loop.index }}{{ local }}{{ name }}]\n"},
      {"sets", "{% set y = 'leak' %}in"},
  });
  EXPECT_EQ(render_main(env, {{"name", "N"}}), "[11LN][22LN]|in");
}

TEST(JinjaInclude, NamesListsIgnoreMissingAndWithoutContext) {
  auto env = env_with({
      {"main",
       "{% include ['nope', 'b'] %}|{% include 'nope' ignore missing %}|{% include 'ctx' without context %}|"
       "{% include name_var %}"},
      {"b", "B"},
      {"ctx", "[{{ name }}]"},
  });
  EXPECT_EQ(render_main(env, {{"name", "N"}, {"name_var", "b"}}), "B||[]|B");
}

TEST(JinjaInclude, ErrorsNameTheTemplateTheyHappenIn) {
  auto missing = env_with({{"main", "\n{% include 'nope' %}"}});
  EXPECT_EQ(render_main(missing), "ERR template not found: template \"nope\" not found (in template \"main\", line 2)");
  auto both = env_with({{"main", "{% include ['x', 'y'] %}"}});
  EXPECT_EQ(render_main(both),
            "ERR template not found: none of the templates \"x\", \"y\" found (in template \"main\", line 1)");
  auto inner = env_with({{"main", "{% include 'bad' %}"}, {"bad", "ok\n{{ 1 // 0 }}"}});
  EXPECT_EQ(render_main(inner),
            "ERR invalid operation: integer division or modulo by zero (in template \"bad\", line 2)");
  auto syntax = env_with({{"main", "{% include 'bad' %}"}, {"bad", "\n\n{% if %}"}});
  EXPECT_EQ(render_main(syntax), "ERR syntax error: unexpected end of statement block (in template \"bad\", line 3)");
  auto loop = env_with({{"main", "{% include 'main' %}"}});
  EXPECT_EQ(render_main(loop),
            "ERR invalid operation: templates include each other too deeply (in template \"main\", line 1)");
}

TEST(JinjaInclude, IncludedTemplatesFollowTheWhitespaceOptions) {
  Options o;
  o.trim_blocks = true;
  o.lstrip_blocks = true;
  auto env = env_with({{"main", "<{% include 'part' %}>"}, {"part", "  {% if true %}\nx\n  {% endif %}\n"}}, o);
  EXPECT_EQ(render_main(env), "<x\n>");
}

class FileSystemLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::write_file(dir_ / "root" / "main.md", "main {% include 'sub/part.md' %}");
    fakes::write_file(dir_ / "root" / "sub" / "part.md", "part");
    fakes::write_file(dir_ / "outside.md", "secret");
    fakes::write_file(dir_ / "root-sibling" / "x.md", "sibling");
    std::filesystem::create_symlink(dir_ / "outside.md", dir_ / "root" / "link-out.md");
    std::filesystem::create_symlink(dir_.path(), dir_ / "root" / "dir-out");
    std::filesystem::create_symlink(dir_ / "root" / "sub" / "part.md", dir_ / "root" / "link-in.md");
    loader_ = std::make_unique<FileSystemLoader>(dir_ / "root");
  }
  fakes::TempDir dir_;
  std::unique_ptr<FileSystemLoader> loader_;
};

TEST_F(FileSystemLoaderTest, LoadsNamesInsideItsRoot) {
  EXPECT_EQ(loader_->load("sub/part.md").value(), "part");
  EXPECT_EQ(loader_->load("sub/../main.md").value(), "main {% include 'sub/part.md' %}");
  EXPECT_EQ(loader_->load("link-in.md").value(), "part");
  Environment env;
  env.set_loader(std::make_shared<FileSystemLoader>(dir_ / "root"));
  EXPECT_EQ(env.render("main.md", Json::object()).value(), "main part");
}

TEST_F(FileSystemLoaderTest, RefusesNamesLeavingItsRoot) {
  for (std::string name :
       {std::string("../outside.md"), std::string("sub/../../outside.md"), (dir_ / "outside.md").string(),
        std::string("link-out.md"), std::string("dir-out/outside.md"), std::string("../root-sibling/x.md"),
        std::string("missing.md"), std::string("sub"), std::string("")}) {
    auto r = loader_->load(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::TemplateNotFound) << name;
  }
}

// A template is source text: one larger than a source file may be is
// refused, not read whole.
TEST_F(FileSystemLoaderTest, RefusesATemplateLargerThanASourceFile) {
  fakes::write_file(dir_ / "root" / "huge.md", "");
  std::filesystem::resize_file(dir_ / "root" / "huge.md", 1048577);
  auto r = loader_->load("huge.md");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidOperation);
  EXPECT_NE(r.error().message.find("cannot read template \"huge.md\": "), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("more than 1048576 bytes"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace nuvex::jinja
