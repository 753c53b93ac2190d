#include "media_tool/vestrel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "media_tool/assemble.hpp"
#include "media_tool/chunks.hpp"
#include "media_tool/frames.hpp"
#include "media_tool/media.hpp"
#include "media_tool/slides_pdf.hpp"

namespace vestrel {

namespace {

bool is_media_mode(const std::string& mode) {
  return mode == "inspect" || mode == "frames" || mode == "events" || mode == "chunks";
}

void write_failure(const Failure& failure) {
  const std::string line = "Vestrel: " + failure.description + "\n";
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The media modes, from the opened input onwards.
Result<Json> run_media(const Invocation& job, Fd input) {
  MediaFile media = VESTREL_TRY(MediaFile::open(std::move(input), job.input));
  Json summary = Json::object();
  summary["source"] = job.input;
  summary["duration"] = media.duration();
  summary["video"] = !media.video().empty();
  summary["audio"] = !media.audio().empty();
  const std::string& mode = job.args[0];
  if (mode == "inspect") return summary;

  Fd folder = VESTREL_TRY(output_folder(job));
  if (mode == "chunks") return run_chunks(job, media, std::move(summary), folder);
  return run_frames(job, media, std::move(summary), folder, mode == "events");
}

}  // namespace

Result<Json> run(std::vector<std::string> args, std::string program) {
  if (args.size() < 3) return fail("Expected inspect|frames|chunks projectRoot input [output bounds]");
  Root root = Root::open(args[1]);
  std::string input = resolve(args[2]);
  Invocation job{std::move(args), std::move(program), std::move(root), std::move(input)};
  const std::string& mode = job.args[0];

  if (mode == "image-ocr") return run_image_ocr(job);
  if (mode == "pdf-read" || mode == "pdf-ocr") return run_pdf(job, mode == "pdf-ocr");
  if (mode == "assemble") {
    if (job.args.size() != 4) return fail("Expected assemble root manifest output");
    return run_assemble(job);
  }

  if (is_media_mode(mode)) {
    // Without O_NONBLOCK a pipe planted under a media name would hold the
    // job until something writes to it; media are read blocking again.
    auto opened = job.root.open_below(job.input, O_RDONLY | O_NONBLOCK);
    if (opened) {
      ::fcntl(opened->get(), F_SETFL, ::fcntl(opened->get(), F_GETFL) & ~O_NONBLOCK);
      return run_media(job, std::move(*opened));
    }
  }
  return fail("Input outside project grant or unsupported operation");
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = run(std::move(args), argc > 0 ? argv[0] : "");
  if (result) {
    auto bytes = serialize(*result);
    if (bytes) {
      auto written = write_stdout(*bytes);
      if (written) return 0;
      result = std::unexpected(written.error());
    } else {
      result = std::unexpected(bytes.error());
    }
  }
  write_failure(result.error());
  return 1;
}

}  // namespace vestrel
