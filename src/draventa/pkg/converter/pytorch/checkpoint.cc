/*
 * Reads a PyTorch checkpoint in one of three layouts into a Document of values, storages and
 * tensors. ReadAny looks at the first 512 bytes: a zip signature goes to ZipReader, a tar header
 * to TarReader, and anything else is read as the legacy layout of consecutive pickles followed by
 * raw storage bytes. Each reader decodes pickles with a persistent_load callback that creates
 * storages through a StorageTable, and fills the storages' bytes with ReadStorage. Each then calls
 * Finish to point views into their roots and check tensor bounds. Every byte is charged to one
 * Budget per file, which the resulting Checkpoint carries.
 */
#include "draventa/pkg/converter/pytorch/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "common/strings.h"
#include "draventa/pkg/converter/pytorch/archive_library.h"
#include "draventa/pkg/converter/pytorch/buffer.h"

namespace draventa::converter::pytorch {

namespace {

using common::Error;
using common::Result;
using common::Sprintf;
using common::Status;

// The read size for archives: large reads for large files, small ones for small files.
size_t BlockSize(uint64_t file_size) {
  // Example: a 5 KiB file is read in 16 KiB blocks, a 300 KiB file in 300 KiB blocks, and anything
  // over 1 MiB in 1 MiB blocks.
  return static_cast<size_t>(std::clamp<uint64_t>(file_size, 1 << 14, 1 << 20));
}

// A deflated member expands at most about this much.
constexpr uint64_t kMaxExpansion = 1100;

// The magic number of the legacy layout, 0x1950a86a20f9469cfc6c, as pickled (little-endian).
constexpr unsigned char kLegacyMagic[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
// The second pickle of a legacy file must decode to exactly this integer.
constexpr int64_t kLegacyProtocol = 1001;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The opened libarchive; only called once an archive has been made, that is after
// LoadArchiveLibrary succeeded.
const ArchiveLibrary& Lib() { return *LoadArchiveLibrary().value(); }

struct ArchiveFree {
  void operator()(archive* a) const { Lib().read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// Reads errno, so it has to be called right after the failing call, before anything else can
// change errno.
Status Errno(const char* what) { return Error(Sprintf("%s: %s", what, std::strerror(errno))); }

// Streams charge every byte they deliver to the checkpoint's budget.
Stream FileStream(std::FILE* f, Budget& budget) {
  return Stream([f, &budget](std::byte* dst, size_t max) -> Result<size_t> {
    size_t n = std::fread(dst, 1, max, f);
    // A return of 0 without the error flag is end of file, delivered as a read of 0 bytes. A short
    // read is charged only for what actually arrived.
    if (n == 0 && std::ferror(f)) return Errno("read").error();
    RETURN_IF_ERROR(budget.Charge(n));
    return n;
  });
}

Stream ArchiveStream(archive* a, archive_entry* entry, Budget& budget) {
  size_t buffer = Stream::kDefaultBufferSize;
  // The stream's buffer is capped at the member's declared size plus one, so a small member does
  // not get a full default buffer. An unset or negative size keeps the default.
  if (Lib().entry_size_is_set(entry) && Lib().entry_size(entry) >= 0) {
    buffer = static_cast<size_t>(std::min<int64_t>(Lib().entry_size(entry) + 1, buffer));
  }
  return Stream([a, &budget](std::byte* dst, size_t max) -> Result<size_t> {
    la_ssize_t n = Lib().read_data(a, dst, max);
    // read_data returns 0 at the member's end and a negative count on error; only the error case
    // reaches here.
    if (n < 0) {
      const char* msg = Lib().error_string(a);
      return Error(std::string("archive: ") + (msg ? msg : "read failed"));
    }
    RETURN_IF_ERROR(budget.Charge(static_cast<uint64_t>(n)));
    return static_cast<size_t>(n);
  }, buffer);
}

Error ArchiveError(archive* a) {
  const char* msg = Lib().error_string(a);
  return Error(std::string("archive: ") + (msg ? msg : "unreadable"));
}

// The text of a key that pickles give as a string or an integer. Its copy is charged to the
// budget: one long key that many persistent ids share costs each of them.
Result<std::string> KeyText(const Value& v, Budget& budget) {
  // Only string copies are charged. An integer key is rendered in decimal, so key 3 and key "3"
  // name the same storage.
  if (v.is(Value::Kind::kString)) {
    RETURN_IF_ERROR(budget.Charge(v.text().size()));
    return v.text();
  }
  if (v.is(Value::Kind::kInt)) return std::to_string(v.integer());
  return Error(Sprintf("storage key must be a string, not %s", std::string(v.TypeName()).c_str()));
}

Result<DType> StorageTypeOf(const Value& v) {
  // Only a global that is a storage type or a tensor type gives an element type; any other value
  // is refused.
  if (!v.is(Value::Kind::kGlobal) || (v.global().kind != GlobalKind::kStorageType &&
                                      v.global().kind != GlobalKind::kTensorType)) {
    return Error("expected a torch storage type");
  }
  return v.global().dtype;
}

Result<int64_t> NonNegativeInt(const Value& v, const char* what) {
  // Only Kind::kInt passes, so booleans, big integers and negative counts are all refused with the
  // field's name.
  if (!v.is(Value::Kind::kInt) || v.integer() < 0) {
    return Error(Sprintf("%s must be a non-negative int", what));
  }
  return v.integer();
}

// Storages by key, shared by the decoding of one checkpoint.
class StorageTable {
 public:
  explicit StorageTable(Document& doc) : doc_(doc) {}

  // The root storage of `key`, made on first use.
  Result<Storage*> Root(const std::string& key, DType dtype, int64_t count) {
    // The first announcement of a key creates the storage. Later ones must repeat the same type
    // and count, so that one storage never holds two sizes.
    auto it = roots_.find(key);
    if (it == roots_.end()) {
      Storage* s = doc_.NewStorage(key, dtype, count);
      roots_.emplace(key, s);
      return s;
    }
    if (it->second->dtype() != dtype || it->second->declared_count() != count) {
      return Error(Sprintf("storage %s announced twice with different types or sizes",
                           common::Quote(key).c_str()));
    }
    return it->second;
  }
  Result<Storage*> View(const std::string& key, Storage* root, int64_t offset, int64_t count) {
    // A repeated view key returns the view made first, without comparing its root, offset or
    // count.
    auto it = views_.find(key);
    if (it != views_.end()) return it->second;
    Storage* s = doc_.NewStorage(key, root->dtype(), count);
    // Only the view's position is recorded here. Its bytes are attached in Finish, after the root
    // has been read.
    s->SetView({root, offset, count});
    views_.emplace(key, s);
    return s;
  }
  Storage* Find(const std::string& key) const {
    // Roots are searched before views, so a key used as both resolves to the root.
    if (auto it = roots_.find(key); it != roots_.end()) return it->second;
    if (auto it = views_.find(key); it != views_.end()) return it->second;
    return nullptr;
  }
  const std::map<std::string, Storage*>& roots() const { return roots_; }

 private:
  Document& doc_;
  // An ordered map, so the completeness check in ZipReader::Read walks roots in key order and
  // reports the first missing key alphabetically.
  std::map<std::string, Storage*> roots_;
  std::map<std::string, Storage*> views_;
};

// Reads `count` elements of `storage` from the stream; `available` bounds what the source can
// still hold, and the budget what the reader may still take in, so that a hostile count never
// makes a huge allocation.
Status ReadStorage(Stream& in, Storage& storage, uint64_t count, uint64_t available,
                   const Budget& budget) {
  const std::string key = common::Quote(storage.key());
  uint64_t size = ElementSize(storage.dtype());
  // Example: 2^62 elements of 8 bytes would overflow 64 bits, so they are refused before any
  // multiplication is done.
  if (count > std::numeric_limits<uint64_t>::max() / size) {
    return Error(Sprintf("storage %s is impossibly large", key.c_str()));
  }
  uint64_t nbytes = count * size;
  // available is the container's upper bound, so a count larger than the source could hold fails
  // before anything is allocated.
  if (nbytes > available) {
    return Error(Sprintf("storage %s too short: %llu bytes needed, at most %llu present", key.c_str(),
                         static_cast<unsigned long long>(nbytes),
                         static_cast<unsigned long long>(available)));
  }
  // Check rather than Charge, because the stream charges the bytes as it delivers them; charging
  // here too would count them twice.
  RETURN_IF_ERROR(budget.Check(nbytes));
  std::shared_ptr<std::byte[]> data = AllocateBytes(nbytes);
  if (!data) {
    return Error(Sprintf("storage %s: cannot allocate %llu bytes", key.c_str(),
                         static_cast<unsigned long long>(nbytes)));
  }
  Status s = in.ReadExact(data.get(), nbytes);
  if (!s.ok()) {
    // A stream that ends early is reported as a short storage, with the cause kept so callers can
    // still detect ErrUnexpectedEnd.
    if (s.error().Is(ErrUnexpectedEnd())) {
      return Error(Sprintf("storage %s too short: %llu bytes needed", key.c_str(),
                           static_cast<unsigned long long>(nbytes)),
                   s.error());
    }
    return s;
  }
  storage.SetBytes(std::move(data), nbytes);
  return common::OkStatus();
}

// Points each view storage into its root, then checks every tensor against its storage; last
// charges the budget with what the document built outside the pickles (the tar layout's tensors).
Status Finish(Document& doc, Budget& budget) {
  for (Storage& s : doc.storages()) {
    const Storage::ViewOf& view = s.view();
    // Roots have no view and are skipped. Views are resolved here because a view may be declared
    // before its root's bytes are read.
    if (view.root == nullptr) continue;
    const Storage& root = *view.root;
    if (!root.loaded()) {
      return Error(Sprintf("storage %s has no data", common::Quote(root.key()).c_str()));
    }
    // Checked in an order that cannot overflow: first the offset against the size, then the count
    // against size - offset, instead of computing offset + count. Example: with a root size of 10
    // and offset 4, count 6 passes and count 7 fails.
    if (view.offset < 0 || view.count < 0 || view.offset > root.size() ||
        view.count > root.size() - view.offset) {
      return Error(Sprintf("storage view %s lies outside storage %s", common::Quote(s.key()).c_str(),
                           common::Quote(root.key()).c_str()));
    }
    size_t size = ElementSize(root.dtype());
    // An aliasing shared_ptr: the view shares ownership of the root's block, which stays alive as
    // long as the view does, with no copy made.
    std::shared_ptr<const std::byte[]> data(root.shared_data(),
                                            root.shared_data().get() + view.offset * size);
    s.SetBytes(std::move(data), static_cast<size_t>(view.count) * size);
  }
  for (const Tensor& t : doc.tensors()) {
    // By now every tensor's storage, root or view, must have bytes before its bounds can be
    // checked.
    if (!t.storage->loaded()) {
      return Error(Sprintf("storage %s has no data", common::Quote(t.storage->key()).c_str()));
    }
    RETURN_IF_ERROR(CheckTensorBounds(t));
  }
  return doc.ChargeTo(budget);
}

// ---- zip ----

class ZipReader {
 public:
  ZipReader(const std::string& path, uint64_t file_size)
      : path_(path), file_size_(file_size), budget_(Budget::ForFile(file_size)) {}

  Result<Checkpoint> Read() {
    bool complete = false;
    // The first pass reads data.pkl, which announces the storages, and any data/ members that
    // follow it. Members seen before data.pkl are passed over because their storages were not
    // known yet, so a second pass is needed only in that case.
    RETURN_IF_ERROR(Pass(&complete));
    // If the first pass found no data.pkl, a second pass would not find one either.
    if (root_ == nullptr) return Error("archive holds no data.pkl");
    if (!complete) RETURN_IF_ERROR(Pass(&complete));
    // Every storage that the pickle announced must have been filled from a data/ member in one of
    // the passes.
    for (const auto& [key, storage] : storages_.roots()) {
      if (!storage->loaded()) {
        return Error(Sprintf("storage %s missing from the archive", common::Quote(key).c_str()));
      }
    }
    RETURN_IF_ERROR(Finish(doc_, budget_));
    return Checkpoint(std::move(doc_), root_, Layout::kZip, budget_);
  }

 private:
  // Each pass opens the file anew and walks its members from the start. Only zip is enabled on
  // this handle.
  Result<Archive> Open() {
    ASSIGN_OR_RETURN(const ArchiveLibrary* lib, LoadArchiveLibrary());
    Archive a(lib->read_new());
    if (!a) return Error("archive: out of memory");
    Lib().read_support_format_zip_seekable(a.get());
    if (Lib().read_open_filename(a.get(), path_.c_str(), BlockSize(file_size_)) != ARCHIVE_OK) {
      return ArchiveError(a.get());
    }
    return a;
  }

  // One walk over the members. Sets *complete when nothing was passed over before data.pkl.
  Status Pass(bool* complete) {
    ASSIGN_OR_RETURN(Archive a, Open());
    bool skipped_early = false;
    while (true) {
      archive_entry* entry = nullptr;
      int rc = Lib().read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still yields a header, so the member is processed; any other code ends the
      // pass with the library's message.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(a.get());
      const char* raw = Lib().entry_pathname(entry);
      std::string name = raw ? raw : "";
      // A stream is made for every member, skipped ones included. It charges only the bytes that
      // are actually read from it.
      Stream in = ArchiveStream(a.get(), entry, budget_);
      if (root_ == nullptr) {
        size_t slash = name.find('/');
        // data.pkl is accepted only one directory deep. "archive/data.pkl" matches with prefix
        // "archive/", while "a/b/data.pkl" (the first slash is followed by "b/data.pkl") and a
        // bare "data.pkl" do not.
        if (slash != std::string::npos && name.compare(slash, std::string::npos, "/data.pkl") == 0) {
          prefix_ = name.substr(0, slash + 1);
          RETURN_IF_ERROR(DecodeRoot(in));
          // The rest of data.pkl is drained, so the bytes passed over are charged like any others.
          RETURN_IF_ERROR(in.SkipToEnd());
        } else {
          skipped_early = true;
        }
        continue;
      }
      // After the root, only members under the same prefix count; the prefix alone, with nothing
      // after it, is ignored.
      if (name.size() <= prefix_.size() || name.compare(0, prefix_.size(), prefix_) != 0) continue;
      std::string_view rest = std::string_view(name).substr(prefix_.size());
      if (rest == "byteorder") {
        std::string order;
        Status s = in.ReadLine(order, 16);
        // At most 16 characters are read. A member that ends before a line end is still accepted.
        if (!s.ok() && !s.error().Is(ErrUnexpectedEnd())) return s;
        // Only a value starting with "big" is refused. Anything else, an empty member included, is
        // taken as little-endian.
        if (order.rfind("big", 0) == 0) return Error("big-endian checkpoints are not supported");
      } else if (rest.substr(0, 5) == "data/") {
        Storage* storage = storages_.Find(std::string(rest.substr(5)));
        // Members of unknown storages are passed over, and so are storages already loaded, for
        // example by the first pass when a second one runs.
        if (storage == nullptr || storage->loaded()) continue;
        // Without a declared size, the bound is the file size times kMaxExpansion, e.g. 1100 MiB
        // for a 1 MiB file. A declared size narrows it.
        uint64_t available = file_size_ * kMaxExpansion;
        if (Lib().entry_size_is_set(entry)) {
          available = std::min<uint64_t>(available, static_cast<uint64_t>(Lib().entry_size(entry)));
        }
        RETURN_IF_ERROR(ReadStorage(in, *storage, static_cast<uint64_t>(storage->declared_count()),
                                    available, budget_));
        RETURN_IF_ERROR(in.SkipToEnd());
      }
    }
    *complete = !skipped_early;
    return common::OkStatus();
  }

  Status DecodeRoot(Stream& in) {
    DecodeOptions options;
    options.budget = &budget_;
    // Each zip persistent id announces a root storage. The type, the key and the element count are
    // used; the location field is not read.
    options.persistent_load = [this](Document&, const Value& pid) -> Result<Value*> {
      // ('storage', storage_type, key, location, numel)
      if (!pid.is(Value::Kind::kTuple) || pid.items().size() < 5 ||
          !pid.items()[0]->is(Value::Kind::kString) || pid.items()[0]->text() != "storage") {
        return Error("pickle: unsupported persistent id");
      }
      const auto& f = pid.items();
      ASSIGN_OR_RETURN(DType dtype, StorageTypeOf(*f[1]));
      ASSIGN_OR_RETURN(std::string key, KeyText(*f[2], budget_));
      ASSIGN_OR_RETURN(int64_t count, NonNegativeInt(*f[4], "storage size"));
      ASSIGN_OR_RETURN(Storage * s, storages_.Root(key, dtype, count));
      return doc_.NewStorageValue(s);
    };
    ASSIGN_OR_RETURN(root_, DecodePickle(in, doc_, options));
    return common::OkStatus();
  }

  std::string path_;
  uint64_t file_size_;
  Budget budget_;
  Document doc_;
  StorageTable storages_{doc_};
  Value* root_ = nullptr;
  std::string prefix_;
};

// ---- legacy ----

Result<Value*> DecodePlain(Stream& in, Document& doc, Budget& budget) {
  DecodeOptions options;
  options.budget = &budget;
  return DecodePickle(in, doc, options);
}

// The "little_endian" flag of a system information dictionary, when present.
Status CheckSysInfo(const Value& info) {
  if (!info.is_dict()) return Error("system information is not a dictionary");
  for (const auto& [k, v] : info.entries()) {
    if (k->is(Value::Kind::kString) && k->text() == "little_endian" && v->is(Value::Kind::kBool) &&
        !v->boolean()) {
      return Error("big-endian checkpoints are not supported");
    }
  }
  return common::OkStatus();
}

// The legacy file is one stream of pickles: magic, protocol, system information, the main pickle
// and the storage key list. After them come, for each listed key, a 64-bit element count and that
// storage's raw bytes.
Result<Checkpoint> ReadLegacy(std::FILE* f, uint64_t file_size) {
  Document doc;
  Budget budget = Budget::ForFile(file_size);
  Stream in = FileStream(f, budget);
  Result<Value*> magic = DecodePlain(in, doc, budget);
  // An over-budget failure is passed on unchanged so it is not reported as a bad magic number. Any
  // other failure means the file is not in this layout.
  if (!magic.ok() && magic.error().Is(ErrOverBudget())) return magic.error();
  if (!magic.ok() || !(*magic)->is(Value::Kind::kBigInt) ||
      (*magic)->text() != std::string_view(reinterpret_cast<const char*>(kLegacyMagic),
                                           sizeof kLegacyMagic)) {
    return Error("invalid magic number; not a PyTorch checkpoint");
  }
  ASSIGN_OR_RETURN(Value * protocol, DecodePlain(in, doc, budget));
  if (!protocol->is(Value::Kind::kInt) || protocol->integer() != kLegacyProtocol) {
    return Error("invalid protocol version");
  }
  ASSIGN_OR_RETURN(Value * sys_info, DecodePlain(in, doc, budget));
  RETURN_IF_ERROR(CheckSysInfo(*sys_info));

  StorageTable storages(doc);
  DecodeOptions options;
  options.budget = &budget;
  options.persistent_load = [&storages, &budget](Document& d, const Value& pid) -> Result<Value*> {
    // ('storage', storage_type, root_key, location, root_numel, view_metadata)
    if (!pid.is(Value::Kind::kTuple) || pid.items().empty() ||
        !pid.items()[0]->is(Value::Kind::kString)) {
      return Error("pickle: unsupported persistent id");
    }
    const auto& f = pid.items();
    // A module id gets its own message instead of the generic one.
    if (f[0]->text() == "module") return Error("pickled modules are not supported");
    if (f[0]->text() != "storage" || f.size() != 6) return Error("pickle: unsupported persistent id");
    ASSIGN_OR_RETURN(DType dtype, StorageTypeOf(*f[1]));
    ASSIGN_OR_RETURN(std::string key, KeyText(*f[2], budget));
    ASSIGN_OR_RETURN(int64_t count, NonNegativeInt(*f[4], "storage size"));
    ASSIGN_OR_RETURN(Storage * root, storages.Root(key, dtype, count));
    // A None view field means the id names the whole root storage.
    if (f[5]->is(Value::Kind::kNone)) return d.NewStorageValue(root);
    // (view_key, offset, view_size)
    if (!f[5]->is(Value::Kind::kTuple) || f[5]->items().size() != 3) {
      return Error("pickle: bad storage view");
    }
    const auto& v = f[5]->items();
    ASSIGN_OR_RETURN(std::string view_key, KeyText(*v[0], budget));
    ASSIGN_OR_RETURN(int64_t offset, NonNegativeInt(*v[1], "storage view offset"));
    ASSIGN_OR_RETURN(int64_t view_count, NonNegativeInt(*v[2], "storage view size"));
    ASSIGN_OR_RETURN(Storage * view, storages.View(view_key, root, offset, view_count));
    return d.NewStorageValue(view);
  };
  ASSIGN_OR_RETURN(Value * root, DecodePickle(in, doc, options));

  ASSIGN_OR_RETURN(Value * keys, DecodePlain(in, doc, budget));
  if (!keys->is_sequence()) return Error("storage key list missing");
  // Storage bytes follow in the order of this key list. A key must have been announced by the main
  // pickle, and its count must repeat the announced one.
  for (const Value* k : keys->items()) {
    ASSIGN_OR_RETURN(std::string key, KeyText(*k, budget));
    auto it = storages.roots().find(key);
    if (it == storages.roots().end()) {
      return Error(Sprintf("storage %s listed but never used", common::Quote(key).c_str()));
    }
    Storage& storage = *it->second;
    // A key listed twice is refused instead of being read twice into one storage.
    if (storage.loaded()) return Error(Sprintf("storage %s listed twice", common::Quote(key).c_str()));
    uint64_t count;
    Status s = in.ReadLE64(count);
    if (!s.ok()) {
      return Error(Sprintf("storage %s missing: %s", common::Quote(key).c_str(),
                           s.error().message().c_str()));
    }
    if (count != static_cast<uint64_t>(storage.declared_count())) {
      return Error(Sprintf("storage %s holds %llu elements, %lld announced", common::Quote(key).c_str(),
                           static_cast<unsigned long long>(count),
                           static_cast<long long>(storage.declared_count())));
    }
    // What is left of the file bounds the storage. The guard keeps the subtraction from wrapping
    // when the position is at or past the file size.
    uint64_t available = file_size > in.position() ? file_size - in.position() : 0;
    RETURN_IF_ERROR(ReadStorage(in, storage, count, available, budget));
  }
  RETURN_IF_ERROR(Finish(doc, budget));
  return Checkpoint(std::move(doc), root, Layout::kLegacy, budget);
}

// ---- tar ----

class TarReader {
 public:
  TarReader(const std::string& path, uint64_t file_size)
      : path_(path), file_size_(file_size), budget_(Budget::ForFile(file_size)) {}

  Result<Checkpoint> Read() {
    // Members are read in dependency order: tensors name storages, and the pickle names both. Each
    // call reopens and walks the archive, so the members' order in the file does not matter.
    RETURN_IF_ERROR(WithMember("storages", [this](Stream& in, uint64_t size) { return ReadStorages(in, size); }));
    RETURN_IF_ERROR(WithMember("tensors", [this](Stream& in, uint64_t) { return ReadTensors(in); }));
    RETURN_IF_ERROR(WithMember("pickle", [this](Stream& in, uint64_t) { return ReadPickle(in); }));
    RETURN_IF_ERROR(Finish(doc_, budget_));
    return Checkpoint(std::move(doc_), root_, Layout::kTar, budget_);
  }

 private:
  // Finds the member (checking "sys_info" on the way) and hands its data to `read`.
  template <typename F>
  Status WithMember(const std::string& member, F read) {
    ASSIGN_OR_RETURN(const ArchiveLibrary* lib, LoadArchiveLibrary());
    Archive a(lib->read_new());
    if (!a) return Error("archive: out of memory");
    Lib().read_support_format_tar(a.get());
    if (Lib().read_open_filename(a.get(), path_.c_str(), BlockSize(file_size_)) != ARCHIVE_OK) {
      return ArchiveError(a.get());
    }
    while (true) {
      archive_entry* entry = nullptr;
      int rc = Lib().read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return ArchiveError(a.get());
      const char* raw = Lib().entry_pathname(entry);
      std::string name = raw ? raw : "";
      // A leading "./" is dropped, so "./pickle" and "pickle" name the same member.
      if (name.rfind("./", 0) == 0) name.erase(0, 2);
      Stream in = ArchiveStream(a.get(), entry, budget_);
      // sys_info is checked only when the walk meets it before the wanted member. It is decoded
      // into a scratch document but still charged to the shared budget.
      if (name == "sys_info") {
        Document scratch;
        ASSIGN_OR_RETURN(Value * info, DecodePlain(in, scratch, budget_));
        RETURN_IF_ERROR(CheckSysInfo(*info));
      } else if (name == member) {
        // What the member really holds: never more than the file, whatever its header says.
        uint64_t size = Lib().entry_size_is_set(entry)
                            ? std::min(static_cast<uint64_t>(Lib().entry_size(entry)), file_size_)
                            : 0;
        Status s = read(in, size);
        // The member's name is added to the error as context.
        if (!s.ok()) return Error::Wrap("member " + common::Quote(member), s.error());
        return common::OkStatus();
      }
    }
    // The walk reached the end of the archive without meeting the wanted member.
    return Error("archive has no member " + common::Quote(member));
  }

  Status ReadStorages(Stream& in, uint64_t member_size) {
    ASSIGN_OR_RETURN(Value * n, DecodePlain(in, doc_, budget_));
    ASSIGN_OR_RETURN(int64_t count, NonNegativeInt(*n, "storage count"));
    for (int64_t i = 0; i < count; ++i) {
      // (key, location, storage_type), then the element count and the bytes
      ASSIGN_OR_RETURN(Value * args, DecodePlain(in, doc_, budget_));
      if (!args->is(Value::Kind::kTuple) || args->items().size() != 3) {
        return Error("bad storage record");
      }
      ASSIGN_OR_RETURN(std::string key, KeyText(*args->items()[0], budget_));
      ASSIGN_OR_RETURN(DType dtype, StorageTypeOf(*args->items()[2]));
      uint64_t elements;
      RETURN_IF_ERROR(in.ReadLE64(elements));
      // Counts above INT64_MAX are refused because storages keep a signed element count.
      if (elements > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error("storage size out of range");
      }
      ASSIGN_OR_RETURN(Storage * s, storages_.Root(key, dtype, static_cast<int64_t>(elements)));
      // A root created earlier in this loop that already has bytes means the same key was stored
      // twice.
      if (s->loaded()) return Error(Sprintf("storage %s stored twice", common::Quote(key).c_str()));
      // What is left of the member after the stream's position bounds the storage, so a storage
      // never claims more than its member holds.
      uint64_t available = member_size > in.position() ? member_size - in.position() : 0;
      RETURN_IF_ERROR(ReadStorage(in, *s, elements, available, budget_));
    }
    // [(target_key, root_key, offset, numel), ...]
    ASSIGN_OR_RETURN(Value * views, DecodePlain(in, doc_, budget_));
    if (!views->is_sequence()) return Error("bad storage view list");
    for (const Value* v : views->items()) {
      if (!v->is_sequence() || v->items().size() != 4) return Error("bad storage view");
      ASSIGN_OR_RETURN(std::string target, KeyText(*v->items()[0], budget_));
      ASSIGN_OR_RETURN(std::string root_key, KeyText(*v->items()[1], budget_));
      ASSIGN_OR_RETURN(int64_t offset, NonNegativeInt(*v->items()[2], "storage view offset"));
      ASSIGN_OR_RETURN(int64_t numel, NonNegativeInt(*v->items()[3], "storage view size"));
      auto it = storages_.roots().find(root_key);
      if (it == storages_.roots().end()) {
        return Error(Sprintf("storage view of unknown storage %s", common::Quote(root_key).c_str()));
      }
      // Only the status is needed. The view is found later by key through Find.
      RETURN_IF_ERROR(storages_.View(target, it->second, offset, numel).status());
    }
    return common::OkStatus();
  }

  Status ReadTensors(Stream& in) {
    DecodeOptions options;
    // This member's pickles may name tensor types, which the other pickles of this reader do not
    // allow.
    options.allow_tensor_types = true;
    options.budget = &budget_;
    ASSIGN_OR_RETURN(Value * n, DecodePickle(in, doc_, options));
    ASSIGN_OR_RETURN(int64_t count, NonNegativeInt(*n, "tensor count"));
    for (int64_t i = 0; i < count; ++i) {
      // (key, storage_key, tensor_type), then ndim (4 bytes and 4 padding), sizes, strides, offset
      ASSIGN_OR_RETURN(Value * args, DecodePickle(in, doc_, options));
      if (!args->is(Value::Kind::kTuple) || args->items().size() != 3) return Error("bad tensor record");
      ASSIGN_OR_RETURN(std::string key, KeyText(*args->items()[0], budget_));
      ASSIGN_OR_RETURN(std::string storage_key, KeyText(*args->items()[1], budget_));
      Storage* storage = storages_.Find(storage_key);
      if (storage == nullptr) {
        return Error(Sprintf("tensor on unknown storage %s", common::Quote(storage_key).c_str()));
      }
      uint32_t ndim;
      RETURN_IF_ERROR(in.ReadLE32(ndim));
      // The dimension count is bounded before any sizes or strides are read, which keeps a hostile
      // ndim from driving the loops below.
      if (ndim > kMaxTensorDims) return Error(Sprintf("tensor with %u dimensions", ndim));
      RETURN_IF_ERROR(in.Skip(4));
      Tensor* t = doc_.NewTensor();
      t->storage = storage;
      // All sizes come first, then all strides, each as ndim 64-bit little-endian values.
      for (auto* dims : {&t->sizes, &t->strides}) {
        for (uint32_t d = 0; d < ndim; ++d) {
          uint64_t v;
          RETURN_IF_ERROR(in.ReadLE64(v));
          // Values are cast to signed as they are read; CheckTensorBounds in Finish judges them
          // against the storage.
          dims->push_back(static_cast<int64_t>(v));
        }
      }
      uint64_t offset;
      RETURN_IF_ERROR(in.ReadLE64(offset));
      t->offset = static_cast<int64_t>(offset);
      // A repeated key replaces the earlier entry in the lookup. Both tensors stay in the document
      // and are both checked by Finish.
      tensors_[key] = doc_.NewTensorValue(t);
    }
    return common::OkStatus();
  }

  Status ReadPickle(Stream& in) {
    DecodeOptions options;
    options.budget = &budget_;
    // Here a persistent id is a plain key, looked up as a tensor first and then as a storage.
    options.persistent_load = [this](Document& d, const Value& pid) -> Result<Value*> {
      if (pid.is(Value::Kind::kTuple)) return Error("pickled modules are not supported");
      ASSIGN_OR_RETURN(std::string key, KeyText(pid, budget_));
      if (auto it = tensors_.find(key); it != tensors_.end()) return it->second;
      if (Storage* s = storages_.Find(key)) return d.NewStorageValue(s);
      return Error(Sprintf("pickle: unknown persistent id %s", common::Quote(key).c_str()));
    };
    ASSIGN_OR_RETURN(root_, DecodePickle(in, doc_, options));
    return common::OkStatus();
  }

  std::string path_;
  uint64_t file_size_;
  Budget budget_;
  Document doc_;
  StorageTable storages_{doc_};
  std::map<std::string, Value*> tensors_;
  Value* root_ = nullptr;
};

// Opens the file at `path` for reading and gives its size. A pipe or a device, which may never end
// (and a pipe may make the open wait for a writer), is refused.
Result<uint64_t> OpenSized(const std::string& path, File& f) {
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer. The file type is only checked
  // afterwards, with fstat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("open").error();
  // fdopen takes over fd when it succeeds, so fd is closed by hand only when fdopen fails.
  f.reset(::fdopen(fd, "rb"));
  if (!f) {
    // errno is captured before close, since close could change it.
    Status failed = Errno("open");
    ::close(fd);
    return failed.error();
  }
  struct stat st;
  // From here f owns the descriptor, so every early return still closes it.
  if (fstat(fd, &st) != 0) return Errno("stat").error();
  if (S_ISDIR(st.st_mode)) return Error("is a directory");
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

Result<Checkpoint> ReadAny(const std::string& path) {
  File f;
  ASSIGN_OR_RETURN(const uint64_t file_size, OpenSized(path, f));

  unsigned char head[512] = {};
  size_t n = std::fread(head, 1, sizeof head, f.get());
  // "PK" followed by 3,4 starts a zip local file header, and "PK" followed by 5,6 starts an
  // end-of-central-directory record, which an empty zip begins with. At least 4 bytes must have
  // been read.
  if (n >= 4 && std::memcmp(head, "PK", 2) == 0 &&
      ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6))) {
    // The FILE is closed before the reader reopens the path through libarchive.
    f.reset();
    return ZipReader(path, file_size).Read();
  }
  // A POSIX tar header carries "ustar" at offset 257, so a file shorter than 262 bytes cannot be
  // tar.
  if (n >= 262 && std::memcmp(head + 257, "ustar", 5) == 0) {
    f.reset();
    return TarReader(path, file_size).Read();
  }
  // The legacy reader starts at byte 0, so the bytes used for detection are rewound first.
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return Errno("seek").error();
  return ReadLegacy(f.get(), file_size);
}

}  // namespace

Result<Checkpoint> ReadCheckpoint(const std::string& path) {
  Result<Checkpoint> result = ReadAny(path);
  if (!result.ok()) {
    // Every failure, from any layout, is prefixed with the quoted path.
    return Error::Wrap("pytorch: checkpoint " + common::Quote(path), result.error());
  }
  return result;
}

Result<uint64_t> CheckpointSize(const std::string& path) {
  File f;
  // Only opens and stats the file without reading it. The FILE closes when f goes out of scope.
  Result<uint64_t> size = OpenSized(path, f);
  if (!size.ok()) return Error::Wrap("pytorch: checkpoint " + common::Quote(path), size.error());
  return size;
}

}  // namespace draventa::converter::pytorch
