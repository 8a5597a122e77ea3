// Content sniffing: the media type of a response body, found from its first bytes by the
// WHATWG MIME Sniffing signatures (HTML, XML, PDF, PostScript, byte-order marks, images,
// audio, video, fonts, archives) plus WebAssembly. Never looks at a file name.
#pragma once

#include <cstddef>
#include <string_view>

namespace sniff {

// How many leading bytes of the body decide its type; the rest is never read.
inline constexpr std::size_t kWindow = 512;

// Returns the Content-Type value for a body beginning with data, e.g.
// "text/html; charset=utf-8": the type of the first signature that matches the window,
// otherwise "text/plain; charset=utf-8" when the window holds no binary control byte and
// "application/octet-stream" when it does. The returned text is static. An empty body is
// not meant to be sniffed (it gets no Content-Type); for one this returns the text type.
std::string_view contentType(std::string_view data);

}  // namespace sniff
