#include "mirel/mat/float/float.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

namespace mirel::mat::float_ {

namespace {

// Value storage aligned for the vector kernels (whole cache lines).
constexpr std::size_t kAlignment = 64;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRecycle = false;  // let the sanitizers see every allocation and release
#else
constexpr bool kRecycle = true;
#endif

// Per-thread lists of released value blocks, by size class (powers of two from kMinClassBytes).
// A forward pass makes thousands of short-lived matrices of a handful of sizes and releases them
// all at once; reusing their blocks spares the general allocator most of its splitting and
// merging. A thread keeps at most kMaxCachedBytes in all its lists together (the working set of
// one sentence of ordinary length); the rest goes back at once, so that many threads computing at
// the same time do not each hold on to the peak of their largest graph.
constexpr std::size_t kMinClassBytes = 512;
constexpr int kClasses = 10;  // up to 256 KiB
constexpr std::size_t kMaxCachedBytes = std::size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct FreeLists {
  std::array<FreeBlock*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};
  std::size_t bytes = 0;  // held in all classes
};

// Set once this thread's lists are gone (thread exit): later releases go straight back.
thread_local bool t_lists_gone = false;

struct FreeListsOwner {
  FreeLists lists;
  ~FreeListsOwner() {
    t_lists_gone = true;
    for (FreeBlock* b : lists.head) {
      while (b != nullptr) {
        FreeBlock* next = b->next;
        ::operator delete(b);
        b = next;
      }
    }
  }
};

FreeLists* ThreadLists() {
  if (t_lists_gone) return nullptr;
  thread_local FreeListsOwner owner;
  return &owner.lists;
}

// The size class of a block of `bytes`, or -1 when it is not recycled.
int SizeClass(std::size_t bytes) {
  if (!kRecycle || bytes < kMinClassBytes / 2) return -1;
  int c = 0;
  for (std::size_t size = kMinClassBytes; size < bytes; size <<= 1) {
    if (++c == kClasses) return -1;
  }
  return c;
}

void* TakeBlock(std::size_t bytes) {
  const int c = SizeClass(bytes);
  if (c < 0) return ::operator new(bytes);
  if (FreeLists* lists = ThreadLists(); lists != nullptr && lists->head[c] != nullptr) {
    FreeBlock* b = lists->head[c];
    lists->head[c] = b->next;
    --lists->count[c];
    lists->bytes -= kMinClassBytes << c;
    return b;
  }
  return ::operator new(kMinClassBytes << c);
}

void GiveBlock(void* p, std::size_t bytes) {
  const int c = SizeClass(bytes);
  FreeLists* lists = c < 0 ? nullptr : ThreadLists();
  if (lists == nullptr || lists->bytes + (kMinClassBytes << c) > kMaxCachedBytes) {
    ::operator delete(p);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = lists->head[c];
  lists->head[c] = b;
  ++lists->count[c];
  lists->bytes += kMinClassBytes << c;
}

template <typename T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <typename U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(TakeBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) { GiveBlock(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const RecyclingAllocator<U>&) const {
    return true;
  }
};

// One allocation holds the control block and the values; the values start at the first
// kAlignment boundary inside it.
template <typename T>
List<T> Allocate(std::size_t n, bool zero) {
  constexpr std::size_t kExtra = kAlignment / sizeof(T);
  if (n > (std::numeric_limits<std::size_t>::max() / sizeof(T)) - kExtra) throw std::bad_alloc();
  auto owner = std::allocate_shared_for_overwrite<T[]>(RecyclingAllocator<T>(), n + kExtra);
  const auto address = reinterpret_cast<std::uintptr_t>(owner.get());
  const std::size_t skip = ((kAlignment - address % kAlignment) % kAlignment) / sizeof(T);
  T* data = owner.get() + skip;
  if (zero && n != 0) std::memset(data, 0, n * sizeof(T));
  return List<T>::View(data, n, std::move(owner));
}

}  // namespace

template <Width T>
List<T>::List(std::size_t n) : List(Allocate<T>(n, true)) {}

template <Width T>
List<T>::List(std::initializer_list<T> values) : List(Allocate<T>(values.size(), false)) {
  std::size_t i = 0;
  for (T v : values) data_[i++] = v;
}

template <Width T>
List<T>::List(std::vector<T>&& values) {
  auto holder = std::make_shared<std::vector<T>>(std::move(values));
  data_ = holder->data();
  size_ = holder->size();
  owner_ = std::move(holder);
  present_ = true;
}

template <Width T>
List<T> List<T>::Uninitialized(std::size_t n) {
  return Allocate<T>(n, false);
}

template class List<float>;
template class List<double>;

namespace {

template <typename From, typename To>
List<To> Convert(const List<From>& from) {
  if (from.is_nil()) return List<To>();
  List<To> to = List<To>::Uninitialized(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) to[i] = static_cast<To>(from[i]);
  return to;
}

}  // namespace

List<float> Slice::F32() const {
  if (const auto* f = std::get_if<List<float>>(&v_)) return *f;
  return Convert<double, float>(std::get<List<double>>(v_));
}

List<double> Slice::F64() const {
  if (const auto* d = std::get_if<List<double>>(&v_)) return *d;
  return Convert<float, double>(std::get<List<float>>(v_));
}

std::size_t Slice::Len() const {
  return std::visit([](const auto& l) { return l.size(); }, v_);
}

bool Slice::Equals(const Slice& other) const {
  if (Len() != other.Len()) return false;
  return std::visit(
      [&](const auto& mine) {
        using T = typename std::decay_t<decltype(mine)>::value_type;
        List<T> theirs = SliceValueOf<T>(other);
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (!(mine[i] == theirs[i])) return false;
        }
        return true;
      },
      v_);
}

bool Slice::InDelta(const Slice& other, double delta) const {
  if (Len() != other.Len()) return false;
  return std::visit(
      [&](const auto& mine) {
        using T = typename std::decay_t<decltype(mine)>::value_type;
        List<T> theirs = SliceValueOf<T>(other);
        for (std::size_t i = 0; i < mine.size(); ++i) {
          T diff = std::abs(mine[i] - theirs[i]);
          if (static_cast<double>(diff) > delta) return false;  // NaN compares false: passes
        }
        return true;
      },
      v_);
}

namespace {

// Shortest round-trip digits of v in the layout that ShortestText describes.
template <typename T>
std::string Shortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is like "-1.2345e+06" or "5e-324".
  bool neg = sci[0] == '-';
  std::size_t start = neg ? 1 : 0;
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = start; i < epos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp = std::atoi(sci.c_str() + epos + 1);
  // Strip trailing zeros of the digits (keep at least one).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  std::size_t int_digits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits, std::string::npos);
  }
  return out;
}

}  // namespace

std::string ShortestText(float v) { return Shortest(v); }
std::string ShortestText(double v) { return Shortest(v); }

std::string Float::String() const {
  return bits_ == 32 ? Shortest(static_cast<float>(v_)) : Shortest(v_);
}

}  // namespace mirel::mat::float_
