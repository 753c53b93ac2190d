#pragma once

// Mode "assemble": the clips an assembly manifest lists, laid end to end on
// one timeline, every picture fitted upright into one frame size, with a
// voice and a repeated music bed under it, written as one MP4 file (or M4A
// when no clip has a picture).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"

namespace vestrel {

struct ClipEntry {
  std::optional<std::string> path;  // none when "path" is not a text
  std::optional<double> start;
  std::optional<double> duration;
};

struct Manifest {
  std::vector<ClipEntry> clips;
  double width = 1280;
  double height = 720;
  bool keep_clip_audio = true;
  std::optional<std::string> voice;
  std::optional<std::string> music;
};

// The manifest's JSON text read into its entries: "Invalid local assembly
// manifest" for a shape that is not one, "Assembly size exceeds1080p" for a
// frame out of range. A key of the wrong type counts as absent.
Result<Manifest> parse_manifest(std::string_view text);

Result<Json> run_assemble(const Invocation& job);

}  // namespace vestrel
