#pragma once

// Vendor replies are read with `base/record_codec.hpp` tables like every
// other record. A member declared `Loose<T>` (with `codec::defaulted`) reads
// as absent when it is missing, null or of another type: vendors add, null
// out and retype members that are only hints to us, and one odd member must
// not fail a reply. Members whose type matters are plain fields and fail
// with the codec's error.
//
//   struct Entry { Loose<std::string> id; };
//   constexpr auto kEntry = codec::record<Entry>("Entry", codec::defaulted("id", &Entry::id));

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::providers {

template <class T>
struct Loose {
  std::optional<T> value;
  // The key was there with a value other than null.
  bool sent = false;
  // The key was there, null included.
  bool present = false;

  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  T& operator*() { return *value; }
  const T* operator->() const { return &*value; }
  T* operator->() { return &*value; }
};

template <class T>
base::Result<Loose<T>> from_json(base::Json& v, base::Tag<Loose<T>>) {
  Loose<T> out{.value = std::nullopt, .sent = !v.is_null(), .present = true};
  if (auto read = from_json(v, base::Tag<T>{})) out.value = std::move(*read);
  return out;
}

// The record a reply reads as, or nothing when it is not one; the reply
// itself is left as it was.
template <class T>
std::optional<T> read_loose(const base::Json& v) {
  base::Json copy = v;
  auto read = from_json(copy, base::Tag<T>{});
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The error object vendors put in a reply ({"error": {"message": ..., "type": ..., "code": ...}}).
struct VendorError {
  Loose<std::string> message;
  Loose<std::string> type;
  Loose<std::string> code;
};
base::Result<VendorError> from_json(base::Json& v, base::Tag<VendorError>);

// One entry of a {"data": [{"id": ...}]} model list.
struct ModelEntry {
  Loose<std::string> id;
};
base::Result<ModelEntry> from_json(base::Json& v, base::Tag<ModelEntry>);

// A model list as the OpenAI-style endpoints send it, or the error sent instead.
struct ModelListing {
  Loose<VendorError> error;
  Loose<std::vector<Loose<ModelEntry>>> data;
};
base::Result<ModelListing> from_json(base::Json& v, base::Tag<ModelListing>);

// A model list of the {"models": [{"name": ...}]} shape.
struct NamedModel {
  Loose<std::string> name;
};
base::Result<NamedModel> from_json(base::Json& v, base::Tag<NamedModel>);
struct NamedModelList {
  Loose<std::vector<Loose<NamedModel>>> models;
};
base::Result<NamedModelList> from_json(base::Json& v, base::Tag<NamedModelList>);

// The members of a whole (not streamed) chat reply read beside its message;
// the usage is handed on as it came to the format's own usage reader.
struct WholeReply {
  Loose<base::Json> usage;
  Loose<std::string> model;
};
base::Result<WholeReply> from_json(base::Json& v, base::Tag<WholeReply>);

// The ids of the entries that have one, sorted.
std::vector<std::string> sorted_ids(const std::vector<Loose<ModelEntry>>& entries);

}  // namespace nuvex::providers
