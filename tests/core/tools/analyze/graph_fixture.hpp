#pragma once

// Hand-made parser results for the graph and view tests, so a case shows
// exactly the definitions and calls it is about.

#include <string>
#include <vector>

#include "core/tools/analyze/graph.hpp"
#include "core/tools/analyze/types.hpp"

namespace nuvex::tools::analyze::testing {

inline Symbol fn(std::string name, std::uint32_t line) { return Symbol{std::move(name), line, {}, {}}; }

inline Call call(std::string caller, std::string callee, std::uint32_t line) {
  return Call{std::move(caller), std::move(callee), line};
}

inline FileAnalysis file(std::string path, std::string language, std::vector<Symbol> functions,
                         std::vector<Call> calls = {}, std::size_t loc = 10) {
  FileAnalysis analysis;
  analysis.path = std::move(path);
  analysis.language = std::move(language);
  analysis.loc = loc;
  analysis.functions = std::move(functions);
  analysis.calls = std::move(calls);
  return analysis;
}

// "file:name:line" links joined by " > ", sorted, so chain sets compare whole.
inline std::vector<std::string> chain_texts(const std::vector<Chain>& chains) {
  std::vector<std::string> out;
  for (const auto& chain : chains) {
    std::string text;
    for (const auto& link : chain) {
      if (!text.empty()) text += " > ";
      text += link.file + ":" + link.name + ":" + std::to_string(link.line);
    }
    out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nuvex::tools::analyze::testing
