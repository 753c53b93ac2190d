#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "store/config/settings_snapshot.hpp"
#include "platform/keyring.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;
using platform::KeyringError;

template <class T>
T must(ConfigResult<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return T{};
  }
  return std::move(*r);
}

void must(ConfigResult<void> r) {
  if (!r) ADD_FAILURE() << r.error().display();
}

int cache_misses(const base::log::Capture& capture) {
  int n = 0;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Debug && r.message == "secrets cache miss, fetching from storage") ++n;
  return n;
}

bool warned_unavailable(const base::log::Capture& capture) {
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn && r.message == "Keyring unavailable. Using file storage for secrets.")
      return true;
  return false;
}

class SecretsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override { secrets_path_ = Paths::config_dir() / "secrets.yaml"; }

  void TearDown() override {
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void set_env(const std::string& name, const std::string& value) {
    remember_env(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    remember_env(name);
    ::unsetenv(name.c_str());
  }

  std::unique_ptr<Config> file_config() const {
    return std::make_unique<Config>(std::vector{Paths::config_dir() / "config.yaml"}, FileStorage{secrets_path_});
  }
  // A keyring store; the keyring switch is cleared so tests can see a fallback set it.
  std::unique_ptr<Config> keyring_config() {
    unset_env("NUVEX_DISABLE_KEYRING");
    return std::make_unique<Config>(std::vector{Paths::config_dir() / "config.yaml"}, KeyringStorage{"nuvex"});
  }

  const fs::path root_ = root();
  fs::path secrets_path_;
  // The fixture's keyring, the process-wide one during the test.
  fakes::FakeKeyring* const keyring_ = &keyring();

 private:
  void remember_env(const std::string& name) {
    if (saved_env_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_env_;
};

// ---- keyring storage ----

TEST_F(SecretsTest, KeyringItemIsTheWholeMapAndWinsOverTheFile) {
  keyring_->items[{"nuvex", "secrets"}] = R"({"OPENAI_API_KEY":"sk-keyring","n":5})";
  write_file(secrets_path_, "OPENAI_API_KEY: sk-file\n");
  auto config = keyring_config();

  EXPECT_EQ(must(config->get_secret<std::string>("OPENAI_API_KEY")), "sk-keyring");
  EXPECT_EQ(must(config->get_secret<std::int64_t>("n")), 5);

  must(config->set_secret("B", std::string("b")));
  EXPECT_EQ(keyring_->stored(), R"({"B":"b","OPENAI_API_KEY":"sk-keyring","n":5})");
  EXPECT_EQ(read_file(secrets_path_), "OPENAI_API_KEY: sk-file\n");
  EXPECT_EQ(std::getenv("NUVEX_DISABLE_KEYRING"), nullptr);
}

TEST_F(SecretsTest, MissingKeyringItemReadsTheSecretsFile) {
  auto config = keyring_config();
  EXPECT_TRUE(must(config->all_secrets()).empty());
  auto missing = config->get_secret<std::string>("OPENAI_API_KEY");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ConfigError::not_found("OPENAI_API_KEY"));

  write_file(secrets_path_, "OPENAI_API_KEY: sk-file\n");
  config->invalidate_secrets_cache();
  EXPECT_EQ(must(config->get_secret<std::string>("OPENAI_API_KEY")), "sk-file");

  // The first write that reaches the keyring carries the file's content along.
  must(config->set_secret("OTHER", std::string("x")));
  EXPECT_EQ(keyring_->stored(), R"({"OPENAI_API_KEY":"sk-file","OTHER":"x"})");
  EXPECT_EQ(read_file(secrets_path_), "OPENAI_API_KEY: sk-file\n");
  EXPECT_EQ(std::getenv("NUVEX_DISABLE_KEYRING"), nullptr);
}

TEST_F(SecretsTest, UnavailableKeyringFallsBackToTheFileAndSwitchesTheProcessOver) {
  keyring_->get_error = KeyringError::unavailable("no D-Bus session bus");
  keyring_->set_error = KeyringError::unavailable("no D-Bus session bus");
  write_file(secrets_path_, "OLD: kept\n");
  auto config = keyring_config();
  base::log::Capture capture;

  EXPECT_EQ(must(config->get_secret<std::string>("OLD")), "kept");
  EXPECT_STREQ(std::getenv("NUVEX_DISABLE_KEYRING"), "1");
  EXPECT_TRUE(warned_unavailable(capture));

  unset_env("NUVEX_DISABLE_KEYRING");
  must(config->set_secret("NEW", std::string("v")));
  EXPECT_STREQ(std::getenv("NUVEX_DISABLE_KEYRING"), "1");
  EXPECT_EQ(keyring_->stored(), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(secrets_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The fallback write counts as a write: the cache is emptied and refilled from the file.
  EXPECT_EQ(must(config->get_secret<std::string>("NEW")), "v");
  EXPECT_EQ(must(Config::read_secrets_from_file(secrets_path_)),
            (SecretMap{{"NEW", "v"}, {"OLD", "kept"}}));
}

TEST_F(SecretsTest, AKeyringBackForTheWriteKeepsItsMapWhenTheReadFellBack) {
  keyring_->items[{"nuvex", "secrets"}] = R"({"REAL":"sk-real"})";
  keyring_->get_error = KeyringError::unavailable("timeout while the service starts");
  auto config = keyring_config();
  // The read falls back to the (empty) file; the keyring then answers the write.
  must(config->set_secret("NEW", std::string("v")));
  EXPECT_EQ(keyring_->stored(), R"({"REAL":"sk-real"})");
  EXPECT_EQ(must(Config::read_secrets_from_file(secrets_path_)), (SecretMap{{"NEW", "v"}}));
}

TEST_F(SecretsTest, KeyringThatCannotBeOpenedCountsAsUnavailable) {
  keyring_->open_error = KeyringError::unavailable("no D-Bus session bus");
  auto config = keyring_config();
  must(config->set_secret("K", std::string("v")));
  EXPECT_EQ(must(Config::read_secrets_from_file(secrets_path_)), (SecretMap{{"K", "v"}}));
  EXPECT_STREQ(std::getenv("NUVEX_DISABLE_KEYRING"), "1");
}

TEST_F(SecretsTest, OtherKeyringFailuresAreKeyringErrors) {
  write_file(secrets_path_, "K: from-file\n");
  keyring_->get_error = KeyringError::not_utf8();
  auto config = keyring_config();

  auto read = config->all_secrets();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ConfigError::keyring("Data is not UTF-8 encoded"));
  EXPECT_EQ(read.error().display(), "Failed to access keyring: Data is not UTF-8 encoded");
  auto changed = config->set_secret("K", std::string("v"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ConfigError::Kind::KeyringError);
  EXPECT_EQ(read_file(secrets_path_), "K: from-file\n");
  EXPECT_EQ(std::getenv("NUVEX_DISABLE_KEYRING"), nullptr);
}

TEST_F(SecretsTest, FailedKeyringWriteLeavesStorageAndCacheAsTheyWere) {
  keyring_->items[{"nuvex", "secrets"}] = R"({"K":"old"})";
  auto config = keyring_config();
  EXPECT_EQ(must(config->get_secret<std::string>("K")), "old");
  keyring_->set_error = KeyringError::not_utf8();

  auto r = config->set_secret("K", std::string("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::KeyringError);
  const int reads = keyring_->reads;
  EXPECT_EQ(must(config->get_secret<std::string>("K")), "old");
  EXPECT_EQ(keyring_->reads, reads);
  EXPECT_FALSE(fs::exists(secrets_path_));
}

TEST_F(SecretsTest, KeyringPasswordThatIsNotAJsonObjectIsADeserializeErrorWithoutFallback) {
  write_file(secrets_path_, "K: from-file\n");
  for (std::string password : {"not json", "[1,2]", R"("text")"}) {
    SCOPED_TRACE(password);
    keyring_->items[{"nuvex", "secrets"}] = password;
    auto r = keyring_config()->all_secrets();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::DeserializeError);
  }
}

TEST(SecretsKeyringClassificationTest, AvailabilityWordsAnywhereInAnyCase) {
  struct Case {
    std::string_view text;
    bool unavailable;
  };
  for (auto c : std::initializer_list<Case>{
           {"Couldn't access platform secure storage: no D-Bus session bus", true},
           {"Platform secure storage failure: protocol error", true},
           {"GDBus.Error: DBus connection closed", true},
           {"The name org.freedesktop.secrets was not provided by any .service files", true},
           {"No Secret Service is running", true},
           {"Default KEYRING is locked", true},
           {"No matching entry found in secure storage", false},
           {"Data is not UTF-8 encoded", false},
           {"", false},
       }) {
    EXPECT_EQ(Config::is_keyring_availability_error(c.text), c.unavailable) << c.text;
  }
}

// ---- file storage ----

TEST_F(SecretsTest, FileStorageRoundTripsValuesOfEveryShapeOwnerOnly) {
  auto config = file_config();
  const Json nested = Json::parse(R"({"token":"t","scopes":["a","b"],"expires":12,"ok":true,"none":null})");
  must(config->set_secret("mcp_credentials", nested));
  must(config->set_secret("openai_api_key", std::string("sk-lower")));

  struct stat st {};
  ASSERT_EQ(::stat(secrets_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto fresh = file_config();
  EXPECT_EQ(must(fresh->get_secret<Json>("mcp_credentials")), nested);
  EXPECT_EQ(must(fresh->get_secret<std::string>("openai_api_key")), "sk-lower");
  EXPECT_FALSE(fresh->get_secret<std::string>("OPENAI_API_KEY"));
  EXPECT_FALSE(fs::exists(Paths::config_dir() / "config.yaml"));
}

TEST_F(SecretsTest, SecretsFileThatHoldsNothingReadsEmpty) {
  for (std::string text : {"", "# comments only\n", "null\n"}) {
    SCOPED_TRACE(text);
    write_file(secrets_path_, text);
    EXPECT_TRUE(must(Config::read_secrets_from_file(secrets_path_)).empty());
  }
  // The next change writes a mapping in its place.
  must(file_config()->set_secret("K", std::string("v")));
  EXPECT_EQ(must(Config::read_secrets_from_file(secrets_path_)), (SecretMap{{"K", "v"}}));
}

// A colon lost by hand turns the mapping into text or a list that still
// holds the user's keys: it is refused like a file that does not parse,
// never written over.
TEST_F(SecretsTest, SecretsFileThatHoldsNoMappingFailsAndIsKept) {
  for (std::string text : {"OPENAI_API_KEY sk-1234\n", "- OPENAI_API_KEY: sk-1234\n"}) {
    SCOPED_TRACE(text);
    write_file(secrets_path_, text);
    auto read = Config::read_secrets_from_file(secrets_path_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ConfigError::Kind::DeserializeError);
    EXPECT_NE(read.error().display().find(" is not a mapping of names to secrets"), std::string::npos)
        << read.error().display();
    auto changed = file_config()->set_secret("K", std::string("v"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), ConfigError::Kind::DeserializeError);
    EXPECT_EQ(read_file(secrets_path_), text);
  }
}

TEST_F(SecretsTest, MissingOrDanglingSecretsFileIsEmpty) {
  EXPECT_TRUE(must(Config::read_secrets_from_file(secrets_path_)).empty());
  fs::create_directories(secrets_path_.parent_path());
  fs::create_symlink(root_ / "nowhere.yaml", secrets_path_);
  EXPECT_TRUE(must(Config::read_secrets_from_file(secrets_path_)).empty());
}

TEST_F(SecretsTest, BrokenSecretsFileFailsReadsAndChangesAndIsKept) {
  struct Case {
    std::string text;
    ConfigError::Kind kind;
  };
  for (const auto& c : {Case{"K: [unclosed\n", ConfigError::Kind::DeserializeError},
                        Case{"K: v\nK: w\n", ConfigError::Kind::DeserializeError},
                        Case{"K: \xff\xfe\n", ConfigError::Kind::FileError}}) {
    SCOPED_TRACE(c.text);
    write_file(secrets_path_, c.text);
    auto config = file_config();
    auto read = config->all_secrets();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.kind);
    auto changed = config->set_secret("OTHER", std::string("x"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), c.kind);
    EXPECT_EQ(read_file(secrets_path_), c.text);
  }
}

TEST_F(SecretsTest, SecretsPathThatIsADirectoryIsAFileError) {
  fs::create_directories(secrets_path_);
  auto r = Config::read_secrets_from_file(secrets_path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
}

// ---- environment override ----

TEST_F(SecretsTest, EnvironmentTextIsTakenAsItStandsForTextSecrets) {
  // Storage that can't be read proves the environment is consulted alone.
  write_file(secrets_path_, "broken: [\n");
  auto config = file_config();
  for (std::string value : {"sk-123", "12345", "true", "null", "[1]", " spaced ", ""}) {
    SCOPED_TRACE(value);
    set_env("OPENAI_API_KEY", value);
    EXPECT_EQ(must(config->get_secret<std::string>("OPENAI_API_KEY")), value);
  }
}

TEST_F(SecretsTest, EnvironmentTextIsParsedForOtherTargets) {
  write_file(secrets_path_, "broken: [\n");
  auto config = file_config();
  set_env("SOME_SECRET", "12345");
  EXPECT_EQ(must(config->get_secret<Json>("SOME_SECRET")), Json(12345));
  EXPECT_EQ(must(config->get_secret<std::int64_t>("SOME_SECRET")), 12345);
  set_env("SOME_SECRET", R"({"a":"b"})");
  EXPECT_EQ(must(config->get_secret<std::map<std::string, std::string>>("SOME_SECRET")),
            (std::map<std::string, std::string>{{"a", "b"}}));
  set_env("SOME_SECRET", "yes please");
  auto wrong = config->get_secret<bool>("SOME_SECRET");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ConfigError::Kind::DeserializeError);
}

TEST_F(SecretsTest, EnvironmentOverrideIsTheKeyInUpperCase) {
  auto config = file_config();
  must(config->set_secret("openai_api_key", std::string("stored")));
  EXPECT_EQ(must(config->get_secret<std::string>("openai_api_key")), "stored");
  set_env("OPENAI_API_KEY", "from-env");
  EXPECT_EQ(must(config->get_secret<std::string>("openai_api_key")), "from-env");
  // Text that is not UTF-8 counts as unset.
  set_env("OPENAI_API_KEY", "\xff");
  EXPECT_EQ(must(config->get_secret<std::string>("openai_api_key")), "stored");
}

TEST_F(SecretsTest, StoredTextOfDigitsIsText) {
  auto config = file_config();
  must(config->set_secret("PIN", std::string("12345")));
  EXPECT_EQ(must(config->get_secret<std::string>("PIN")), "12345");
  must(config->set_secret("COUNT", 3));
  auto wrong = config->get_secret<std::string>("COUNT");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ConfigError::Kind::DeserializeError);
}

TEST_F(SecretsTest, RequiredSecretFromTheEnvironmentTakesItsCompanionsFromThereToo) {
  auto config = file_config();
  must(config->set_secret_values({{"A_KEY", "stored-a"}, {"B_HEADERS", "stored-b"}, {"C_HOST", "stored-c"}}));
  set_env("C_HOST", "env-c");

  EXPECT_EQ(must(config->get_secrets("A_KEY", {"B_HEADERS", "C_HOST", "MISSING"})),
            (std::map<std::string, std::string>{
                {"A_KEY", "stored-a"}, {"B_HEADERS", "stored-b"}, {"C_HOST", "env-c"}}));

  set_env("A_KEY", "12345");
  EXPECT_EQ(must(config->get_secrets("A_KEY", {"B_HEADERS", "C_HOST"})),
            (std::map<std::string, std::string>{{"A_KEY", "12345"}, {"C_HOST", "env-c"}}));

  auto missing = config->get_secrets("NOPE", {"B_HEADERS"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ConfigError::not_found("NOPE"));
}

// ---- cache ----

TEST_F(SecretsTest, CacheServesReadsUntilAWriteOrAnInvalidation) {
  write_file(secrets_path_, "K: one\n");
  auto config = file_config();
  base::log::Capture capture;

  EXPECT_EQ(must(config->get_secret<std::string>("K")), "one");
  EXPECT_EQ(must(config->get_secret<std::string>("K")), "one");
  EXPECT_EQ(cache_misses(capture), 1);

  // A change behind the store is seen only after the cache is emptied.
  write_file(secrets_path_, "K: two\n");
  EXPECT_EQ(must(config->get_secret<std::string>("K")), "one");
  config->invalidate_secrets_cache();
  EXPECT_EQ(must(config->get_secret<std::string>("K")), "two");
  EXPECT_EQ(cache_misses(capture), 2);

  must(config->set_secret("OTHER", std::string("x")));
  EXPECT_EQ(must(config->get_secret<std::string>("OTHER")), "x");
  EXPECT_EQ(must(config->get_secret<std::string>("K")), "two");
  EXPECT_EQ(cache_misses(capture), 3);
}

TEST_F(SecretsTest, ChangesReadStorageNotTheCache) {
  write_file(secrets_path_, "K: one\n");
  auto config = file_config();
  EXPECT_EQ(must(config->all_secrets()).size(), 1u);
  write_file(secrets_path_, "K: one\nADDED: elsewhere\n");
  must(config->set_secret("MINE", std::string("x")));
  EXPECT_EQ(must(config->all_secrets()),
            (SecretMap{{"ADDED", "elsewhere"}, {"K", "one"}, {"MINE", "x"}}));
}

// ---- changes ----

TEST_F(SecretsTest, BatchWritesAndDeletes) {
  auto config = file_config();
  must(config->set_secret_values({{"A", 1}, {"B", 2}, {"A", 3}, {"C", 4}}));
  EXPECT_EQ(must(config->all_secrets()), (SecretMap{{"A", 3}, {"B", 2}, {"C", 4}}));

  must(config->delete_secret_values({"A", "C", "NEVER_THERE"}));
  EXPECT_EQ(must(config->all_secrets()), (SecretMap{{"B", 2}}));
  must(config->delete_secret("B"));
  EXPECT_TRUE(must(config->all_secrets()).empty());
}

TEST_F(SecretsTest, DeletingAMissingKeyRewritesTheMap) {
  must(file_config()->delete_secret("ABSENT"));
  ASSERT_TRUE(fs::exists(secrets_path_));
  EXPECT_TRUE(must(Config::read_secrets_from_file(secrets_path_)).empty());
}

TEST_F(SecretsTest, EmptyBatchesTouchNeitherStorageNorLock) {
  auto keyring = keyring_config();
  keyring_->open_error = KeyringError::failure("must not be reached");
  must(keyring->set_secret_values({}));
  must(keyring->delete_secret_values({}));
  EXPECT_FALSE(fs::exists(Paths::config_dir()));
}

TEST_F(SecretsTest, SetWritesASecretOrASetting) {
  auto config = file_config();
  must(config->set("API_TOKEN", Json("secret-value"), true));
  must(config->set("NUVEX_MODEL", Json("some-model"), false));
  EXPECT_EQ(must(config->all_secrets()), (SecretMap{{"API_TOKEN", "secret-value"}}));
  EXPECT_EQ(must(config->get_param<std::string>("NUVEX_MODEL")), "some-model");
  EXPECT_FALSE(config->get_param<std::string>("API_TOKEN"));
}

TEST_F(SecretsTest, MutateWritesOnlyWhenChangedAndPassesErrorsOn) {
  auto config = file_config();
  must(config->mutate_secrets([](SecretMap& m) -> base::Result<bool> {
    m["SCRATCH"] = "not kept";
    return false;
  }));
  EXPECT_FALSE(fs::exists(secrets_path_));

  auto failed = config->mutate_secrets([](SecretMap& m) -> base::Result<bool> {
    m["SCRATCH"] = "not kept";
    return std::unexpected(ConfigError::not_found("WANTED").into_error());
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ConfigError::not_found("WANTED"));
  auto foreign = config->mutate_secrets([](SecretMap&) -> base::Result<bool> { return base::fail("bad input"); });
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), ConfigError::deserialize("bad input"));
  EXPECT_FALSE(fs::exists(secrets_path_));

  must(config->mutate_secrets([](SecretMap& m) -> base::Result<bool> {
    m["KEPT"] = true;
    return true;
  }));
  EXPECT_EQ(must(config->all_secrets()), (SecretMap{{"KEPT", true}}));
}

TEST_F(SecretsTest, UpdateSecretStartsFromTheDefaultAndWritesOnlyChanges) {
  auto config = file_config();
  using Codes = std::vector<std::string>;
  auto add = [](std::string code) {
    return [code](Codes& codes) { codes.push_back(code); return std::pair{codes.size(), true}; };
  };
  EXPECT_EQ(must(config->update_secret<Codes>("PENDING", add("c1"))), 1u);
  EXPECT_EQ(must(config->update_secret<Codes>("PENDING", add("c2"))), 2u);
  EXPECT_EQ(must(config->get_secret<Codes>("PENDING")), (Codes{"c1", "c2"}));

  const auto before = read_file(secrets_path_);
  auto peek = [](Codes& codes) { return std::pair{codes.front(), false}; };
  EXPECT_EQ(must(config->update_secret<Codes>("PENDING", peek)), "c1");
  EXPECT_EQ(read_file(secrets_path_), before);

  must(config->set_secret("WRONG", std::string("not a list")));
  auto wrong = config->update_secret<Codes>("WRONG", add("c"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ConfigError::Kind::DeserializeError);
  EXPECT_EQ(must(config->get_secret<std::string>("WRONG")), "not a list");
}

// ---- the lock file ----

// What a dialog that gives up puts back: the files' own bytes (comments and
// all), no file where there was none, and the keyring's old map.
TEST_F(SecretsTest, ASnapshotPutsBackTheSettingsAndTheSecretsAsTheyWere) {
  const fs::path settings = Paths::config_dir() / "config.yaml";
  const std::string settings_text = "# answered a minute ago\nNUVEX_TELEMETRY_ENABLED: true\n";
  const std::string secrets_text = "OPENAI_API_KEY:   sk-old  # mine\n";
  write_file(settings, settings_text);
  write_file(secrets_path_, secrets_text);
  auto config = file_config();
  const auto snapshot = must(SettingsSnapshot::take(*config));
  must(config->set_param("OPENAI_HOST", std::string("http://127.0.0.1:9")));
  must(config->set_secret("OPENAI_API_KEY", std::string("sk-refused")));
  must(snapshot.restore(*config));
  EXPECT_EQ(read_file(settings), settings_text);
  EXPECT_EQ(read_file(secrets_path_), secrets_text);
  EXPECT_EQ(must(config->get_secret<std::string>("OPENAI_API_KEY")), "sk-old");

  fs::remove(settings);
  fs::remove(secrets_path_);
  const auto empty = must(SettingsSnapshot::take(*config));
  must(config->set_param("OPENAI_HOST", std::string("http://127.0.0.1:9")));
  must(config->set_secret("OPENAI_API_KEY", std::string("sk-refused")));
  must(empty.restore(*config));
  EXPECT_FALSE(fs::exists(settings));
  EXPECT_FALSE(fs::exists(secrets_path_));

  keyring_->items[{"nuvex", "secrets"}] = R"({"A":"a"})";
  auto in_keyring = keyring_config();
  const auto held = must(SettingsSnapshot::take(*in_keyring));
  must(in_keyring->set_secret("OPENAI_API_KEY", std::string("sk-refused")));
  must(held.restore(*in_keyring));
  EXPECT_EQ(keyring_->stored(), R"({"A":"a"})");
  EXPECT_FALSE(fs::exists(secrets_path_));
}

// Another process (here another store on the same files) that writes while
// the dialog runs keeps what it wrote; only the dialog's own keys go back,
// in both storages. A key both changed goes back to the dialog's old value.
TEST_F(SecretsTest, ASnapshotPutsBackOnlyItsOwnChangesAndKeepsAnotherWritersOnes) {
  const fs::path settings = Paths::config_dir() / "config.yaml";
  for (bool keyring : {false, true}) {
    SCOPED_TRACE(keyring ? "keyring" : "file");
    write_file(settings, "# mine\nNUVEX_TELEMETRY_ENABLED: true\n");
    write_file(secrets_path_, "OPENAI_API_KEY: sk-old\n");
    keyring_->items[{"nuvex", "secrets"}] = R"({"OPENAI_API_KEY":"sk-old"})";
    auto dialog = keyring ? keyring_config() : file_config();
    auto other = keyring ? keyring_config() : file_config();
    const auto snapshot = must(SettingsSnapshot::take(*dialog));
    must(dialog->set_param("OPENAI_HOST", std::string("http://127.0.0.1:9")));
    must(dialog->set_secret("OPENAI_API_KEY", std::string("sk-refused")));
    must(other->set_param("NUVEX_MODE", std::string("chat")));
    must(other->set_secret("gateway_pending_codes", std::string("CODE")));
    must(snapshot.restore(*dialog));

    auto fresh = keyring ? keyring_config() : file_config();
    EXPECT_EQ(must(fresh->get_secret<std::string>("OPENAI_API_KEY")), "sk-old");
    EXPECT_EQ(must(fresh->get_secret<std::string>("gateway_pending_codes")), "CODE");
    EXPECT_FALSE(fresh->get_param<std::string>("OPENAI_HOST"));
    EXPECT_EQ(must(fresh->get_param<std::string>("NUVEX_MODE")), "chat");
    EXPECT_EQ(must(fresh->get_param<bool>("NUVEX_TELEMETRY_ENABLED")), true);
    fs::remove(settings);
    fs::remove(secrets_path_);
    keyring_->items.clear();
  }
}

TEST_F(SecretsTest, LockFileIsHeldAcrossTheReadModifyWriteInBothModes) {
  for (bool keyring : {false, true}) {
    SCOPED_TRACE(keyring ? "keyring" : "file");
    auto config = keyring ? keyring_config() : file_config();
    const fs::path lock_path = secrets_path_.string() + ".lock";
    bool held = false;
    must(config->mutate_secrets([&](SecretMap&) -> base::Result<bool> {
      // flock locks belong to the open file, so a second open conflicts even in this process.
      int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
      held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
      return true;
    }));
    EXPECT_TRUE(held);
    EXPECT_EQ(read_file(lock_path), "");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

TEST_F(SecretsTest, SymlinkedSecretsFileIsWrittenThroughAndLockedBesideItsTarget) {
  const fs::path real = root_ / "elsewhere" / "real.yaml";
  write_file(real, "K: v\n");
  fs::create_directories(secrets_path_.parent_path());
  fs::create_symlink(real, secrets_path_);

  must(file_config()->set_secret("ADDED", std::string("x")));
  EXPECT_TRUE(fs::is_symlink(secrets_path_));
  EXPECT_EQ(must(Config::read_secrets_from_file(real)), (SecretMap{{"ADDED", "x"}, {"K", "v"}}));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "real.yaml.lock"));
  EXPECT_FALSE(fs::exists(secrets_path_.string() + ".lock"));
}

// ---- two processes ----

constexpr int kKeysPerProcess = 50;
constexpr const char* kChildPrefixVar = "NUVEX_SECRETS_TEST_CHILD_PREFIX";
constexpr const char* kChildGoFdVar = "NUVEX_SECRETS_TEST_CHILD_GO_FD";

// Run only as a child of the test below.
TEST(SecretsChildProcess, DISABLED_AddsItsKeys) {
  const char* prefix = std::getenv(kChildPrefixVar);
  const char* go_fd = std::getenv(kChildGoFdVar);
  if (!prefix || !go_fd) GTEST_SKIP() << "started by TwoProcessesAddingKeysAtOnceKeepBoth";
  // Start together: wait until the parent closes the pipe.
  char byte;
  while (::read(std::atoi(go_fd), &byte, 1) > 0) {
  }
  Config config({Paths::config_dir() / "config.yaml"}, FileStorage{Paths::config_dir() / "secrets.yaml"});
  for (int i = 0; i < kKeysPerProcess; ++i)
    ASSERT_TRUE(config.set_secret(std::string(prefix) + std::to_string(i), i));
}

TEST_F(SecretsTest, TwoProcessesAddingKeysAtOnceKeepBoth) {
  // Only the read end is inherited, so the children see end-of-file once the parent closes its end.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(go[0], F_SETFD, 0), 0);
  set_env(kChildGoFdVar, std::to_string(go[0]));
  std::vector<pid_t> children;
  for (std::string prefix : {"first_", "second_"}) {
    set_env(kChildPrefixVar, prefix);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=SecretsChildProcess.DISABLED_AddsItsKeys";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  auto all = must(file_config()->all_secrets());
  EXPECT_EQ(all.size(), 2u * kKeysPerProcess);
  for (std::string prefix : {"first_", "second_"})
    for (int i = 0; i < kKeysPerProcess; ++i) EXPECT_EQ(all[prefix + std::to_string(i)], Json(i)) << prefix << i;
}

}  // namespace
}  // namespace nuvex::config
