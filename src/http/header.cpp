#include "http/header.h"

#include "base/ascii.h"

namespace tw::http {

// Names are nearly always asked for in the case they were set in: equal
// bytes settle it before the comparison that folds case.
bool Header::sameName(std::string_view a, std::string_view b) { return a == b || asciiEqualFold(a, b); }

const std::string* Header::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (sameName(f.first, name)) return &f.second;
  return nullptr;
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (sameName(f.first, name)) out.emplace_back(f.second);
  return out;
}

void Header::set(std::string_view name, std::string value) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (sameName(it->first, name)) {
      it->second = std::move(value);
      // Drop any further values of the same field.
      for (auto j = it + 1; j != fields_.end();) {
        if (sameName(j->first, name))
          j = fields_.erase(j);
        else
          ++j;
      }
      return;
    }
  }
  add(name, std::move(value));
}

void Header::add(std::string_view name, std::string value) {
  // A reply sets about half a dozen fields: room for them at once instead
  // of growing through 1, 2, 4 and 8.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::del(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (sameName(it->first, name))
      it = fields_.erase(it);
    else
      ++it;
  }
}

}  // namespace tw::http
