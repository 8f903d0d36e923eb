/*
 * Turns a request's path into a file's bytes and content type. WebRoot::open fixes the root as a
 * resolved path; read() then decodes the request's path, refuses some names by their text,
 * resolves the rest and compares the result with that root before opening it. The order matters:
 * the text checks need the decoded name, and the root check needs the one whose links have been
 * followed.
 */
#include "server/web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "common/sys_error.h"

namespace fernwick {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kContentTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".proto", "text/plain; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
}};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Status notFound() { return Status::error(StatusCode::kNotFound, "not found"); }

// True when path has a "." or ".." segment.
bool hasDotSegment(std::string_view path) {
  // Compares whole segments, so "/a/.." is caught while "/a..b" passes. An at equal to the size is
  // one last, empty segment, after a trailing slash.
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string_view contentTypeFor(std::string_view fileName) {
  // The match is case-sensitive: "a.PNG" falls through to the general binary type.
  for (const auto& [extension, type] : kContentTypes) {
    if (fileName.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Result<std::string> percentDecode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // The bounds test covers both digits: in "/a%4" the % is at 2 and the size is 4, so hi is -1
    // and path[i + 2] is never read. "%41" gives 4 * 16 + 1 = 65, an "A".
    int hi = i + 2 < path.size() ? hexValue(path[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(path[i + 2]) : -1;
    if (lo < 0) return Status::error(StatusCode::kInvalidArgument, "malformed percent-encoding in the path");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Result<WebRoot> WebRoot::open(const std::string& dir) {
  char resolved[PATH_MAX];
  if (!realpath(dir.c_str(), resolved)) return sysError(dir, errno);
  struct stat st {};
  if (stat(resolved, &st) != 0) return sysError(dir, errno);
  if (!S_ISDIR(st.st_mode)) return Status::error(StatusCode::kInvalidArgument, dir + ": not a directory");
  return WebRoot(resolved);
}

Result<WebRoot::File> WebRoot::read(std::string_view path, size_t maxBytes) const {
  if (path.empty() || path.front() != '/') {
    return Status::error(StatusCode::kInvalidArgument, "the path does not begin with /");
  }
  auto decoded = percentDecode(path);
  if (!decoded.ok()) return decoded.status();
  const std::string& name = *decoded;
  // Nothing that could name a place outside the root, however it is spelt.
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos || hasDotSegment(name)) {
    return notFound();
  }
  // The name begins with a slash, so it joins the root without a separator. A NUL had to be
  // refused first, since c_str() would end the name there.
  const std::string candidate = dir_ + name;
  char resolved[PATH_MAX];
  if (!realpath(candidate.c_str(), resolved)) return notFound();
  const std::string_view real(resolved);
  // The slash test stops a sibling that shares the prefix: with the root "/srv/www", "/srv/www2/a"
  // has a "2" at index 8. The size test refuses the root itself.
  if (!real.starts_with(dir_) || real.size() <= dir_.size() || real[dir_.size()] != '/') return notFound();

  // The resolved name holds no links, so O_NOFOLLOW fails the open if its last component has
  // become one since.
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return notFound();
  struct stat st {};
  Status failed;
  std::string body;
  // Asks the descriptor, not the path, so type and size belong to the very file that is read.
  if (fstat(fd, &st) != 0) {
    failed = sysError("stat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    failed = notFound();  // a directory: no listing
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    failed = Status::error(StatusCode::kTooLarge, std::string(real) + ": larger than the web's file limit");
  } else {
    body.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A read may return less than asked, hence the loop. A file that grows is cut at the size
    // measured; one that shrinks has its unread tail trimmed below.
    while (got < body.size()) {
      ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = sysError("read", errno);
        break;
      }
      if (n == 0) break;  // shrank meanwhile
      got += static_cast<size_t>(n);
    }
    body.resize(got);
  }
  ::close(fd);
  if (!failed.ok()) return failed;
  // The type follows the resolved name, so a link's target decides it, and the view points into
  // the constant table, not into the local buffer.
  return File{std::move(body), contentTypeFor(real)};
}

}  // namespace fernwick
