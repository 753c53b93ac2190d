#include "providers/replies/reply_records.hpp"

#include <algorithm>

#include "base/record_codec.hpp"

namespace nuvex::providers {

namespace codec = base::codec;

namespace {

constexpr auto kVendorError = codec::record<VendorError>("VendorError", codec::defaulted("message", &VendorError::message),
                                                         codec::defaulted("type", &VendorError::type),
                                                         codec::defaulted("code", &VendorError::code))
                                  .objects_only();

constexpr auto kModelEntry =
    codec::record<ModelEntry>("ModelEntry", codec::defaulted("id", &ModelEntry::id)).objects_only();

constexpr auto kModelListing = codec::record<ModelListing>("ModelListing",
                                                           codec::defaulted("error", &ModelListing::error),
                                                           codec::defaulted("data", &ModelListing::data))
                                   .objects_only();

constexpr auto kNamedModel =
    codec::record<NamedModel>("NamedModel", codec::defaulted("name", &NamedModel::name)).objects_only();

constexpr auto kNamedModelList =
    codec::record<NamedModelList>("NamedModelList", codec::defaulted("models", &NamedModelList::models)).objects_only();

constexpr auto kWholeReply = codec::record<WholeReply>("WholeReply", codec::defaulted("usage", &WholeReply::usage),
                                                       codec::defaulted("model", &WholeReply::model))
                                 .objects_only();

}  // namespace

base::Result<VendorError> from_json(base::Json& v, base::Tag<VendorError>) { return codec::read(kVendorError, v); }
base::Result<ModelEntry> from_json(base::Json& v, base::Tag<ModelEntry>) { return codec::read(kModelEntry, v); }
base::Result<ModelListing> from_json(base::Json& v, base::Tag<ModelListing>) { return codec::read(kModelListing, v); }
base::Result<WholeReply> from_json(base::Json& v, base::Tag<WholeReply>) { return codec::read(kWholeReply, v); }
base::Result<NamedModel> from_json(base::Json& v, base::Tag<NamedModel>) { return codec::read(kNamedModel, v); }
base::Result<NamedModelList> from_json(base::Json& v, base::Tag<NamedModelList>) {
  return codec::read(kNamedModelList, v);
}

std::vector<std::string> sorted_ids(const std::vector<Loose<ModelEntry>>& entries) {
  std::vector<std::string> ids;
  ids.reserve(entries.size());
  for (const auto& entry : entries)
    if (entry && entry->id) ids.push_back(*entry->id);
  std::ranges::sort(ids);
  return ids;
}

}  // namespace nuvex::providers
