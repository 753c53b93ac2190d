#include "core/tools/analyze/parser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/task_pool.hpp"
#include "core/tools/analyze/languages.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::analyze {
namespace {

using Texts = std::vector<std::string>;

// "Parent.name:line detail", compact enough to list in a table.
std::string show(const Symbol& s) {
  std::string out = s.parent ? *s.parent + "." : "";
  out += s.name + ":" + std::to_string(s.line);
  if (s.detail) out += " " + *s.detail;
  return out;
}

Texts show(const std::vector<Symbol>& symbols) {
  Texts out;
  for (const auto& s : symbols) out.push_back(show(s));
  return out;
}

Texts show(const std::vector<Import>& imports) {
  Texts out;
  for (const auto& i : imports) out.push_back(i.count > 1 ? i.path + "(" + std::to_string(i.count) + ")" : i.path);
  return out;
}

Texts show(const std::vector<Call>& calls) {
  Texts out;
  for (const auto& c : calls) out.push_back(c.caller + ">" + c.callee + ":" + std::to_string(c.line));
  return out;
}

FileAnalysis analyze(std::string_view path, std::string_view source) {
  auto analysis = Parser::analyze_file(path, source);
  EXPECT_TRUE(analysis) << path;
  return analysis.value_or(FileAnalysis{});
}

TEST(AnalyzeLanguages, EveryQueryCompiles) {
  int compiled_queries = 0;
  for (const LanguageSpec& spec : languages()) {
    const CompiledLanguage& language = compiled(spec);
    ASSERT_TRUE(language.grammar) << spec.name << ": " << language.grammar.error().message();
    for (const auto& error : language.errors) {
      EXPECT_FALSE(error) << spec.name << ": " << error->message();
      compiled_queries += error ? 0 : 1;
    }
    // Each category's text compiles on its own too.
    for (auto text : {spec.function_query, spec.class_query, spec.import_query, spec.call_query}) {
      auto alone = syntax::Query::compile(*language.grammar, text);
      EXPECT_TRUE(alone) << spec.name << ": " << alone.error().message();
    }
    ASSERT_TRUE(language.query);
    EXPECT_EQ(language.pattern_category.size(), language.query->pattern_count());
    // Shared: a second look-up gives the same compiled queries.
    EXPECT_EQ(&compiled(spec), &language);
  }
  EXPECT_EQ(compiled_queries, 40);

  // A protocol named by a user_type cannot occur in the Swift grammar: with
  // that pattern the class query fails. It then finds nothing, while the
  // other three categories still work.
  LanguageSpec swift = *lang_for_ext("swift");
  std::string classes =
      std::string(swift.class_query) + "\n(protocol_declaration name: (user_type (type_identifier) @name))";
  swift.class_query = classes;
  auto broken = compile_language(swift);
  ASSERT_TRUE(broken.errors[static_cast<std::size_t>(Category::classes)]);
  EXPECT_NE(broken.errors[static_cast<std::size_t>(Category::classes)]->message().find("impossible pattern"),
            std::string::npos);
  EXPECT_TRUE(broken.has(Category::functions) && broken.has(Category::imports) && broken.has(Category::calls));
  ASSERT_TRUE(broken.query);
  EXPECT_EQ(broken.pattern_category.size(), broken.query->pattern_count());
  EXPECT_EQ(std::ranges::count(broken.pattern_category, Category::classes), 0);
  EXPECT_EQ(std::ranges::count(broken.pattern_category, Category::calls), 3);
}

TEST(AnalyzeParser, RecognisesFilesByExactExtension) {
  struct Case {
    std::string_view path;
    std::string_view language;  // empty: not analysed
  };
  for (const auto& [path, language] : {
           Case{"main.RS", ""},
           Case{"Makefile", ""},
           Case{"script", ""},
           Case{".rs", ""},
           Case{"a.", ""},
           Case{"src/lib.rs", "rust"},
           Case{"types.pyi", "python"},
           Case{"a.cjs", "javascript"},
           Case{"b.kts", "kotlin"},
           Case{"x.gemspec", "ruby"},
           Case{"c.tsx", "tsx"},
           Case{"d.ts", "typescript"},
           Case{"Rakefile.rake", "ruby"},
           Case{"v.1.go", "go"},
       }) {
    auto analysis = Parser::analyze_file(path, "");
    if (language.empty()) {
      EXPECT_FALSE(analysis) << path;
    } else {
      ASSERT_TRUE(analysis) << path;
      EXPECT_EQ(analysis->language, language) << path;
      EXPECT_EQ(analysis->path, path);
    }
  }
}

TEST(AnalyzeParser, CountsLines) {
  for (const auto& [source, lines] : std::vector<std::pair<std::string_view, std::size_t>>{
           {"", 0}, {"a", 1}, {"\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n\n", 3}}) {
    auto analysis = analyze("f.py", source);
    EXPECT_EQ(analysis.loc, lines) << '"' << source << '"';
  }
  FileAnalysis expected;
  expected.path = "f.rs";
  expected.language = "rust";
  EXPECT_EQ(analyze("f.rs", ""), expected);
}

struct Snippet {
  std::string_view path;
  std::string_view source;
  Texts functions;
  Texts classes;
  Texts imports;
  Texts calls;
};

// One small file per language with what the parser must find in it.
const Snippet kSnippets[] = {
    {"lib.rs",
     R"(use std::collections::HashMap;
use std::{fs, io};

struct Config { host: String, port: u16 }

impl Display for Config {
    fn fmt(&self, f: &mut Formatter) -> Result {
        write!(f, "x")
    }
}

impl Config {
    fn load(path: &str) -> Option<Config> {
        let text = std::fs::read_to_string(path);
        parse(text)
    }
}
impl<T> Display for Wrapper<T> { fn show(&self) {} }
fn main() { Config::load("a").unwrap(); }
)",
     {"Config.fmt:7 (&self, f: &mut Formatter)->Result", "Config.load:13 (path: &str)->Option<Config>",
      "Wrapper<T>.show:18 (&self)", "main:19"},
     {"Config:4 {host,port}", "Config:6 (impl Display)", "Config:12 (impl)"},
     {"std::collections::HashMap", "std"},
     {"fmt>write:8", "load>std::fs::read_to_string:14", "load>parse:15", "main>Config::load:19", "main>unwrap:19"}},
    {"app.py",
     R"(import os
import sys
from os.path import join
import sys

class Server(Base):
    @property
    def start(self, port) -> int:
        helper(port)
        self.run()

def helper(x):
    print(x)

helper(1)
)",
     {"Server.start:8 (self, port)->int", "helper:12 (x)"},
     {"Server:6 (Base)"},
     {"os", "sys(2)", "os.path"},
     {"<module>>property:7", "start>helper:9", "start>run:10", "helper>print:13", "<module>>helper:15"}},
    {"app.js",
     R"(import { a } from './util';
import b from "./b";

class Animal extends Base {
  speak(x) {
    console.log(x);
  }
}

function* gen() { yield 1; }

const handler = () => { run(); };
const plain = function () { go(); };
new Animal();
)",
     {"Animal.speak:5 (x)", "gen:10", "handler:12"},
     {"Animal:4 (Base)"},
     {"./util", "./b"},
     {"speak>log:6", "handler>run:12", "plain>go:13", "<module>>Animal:14"}},
    {"shapes.ts",
     R"(import { Injectable } from '@core/di';
interface Shape { area(): number; }
class Circle extends Base implements Shape {
  area(): number { return compute(this.r); }
}
function f(a: number): string { return String(a); }
)",
     {"Circle.area:4 ()->number", "f:6 (a: number)->string"},
     {"Shape:2", "Circle:3 (Base)"},
     {"@core/di"},
     {"area>compute:4", "f>String:6"}},
    {"app.tsx",
     R"(import React from 'react';
export function App(props: Props) {
  return <div onClick={() => handle()}>{render(props)}</div>;
}
)",
     {"App:2 (props: Props)"},
     {},
     {"react"},
     {"App>handle:3", "App>render:3"}},
    {"server.go",
     R"(package main

import "fmt"

type Server struct {
	a, b int
	c string
	d int
	e int
	f int
	g int
}

func (s *Server) Start(port int) error {
	fmt.Println(port)
	return s.listen()
}

func main() {
	NewServer()
}
)",
     {"Server.Start:14 (s *Server)", "main:19"},
     {"Server:5 {6f}"},
     {"fmt"},
     {"Start>Println:15", "Start>listen:16", "main>NewServer:20"}},
    {"Point.java",
     R"(import java.util.List;
import java.util.List;

public class Point extends Shape {
    int a, b, c;
    private String name;

    public Point(int x) { super(); init(x); }

    public int dist(Point other) {
        Point p = new Point(1);
        return Math.abs(other.x());
    }
}
interface Drawable extends Shape {}
)",
     {"Point.Point:8 (int x)", "Point.dist:10 (Point other)"},
     {"Point:4 (Shape) {a,name}", "Drawable:15 (Shape)"},
     {"java.util.List(2)"},
     {"Point>init:8", "dist>Point:11", "dist>abs:12", "dist>x:12"}},
    {"shapes.kt",
     R"(import kotlin.math.max

open class Base
class Circle(val r: Double) : Base() {
    fun area(): Double {
        return compute(r)
    }
}
object Registry {
    fun register(x: Int) = println(x)
}
fun main() { Circle(1.0).area() }
)",
     {"Circle.area:5", "Registry.register:10 (x: Int)", "main:12"},
     {"Base:3", "Circle:4 (Base)", "Registry:9"},
     {"kotlin.math.max"},
     {"area>compute:6", "register>println:10", "main>Circle:12", "main>area:12"}},
    {"shapes.swift",
     R"(import Foundation

protocol Shape { func area() -> Double }

class Circle: Shape {
    init(r: Double) { setup() }
    deinit { cleanup() }
    func area() -> Double { return compute(r) }
}
let c = Circle(r: 1.0)
)",
     {"Circle.area:8 ()->Double", "Circle.init:6", "Circle.deinit:7"},
     {"Shape:3", "Circle:5 (Shape)"},
     {"Foundation"},
     {"init>setup:6", "deinit>cleanup:7", "area>compute:8", "<module>>Circle:10"}},
    {"runner.rb",
     R"(require 'json'
require_relative "lib/util"
load 'tasks.rb'

module Tools
  class Runner < Base
    def run(x, y)
      helper(x)
      JSON.parse(y)
    end

    def self.build
      new
    end
  end
end
puts 'x'
)",
     {"Runner.run:7 (x, y)", "Runner.build:12"},
     {"Tools:5", "Runner:6 (Base)"},
     {"json", "lib/util", "tasks.rb"},
     {"<module>>require:1", "<module>>require_relative:2", "<module>>load:3", "run>helper:8", "run>JSON:9",
      "run>parse:9", "<module>>puts:17"}},
};

