#include "productui/productui.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "productui/embedded.h"

namespace korvane::productui {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPrefix = "/app/";
constexpr std::string_view kFolder = "static/";
constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kPolicy = "default-src 'self'";

struct File {
  std::string_view data;
  std::string_view content_type;
};

// The browser refuses module scripts and style sheets served under another type, so the types are
// fixed here rather than read from the host's MIME tables.
std::string_view contentType(std::string_view name) {
  if (base::HasSuffix(name, ".html")) return "text/html; charset=utf-8";
  if (base::HasSuffix(name, ".css")) return "text/css; charset=utf-8";
  if (base::HasSuffix(name, ".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// The files of the folder by their names inside it ("app.js").
using Folder = std::map<std::string, File, std::less<>>;

std::shared_ptr<const Folder> loadFolder() {
  auto folder = std::make_shared<Folder>();
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    const detail::EmbeddedFile& f = detail::kEmbeddedFiles[i];
    if (!base::HasPrefix(f.name, kFolder)) continue;
    std::string_view name = f.name.substr(kFolder.size());
    folder->emplace(std::string(name), File{f.data, contentType(name)});
  }
  return folder;
}

// Lexical clean of a rooted slash path: "." and empty elements dropped, ".." removes the element
// before it (never climbing above the root); the result begins with "/" and has no trailing slash
// unless it is "/".
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  for (std::string_view part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  return "/" + base::Join(parts, "/");
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A redirect relative to the request's own path, keeping its query.
asio::awaitable<void> localRedirect(net::Request& r, net::ResponseWriter& w, std::string target) {
  if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
  w.Headers().Set("Location", target);
  w.WriteHeader(301);
  co_return;
}

asio::awaitable<void> notFound(net::ResponseWriter& w) {
  co_await net::HttpError(w, "404 page not found", 404);
}

asio::awaitable<void> serveFile(net::ResponseWriter& w, const File& f) {
  w.Headers().Set("Content-Type", std::string(f.content_type));
  w.Headers().Set("Content-Length", std::to_string(f.data.size()));
  w.WriteHeader(200);
  base::Status st = co_await w.Write(f.data);
  (void)st;  // the client went away; nothing to tell it
}

asio::awaitable<void> serve(std::shared_ptr<const Folder> files, net::Request& r,
                            net::ResponseWriter& w) {
  const Folder& folder = *files;
  // On every answer, the 404s and redirects included: the page loads nothing from elsewhere and
  // runs no inline script, so this policy costs it nothing and shuts out injected markup.
  w.Headers().Set("Content-Security-Policy", std::string(kPolicy));
  if (!base::HasPrefix(r.Path(), kPrefix) || !base::HasPrefix(r.RawPath(), kPrefix)) {
    co_await notFound(w);
    co_return;
  }
  // What the file server sees: the path less the prefix, rooted again.
  std::string url = "/" + r.Path().substr(kPrefix.size());
  if (base::HasSuffix(url, "/index.html")) {
    co_await localRedirect(r, w, "./");
    co_return;
  }
  std::string name = cleanPath(url);
  if (name == "/") {
    // The folder itself: its address must end in "/" so that the page's relative links resolve.
    if (url.back() != '/') {
      co_await localRedirect(r, w, std::string(baseName(url)) + "/");
      co_return;
    }
    auto index = folder.find(kIndex);
    if (index == folder.end()) {
      co_await notFound(w);
      co_return;
    }
    co_await serveFile(w, index->second);
    co_return;
  }
  auto it = folder.find(std::string_view(name).substr(1));
  if (it == folder.end()) {
    co_await notFound(w);
    co_return;
  }
  if (url.back() == '/') {
    co_await localRedirect(r, w, "../" + std::string(baseName(url)));
    co_return;
  }
  co_await serveFile(w, it->second);
}

}  // namespace

net::Handler Handler() {
  std::shared_ptr<const Folder> folder = loadFolder();
  return [folder](net::Request& r, net::ResponseWriter& w) { return serve(folder, r, w); };
}

}  // namespace korvane::productui
