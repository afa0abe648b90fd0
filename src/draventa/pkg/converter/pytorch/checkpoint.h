// Reading PyTorch checkpoint files ("pytorch_model.bin") in their three layouts:
//   - zip (torch.save's default since 1.6): "<archive>/data.pkl" plus one "<archive>/data/<key>"
//     member per storage, whatever the archive folder is called;
//   - legacy: the pickles of the magic number, the protocol version and the system information,
//     then the pickled object, then the list of storage keys, then each storage as its element
//     count and raw bytes;
//   - tar (the oldest): members "storages", "tensors" and "pickle".
// Every storage length, tensor offset, size and stride is checked against the bytes really present,
// so a short or hostile file gives an error and never a read outside a buffer. Reading has the
// budget of budget.h: what it takes in and builds may not pass kBudgetFactor times the file's size
// plus kBudgetAllowance, whatever the layout (a deflated member, members whose data overlap, a
// pickle that rebuilds one shared structure many times); past it the file is refused.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "draventa/pkg/converter/pytorch/budget.h"
#include "draventa/pkg/converter/pytorch/pickle.h"

namespace draventa::converter::pytorch {

enum class Layout { kZip, kLegacy, kTar };

// A decoded checkpoint: the top object with every tensor's storage loaded and checked, and the
// budget of its reading, which whatever copies its values out charges further.
class Checkpoint {
 public:
  Checkpoint(Document doc, Value* root, Layout layout, Budget budget)
      : doc_(std::move(doc)), root_(root), layout_(layout), budget_(budget) {}
  Checkpoint(Checkpoint&&) = default;
  Checkpoint& operator=(Checkpoint&&) = default;

  const Value& root() const { return *root_; }
  Layout layout() const { return layout_; }
  Document& document() { return doc_; }
  Budget& budget() { return budget_; }

 private:
  Document doc_;
  Value* root_;
  Layout layout_;
  Budget budget_;
};

// Reads the checkpoint at `path`. Errors read "pytorch: checkpoint \"<path>\": <cause>".
common::Result<Checkpoint> ReadCheckpoint(const std::string& path);

// The size in bytes of the checkpoint file at `path`, without reading it; an error (a file that
// cannot be opened, or a folder) reads as ReadCheckpoint's would.
common::Result<std::uint64_t> CheckpointSize(const std::string& path);

}  // namespace draventa::converter::pytorch
