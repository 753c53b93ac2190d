#include "platform/keyring.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace nuvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(KeyringErrorTest, DisplayTextsAreTheOnesCallersClassify) {
  EXPECT_EQ(KeyringError::not_found().display(), "No matching entry found in secure storage");
  EXPECT_EQ(KeyringError::unavailable("no bus").display(), "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(KeyringError::failure("bad reply").display(), "Platform secure storage failure: bad reply");
  EXPECT_EQ(KeyringError::not_utf8().display(), "Data is not UTF-8 encoded");
}

class NoSessionBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuvex-keyring-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A socket file nobody listens on, as a crashed bus daemon leaves behind.
  fs::path stale_socket(const std::string& name) {
    fs::path p = dir_ / name;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    return p;
  }

  static void expect_unavailable(const KeyringError& e) {
    EXPECT_EQ(e.kind(), KeyringError::Kind::Unavailable);
    EXPECT_TRUE(e.display().starts_with("Couldn't access platform secure storage: ")) << e.display();
  }

  static void expect_every_call_unavailable() {
    auto backend = make_secret_service_backend();
    auto item = backend->open("nuvex-test", "secrets");
    ASSERT_TRUE(item) << item.error().display();
    auto got = (*item)->get_password();
    ASSERT_FALSE(got);
    expect_unavailable(got.error());
    auto set = (*item)->set_password("{}");
    ASSERT_FALSE(set);
    expect_unavailable(set.error());
    auto del = (*item)->delete_item();
    ASSERT_FALSE(del);
    expect_unavailable(del.error());
  }

  fs::path dir_;
};

TEST_F(NoSessionBusTest, NoAddressAndNoRuntimeBusIsUnavailable) { expect_every_call_unavailable(); }

TEST_F(NoSessionBusTest, StaleRuntimeBusSocketIsUnavailable) {
  stale_socket("bus");
  expect_every_call_unavailable();
}

TEST_F(NoSessionBusTest, AddressesWhoseSocketsDontAnswerAreUnavailable) {
  stale_socket("a bus");
  for (std::string address : {"unix:path=" + (dir_ / "missing").string(),
                              "unix:path=" + (dir_ / "a%20bus").string() + ",guid=0123",
                              "unix:path=" + (dir_ / "missing").string() + ";unix:path=" + (dir_ / "a bus").string()}) {
    SCOPED_TRACE(address);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    expect_every_call_unavailable();
  }
}

class FixedBackend final : public KeyringBackend {
 public:
  KeyringResult<std::unique_ptr<KeychainItem>> open(std::string_view, std::string_view) override {
    return std::unexpected(KeyringError::failure("fixed"));
  }
};

TEST(KeyringBackendTest, ReplacementIsProcessWideAndRestorable) {
  auto fake = std::make_shared<FixedBackend>();
  auto previous = replace_keyring_backend(fake);
  EXPECT_EQ(keyring_backend(), fake);
  EXPECT_EQ(replace_keyring_backend(nullptr), fake);
  auto restored = keyring_backend();
  ASSERT_NE(restored, nullptr);
  EXPECT_NE(restored, fake);
  replace_keyring_backend(previous);
}

}  // namespace
}  // namespace nuvex::platform
