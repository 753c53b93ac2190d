// The preference and dictation methods through `nuvex acp`, driven by the
// protocol library's own client (dictation_methods.mjs, run with node).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;

const fs::path kScripts = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp";

TEST(DictationMethodsEndToEnd, PreferencesAreCheckedBeforeTheyAreWrittenAndARecordingReachesTheService) {
  std::mutex mu;
  std::vector<httplib::MultipartFormDataMap> uploads;
  fakes::RecordingServer service(
      [&](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
        std::lock_guard lock(mu);
        uploads.push_back(req.files);
        res.set_content(R"({"text":"hello from the fake"})", "application/json");
      });

  fakes::TempDir root("dictation-methods-e2e");
  const fs::path config_file = root.path() / "config" / "config.yaml";
  const std::string before = "# kept as written\nGROQ_TRANSCRIPTION_MODEL:  whisper-large-v3\n";
  fakes::write_file(config_file, before);
  fakes::write_file(root.path() / "config" / "secrets.yaml", "OPENAI_API_KEY: sk-e2e\n");
  const fs::path record = root.path() / "record";
  const std::vector<std::string> args = {
      (kScripts / "dictation_methods.mjs").string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"};

  const auto run = cli::testing::run_nuvex(
      root.path(), args, {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"OPENAI_HOST", service.origin()}}, "node");
  ASSERT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");

  ASSERT_EQ(uploads.size(), 1u);
  const auto& file = uploads[0].find("file")->second;
  EXPECT_EQ(file.filename, "audio.wav");
  EXPECT_EQ(file.content_type, "audio/wav");
  EXPECT_TRUE(file.content.starts_with(std::string("RIFF\0\0\0\0WAVE", 12)));
  EXPECT_EQ(uploads[0].find("model")->second.content, "whisper-1");

  const auto settings = base::yaml_to_json(fakes::read_file(config_file)).value();
  EXPECT_EQ(settings["NUVEX_AUTO_COMPACT_THRESHOLD"], 0.5);
  EXPECT_EQ(settings["GROQ_TRANSCRIPTION_MODEL"], "whisper-large-v3");
}

}  // namespace
}  // namespace nuvex::acp
