#include "media_tool/vestrel.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "media_tool/modules.hpp"
#include "media_tool/read_input.hpp"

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

// The folder of the program's own file, its links resolved; empty when the
// system does not say.
std::string program_folder() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The entry table `symbol` of the module `file`, opened on first use and
// kept open until the program exits. The module is named by its path from
// the program's own folder, so no search path can offer another.
template <class Table>
Result<const Table*> load_module(const char* file, const char* symbol) {
  const std::string folder = program_folder();
  if (folder.empty()) return fail(std::string("Job module unavailable: ") + file + ": the program's folder is unknown");
  const std::string path = folder + "/" VESTREL_MODULE_PATH "/" + file;
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  const void* table = handle ? ::dlsym(handle, symbol) : nullptr;
  if (!table) {
    const char* why = ::dlerror();
    return fail("Job module unavailable: " + (why ? std::string(why) : path));
  }
  return static_cast<const Table*>(table);
}

Result<const MediaModule*> media_module() {
  return load_module<MediaModule>(VESTREL_MEDIA_MODULE, "vestrel_media_module");
}
Result<const PdfModule*> pdf_module() { return load_module<PdfModule>(VESTREL_PDF_MODULE, "vestrel_pdf_module"); }
Result<const OcrModule*> ocr_module() { return load_module<OcrModule>(VESTREL_OCR_MODULE, "vestrel_ocr_module"); }

// The recognition "pdf-ocr" hands its pages to: the OCR module is opened only
// when a page has next to no text of its own.
Result<std::string> recognize_in_module(const Picture& picture, std::string_view program) {
  const OcrModule* ocr = VESTREL_TRY(ocr_module());
  return ocr->recognize(picture, program);
}

}  // namespace

Result<Json> run(std::vector<std::string> args, std::string program) {
  if (args.size() < 3) return fail("Expected inspect|frames|chunks projectRoot input [output bounds]");
  Root root = Root::open(args[1]);
  std::string input = resolve(args[2]);
  Invocation job{std::move(args), std::move(program), std::move(root), std::move(input)};
  const std::string& mode = job.args[0];

  if (mode == "image-ocr") return VESTREL_TRY(ocr_module())->run_image_ocr(job);
  if (mode == "pdf-read" || mode == "pdf-ocr")
    return VESTREL_TRY(pdf_module())->run_pdf(job, mode == "pdf-ocr" ? recognize_in_module : nullptr);
  if (mode == "assemble") {
    if (job.args.size() != 4) return fail("Expected assemble root manifest output");
    return VESTREL_TRY(media_module())->run_assemble(job);
  }

  if (is_media_mode(mode)) {
    // A device or pipe under a media name would feed the demuxer for ever.
    auto opened = open_regular(job.root, job.input);
    if (opened) return VESTREL_TRY(media_module())->run_media(job, std::move(*opened));
  }
  return fail("Input outside project grant or unsupported operation");
}

namespace {

// The job and the writing of its result; what a library throws still ends
// the job with its one line.
Result<void> run_and_write(std::vector<std::string> args, std::string program) {
  return failure_on_throw([&]() -> Result<void> {
    const Json result = VESTREL_TRY(run(std::move(args), std::move(program)));
    return write_stdout(VESTREL_TRY(serialize(result)));
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto done = run_and_write(std::move(args), argc > 0 ? argv[0] : "");
  if (done) return 0;
  write_failure(done.error());
  return 1;
}

}  // namespace vestrel