TEST(AnalyzeParser, FindsFunctionsClassesImportsAndCallsInEveryLanguage) {
  for (const Snippet& snippet : kSnippets) {
    SCOPED_TRACE(snippet.path);
    auto analysis = analyze(snippet.path, snippet.source);
    EXPECT_EQ(show(analysis.functions), snippet.functions);
    EXPECT_EQ(show(analysis.classes), snippet.classes);
    EXPECT_EQ(show(analysis.imports), snippet.imports);
    EXPECT_EQ(show(analysis.calls), snippet.calls);
  }
}

TEST(AnalyzeParser, ShortensLongSignatures) {
  // 61 bytes of parameters with two commas; a 40-byte return type.
  std::string params = "(alpha: u32, beta: u32, gamma_gamma_gamma_gamma_gamma_ga: u8)";
  ASSERT_EQ(params.size(), 61u);
  std::string returns = "Result<HashMap<String, Vec<u8>>, Error>";
  returns += std::string(40 - returns.size(), 'X');
  auto analysis =
      analyze("f.rs", "fn f" + params + " -> " + returns + " {}\nfn g(a: u8) -> é234567890123456789012345678901 {}\n");
  ASSERT_EQ(analysis.functions.size(), 2u);
  EXPECT_EQ(analysis.functions[0].detail, "(3 args)->" + returns.substr(0, 27) + "...");
  // The cut backs off to a character boundary: "é" is two bytes.
  EXPECT_EQ(analysis.functions[1].detail, "(a: u8)->é2345678901234567890123456...");

  auto python = analyze("f.py", "def f(self) -> int:\n    pass\ndef g():\n    pass\n");
  EXPECT_EQ(show(python.functions), (Texts{"f:1 (self)->int", "g:3"}));
}

