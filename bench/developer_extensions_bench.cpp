// The developer and code-analysis extensions beside the bare work they wrap,
// each pair in one run:
//  - the shell tool streaming a large output vs the same command sent to
//    /dev/null (wall time and peak memory growth);
//  - `edit` of one line in a large file vs a bare read and atomic write-back;
//  - `analyze` of generated sources in ten languages vs a bare parse of them.

#include <benchmark/benchmark.h>

// ---- shell ----

// ---- edit ----

// ---- analyze ----
// 5,000 generated files, 500 per language, parsed by the `analyze` tool
// (overview of the whole tree; focus on one symbol) and by a bare tree-sitter
// parse on as many threads. Both read every file; the ratio of their rates is
// the tool's overhead (queries, walk, graph, text).

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/platform_extensions/analyze/analyze_client.hpp"
#include "syntax/tree.hpp"

namespace analyze_bench {

namespace fs = std::filesystem;
using nuvex::agents::platform_extensions::analyze::AnalyzeClient;

constexpr int kFilesPerLanguage = 500;

struct Template {
  const char* language;
  const char* extension;
  // "@" is replaced by the file's number, "#" by the next file's.
  const char* text;
};

constexpr Template kTemplates[] = {
    {"rust", "rs", R"(use std::collections::HashMap;
use crate::util::helper;

pub struct Store@ {
    items: HashMap<String, u32>,
    name: String,
}

impl Store@ {
    pub fn new(name: &str) -> Self {
        Store@ { items: HashMap::new(), name: name.to_string() }
    }

    pub fn put(&mut self, key: &str, value: u32) -> Option<u32> {
        helper(key);
        self.items.insert(key.to_string(), value)
    }
}

pub fn run_@(n: u32) -> u32 {
    let mut store = Store@::new("s");
    for i in 0..n {
        store.put(&i.to_string(), i);
    }
    run_#(n - 1)
}
)"},
    {"python", "py", R"(import os
from typing import Optional


class Store@:
    def __init__(self, name: str):
        self.name = name
        self.items = {}

    def put(self, key: str, value: int) -> Optional[int]:
        helper(key)
        old = self.items.get(key)
        self.items[key] = value
        return old


def run_@(n: int) -> int:
    store = Store@("s")
    for i in range(n):
        store.put(str(i), i)
    return run_#(n - 1)
)"},
    {"javascript", "js", R"(import { helper } from './util';

export class Store@ extends Base {
  constructor(name) {
    super();
    this.name = name;
    this.items = new Map();
  }

  put(key, value) {
    helper(key);
    this.items.set(key, value);
  }
}

export function run_@(n) {
  const store = new Store@('s');
  for (let i = 0; i < n; i++) store.put(String(i), i);
  return run_#(n - 1);
}

const handle_@ = () => run_@(3);
)"},
    {"typescript", "ts", R"(import { helper } from './util';

interface Keyed@ {
  put(key: string, value: number): void;
}

export class Store@ implements Keyed@ {
  private items = new Map<string, number>();

  constructor(private name: string) {}

  put(key: string, value: number): void {
    helper(key);
    this.items.set(key, value);
  }
}

export function run_@(n: number): number {
  const store = new Store@('s');
  for (let i = 0; i < n; i++) store.put(String(i), i);
  return run_#(n - 1);
}
)"},
    {"tsx", "tsx", R"(import React from 'react';
import { helper } from './util';

export function Item@(props: { name: string }) {
  helper(props.name);
  return <li>{props.name}</li>;
}

export class List@ extends React.Component<{ names: string[] }> {
  render() {
    return <ul>{this.props.names.map((n) => <Item@ name={n} />)}</ul>;
  }
}

export function run_@(n: number): number {
  return run_#(n - 1);
}
)"},
    {"go", "go", R"(package main

import (
	"fmt"
	"strings"
)

type Store@ struct {
	Items map[string]int
	Name  string
}

func NewStore@(name string) *Store@ {
	return &Store@{Items: map[string]int{}, Name: name}
}

func (s *Store@) Put(key string, value int) {
	helper(strings.ToLower(key))
	s.Items[key] = value
}

func run_@(n int) int {
	s := NewStore@("s")
	for i := 0; i < n; i++ {
		s.Put(fmt.Sprint(i), i)
	}
	return run_#(n - 1)
}
)"},
    {"java", "java", R"(package bench;

import java.util.HashMap;
import java.util.Map;

public class Store@ extends Base {
    private Map<String, Integer> items = new HashMap<>();
    private String name;

    public Store@(String name) {
        this.name = name;
    }

    public void put(String key, int value) {
        Util.helper(key);
        items.put(key, value);
    }

    public static int run_@(int n) {
        Store@ store = new Store@("s");
        for (int i = 0; i < n; i++) store.put(String.valueOf(i), i);
        return run_#(n - 1);
    }
}
)"},
    {"kotlin", "kt", R"(package bench

import kotlin.collections.HashMap

class Store@(val name: String) : Base() {
    private val items = HashMap<String, Int>()

    fun put(key: String, value: Int) {
        helper(key)
        items[key] = value
    }
}

object Registry@ {
    fun register(name: String) = println(name)
}

fun run_@(n: Int): Int {
    val store = Store@("s")
    for (i in 0 until n) store.put(i.toString(), i)
    return run_#(n - 1)
}
)"},
    {"swift", "swift", R"(import Foundation

protocol Keyed@ {
    func put(_ key: String, _ value: Int)
}

class Store@: Keyed@ {
    var items: [String: Int] = [:]

    init() {
        reset()
    }

    func put(_ key: String, _ value: Int) {
        helper(key)
        items[key] = value
    }

    func reset() {
        items = [:]
    }
}

func run_@(_ n: Int) -> Int {
    let store = Store@()
    for i in 0..<n { store.put(String(i), i) }
    return run_#(n - 1)
}
)"},
    {"ruby", "rb", R"(require 'json'
require_relative 'util'

module Bench
  class Store@ < Base
    def initialize(name)
      @name = name
      @items = {}
    end

    def put(key, value)
      helper(key)
      @items[key] = value
    end

    def self.build
      Store@.new('s')
    end
  end
end

def run_@(n)
  store = Bench::Store@.build
  n.times { |i| store.put(i.to_s, i) }
  run_#(n - 1)
end
)"},
};

std::string expand(const char* text, int number) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '@') out += std::to_string(number);
    else if (*p == '#') out += std::to_string(number + 1);
    else out += *p;
  }
  return out;
}

