// Received header fields, found in the lines that carried them.
#include "platform/http/api/request_headers.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace http {

using platform::text::equalFold;
using platform::text::trim;

void RequestHeaders::assign(std::string_view lines) {
  lines_ = lines;
  ends_.clear();
  // A checked line holds no CR or LF but its own CRLF.
  for (std::size_t lf = lines.find('\n'); lf != std::string_view::npos;
       lf = lines.find('\n', lf + 1)) {
    ends_.push_back(static_cast<std::uint32_t>(lf + 1));
  }
}

void RequestHeaders::clear() { assign({}); }

std::string_view RequestHeaders::line(std::size_t i) const {
  const std::size_t start = i == 0 ? 0 : ends_[i - 1];
  return {lines_.data() + start, ends_[i] - start};
}

std::size_t RequestHeaders::find(std::string_view name, std::size_t from) const {
  for (std::size_t i = from; i < ends_.size(); ++i) {
    // A name holds no ":", so the field's name is `name` iff its line goes on with one.
    const std::string_view text = line(i);
    if (text.size() > name.size() && text[name.size()] == ':' &&
        equalFold(text.substr(0, name.size()), name)) {
      return i;
    }
  }
  return ends_.size();
}

RequestHeaders::Values RequestHeaders::values(std::string_view name) const { return {this, name}; }

std::string_view RequestHeaders::valueOf(std::size_t i, std::string_view name) const {
  std::string_view text = line(i);
  text.remove_prefix(name.size() + 1);                        // the name and its ":"
  text.remove_suffix(std::min<std::size_t>(text.size(), 2));  // CRLF
  return trim(text);
}

std::string_view RequestHeaders::get(std::string_view name) const {
  const std::size_t i = find(name, 0);
  return i == ends_.size() ? std::string_view() : valueOf(i, name);
}

bool RequestHeaders::has(std::string_view name) const { return find(name, 0) < ends_.size(); }

bool RequestHeaders::hasToken(std::string_view name, std::string_view token) const {
  for (std::string_view value : values(name)) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (equalFold(trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace http
