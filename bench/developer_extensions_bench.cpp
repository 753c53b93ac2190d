// The developer and code-analysis extensions beside the bare work they wrap,
// each pair in one run:
//  - the shell tool streaming a large output vs the same command sent to
//    /dev/null (wall time and peak memory growth);
//  - `edit` of one line in a large file vs a bare read and atomic write-back;
//  - `analyze` of generated sources in ten languages vs a bare parse of them.

#include <benchmark/benchmark.h>

// ---- shell ----
// `seq 1 2000000` (about 15 MB) through the shell tool with a notification
// emitter that a front end drains, beside the same command sent to /dev/null
// through the same tool. Counters: the run's peak RSS growth in MiB.

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "core/tools/developer/shell.hpp"

namespace shell_bench {

namespace dev = nuvex::tools::developer;

// Settings and secrets of a throw-away root, not the user's.
std::shared_ptr<dev::ShellTool> shell_tool() {
  static const std::shared_ptr<dev::ShellTool> tool = [] {
    std::string root = (std::filesystem::temp_directory_path() / "nuvex-shell-bench-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    auto created = dev::ShellTool::create(false);
    if (!created) std::abort();
    return *created;
  }();
  return tool;
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void run_seq(benchmark::State& state, const std::string& command, bool emitter) {
  auto tool = shell_tool();
  long growth_kib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_rss_kib();
    std::optional<nuvex::agents::ToolCallNotificationEmitter> sender;
    std::thread front_end;
    if (emitter) {
      auto channel = nuvex::base::channel<nuvex::mcp::ServerNotification>(nuvex::agents::kToolCallNotificationCapacity);
      sender = std::move(channel.sender);
      front_end = std::thread([rx = std::move(channel.receiver)]() mutable {
        while (rx.recv()) {}
      });
    }
    auto result = tool->shell_with_cwd_and_emitter({command, 60}, {}, std::nullopt, "bench", std::move(sender));
    if (result.is_error.value_or(true)) std::abort();
    if (front_end.joinable()) front_end.join();
    growth_kib = std::max(growth_kib, peak_rss_kib() - before);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}

void BM_ShellSeqStreamed(benchmark::State& state) { run_seq(state, "seq 1 2000000", true); }
BENCHMARK(BM_ShellSeqStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellSeqToDevNull(benchmark::State& state) { run_seq(state, "seq 1 2000000 > /dev/null", false); }
BENCHMARK(BM_ShellSeqToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace shell_bench

// ---- edit ----

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "core/tools/developer/edit.hpp"

namespace edit_bench {

namespace dev = nuvex::tools::developer;

// A file of `megabytes` MB of numbered lines in a fresh folder, with one
// line that says "MARKER_A" half-way down; removed with the object.
class EditFixture {
 public:
  explicit EditFixture(std::size_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nuvex-edit-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::string text;
    const std::size_t size = megabytes << 20;
    text.reserve(size + 128);
    bool marked = false;
    for (std::size_t i = 0; text.size() < size; ++i) {
      if (!marked && text.size() >= size / 2) {
        text += "    MARKER_A();\n";
        marked = true;
      }
      text += "line " + std::to_string(i) + ": some ordinary source text that fills the line up\n";
    }
    (void)nuvex::base::write_file_atomically(file(), text, nuvex::base::FileMode::UmaskDefault);
  }
  ~EditFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path file() const { return dir_ / "big.txt"; }
  std::size_t bytes() const { return std::filesystem::file_size(file()); }

 private:
  std::filesystem::path dir_;
};

// The tool: read, check UTF-8, find the one occurrence, replace it, write
// atomically, under the file's lock. Alternates the marker so every
// iteration changes the file.
void BM_EditOneLine(benchmark::State& state) {
  EditFixture fixture(static_cast<std::size_t>(state.range(0)));
  dev::EditTools tools;
  bool flip = false;
  for (auto _ : state) {
    dev::FileEditParams params{.path = fixture.file().string(),
                               .before = flip ? "MARKER_B" : "MARKER_A",
                               .after = flip ? "MARKER_A" : "MARKER_B"};
    auto result = tools.file_edit_with_cwd(params, std::nullopt);
    if (result.is_error != false) state.SkipWithError("edit failed");
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.bytes()));
}
BENCHMARK(BM_EditOneLine)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: read the file and write it back atomically, nothing else.
void BM_BareReadAtomicWrite(benchmark::State& state) {
  EditFixture fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = nuvex::base::read_file(fixture.file());
    if (!text || !nuvex::base::write_file_atomically(fixture.file(), *text, nuvex::base::FileMode::KeepExisting))
      state.SkipWithError("read or write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.bytes()));
}
BENCHMARK(BM_BareReadAtomicWrite)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace edit_bench

// ---- analyze ----
// The corpus: 5,000 generated files, 500 in each of the ten languages, each
// with imports, a class, three functions and calls between them, some to
// `process`, the symbol a focus asks for. Written once per run into a folder
// removed at exit. `BM_AnalyzeBareParse` is the floor the parser and the
// tool are held against: reading and parsing every file on as many threads,
// with no queries and no views. The tool's cases time whole `analyze` calls
// (walk, parse, graph, text) on the same folder.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "base/file.hpp"
#include "core/tools/analyze/analyze_client.hpp"
#include "core/tools/analyze/languages.hpp"
#include "core/tools/analyze/parser.hpp"
#include "syntax/tree.hpp"

namespace analyze_bench {

namespace fs = std::filesystem;
namespace analyze = nuvex::tools::analyze;

constexpr int kFilesPerLanguage = 500;

struct Template {
  std::string_view extension;
  // {0}: the file's number.
  std::string_view source;
};

constexpr Template kTemplates[] = {
    {"rs", R"(use std::collections::HashMap;
use crate::util::{{load, store}};

pub struct Worker{0} {{ id: u32, name: String, cache: HashMap<String, u32> }}

impl Worker{0} {{
    pub fn new(id: u32) -> Self {{
        Worker{0} {{ id, name: format!("w{{}}", id), cache: HashMap::new() }}
    }}
    pub fn run(&mut self, input: &str) -> Option<u32> {{
        let value = process(input);
        self.cache.insert(input.to_string(), value);
        store(&self.name, value);
        Some(value)
    }}
}}

pub fn process(input: &str) -> u32 {{
    let data = load(input);
    data.len() as u32 + helper_{0}(3)
}}

fn helper_{0}(n: u32) -> u32 {{ if n == 0 {{ 0 }} else {{ helper_{0}(n - 1) + 1 }} }}
)"},
    {"py", R"(import os
from typing import Dict, List
from .util import load, store


class Worker{0}(Base):
    def __init__(self, name: str) -> None:
        self.name = name
        self.cache: Dict[str, int] = {{}}

    def run(self, data: List[str]) -> int:
        total = 0
        for item in data:
            total += process(item)
        store(self.name, total)
        return total


def process(item: str) -> int:
    return len(load(item)) + helper_{0}(3)


def helper_{0}(n: int) -> int:
    return 0 if n == 0 else helper_{0}(n - 1) + 1
)"},
    {"js", R"(import {{ load, store }} from './util';
import path from 'path';

export class Worker{0} extends Base {{
  constructor(name) {{
    super();
    this.name = name;
  }}
  run(items) {{
    let total = 0;
    for (const item of items) total += process(item);
    store(this.name, total);
    return total;
  }}
}}

export function process(item) {{
  return load(path.join('.', item)).length + helper{0}(3);
}}

const helper{0} = (n) => (n === 0 ? 0 : helper{0}(n - 1) + 1);
)"},
    {"ts", R"(import {{ load, store }} from './util';
import * as path from 'path';

interface Runner{0} {{ run(items: string[]): number; }}

export class Worker{0} extends Base implements Runner{0} {{
  constructor(private name: string) {{ super(); }}
  run(items: string[]): number {{
    let total = 0;
    for (const item of items) total += process(item);
    store(this.name, total);
    return total;
  }}
}}

export function process(item: string): number {{
  return load(path.join('.', item)).length + helper{0}(3);
}}

function helper{0}(n: number): number {{ return n === 0 ? 0 : helper{0}(n - 1) + 1; }}
)"},
    {"tsx", R"(import React from 'react';
import {{ load }} from './util';

interface Props{0} {{ items: string[]; }}

export class List{0} extends React.Component<Props{0}> {{
  render() {{
    return <ul>{{this.props.items.map((item) => <li key={{item}}>{{process(item)}}</li>)}}</ul>;
  }}
}}

export function process(item: string): number {{
  return load(item).length + helper{0}(3);
}}

function helper{0}(n: number): number {{ return n === 0 ? 0 : helper{0}(n - 1) + 1; }}
)"},
    {"go", R"(package work

import (
	"fmt"
	"strings"
)

type Worker{0} struct {{
	ID    int
	Name  string
	Cache map[string]int
}}

func (w *Worker{0}) Run(items []string) int {{
	total := 0
	for _, item := range items {{
		total += process(item)
	}}
	fmt.Println(w.Name, total)
	return total
}}

func process(item string) int {{
	return len(strings.TrimSpace(item)) + helper{0}(3)
}}

func helper{0}(n int) int {{
	if n == 0 {{
		return 0
	}}
	return helper{0}(n-1) + 1
}}
)"},
    {"java", R"(package work;

import java.util.List;
import java.util.Map;

public class Worker{0} extends Base {{
    private String name;
    private Map<String, Integer> cache;

    public Worker{0}(String name) {{ this.name = name; }}

    public int run(List<String> items) {{
        int total = 0;
        for (String item : items) total += process(item);
        Util.store(name, total);
        return total;
    }}

    static int process(String item) {{
        return Util.load(item).length() + helper{0}(3);
    }}

    static int helper{0}(int n) {{ return n == 0 ? 0 : helper{0}(n - 1) + 1; }}
}}
)"},
    {"kt", R"(package work

import kotlin.math.max
import work.util.load

class Worker{0}(val name: String) : Base() {{
    private val cache = mutableMapOf<String, Int>()

    fun run(items: List<String>): Int {{
        var total = 0
        for (item in items) total += process(item)
        store(name, total)
        return total
    }}
}}

fun process(item: String): Int {{
    return max(load(item).length, 0) + helper{0}(3)
}}

fun helper{0}(n: Int): Int = if (n == 0) 0 else helper{0}(n - 1) + 1
)"},
    {"swift", R"(import Foundation

protocol Runner{0} {{ func run(items: [String]) -> Int }}

class Worker{0}: Base, Runner{0} {{
    var name: String
    init(name: String) {{ self.name = name; super.init() }}
    deinit {{ flush() }}

    func run(items: [String]) -> Int {{
        var total = 0
        for item in items {{ total += process(item) }}
        store(name, total)
        return total
    }}
}}

func process(_ item: String) -> Int {{
    return load(item).count + helper{0}(3)
}}

func helper{0}(_ n: Int) -> Int {{ return n == 0 ? 0 : helper{0}(n - 1) + 1 }}
)"},
    {"rb", R"(require 'json'
require_relative 'util'

module Work
  class Worker{0} < Base
    def initialize(name)
      @name = name
    end

    def run(items)
      total = items.sum {{ |item| process(item) }}
      Util.store(@name, total)
      total
    end
  end

  def self.process(item)
    JSON.parse(item).length + helper_{0}(3)
  end

  def self.helper_{0}(n)
    n.zero? ? 0 : helper_{0}(n - 1) + 1
  end
end
)"},
};

struct Corpus {
  fs::path root;
  std::vector<fs::path> files;
  ~Corpus() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// The generated files, made on first use. `corpus().root` is the folder to
// hand to the tool; the files lie in one folder per language, ten per
// subfolder.
const Corpus& corpus() {
  static const Corpus made = [] {
    Corpus c;
    c.root = fs::temp_directory_path() / fmt::format("nuvex-analyze-bench-{}", ::getpid());
    for (const Template& t : kTemplates) {
      for (int i = 0; i < kFilesPerLanguage; ++i) {
        auto dir = c.root / t.extension / fmt::format("part{:02}", i / 10);
        fs::create_directories(dir);
        auto path = dir / fmt::format("file{}.{}", i, t.extension);
        std::ofstream(path, std::ios::binary) << fmt::format(fmt::runtime(t.source), i);
        c.files.push_back(path);
      }
    }
    return c;
  }();
  return made;
}

// `work(i)` for every i below n on min(processors, n) threads.
template <class F>
void on_threads(std::size_t n, F work) {
  std::atomic<std::size_t> next{0};
  auto loop = [&] {
    for (std::size_t i = next++; i < n; i = next++) work(i);
  };
  std::size_t threads = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), n);
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(loop);
  loop();
}

void report_files(benchmark::State& state, std::size_t files) {
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}

// Read and parse every file, nothing more.
void BM_AnalyzeBareParse(benchmark::State& state) {
  const auto& files = corpus().files;
  // The queries are compiled once per process; that is not the parse's cost.
  for (const auto& spec : analyze::languages()) benchmark::DoNotOptimize(&analyze::compiled(spec));
  for (auto _ : state) {
    std::atomic<std::size_t> trees{0};
    on_threads(files.size(), [&](std::size_t i) {
      auto text = nuvex::base::read_file(files[i]);
      if (!text) return;
      auto* spec = analyze::lang_for_ext(files[i].extension().string().substr(1));
      auto tree = nuvex::syntax::parse(*analyze::compiled(*spec).grammar, std::move(*text), std::chrono::seconds(30));
      if (tree) ++trees;
    });
    if (trees != files.size()) state.SkipWithError("a file did not parse");
  }
  report_files(state, files.size());
}
BENCHMARK(BM_AnalyzeBareParse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The parser on the same files: read, parse, and run the four queries.
void BM_AnalyzeParser(benchmark::State& state) {
  const auto& files = corpus().files;
  for (const auto& spec : analyze::languages()) benchmark::DoNotOptimize(&analyze::compiled(spec));
  for (auto _ : state) {
    auto analyses = analyze::analyze_paths(files);
    if (analyses.size() != files.size()) state.SkipWithError("a file was not analysed");
    benchmark::DoNotOptimize(analyses);
  }
  report_files(state, files.size());
}
BENCHMARK(BM_AnalyzeParser)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The whole tool: an overview of every file, and a focus on one symbol.
void run_tool(benchmark::State& state, nuvex::base::Json arguments) {
  const auto& made = corpus();
  analyze::AnalyzeClient client{nuvex::agents::extension_manager::PlatformExtensionContext{}};
  arguments["path"] = made.root.string();
  std::size_t text_bytes = 0;
  for (auto _ : state) {
    auto result = client.call_tool({}, "analyze", arguments, nuvex::base::CancellationToken());
    if (!result || result->is_error.value_or(false) || result->content.size() != 1) {
      state.SkipWithError("analyze failed");
      break;
    }
    text_bytes = std::get<nuvex::mcp::TextContent>(result->content.front()).text.size();
  }
  report_files(state, made.files.size());
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

void BM_AnalyzeToolOverview(benchmark::State& state) { run_tool(state, {{"max_depth", 0}, {"force", true}}); }
BENCHMARK(BM_AnalyzeToolOverview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_AnalyzeToolFocus(benchmark::State& state) {
  run_tool(state, {{"max_depth", 0}, {"force", true}, {"focus", "process"}});
}
BENCHMARK(BM_AnalyzeToolFocus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace analyze_bench
