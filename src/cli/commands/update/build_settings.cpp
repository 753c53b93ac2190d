// Only this file sees the NUVEX_RELEASE_* values, so changing one rebuilds
// one object.

#include "cli/commands/update/release.hpp"
#include "sigstore/verify.hpp"

#if NUVEX_CUSTOM_TRUSTED_ROOT
#include "cli/commands/update/embedded_root.hpp"
#endif

namespace nuvex::cli::update {

ReleaseSettings built_in_release_settings() {
  ReleaseSettings settings;
  settings.release_host = NUVEX_RELEASE_HOST;
  settings.api_host = NUVEX_RELEASE_API_HOST;
  settings.identity_host = NUVEX_RELEASE_HOST;
  settings.repository = NUVEX_RELEASE_REPOSITORY;
  settings.oidc_issuer = NUVEX_RELEASE_OIDC_ISSUER;
  settings.archive_name = NUVEX_RELEASE_ARCHIVE;
#if NUVEX_CUSTOM_TRUSTED_ROOT
  settings.trusted_root = std::string(configured_trusted_root().front().text);
#else
  settings.trusted_root = std::string(sigstore::embedded_trusted_root());
#endif
  return settings;
}

}  // namespace nuvex::cli::update