TEST(AnalyzeParser, TruncatesOnCharacterBoundaries) {
  EXPECT_EQ(truncate(""), "");
  EXPECT_EQ(truncate(std::string(30, 'a')), std::string(30, 'a'));
  EXPECT_EQ(truncate(std::string(31, 'a')), std::string(27, 'a') + "...");
  // A three-byte character straddling byte 27 is left out whole.
  EXPECT_EQ(truncate(std::string(25, 'a') + "€" + std::string(10, 'b')), std::string(25, 'a') + "...");
}

TEST(AnalyzeParser, NormalisesImports) {
  for (const auto& [text, module] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"use std::collections::HashMap;", "std::collections::HashMap"},
           {"use std::{fs, io};", "std"},
           {"from os.path import join", "os.path"},
           {"from . import views", "."},
           {"import os, sys", "os, sys"},
           {"import { a } from './util';", "./util"},
           {"import x from \"lodash\"", "lodash"},
           {"import './side-effect.css';", "./side-effect.css"},
           {"require 'json'", "json"},
           {"require_relative \"lib/util\"", "lib/util"},
           {"load 'tasks.rb'", "tasks.rb"},
           {"import java.util.List;", "java.util.List"},
           {"import \"fmt\"", "fmt"},
           {"  use use a::b;;  ", "a::b"},
       }) {
    EXPECT_EQ(normalize_import(text), module) << text;
  }
}