struct Corpus {
  fs::path root;
  std::vector<std::pair<fs::path, const char*>> files;  // path, language

  Corpus() {
    std::string pattern = (fs::temp_directory_path() / "nuvex-analyze-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    for (const auto& t : kTemplates) {
      for (int i = 0; i < kFilesPerLanguage; ++i) {
        // Ten folders of 50 files per language.
        auto path = root / t.language / ("pkg" + std::to_string(i / 50)) /
                    ("file" + std::to_string(i) + "." + t.extension);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << expand(t.text, i);
        files.emplace_back(path, t.language);
      }
    }
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Corpus& corpus() {
  static const Corpus instance;
  return instance;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void run_tool(benchmark::State& state, nuvex::base::Json arguments) {
  const auto& files = corpus();
  AnalyzeClient client{nuvex::agents::platform_extensions::PlatformExtensionContext{}};
  nuvex::agents::ToolCallContext context;
  arguments["path"] = files.root.string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = client.call_tool(context, "analyze", arguments, nuvex::base::CancellationToken());
    if (!result || result->is_error.value_or(false)) state.SkipWithError("analyze failed");
    bytes = result ? std::get<nuvex::mcp::TextContent>(result->content.front()).text.size() : 0;
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files.files.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_AnalyzeOverview(benchmark::State& state) {
  run_tool(state, {{"max_depth", 0}, {"force", true}});
}
BENCHMARK(BM_AnalyzeOverview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnalyzeFocus(benchmark::State& state) {
  run_tool(state, {{"max_depth", 0}, {"force", true}, {"focus", "put"}});
}
BENCHMARK(BM_AnalyzeFocus)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read and parse every file, nothing more, on as many threads as the tool.
void BM_BareParse(benchmark::State& state) {
  const auto& files = corpus();
  std::vector<nuvex::syntax::Language> languages;
  for (const auto& [path, name] : files.files) languages.push_back(*nuvex::syntax::Language::named(name));
  const auto threads = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : state) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> nodes{0};
    auto work = [&] {
      for (std::size_t i = next++; i < files.files.size(); i = next++) {
        auto tree = nuvex::syntax::parse(languages[i], read_whole(files.files[i].first), std::chrono::seconds(10));
        if (tree) nodes += tree->root().child_count();
      }
    };
    {
      std::vector<std::jthread> pool;
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
      work();
    }
    benchmark::DoNotOptimize(nodes.load());
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files.files.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace analyze_bench
