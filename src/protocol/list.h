// List<T>: a vector that remembers whether it was ever filled, for lists written as null or [].
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

namespace ambervane::protocol {

// Some list fields are written even when they hold nothing: as null when the list was never
// filled, as [] when it was filled with nothing. A default List is "never filled"; one built
// or assigned from a vector or a non-empty braced list is filled (`list = vec` fills it,
// `list = {}` makes it never filled again). Adding elements needs no care: a non-empty list
// is written as an array either way, so the flag only matters when empty. Use it as a
// std::vector; call MarkFilled() to have an empty list written as [].
template <class T>
class List : public std::vector<T> {
 public:
  List() = default;
  List(std::vector<T> items) : std::vector<T>(std::move(items)), filled_(true) {}  // NOLINT
  List(std::initializer_list<T> items) : std::vector<T>(items), filled_(true) {}

  // Written as null: empty and never filled.
  bool IsNull() const { return this->empty() && !filled_; }
  void MarkFilled() { filled_ = true; }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNull() == b.IsNull() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

 private:
  bool filled_ = false;
};

}  // namespace ambervane::protocol