TEST(AnalyzeParser, MalformedSourceStillYieldsWhatTheQueriesFind) {
  auto analysis = analyze("broken.py", "def ok(a):\n    call()\n\ndef broken(:\n    )))\n");
  ASSERT_FALSE(analysis.functions.empty());
  EXPECT_EQ(show(analysis.functions.front()), "ok:1 (a)");
  ASSERT_FALSE(analysis.calls.empty());
  EXPECT_EQ(show(analysis.calls).front(), "ok>call:2");
}

// Every prefix of every snippet is malformed source in its language, and so
// is a snippet with a stray byte that breaks UTF-8. Each still gives an
// analysis whose lines lie within the file.
TEST(AnalyzeParser, CutAndCorruptedSourcesStayWithinTheFile) {
  for (const Snippet& snippet : kSnippets) {
    std::string source(snippet.source);
    std::vector<std::string> variants;
    for (std::size_t cut = 0; cut < source.size(); cut += 7) variants.push_back(source.substr(0, cut));
    for (std::size_t at = 0; at < source.size(); at += 13) {
      std::string corrupted = source;
      corrupted[at] = at % 2 ? '\xc3' : '\x80';
      variants.push_back(corrupted);
    }
    for (const std::string& variant : variants) {
      auto analysis = Parser::analyze_file(snippet.path, variant);
      ASSERT_TRUE(analysis) << snippet.path;
      auto within = [&](std::uint32_t line) { return line >= 1 && line <= analysis->loc + 1; };
      for (const auto& s : analysis->functions) EXPECT_TRUE(within(s.line)) << snippet.path << ": " << show(s);
      for (const auto& s : analysis->classes) EXPECT_TRUE(within(s.line)) << snippet.path << ": " << show(s);
      for (const auto& c : analysis->calls) EXPECT_TRUE(within(c.line)) << snippet.path << ": " << c.callee;
    }
  }
}

// The Swift grammar never finishes this unclosed fragment, as a file being
// edited may be; the parser gives up after its bound rather than hang the
// tool, and the file counts as not analysable. Closed, it parses.
TEST(AnalyzeParser, GivesUpOnAGrammarThatNeverFinishes) {
  EXPECT_FALSE(Parser::analyze_file("edit.swift", "{t(){e"));
  EXPECT_TRUE(Parser::analyze_file("edit.swift", "{t(){e}"));
}

TEST(AnalyzeParser, FindsTheDefinitionAMethodOrCallBelongsTo) {
  // Two definitions named alike and nested definitions: the nearest one counts.
  auto python = analyze("n.py", R"(class A:
    def close(self):
        def inner():
            one()
        two()

class B:
    def close(self):
        three()
)");
  EXPECT_EQ(show(python.functions), (Texts{"A.close:2 (self)", "A.inner:3", "B.close:8 (self)"}));
  EXPECT_EQ(show(python.calls), (Texts{"inner>one:4", "close>two:5", "close>three:9"}));

  // A Rust trait's default method and an enum's method have their item as parent.
  auto rust = analyze("t.rs", "trait Speak { fn speak(&self) { say(); } }\nenum Kind { A, B }\n");
  EXPECT_EQ(show(rust.functions), (Texts{"Speak.speak:1 (&self)"}));
  EXPECT_EQ(show(rust.classes), (Texts{"Speak:1", "Kind:2"}));
}

// Files read from disk, on several threads.
class AnalyzeFiles : public ::testing::Test {
 protected:
  fakes::TempDir dir_{"nuvex-analyze-parser"};

  std::filesystem::path write(std::string_view name, std::string_view bytes) {
    auto path = dir_ / name;
    fakes::write_file(path, bytes);
    return path;
  }
};

