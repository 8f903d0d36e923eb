// The web root: the directory whose files the web listener serves, and the
// one gate between a request's path and the file system. A path is
// percent-decoded once; one with a ".." segment, a NUL or a backslash is
// refused, and what is left is resolved (symbolic links followed) and must
// lie inside the root, so no link leads out of it. Directories are never
// listed. Immutable once open: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status.h"

namespace fernwick {

// The content type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view fileName);

// A request path with its %XX escapes decoded; fails (kInvalidArgument) on
// a % not followed by two hex digits.
Result<std::string> percentDecode(std::string_view path);

class WebRoot {
 public:
  // dir must be a directory.
  static Result<WebRoot> open(const std::string& dir);

  struct File {
    std::string body;
    std::string_view contentType;
  };
  // The file at a request's path (the part before any '?', starting with
  // '/'), read whole. Fails with kInvalidArgument for a malformed path,
  // kNotFound for anything that is no regular file inside the root (or may
  // not be named), kTooLarge for a file above maxBytes, kIo otherwise.
  Result<File> read(std::string_view path, size_t maxBytes) const;

  // The root, resolved.
  const std::string& dir() const { return dir_; }

 private:
  explicit WebRoot(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace fernwick
