// The front-end file handler: answers every request path from the asset box with a file, a
// directory's index.html, or 404 with an empty body.
#include <string>
#include <string_view>
#include <utility>

#include "asset_box/asset_box.h"
#include "asset_box/file_system.h"
#include "console_log/console_log.h"
#include "platform/path/path.h"
#include "platform/text/ascii.h"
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
  for (const auto& [known, type] : kContentTypes) {
    if (platform::text::equalFold(known, extension)) return type;
  }
  return {};
}

// Returns true iff the lookup failed for lack of descriptors or memory, which tells nothing
// about the file: the server's 503 answer is due, never a 404.
bool shortOfResources(const platform::Result<asset_box::SharedFile>& file) {
  return !file.ok() && asset_box::fs::isShortage(file.error().systemCode());
}

// Returns true iff the open found a regular file that it could not open (no permission, an
// I/O error): unlike a missing file, that is the operator's to know.
bool foundUnreadable(const platform::Result<asset_box::SharedFile>& file) {
  return !file.ok() && !shortOfResources(file) && file.error() != asset_box::NotFound();
}

// Leaves the response to the server's 503 answer, which asks the client to retry.
void answerUnavailable(http::ResponseWriter& response) {
  response.header().remove("Content-Type");
  response.setStatus(503);
}

// Logs a file that was found and cannot be read, and answers 404 with nothing written.
void answerUnreadable(http::ResponseWriter& response, const platform::Error& error) {
  console_log::ConsoleLog::Error().Err(error).Msg("Error finding file");
  response.header().remove("Content-Type");
  response.setStatus(404);
}

// Answers with the open file: its content as one body, typed by its extension unless it is
// empty, as no empty body is typed. A small file's bytes come from the one read the requests
// of its turn share; a file that changed size since it was opened is read by the response.
// A file that cannot be read once open is, like one that is missing, the not-found error:
// logged and answered 404 with nothing written; unless the read failed for lack of
// descriptors or memory, which is answered 503.
void answerWithFile(http::ResponseWriter& response, const asset_box::AssetBox& files,
                    const http::Request& request, const std::string& name,
                    const asset_box::SharedFile& file) {
  const std::string_view type = file->size() == 0 ? std::string_view() : contentTypeFor(name);
  if (!type.empty()) response.header().set("Content-Type", type);
  if (file->size() <= http::kReadWhole) {
    if (asset_box::SharedContent content = files.ContentOfTurn(file, request.turn)) {
      return response.writeFileContent(std::move(content));
    }
  }
  if (platform::MaybeError error = response.writeFile(file->get(), file->size()); !error.ok()) {
    if (asset_box::fs::isShortage(error->systemCode())) return answerUnavailable(response);
    answerUnreadable(response, asset_box::NotFound());
  }
}

}  // namespace

http::Handler Web::indexHandler(const std::string& /*entryPoint*/) const {
  return [this](http::ResponseWriter& response, const http::Request& request) {
    const asset_box::AssetBox& files = *box;
    const std::string p = platform::path::clean(request.path);
    // The test and the read share one descriptor, so a found file is never looked up again;
    // the requests of one loop turn share it too.
    platform::Result<asset_box::SharedFile> file = files.OpenFileOfTurn(p, request.turn);
    if (shortOfResources(file)) return answerUnavailable(response);
    if (file.ok() && !files.HasDirectory(p))
      return answerWithFile(response, files, request, p, *file);
    // The root's directory test is a test for its index.html, which opens it: one that finds
    // no descriptor must not read as a missing index.
    if (files.HasDirectory(p) || p == "/") {
      const std::string index = platform::path::join(p, "index.html");
      auto indexFile = files.OpenFileOfTurn(index, request.turn);
      if (indexFile.ok()) return answerWithFile(response, files, request, index, *indexFile);
      if (shortOfResources(indexFile)) return answerUnavailable(response);
      if (foundUnreadable(indexFile)) return answerUnreadable(response, indexFile.error());
    }
    if (file.ok()) return answerWithFile(response, files, request, p, *file);
    if (foundUnreadable(file)) return answerUnreadable(response, file.error());
    response.setStatus(404);
  };
}

}  // namespace web
