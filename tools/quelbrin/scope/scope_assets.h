// The page's files, built into the program so that the live view works offline.
#ifndef QUELBRIN_SCOPE_SCOPE_ASSETS_H
#define QUELBRIN_SCOPE_SCOPE_ASSETS_H

#include <cstddef>
#include <string>

namespace quelbrin_scope {

struct Asset {
    const char* path;        // as requested, "/index.html"
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};

// nullptr when nothing is served at `path`.
const Asset* FindAsset(const std::string& path);

} // namespace quelbrin_scope

#endif
