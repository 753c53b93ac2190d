// The developer and code-analysis extensions beside the bare work they wrap,
// each pair in one run:
//  - the shell tool streaming a large output vs the same command sent to
//    /dev/null (wall time and peak memory growth);
//  - `edit` of one line in a large file vs a bare read and atomic write-back;
//  - `analyze` of generated sources in ten languages vs a bare parse of them.

#include <benchmark/benchmark.h>

// ---- shell ----

// ---- edit ----

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "core/agents/platform_extensions/developer/edit.hpp"

namespace edit_bench {

namespace dev = nuvex::agents::platform_extensions::developer;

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
    for (std::size_t i = 0; text.size() < size; ++i) {
      if (text.size() >= size / 2 && text.find("MARKER") == std::string::npos) text += "    MARKER_A();\n";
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
