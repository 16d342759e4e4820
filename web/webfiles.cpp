/*
 * Looks up embedded web files by URL path with a linear scan of kFiles, treating "/" as
 * "/index.html", and picks a content type from the path's extension.
 */
#include "web/webfiles.h"

namespace velmora::web {

const EmbeddedFile* FindFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (std::size_t i = 0; i < kFileCount; ++i) {
    // Matching is exact and case-sensitive, so "/app.js?v=1" or "/Index.html" finds nothing.
    if (path == kFiles[i].path) return &kFiles[i];
  }
  return nullptr;
}

std::string_view ContentType(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace velmora::web
