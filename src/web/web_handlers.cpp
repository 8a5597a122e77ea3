// The front-end file handler: answers every request path from the asset box with a file, a
// directory's index.html, or 404 with an empty body.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "asset_box/asset_box.h"
#include "console_log/console_log.h"
#include "platform/path/path.h"
#include "web/routes.h"

namespace web {
namespace {

// The types that browsers check before they run a script, apply a stylesheet or load a
// module, font or media file, by lower-case file extension. Files of any other extension
// are left untyped for the server's content sniffing.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"xml", "text/xml; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
};

// Returns the type for the extension of the last segment of `path`, compared without regard
// to ASCII case, or an empty view when the extension has none.
std::string_view contentTypeFor(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  const std::string_view extension = path.substr(dot + 1);
  const auto sameLetters = [](char known, char c) {
    return known == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  };
  for (const auto& [known, type] : kContentTypes) {
    if (std::equal(known.begin(), known.end(), extension.begin(), extension.end(), sameLetters)) {
      return type;
    }
  }
  return {};
}

// Answers with the named file: its content in one write, typed by its extension. A failed
// read sets 404 and writes nothing; `logFailure` says whether a test just found the file, in
// which case the failure is logged.
void answerWithFile(const asset_box::AssetBox& box, http::ResponseWriter& response,
                    const std::string& name, bool logFailure) {
  platform::Result<std::string> content = box.ReadFile(name);
  if (!content) {
    if (logFailure) console_log::ConsoleLog::Error().Err(content.error()).Msg("Error finding file");
    response.setStatus(404);
    return;
  }
  if (const std::string_view type = contentTypeFor(name); !type.empty()) {
    response.header().set("Content-Type", type);
  }
  response.write(*content);
}

}  // namespace

http::Handler Web::indexHandler(const std::string& /*entryPoint*/) const {
  return [this](http::ResponseWriter& response, const http::Request& request) {
    const asset_box::AssetBox& files = *box;
    const std::string p = platform::path::clean(request.path);
    if (files.HasFile(p) && !files.HasDirectory(p)) return answerWithFile(files, response, p, true);
    if (files.HasDirectory(p)) {
      const std::string index = platform::path::join(p, "index.html");
      if (files.HasFile(index)) return answerWithFile(files, response, index, true);
    }
    answerWithFile(files, response, p, false);
  };
}

}  // namespace web
