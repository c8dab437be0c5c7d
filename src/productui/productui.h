// Package productui: the embedded operator console. Its ten static files (src/productui/static)
// are compiled into the executable and served read-only under /app/; the page is a thin client of
// the operator control API and holds no policy logic of its own.
#ifndef KORVANE_PRODUCTUI_PRODUCTUI_H_
#define KORVANE_PRODUCTUI_PRODUCTUI_H_

#include "net/server.h"

namespace korvane::productui {

// Handler serves the console's files for requests under "/app/": "/app/" is index.html, a path
// ending in "/index.html" is redirected (301) to its folder, a name outside the folder is 404 with
// the plain-text "404 page not found", and so is any request whose path (or escaped path) does not
// begin with "/app/". Content types are fixed by extension (HTML, CSS, JavaScript, each UTF-8).
// Every answer carries "Content-Security-Policy: default-src 'self'". No credential is asked for:
// the files are public, the data they show comes from the authenticated API.
net::Handler Handler();

}  // namespace korvane::productui

#endif  // KORVANE_PRODUCTUI_PRODUCTUI_H_
