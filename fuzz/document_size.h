// What a decoded pickle document holds, counted from its parts (each value with its items,
// entries and text, each storage with its key, each tensor with its sizes and strides): a lower
// bound of its memory that the reading budget must cover, independent of how the decoder counts.
#pragma once

#include <cstdint>

#include "draventa/pkg/converter/pytorch/pickle.h"

inline std::uint64_t DocumentSize(const draventa::converter::pytorch::Document& doc) {
  namespace pt = draventa::converter::pytorch;
  std::uint64_t bytes = 0;
  for (const pt::Value& v : doc.values()) {
    bytes += sizeof(pt::Value);
    switch (v.kind()) {
      case pt::Value::Kind::kBigInt:
      case pt::Value::Kind::kString:
      case pt::Value::Kind::kBytes: bytes += v.text().size(); break;
      case pt::Value::Kind::kTuple:
      case pt::Value::Kind::kList:
      case pt::Value::Kind::kSet: bytes += v.items().size() * sizeof(pt::Value*); break;
      case pt::Value::Kind::kDict:
      case pt::Value::Kind::kOrderedDict: bytes += v.entries().size() * 2 * sizeof(pt::Value*); break;
      default: break;
    }
  }
  for (const pt::Storage& s : doc.storages()) bytes += sizeof(pt::Storage) + s.key().size();
  for (const pt::Tensor& t : doc.tensors()) {
    bytes += sizeof(pt::Tensor) + (t.sizes.size() + t.strides.size()) * sizeof(std::int64_t);
  }
  return bytes;
}
