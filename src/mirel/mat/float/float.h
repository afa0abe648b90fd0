// Values of either float width: one value (`Float`), a shared run of values of one width (`List`),
// and a list of either width (`Slice`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mirel::mat::float_ {

// The two element widths of the engine.
template <typename T>
concept Width = std::is_same_v<T, float> || std::is_same_v<T, double>;

// A contiguous run of values of one width with shared ownership: copies of a List view the same
// values, the way several matrices may share one value list. A List may own its values (made from
// a count, a vector or an initializer list) or view values kept alive by an owner handle (for
// example a decoded model file). A default List is "missing" (nil); a List of length 0 made any
// other way is empty but present.
template <Width T>
class List {
 public:
  using value_type = T;

  List() = default;
  // n values, all 0.
  explicit List(std::size_t n);
  // A copy of the given values.
  List(std::initializer_list<T> values);
  // Takes over the vector's storage: no value is copied.
  List(std::vector<T>&& values);  // NOLINT: implicit on purpose
  // n values left uninitialized (the caller writes every one before reading).
  static List Uninitialized(std::size_t n);
  // A view of n values at `data`, kept valid by `owner` (which may be empty when the caller keeps
  // the values alive otherwise).
  static List View(T* data, std::size_t n, std::shared_ptr<const void> owner) {
    List list;
    list.owner_ = std::move(owner);
    list.data_ = data;
    list.size_ = n;
    list.present_ = true;
    return list;
  }

  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True for the missing list (default-constructed).
  bool is_nil() const { return !present_; }
  T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  std::span<T> span() const { return {data_, size_}; }
  operator std::span<T>() const { return span(); }                // NOLINT
  operator std::span<const T>() const { return {data_, size_}; }  // NOLINT
  // Values [from, to) sharing this list's storage.
  List Sub(std::size_t from, std::size_t to) const { return View(data_ + from, to - from, owner_); }
  // A copy of the values in a std::vector.
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

 private:
  std::shared_ptr<const void> owner_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  bool present_ = false;
};

extern template class List<float>;
extern template class List<double>;

// One value of either width.
class Float {
 public:
  Float() = default;  // the 64-bit value 0
  explicit Float(float v) : v_(v), bits_(32) {}
  explicit Float(double v) : v_(v), bits_(64) {}

  // 32 or 64, the width of the held value.
  int BitSize() const { return bits_; }
  // The value as a 32-bit float (rounded to nearest when 64-bit).
  float F32() const { return static_cast<float>(v_); }
  // The value as a 64-bit float (exact).
  double F64() const { return v_; }
  // The shortest decimal text that reads back as the same value at its width.
  std::string String() const;

 private:
  double v_ = 0;  // a 32-bit value widened, which is exact
  int bits_ = 64;
};

// A Float holding the value at its own width.
inline Float Interface(float v) { return Float(v); }
inline Float Interface(double v) { return Float(v); }

// The value of any Float at width T.
template <Width T>
T ValueOf(const Float& f) {
  if constexpr (std::is_same_v<T, float>) {
    return f.F32();
  } else {
    return f.F64();
  }
}

// A list of values of either width.
class Slice {
 public:
  Slice() = default;                                     // a missing 64-bit list
  Slice(List<float> values) : v_(std::move(values)) {}   // NOLINT
  Slice(List<double> values) : v_(std::move(values)) {}  // NOLINT

  // 32 or 64.
  int BitSize() const { return v_.index() == 0 ? 32 : 64; }
  // Same length and every value equal to the other's value at the same place, the other's values
  // first converted to this width; NaN never equals.
  bool Equals(const Slice& other) const;
  // The values as 32-bit floats: the held list itself when it is 32-bit, else a converted copy
  // (a missing list gives a missing list).
  List<float> F32() const;
  // The same for 64 bits.
  List<double> F64() const;
  // Same length and, at every place, |this - other| (computed at this width after converting the
  // other's value, then widened) is not greater than delta; a NaN difference passes.
  bool InDelta(const Slice& other, double delta) const;
  // The number of values.
  std::size_t Len() const;

 private:
  std::variant<List<float>, List<double>> v_ = List<double>();
};

// Wraps a list of width T without copying.
template <Width T>
Slice Make(List<T> values) {
  return Slice(std::move(values));
}

// A list of width T from any Slice: the held list itself when the widths match, else a converted
// copy.
template <Width T>
List<T> SliceValueOf(const Slice& s) {
  if constexpr (std::is_same_v<T, float>) {
    return s.F32();
  } else {
    return s.F64();
  }
}

// The shortest decimal text of a value that reads back as the same value at width T: plain
// notation for decimal exponents from -4 up to 5, else exponent notation with a signed exponent of
// at least two digits ("1e+06", "1e-05"); "NaN", "+Inf", "-Inf".
std::string ShortestText(float v);
std::string ShortestText(double v);

}  // namespace mirel::mat::float_
