// Optional values of the task options: a value and whether it is set.
#pragma once

namespace draventa::utils::nullable {

template <class T>
struct Type {
  T Value{};
  bool Valid = false;

  // The value when it is set, else null.
  const T* ValuePtr() const { return Valid ? &Value : nullptr; }
};

// A set value.
template <class T>
Type<T> Of(T value) {
  return Type<T>{value, true};
}

using Float = Type<double>;
using Bool = Type<bool>;
using Int = Type<int>;

}  // namespace draventa::utils::nullable
