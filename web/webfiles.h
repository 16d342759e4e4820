// The web interface files compiled into the program, looked up by URL path.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::web {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/app.js", "/style.css"
  const char* data;
  std::size_t size;
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

// The file at a URL path ("/" names index.html), or nullptr.
const EmbeddedFile* FindFile(std::string_view path);
// Content type derived from the file name's extension.
std::string_view ContentType(std::string_view path);

}  // namespace velmora::web
