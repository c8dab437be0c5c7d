// Package net: the node's networking layer (executor, HTTP server and client, URLs, addresses, TLS).
//
// httpguts.h: the HTTP lexical rules the server and the client both apply to header values.
#ifndef KORVANE_NET_HTTPGUTS_H_
#define KORVANE_NET_HTTPGUTS_H_

#include <cstddef>
#include <string_view>

namespace korvane::net {

// The longest header field name or value a message may carry: the most a Beast header field holds
// (it keeps the lengths in 16 bits and throws beyond them), so any field the server accepts can be
// copied into an outgoing Beast message. The server answers 431 beyond it and the client fails
// the read.
inline constexpr std::size_t kMaxHeaderFieldBytes = 65533;

// ValidHostHeader reports whether every byte of `h` may stand in a Host value: the bytes of a
// host name, an IP literal in brackets (with a zone) and a port (Go's httpguts rule). An empty
// value is valid.
bool ValidHostHeader(std::string_view h);

// MediaTypeIs reports whether the media type of the Content-Type value `content_type` (the part
// before any ";" parameters, blanks and tabs around it ignored) is `media`, compared without
// regard to ASCII letter case.
bool MediaTypeIs(std::string_view content_type, std::string_view media);

}  // namespace korvane::net

#endif  // KORVANE_NET_HTTPGUTS_H_
