#include "net/multipart.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/recording_server.hpp"
#include "net/http_client.hpp"

namespace nuvex::net {
namespace {

TEST(MultipartForm, AFilesContentTypeMustBeATypeWithoutLineBreaks) {
  for (const char* good : {"audio/wav", "audio/webm;codecs=opus", "application/octet-stream; q=\"a b\""}) {
    MultipartForm form;
    EXPECT_TRUE(form.file("file", "x", "a.bin", good)) << good;
  }
  for (const char* bad : {"", "audio", "/wav", "audio/", "au dio/wav", "audio/wav\r\nX-Injected: 1", "audio/wav\n"}) {
    MultipartForm form;
    auto added = form.file("file", "x", "a.bin", bad);
    ASSERT_FALSE(added) << bad;
    EXPECT_EQ(added.error().message(), std::string("invalid MIME type: ") + bad);
    EXPECT_TRUE(form.parts().empty());
  }
}

TEST(MultipartForm, AFormFollowsARedirectThatKeepsTheMethodWhole) {
  std::mutex mu;
  std::vector<httplib::MultipartFormDataMap> received;
  fakes::RecordingServer server(
      [&](const httplib::Request& req, httplib::Response& res, const base::CancellationToken&) {
        std::lock_guard lock(mu);
        received.push_back(req.files);
        if (req.path == "/old") {
          res.status = 307;
          res.set_header("Location", "/new");
          return;
        }
        res.set_content("done", "text/plain");
      });
  const std::string audio(300000, '\x5a');
  auto form = std::make_shared<MultipartForm>();
  ASSERT_TRUE(form->file("file", audio, "audio.wav", "audio/wav"));
  form->text("model", "whisper-1");

  HttpClient client;
  auto response = client.send({.method = "POST", .url = server.url("/old"), .multipart = form});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "done");
  ASSERT_EQ(received.size(), 2u);
  for (const auto& parts : received) {
    ASSERT_EQ(parts.count("file"), 1u);
    EXPECT_EQ(parts.find("file")->second.content, audio);  // read again from its start
    EXPECT_EQ(parts.find("file")->second.filename, "audio.wav");
    EXPECT_EQ(parts.find("model")->second.content, "whisper-1");
  }
  EXPECT_NE(server.seen()[1].header("Content-Type").find("multipart/form-data; boundary="), std::string::npos);
}

}  // namespace
}  // namespace nuvex::net
