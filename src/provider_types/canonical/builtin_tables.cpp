#include "provider_types/canonical/builtin_tables.hpp"

#include <utility>
#include <vector>

namespace nuvex::canonical::builtin {

namespace {

std::optional<bool> flag(Flag f) {
  if (f == Flag::Absent) return std::nullopt;
  return f == Flag::True;
}

std::vector<Modality> modalities(Text codes) {
  std::vector<Modality> out;
  out.reserve(codes.size);
  for (char c : text(codes)) {
    switch (c) {
      case 't': out.push_back(Modality::Text); break;
      case 'i': out.push_back(Modality::Image); break;
      case 'a': out.push_back(Modality::Audio); break;
      case 'v': out.push_back(Modality::Video); break;
      default: out.push_back(Modality::Pdf); break;
    }
  }
  return out;
}

std::optional<double> price(const Model& m, int i) {
  if (!(m.priced & (1u << i))) return std::nullopt;
  return m.prices[i];
}

}  // namespace

std::optional<std::string> optional_text(Text t) {
  if (t.offset == kAbsent.offset) return std::nullopt;
  return std::string(text(t));
}

CanonicalModel to_model(const Model& m) {
  CanonicalModel out;
  out.id = text(m.id);
  out.name = text(m.name);
  out.family = optional_text(m.family);
  out.attachment = flag(m.attachment);
  out.reasoning = flag(m.reasoning);
  if (m.has_thinking_mode) out.thinking_mode = m.thinking_mode;
  out.tool_call = m.tool_call;
  out.temperature = flag(m.temperature);
  out.knowledge = optional_text(m.knowledge);
  out.release_date = optional_text(m.release_date);
  out.last_updated = optional_text(m.last_updated);
  out.modalities = {modalities(m.input), modalities(m.output)};
  out.open_weights = flag(m.open_weights);
  out.cost = {price(m, 0), price(m, 1), price(m, 2), price(m, 3)};
  out.limit.context = m.context;
  if (m.has_output_limit) out.limit.output = m.output_limit;
  return out;
}

}  // namespace nuvex::canonical::builtin
