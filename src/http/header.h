// Header fields of a request or a reply: names compare without regard to
// ASCII case, values are kept as given, order of insertion is kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, or nullptr.
  const std::string* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // All values of the field, in order.
  std::vector<std::string_view> values(std::string_view name) const;
  // Calls f with each value of the field, in order, until it returns true;
  // whether it did. Unlike values() it makes nothing on the heap.
  template <class F>
  bool anyValue(std::string_view name, F&& f) const {
    for (const auto& field : fields_) {
      if (sameName(field.first, name) && f(std::string_view(field.second))) return true;
    }
    return false;
  }
  // Whether two field names are the same, ASCII case aside.
  static bool sameName(std::string_view a, std::string_view b);
  // Replaces every value of the field by one.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tw::http
