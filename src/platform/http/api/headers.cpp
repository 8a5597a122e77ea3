// Header field storage with ASCII case-insensitive names.
#include "platform/http/api/headers.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields()) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  auto in = fields();
  return std::any_of(in.begin(), in.end(),
                     [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  // Moves the fields to keep to the front, in order; the removed ones keep their storage.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (equalFold(fields_[i].first, name)) continue;
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  size_ = kept;
}

void Headers::add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  fields_[size_].first.assign(name);
  fields_[size_].second.assign(value);
  ++size_;
}

}  // namespace http
