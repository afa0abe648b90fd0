// A large-file store's pointer in place of a checkpoint: the short text that a repository clone
// leaves where the store's file was never fetched.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace draventa::converter::pytorch {

// The largest pointer file that a large-file store writes.
inline constexpr std::uint64_t kMaxPointerBytes = 1024;

// Checks that the checkpoint at `path`, a regular file of `size` bytes (CheckpointSize), is not
// such a pointer: a text of at most kMaxPointerBytes that starts with the line
// "version https://git-lfs.github.com/spec/v1" and goes on with "oid sha256:<hex>" and
// "size <bytes>". For one, the error "pytorch: the checkpoint is a pointer of <n> bytes that a
// large-file store left in place of the file: its weights (<bytes> bytes) were never fetched"
// (without the figure in parentheses when the pointer gives none). A file that cannot be read is
// let through: reading the checkpoint reports that.
common::Status CheckNotLargeFilePointer(const std::string& path, std::uint64_t size);

}  // namespace draventa::converter::pytorch
