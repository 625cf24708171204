// Files built into the program (cmake/embed.cmake makes the tables): the
// page and its assets, the window icon, the notices.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace brm::shell {

struct Asset {
  std::string_view Path;  // "index.html", "brm.js", ...
  std::string_view MimeType;
  std::string_view Bytes;
};
using Assets = std::span<const Asset>;

// The asset of that path (a leading "/" is ignored; "" is "index.html");
// nullptr when there is none.
inline const Asset* FindAsset(Assets assets, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const Asset& a : assets) {
    if (a.Path == path) return &a;
  }
  return nullptr;
}

}  // namespace brm::shell

// The page's files with the binding script (brm.js), from frontend/.
extern const brm::shell::Asset brm_page_assets[];
extern const size_t brm_page_assets_count;
