// Reading PyTorch checkpoint files ("pytorch_model.bin") in their three layouts:
//   - zip (torch.save's default since 1.6): "<archive>/data.pkl" plus one "<archive>/data/<key>"
//     member per storage, whatever the archive folder is called;
//   - legacy: the pickles of the magic number, the protocol version and the system information,
//     then the pickled object, then the list of storage keys, then each storage as its element
//     count and raw bytes;
//   - tar (the oldest): members "storages", "tensors" and "pickle".
// Every storage length, tensor offset, size and stride is checked against the bytes really present,
// so a short or hostile file gives an error and never a read outside a buffer.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "draventa/pkg/converter/pytorch/pickle.h"

namespace draventa::converter::pytorch {

enum class Layout { kZip, kLegacy, kTar };

// A decoded checkpoint: the top object with every tensor's storage loaded and checked.
class Checkpoint {
 public:
  Checkpoint(Document doc, Value* root, Layout layout)
      : doc_(std::move(doc)), root_(root), layout_(layout) {}
  Checkpoint(Checkpoint&&) = default;
  Checkpoint& operator=(Checkpoint&&) = default;

  const Value& root() const { return *root_; }
  Layout layout() const { return layout_; }
  Document& document() { return doc_; }

 private:
  Document doc_;
  Value* root_;
  Layout layout_;
};

// Reads the checkpoint at `path`. Errors read "pytorch: checkpoint \"<path>\": <cause>".
common::Result<Checkpoint> ReadCheckpoint(const std::string& path);

// The size in bytes of the checkpoint file at `path`, without reading it; an error (a file that
// cannot be opened, or a folder) reads as ReadCheckpoint's would.
common::Result<std::uint64_t> CheckpointSize(const std::string& path);

}  // namespace draventa::converter::pytorch
