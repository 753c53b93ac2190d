#include "platform/keyring.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_keyring.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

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

  const fakes::TempDir temp_{"nuvex-keyring"};
  const fs::path dir_ = temp_.path();
  nuvex::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  nuvex::testing::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.c_str()};
};

TEST_F(NoSessionBusTest, NoAddressAndNoRuntimeBusIsUnavailable) {
  // Without a bus there is nothing to ask, so libsecret and GLib stay unloaded.
  const auto libsecret_loaded = [] {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
  };
  const bool loaded_before = libsecret_loaded();
  expect_every_call_unavailable();
  if (!loaded_before) {
    EXPECT_FALSE(libsecret_loaded());
  }
}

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

TEST(KeyringBackendTest, ReplacementIsProcessWideAndRestorable) {
  auto fake = std::make_shared<fakes::FakeKeyring>();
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