// What the overview and the call graph read, the lighter extractions find
// exactly as the full one does: the same names and lines, the same calls.
TEST_F(AnalyzeFiles, LighterExtractionsAgreeWithTheFullOne) {
  auto names_and_lines = [](const std::vector<Symbol>& symbols) {
    Texts out;
    for (const auto& s : symbols) out.push_back(s.name + ":" + std::to_string(s.line));
    return out;
  };
  for (const Snippet& snippet : kSnippets) {
    SCOPED_TRACE(snippet.path);
    const auto path = write(snippet.path, snippet.source);
    const auto full = analyze_path(path, Extract::all);
    ASSERT_TRUE(full);
    for (Extract extract : {Extract::graph, Extract::outline}) {
      const auto light = analyze_path(path, extract);
      ASSERT_TRUE(light);
      EXPECT_EQ(light->language, full->language);
      EXPECT_EQ(light->loc, full->loc);
      EXPECT_EQ(names_and_lines(light->functions), names_and_lines(full->functions));
      EXPECT_EQ(names_and_lines(light->classes), names_and_lines(full->classes));
      EXPECT_TRUE(light->imports.empty());
      for (const auto& symbol : light->functions) EXPECT_FALSE(symbol.parent || symbol.detail) << symbol.name;
      if (extract == Extract::graph) EXPECT_EQ(light->calls, full->calls);
      else EXPECT_TRUE(light->calls.empty());
    }
  }
}

TEST_F(AnalyzeFiles, ReadsTextFilesAndSkipsWhatItCannotRead) {
  EXPECT_EQ(analyze_path(write("ok.go", "package a\nfunc F() {}\n"))->functions.size(), 1u);
  EXPECT_FALSE(analyze_path(write("bad.rs", "fn f() {}\n// \xff\xfe\n")));  // not UTF-8
  EXPECT_FALSE(analyze_path(write("notes.md", "# fn f() {}\n")));
  EXPECT_FALSE(analyze_path(dir_ / "missing.py"));
  std::filesystem::create_directories(dir_ / "folder.rs");
  EXPECT_FALSE(analyze_path(dir_ / "folder.rs"));
}

TEST_F(AnalyzeFiles, ManyFilesKeepTheirOrderOnAPoolThread) {
  std::vector<std::filesystem::path> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) {
    if (i % 7 == 3) {
      paths.push_back(write("skip" + std::to_string(i) + ".txt", "text"));
      continue;
    }
    auto name = "f" + std::to_string(i);
    static constexpr std::string_view kinds[] = {".py", ".rb", ".go"};
    std::string_view kind = kinds[i % 3];
    std::string source = kind == ".py"   ? "def " + name + "():\n    pass\n"
                         : kind == ".rb" ? "def " + name + "\nend\n"
                                         : "package a\nfunc " + name + "() {}\n";
    paths.push_back(write(name + std::string(kind), source));
    expected.push_back(name);
  }

  // From a task-pool thread, as the tool runs: it must not wait on the pool.
  auto analyses = base::spawn([&] { return analyze_paths(paths); }).join();
  std::vector<std::string> names;
  for (const auto& analysis : analyses) {
    ASSERT_EQ(analysis.functions.size(), 1u) << analysis.path;
    names.push_back(analysis.functions.front().name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(analyze_paths({}).empty());
}

// Parsing starts while the source still yields: the first path is a FIFO
// that the source writes only once a worker has opened it. The result keeps
// the source's order and counts every path yielded, analysed or not.
TEST_F(AnalyzeFiles, ASourceIsParsedWhileItStillYields) {
  const auto fifo = dir_ / "a.py";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool read_while_yielding = false;
  auto result = analyze_source(
      [&](const std::function<void(std::filesystem::path)>& add) {
        add(fifo);
        add(dir_ / "missing.go");
        // Opening for writing fails until a reader has the FIFO open.
        int fd = -1;
        for (int i = 0; i < 5000 && fd < 0; ++i) {
          fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        read_while_yielding = fd >= 0;
        if (fd >= 0) {
          constexpr std::string_view text = "def a():\n    pass\n";
          EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
          ::close(fd);
        }
        add(write("b.rb", "def b\nend\n"));
        add(write("notes.txt", "text"));
      },
      Extract::outline, 4);
  EXPECT_TRUE(read_while_yielding);
  EXPECT_EQ(result.collected, 4u);
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_EQ(result.files[0].path, fifo);
  EXPECT_EQ(result.files[0].functions.at(0).name, "a");
  EXPECT_EQ(result.files[1].functions.at(0).name, "b");
}

}  // namespace
}  // namespace nuvex::tools::analyze
