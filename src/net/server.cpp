#include "net/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "base/strings.h"
#include "net/hostport.h"
#include "net/httpguts.h"
#include "net/strand.h"
#include "net/url.h"
#include "net/wire_io.h"

namespace korvane::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What the read that waits for a request (or watches for the client's close) asks the socket for.
constexpr std::size_t kWatchRead = 4096;
// How much of a body one read of the socket may take: a large body comes in a few reads, not one
// per 4 KiB the connection's buffer happened to hold after the head. The buffer gives the room
// back once the connection waits for its next request.
constexpr std::size_t kBodyReadAhead = 64 * 1024;
constexpr std::size_t kBodyReserve = 1024 * 1024;
// What is left of a body the handler did not read is discarded up to this much so the
// connection can be reused; beyond it the connection is closed (Go does the same).
constexpr std::size_t kMaxDrainBytes = 256 * 1024;

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PercentDecode decodes %XX escapes; fails on a malformed escape. The bytes before the first
// escape (a whole path, mostly) are copied at once.
bool PercentDecode(std::string_view in, std::string& out) {
  const std::size_t first = std::min(in.find('%'), in.size());
  detail::CopyInto(out, in.substr(0, first));
  if (first == in.size()) return true;
  out.reserve(in.size());
  for (std::size_t i = first; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// HttpDate formats the current time as an IMF-fixdate, cached per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char buf[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(buf, len);
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != prefix[i]) return false;
  }
  return true;
}

// SniffContentType is the part of Go's content sniffing that matters for this node's answers:
// HTML and XML markers, else text when no binary bytes occur in the first 512, else octet-stream.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::size_t start = 0;
  while (start < data.size() &&
         (data[start] == '\t' || data[start] == '\n' || data[start] == '\x0c' ||
          data[start] == '\r' || data[start] == ' ')) {
    ++start;
  }
  std::string_view rest = data.substr(start);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml) {
    if (HasPrefixFold(rest, sig) && rest.size() > sig.size() &&
        (rest[sig.size()] == ' ' || rest[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Refusal is the answer to a request the server turns away before any handler sees it, in
// Go's form: the reason, when there is one, follows the status text on the status line and in
// the body. The connection closes after it.
std::string Refusal(int status, std::string_view reason = {}) {
  std::string line = fmt::format("{} {}", status, StatusText(status));
  if (!reason.empty()) line = fmt::format("{}: {}", line, reason);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      line, line);
}

// The refusal of a transfer coding the server does not implement names none of them (Go does
// the same: the value is the client's text and is not echoed).
std::string UnsupportedTransferEncoding() {
  return "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nunsupported transfer encoding";
}

void AppendChunkHeader(std::string& out, std::size_t n) {
  char digits[20];
  auto [end, err] = std::to_chars(digits, digits + sizeof digits, n, 16);
  out.append(digits, end);
  out += "\r\n";
}

}  // namespace

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return {};
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text == "<unknown-status>") return {};
  return std::string_view(text.data(), text.size());
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

namespace detail {

// ConnIo is the part of a connection that the request and the response writer talk to; the
// stream-specific halves live in ConnImpl<Stream>.
class ConnIo {
 public:
  using Buffers = std::array<asio::const_buffer, 6>;

  virtual ~ConnIo() = default;
  // ReadBodyInto reads up to `max` (at least 1) more body bytes to `dst`: how many it wrote, 0
  // once the body has ended.
  virtual asio::awaitable<base::Result<std::size_t>> ReadBodyInto(char* dst, std::size_t max) = 0;
  // ReadBodyBuffered is ReadBodyInto when the buffer already holds what the read takes (a small
  // body mostly comes with its head), made without a coroutine; nothing, and nothing changed,
  // when the read has to wait for the socket.
  virtual std::optional<base::Result<std::size_t>> ReadBodyBuffered(char* dst, std::size_t max) = 0;
  // BodyEnded tells, without reading, that the body has ended on an open connection: a
  // ReadBodyInto now would return 0.
  virtual bool BodyEnded() const = 0;
  asio::awaitable<base::Status> ReadBodySome(std::string& out, std::size_t max) {
    // Room for the parser to write into; only what it wrote is kept, so it is not zeroed first.
    out.resize_and_overwrite(max, [](char*, std::size_t n) { return n; });
    auto got = co_await ReadBodyInto(out.data(), max);
    out.resize(got ? *got : 0);
    if (!got) co_return std::unexpected(got.error());
    co_return base::Status{};
  }
  virtual asio::awaitable<base::Status> Send(Buffers bufs) = 0;
  virtual asio::awaitable<base::Result<Hijacked>> DoHijack() = 0;
  virtual bool ShuttingDown() const = 0;
  virtual Cancellation ServerStopping() const = 0;
  bool closed_ = false;
  bool close_after_ = false;  // set when the connection cannot be reused after this exchange
  bool request_keep_alive_ = true;
  bool http10_ = false;
  bool expect_continue_ = false;  // "100 Continue" asked for and not yet sent

  static void Attach(Request& r, ResponseWriter& w, ConnIo* io) {
    r.io_ = io;
    w.io_ = io;
  }
  static Request& Fields(Request& r) { return r; }

  // SendHead writes the status line, the headers and `body1`, `body2` (framed here as chunks
  // when the answer streams).
  asio::awaitable<base::Status> SendHead(ResponseWriter& w, bool final_write,
                                         std::string_view body1, std::string_view body2);
  asio::awaitable<base::Status> SendBody(ResponseWriter& w, std::string_view data);

 protected:
  // BuildHead lays out what SendHead sends; the buffers point into this object and the bodies.
  Buffers BuildHead(ResponseWriter& w, bool final_write, std::string_view body1,
                    std::string_view body2);
  // PrepareFinish lays out what ends the exchange after the handler returned; false when
  // nothing is left to send. The buffers stay valid until the next exchange.
  bool PrepareFinish(ResponseWriter& w, Buffers& bufs);
  // AfterFinish applies what the finished answer decided about the connection.
  void AfterFinish(ResponseWriter& w);

 private:
  std::string head_;
  std::string chunk_head_, chunk_mid_;
};

static void AppendDecimal(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, err] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

ConnIo::Buffers ConnIo::BuildHead(ResponseWriter& w, bool final_write, std::string_view body1,
                                  std::string_view body2) {
  if (w.status_ == 0) w.WriteHeader(200);
  const bool body_allowed = BodyAllowedForStatus(w.status_) && !w.head_;
  // A client that asked for "100 Continue" and did not get it may or may not send its body
  // now: the connection cannot tell the body from a next request, so it ends with this answer.
  if (ShuttingDown() || !request_keep_alive_ || expect_continue_) w.close_after_ = true;

  head_.clear();
  head_ += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  auto [code_end, code_err] = std::to_chars(code, code + sizeof code, w.status_);
  head_.append(code, code_end);
  head_ += ' ';
  std::string_view text = StatusText(w.status_);
  if (text.empty()) {
    head_ += "status code ";
    head_.append(code, code_end);
  } else {
    head_ += text;
  }
  head_ += "\r\n";
  head_ += w.frozen_;
  if (!w.has_date_) {
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += "\r\n";
  }
  std::string_view first_bytes = !body1.empty() ? body1 : body2;
  if (!w.has_content_type_ && BodyAllowedForStatus(w.status_) && !first_bytes.empty()) {
    head_ += "Content-Type: ";
    head_ += SniffContentType(first_bytes);
    head_ += "\r\n";
  }
  if (BodyAllowedForStatus(w.status_)) {
    if (final_write) {
      // Everything the handler wrote is here: frame it with its length.
      std::uint64_t length = w.declared_length_ ? *w.declared_length_ : w.written_;
      if (w.declared_length_ && *w.declared_length_ != w.written_) {
        if (!w.head_) w.close_after_ = true;
      }
      if (!w.head_ || w.written_ > 0 || w.declared_length_) {
        head_ += "Content-Length: ";
        AppendDecimal(head_, length);
        head_ += "\r\n";
      }
    } else if (w.declared_length_) {
      head_ += "Content-Length: ";
      AppendDecimal(head_, *w.declared_length_);
      head_ += "\r\n";
    } else if (!http10_) {
      w.chunked_ = true;
      head_ += "Transfer-Encoding: chunked\r\n";
    } else {
      w.close_after_ = true;  // an HTTP/1.0 body without a length ends with the connection
    }
  }
  if (w.close_after_) {
    head_ += "Connection: close\r\n";
  } else if (http10_ || w.keep_alive_) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  w.sent_ = true;

  Buffers bufs{};
  bufs[0] = asio::buffer(head_);
  if (body_allowed) {
    if (w.chunked_) {
      chunk_head_.clear();
      chunk_mid_.clear();
      if (!body1.empty()) {
        AppendChunkHeader(chunk_head_, body1.size());
        bufs[1] = asio::buffer(chunk_head_);
        bufs[2] = asio::buffer(body1);
        chunk_mid_ = "\r\n";
      }
      if (!body2.empty()) {
        AppendChunkHeader(chunk_mid_, body2.size());
        bufs[3] = asio::buffer(chunk_mid_);
        bufs[4] = asio::buffer(body2);
        bufs[5] = asio::buffer("\r\n", 2);
      } else if (!body1.empty()) {
        bufs[3] = asio::buffer(chunk_mid_);
      }
    } else {
      bufs[1] = asio::buffer(body1);
      bufs[2] = asio::buffer(body2);
    }
  }
  return bufs;
}

asio::awaitable<base::Status> ConnIo::SendHead(ResponseWriter& w, bool final_write,
                                               std::string_view body1, std::string_view body2) {
  Buffers bufs = BuildHead(w, final_write, body1, body2);
  co_return co_await Send(bufs);
}

asio::awaitable<base::Status> ConnIo::SendBody(ResponseWriter& w, std::string_view data) {
  if (data.empty()) co_return base::Status{};
  Buffers bufs{};
  if (w.chunked_) {
    chunk_head_.clear();
    AppendChunkHeader(chunk_head_, data.size());
    bufs[0] = asio::buffer(chunk_head_);
    bufs[1] = asio::buffer(data);
    bufs[2] = asio::buffer("\r\n", 2);
  } else {
    bufs[0] = asio::buffer(data);
  }
  co_return co_await Send(bufs);
}

bool ConnIo::PrepareFinish(ResponseWriter& w, Buffers& bufs) {
  if (closed_ || w.hijacked_) return false;
  if (!w.sent_) {
    // The held first write goes out with the head; pending_ lives until the next exchange.
    bufs = BuildHead(w, true, w.pending_, {});
    return true;
  }
  if (w.chunked_) {
    bufs = Buffers{};
    bufs[0] = asio::buffer("0\r\n\r\n", 5);
    return true;
  }
  if (w.declared_length_ && w.written_ < *w.declared_length_) {
    w.close_after_ = true;  // the client is still waiting for bytes that will never come
  }
  return false;
}

void ConnIo::AfterFinish(ResponseWriter& w) {
  if (w.close_after_) close_after_ = true;
}

// RequestParser reads a request head straight into the connection's Request (no second copy of
// the fields) and its body into the window the reader hands it. It refuses, before any handler
// runs, what the server does not serve: an oversized field, a transfer coding other than
// exactly one "chunked" field, a Transfer-Encoding on HTTP/1.0. A refusal stops the parse with
// an error and leaves the answer in Refused().
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {}

  int Version() const { return version_; }
  // Transfer-Encoding fields seen so far (Beast stops at a second one after "chunked").
  int TransferEncodingFields() const { return te_fields_; }
  // The raw answer for a refused request, empty when the parse was not refused.
  const std::string& Refused() const { return refused_; }
  // The body window: the next body bytes land in [data, data + size).
  void SetWindow(char* data, std::size_t size) {
    window_ = data;
    room_ = size;
  }
  std::size_t Room() const { return room_; }

 private:
  void Refuse(std::string answer, error_code& ec) {
    refused_ = std::move(answer);
    ec = http::error::bad_value;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    CopyInto(req_.method_, std::string_view(method.data(), method.size()));
    CopyInto(req_.target_, std::string_view(target.data(), target.size()));
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    if (name.size() > kMaxHeaderFieldBytes || value.size() > kMaxHeaderFieldBytes) {
      return Refuse(Refusal(431), ec);
    }
    if (f == http::field::transfer_encoding) {
      ++te_fields_;
      te_chunked_ = base::EqualFoldASCII(std::string_view(value.data(), value.size()), "chunked");
    }
    req_.headers_.AddCopy(FieldName(f, std::string_view(name.data(), name.size())),
                          std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    if (te_fields_ == 0) return;
    // Anything but one plain "chunked" would leave the body's end to a guess the peer may
    // not share: its bytes could be read as the next request.
    if (version_ < 11) return Refuse(Refusal(400), ec);
    if (te_fields_ != 1 || !te_chunked_) return Refuse(UnsupportedTransferEncoding(), ec);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t Take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), room_);
    // Bytes read in place (ReadInPlace) are where they belong already.
    if (n > 0 && body.data() != window_) std::memcpy(window_, body.data(), n);
    window_ += n;
    room_ -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  Request& req_;
  int version_ = 11;
  int te_fields_ = 0;
  bool te_chunked_ = false;
  std::string refused_;
  char* window_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace detail

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  status_ = status;
  frozen_.clear();
  // The Connection fields' tokens are split once, not once for every field they might name.
  const ConnectionTokens named(headers_);
  // The walk also notes the fields the head is framed by, each name being there once at most.
  std::string_view cl;
  bool content_type = false;
  bool date = false;
  for (const auto& [field, values] : headers_) {
    const std::string_view name = field;
    if (name == "Content-Length") {
      if (!values.empty()) cl = values.front();
      continue;
    }
    if (name == "Transfer-Encoding" || name == "Connection") continue;
    // Present, even when the Connection field names it (and so it is not sent).
    content_type = content_type || name == "Content-Type";
    date = date || name == "Date";
    if (!named.empty() && named.Has(name)) continue;  // hop-by-hop
    for (const auto& v : values) detail::AppendField(frozen_, name, v);
  }
  has_content_type_ = content_type;
  has_date_ = date;
  if (named.Has("close")) close_after_ = true;
  // A handler that says "keep-alive" (an event stream, for clients and proxies that want it
  // spelled out) has it sent as long as the connection does stay open.
  keep_alive_ = named.Has("keep-alive");
  if (!cl.empty()) {
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : cl) {
      if (c < '0' || c > '9' || n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) declared_length_ = n;
  }
}

asio::awaitable<base::Status> ResponseWriter::Write(std::string_view data) {
  return WriteFrom(data, nullptr);
}

asio::awaitable<base::Status> ResponseWriter::WriteOwned(std::string&& data) {
  return WriteFrom(data, &data);
}

asio::awaitable<base::Status> ResponseWriter::WriteFrom(std::string_view data, std::string* owned) {
  if (hijacked_) co_return base::Fail(ErrHijacked);
  if (io_ == nullptr || io_->closed_) co_return base::Fail(ErrConnectionClosed);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    co_return base::Fail("http: request method or response status code does not allow body");
  }
  if (declared_length_ && written_ + data.size() > *declared_length_) {
    co_return base::Fail(ErrContentLength);
  }
  written_ += data.size();
  if (head_) co_return base::Status{};
  ++writes_;
  if (!sent_) {
    if (writes_ == 1) {
      if (owned != nullptr) {
        pending_ = std::move(*owned);
      } else {
        pending_.assign(data);
      }
      co_return base::Status{};
    }
    std::string pending = std::move(pending_);
    pending_.clear();
    co_return co_await io_->SendHead(*this, false, pending, data);
  }
  co_return co_await io_->SendBody(*this, data);
}

asio::awaitable<base::Status> ResponseWriter::Flush() {
  if (hijacked_) co_return base::Fail(ErrHijacked);
  if (io_ == nullptr || io_->closed_) co_return base::Fail(ErrConnectionClosed);
  if (sent_) co_return base::Status{};
  std::string pending = std::move(pending_);
  pending_.clear();
  co_return co_await io_->SendHead(*this, false, pending, {});
}

asio::awaitable<base::Result<Hijacked>> ResponseWriter::Hijack() {
  if (hijacked_ || sent_ || io_ == nullptr) co_return base::Fail(ErrHijacked);
  if (io_->closed_) co_return base::Fail(ErrConnectionClosed);
  auto r = co_await io_->DoHijack();
  if (r) hijacked_ = true;
  co_return r;
}

Cancellation Request::ServerStopping() const {
  if (io_ == nullptr) return Cancellation();
  return io_->ServerStopping();
}

asio::awaitable<base::Result<std::string>> Request::ReadBody(std::size_t cap) {
  if (io_ == nullptr) co_return std::string();
  if (content_length_ && *content_length_ > cap) {
    io_->close_after_ = true;
    co_return base::Fail(ErrBodyTooLarge);
  }
  // The body is read straight into its place: room for a declared length is made once (a length
  // only declared holds no more than kBodyReserve until its bytes come), and a body of unknown
  // length grows as it comes.
  std::string body;
  if (content_length_) {
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*content_length_, kBodyReserve)));
  }
  while (true) {
    base::Result<std::size_t> got;
    if (content_length_ && body.size() >= *content_length_) {
      // The declared length is in: this read only sees the end of the body, which the parser
      // mostly knows already.
      if (io_->BodyEnded()) break;
      char probe;
      got = co_await io_->ReadBodyInto(&probe, 1);
      if (got && *got == 1) body.push_back(probe);
    } else {
      std::size_t room = cap - body.size() + 1;  // one byte more tells "over the cap" from "at it"
      std::size_t want = std::min(room, kBodyReadAhead);
      if (content_length_) want = std::min<std::uint64_t>(want, *content_length_ - body.size());
      const std::size_t had = body.size();
      body.resize_and_overwrite(had + want, [](char*, std::size_t n) { return n; });
      if (auto now = io_->ReadBodyBuffered(body.data() + had, want)) {
        got = std::move(*now);
      } else {
        got = co_await io_->ReadBodyInto(body.data() + had, want);
      }
      body.resize(had + (got ? *got : 0));
    }
    if (!got) co_return std::unexpected(got.error());
    if (*got == 0) break;
    if (body.size() > cap) {
      io_->close_after_ = true;
      co_return base::Fail(ErrBodyTooLarge);
    }
  }
  co_return body;
}

asio::awaitable<base::Status> Request::ReadBodySome(std::string& out, std::size_t max) {
  out.clear();
  if (io_ == nullptr || max == 0) co_return base::Status{};
  co_return co_await io_->ReadBodySome(out, max);
}

asio::awaitable<void> HttpError(ResponseWriter& w, std::string_view message, int status) {
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  auto st = co_await w.Write(body);
  (void)st;
}

// ---------------------------------------------------------------------------------------------
// Connections

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual asio::any_io_executor GetExecutor() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::any_io_executor executor;
  Handler handler;
  ServerOptions options;
  ssl::context* tls = nullptr;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::map<std::uint64_t, std::weak_ptr<ConnBase>> conns;
  std::uint64_t next_conn = 1;
  std::atomic<bool> shutting_down{false};
  Cancellation stopping;  // fired by Shutdown and Close; see Request::ServerStopping
  bool closed = false;

  std::uint64_t Register(std::weak_ptr<ConnBase> c) {
    std::lock_guard lock(mu);
    std::uint64_t id = next_conn++;
    conns.emplace(id, std::move(c));
    return id;
  }
  void Unregister(std::uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
  }
  std::vector<std::shared_ptr<ConnBase>> Snapshot() {
    std::vector<std::shared_ptr<ConnBase>> out;
    std::lock_guard lock(mu);
    for (auto& [id, w] : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  void CloseAcceptors() {
    std::vector<std::shared_ptr<tcp::acceptor>> accs;
    {
      std::lock_guard lock(mu);
      accs = acceptors;
    }
    // Each listener's strand runs its accept loop and its closes one at a time: Shutdown, Close
    // and the destructor may all close it, from any thread.
    for (auto& a : accs) {
      asio::post(a->get_executor(), [a] {
        error_code ec;
        a->close(ec);
      });
    }
  }

  // The contexts connections are spread over, in turn (see Siblings), and the next one's index.
  std::vector<asio::any_io_executor> conn_contexts;
  std::atomic<std::size_t> next_context{0};

  // ConnectionStrand is the executor of a new connection: every handler of the connection and of
  // its requests runs there, on one thread when the context has one.
  asio::any_io_executor ConnectionStrand() {
    const std::size_t i = next_context.fetch_add(1, std::memory_order_relaxed) % conn_contexts.size();
    return NewStrand(conn_contexts[i]);
  }

  // AcceptLoop is static so that `self` is held from the moment the loop is spawned, not only
  // from when it first runs: the server may be destroyed in between.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self,
                                          std::shared_ptr<tcp::acceptor> acceptor);
  void StartConnection(tcp::socket socket);
};

namespace {

template <typename Stream>
tcp::socket& LowestSocket(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return beast::get_lowest_layer(s).socket();
  }
}

// HijackedConn carries a stream taken away from the server. Time-outs close the connection:
// its only users (tunnels) end on the first stalled direction anyway.
template <typename Stream>
class HijackedConn final : public Conn {
 public:
  HijackedConn(Stream stream, std::string remote)
      : state_(std::make_shared<State>(std::move(stream), std::move(remote))) {}
  ~HijackedConn() override { Close(); }

  asio::awaitable<base::Result<std::size_t>> ReadSome(
      std::span<char> buf, std::chrono::steady_clock::duration timeout) override {
    auto st = state_;
    if (st->closed) co_return base::Fail(ErrConnectionClosed);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // Bytes already waiting are taken at once: an asynchronous read costs a hand-off between
      // I/O threads per chunk, which is most of a tunnel's cost at loopback speeds.
      error_code ec;
      st->stream.non_blocking(true, ec);
      std::size_t n = ec ? 0 : st->stream.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec && n > 0) co_return n;
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return base::Fail(ec.message());
      }
    }
    Arm(st->read_timer, timeout, st->read_timed_out);
    auto [ec, n] = co_await st->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    st->read_timer.cancel();
    if (st->read_timed_out) co_return base::Fail(ErrTimeout);
    if (n > 0) co_return n;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return base::Fail(ec.message());
    co_return n;
  }

  asio::awaitable<base::Status> Write(std::string_view data,
                                      std::chrono::steady_clock::duration timeout) override {
    auto st = state_;
    if (st->closed) co_return base::Fail(ErrConnectionClosed);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // As for reads: what the socket takes at once needs no asynchronous write (nor a timer).
      error_code ec;
      st->stream.non_blocking(true, ec);
      while (!ec && !data.empty()) {
        std::size_t n = st->stream.write_some(asio::buffer(data.data(), data.size()), ec);
        data.remove_prefix(n);
      }
      if (data.empty()) co_return base::Status{};
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return base::Fail(ec.message());
      }
    }
    Arm(st->write_timer, timeout, st->write_timed_out);
    auto [ec, n] = co_await asio::async_write(st->stream, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    st->write_timer.cancel();
    if (st->write_timed_out) co_return base::Fail(ErrTimeout);
    if (ec) co_return base::Fail(ec.message());
    co_return base::Status{};
  }

  void CloseWrite() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      error_code ec;
      state_->stream.shutdown(tcp::socket::shutdown_send, ec);
    }
  }
  int ReleaseSocket() override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      auto& st = *state_;
      if (st.closed || !st.stream.is_open()) return -1;
      error_code ec;
      const int fd = st.stream.release(ec);
      if (ec) return -1;
      st.closed = true;
      return fd;
    }
    return -1;
  }
  void Close() override { state_->CloseNow(); }
  asio::any_io_executor Executor() override { return state_->stream.get_executor(); }
  const std::string& RemoteAddr() const override { return state_->remote; }

 private:
  struct State {
    State(Stream s, std::string r)
        : stream(std::move(s)),
          read_timer(stream.get_executor()),
          write_timer(stream.get_executor()),
          remote(std::move(r)) {}
    void CloseNow() {
      if (closed) return;
      closed = true;
      error_code ec;
      LowestSocket(stream).close(ec);
    }
    Stream stream;
    asio::steady_timer read_timer, write_timer;
    std::string remote;
    bool closed = false;
    bool read_timed_out = false, write_timed_out = false;
  };

  void Arm(asio::steady_timer& timer, std::chrono::steady_clock::duration timeout, bool& flag) {
    flag = false;
    if (timeout <= std::chrono::steady_clock::duration::zero()) return;
    timer.expires_after(timeout);
    std::weak_ptr<State> weak = state_;
    timer.async_wait([weak, &flag](error_code ec) {
      if (ec) return;
      if (auto st = weak.lock()) {
        flag = true;
        st->CloseNow();
      }
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace

template <typename Stream>
class ConnImpl final : public detail::ConnIo,
                       public ConnBase,
                       public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  ConnImpl(std::shared_ptr<Server::Impl> server, Stream stream, std::string remote,
           std::string local)
      : server_(std::move(server)),
        stream_(std::move(stream)),
        wake_(stream_.get_executor()),
        watchdog_(stream_.get_executor()),
        write_timer_(stream_.get_executor()),
        remote_(std::move(remote)),
        local_(std::move(local)) {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      drained_reads_ = SingleThreaded(stream_.get_executor()) && detail::WatchPeerClose(stream_);
    }
  }

  ~ConnImpl() override {
    if (waiter_ != nullptr) waiter_->~WaiterBase();
    // A coroutine abandoned by an exception thrown past it still leaves the count.
    if (id_ != 0) server_->Unregister(id_);
  }

  asio::any_io_executor GetExecutor() override { return stream_.get_executor(); }

  void CloseIfIdle() override {
    if (idle_) CloseSocket();
  }
  void ForceClose() override {
    if (current_cancel_) current_cancel_->Cancel();
    CloseSocket();
  }

  // Run serves the connection. `self` holds it from the moment the coroutine is made: it may first
  // run on another thread, after its spawner has let go of the connection.
  asio::awaitable<void> Run(std::shared_ptr<ConnImpl> self) {
    id_ = server_->Register(self);
    // A handler's exception is the handler's (see Serve); anything else thrown while serving
    // ends this connection only.
    std::exception_ptr failure;
    try {
      co_await Serve();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) base::Logf("http: connection from %s: %s", remote_, ExceptionText(failure));
    CloseSocket();
    server_->Unregister(id_);
  }

  bool ShuttingDown() const override { return server_->shutting_down.load(); }
  Cancellation ServerStopping() const override { return server_->stopping; }

  bool BodyEnded() const override { return !closed_ && (!parser_ || parser_->is_done()); }

  asio::awaitable<base::Result<std::size_t>> ReadBodyInto(char* dst, std::size_t max) override {
    if (closed_) co_return base::Fail(ErrConnectionClosed);
    if (!parser_ || parser_->is_done()) co_return std::size_t{0};
    if (expect_continue_ && !w_.sent_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await WriteBounded(asio::buffer(kContinue));
      if (ec) {
        CloseSocket();
        co_return base::Fail(ErrConnectionClosed);
      }
    }
    const bool bounded = BodyBounded();
    while (true) {
      if (bounded) {
        std::chrono::steady_clock::duration wait{};
        if (!BodyTimeLeft(wait)) co_return base::Fail(ErrTimeout);
        SetDeadline(wait);
      }
      parser_->SetWindow(dst, max);
      const boost::optional<std::uint64_t> left = parser_->content_length_remaining();
      error_code ec;
      if (left && *left > 0 && buf_.size() == 0 && !read_pending_) {
        // A body of declared length with none of its bytes buffered is read straight into `dst`
        // and handed to the parser there, which then has nothing to copy: no more is asked of the
        // socket than the body has left, so no byte of a next request lands in it.
        ec = co_await ReadInPlace(dst, static_cast<std::size_t>(std::min<std::uint64_t>(*left, max)));
      } else {
        if (buf_.size() == 0) {
          // Room in the buffer for as much of the body as one read can bring.
          std::uint64_t ahead = kBodyReadAhead;
          if (left) ahead = std::min(ahead, *left);
          if (ahead > buf_.capacity()) buf_.reserve(static_cast<std::size_t>(ahead));
        }
        // One parse step, as Beast's read_some makes it; the socket is read only when what the
        // buffer holds is not enough for it.
        ec = ParseBuffered();
        while (ec == http::error::need_more) {
          ec = co_await ReadMore();
          if (ec || parser_->is_done()) break;
          ec = ParseBuffered();
        }
      }
      if (bounded) ClearDeadline();
      if (auto out = BodyReadOutcome(ec, max - parser_->Room(), bounded)) co_return std::move(*out);
    }
  }

  std::optional<base::Result<std::size_t>> ReadBodyBuffered(char* dst, std::size_t max) override {
    // Bytes of a body of declared length are in the buffer: one parse step takes some of them, so
    // the read needs no wait, nor the deadline ReadBodyInto sets around its waits (the time left
    // is checked all the same). A chunked body may need more bytes for its next chunk's header:
    // ReadBodyInto reads them.
    if (closed_ || !parser_ || parser_->is_done() || buf_.size() == 0 || max == 0 ||
        (expect_continue_ && !w_.sent_)) {
      return std::nullopt;
    }
    const boost::optional<std::uint64_t> left = parser_->content_length_remaining();
    if (!left || *left == 0) return std::nullopt;
    const bool bounded = BodyBounded();
    if (bounded) {
      std::chrono::steady_clock::duration wait{};
      if (!BodyTimeLeft(wait)) return base::Fail(ErrTimeout);
    }
    parser_->SetWindow(dst, max);
    const error_code ec = ParseBuffered();
    // Beast wants more only of a parse step that took nothing: ReadBodyInto makes it again, and
    // reads.
    if (ec == http::error::need_more) return std::nullopt;
    return BodyReadOutcome(ec, max - parser_->Room(), bounded);
  }

  // BodyBounded tells whether body reads are bounded in time (see ServerOptions).
  bool BodyBounded() const {
    const auto zero = std::chrono::steady_clock::duration::zero();
    return server_->options.body_stall_timeout > zero || server_->options.body_timeout > zero;
  }

  // BodyTimeLeft sets `wait` to how long the next body read may wait: no byte for
  // body_stall_timeout, or the body not whole by its deadline, ends the connection. False when
  // that time is up; the connection is then closed and the request's cancellation fired.
  bool BodyTimeLeft(std::chrono::steady_clock::duration& wait) {
    const auto zero = std::chrono::steady_clock::duration::zero();
    const auto stall = server_->options.body_stall_timeout;
    const auto now = std::chrono::steady_clock::now();
    auto until = stall > zero ? now + stall : body_deadline_;
    if (server_->options.body_timeout > zero) until = std::min(until, body_deadline_);
    if (until <= now) {
      close_after_ = true;
      CloseSocket();
      if (current_cancel_) current_cancel_->Cancel();
      return false;
    }
    wait = until - now;
    return true;
  }

  // BodyReadOutcome is what a body read that ended with `ec`, `got` bytes written, returns:
  // nothing when it got none and the body goes on, so that the read is made again.
  std::optional<base::Result<std::size_t>> BodyReadOutcome(error_code ec, std::size_t got, bool bounded) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      close_after_ = true;
      if (bounded && deadline_hit_) {
        if (current_cancel_) current_cancel_->Cancel();
        return base::Fail(ErrTimeout);
      }
      if (ec == asio::error::eof || ec == http::error::partial_message ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        if (current_cancel_) current_cancel_->Cancel();
        return base::Fail(ErrConnectionClosed);
      }
      return base::Fail("http: read request body: " + ec.message());
    }
    if (got > 0 || parser_->is_done()) {
      if (parser_->is_done()) StartWatch();
      return got;
    }
    return std::nullopt;
  }

  asio::awaitable<base::Status> Send(std::array<asio::const_buffer, 6> bufs) override {
    if (closed_) co_return base::Fail(ErrConnectionClosed);
    error_code ec;
    std::size_t n = 0;
    if (!WriteAtOnce(bufs, ec, n)) {
      auto [rest_ec, all] = co_await WriteRest(bufs, n);
      ec = rest_ec;
    }
    if (ec) {
      CloseSocket();
      if (current_cancel_) current_cancel_->Cancel();
      co_return base::Fail(base::Wrap("http: write response: ", base::Error(ec.message())));
    }
    co_return base::Status{};
  }

  asio::awaitable<base::Result<Hijacked>> DoHijack() override {
    if (read_pending_) {
      hijacking_ = true;
      error_code ec;
      LowestSocket(stream_).cancel(ec);
      co_await WaitRead({});
      hijacking_ = false;
    }
    if (closed_) co_return base::Fail(ErrConnectionClosed);
    Hijacked out;
    auto data = buf_.data();
    out.buffered.assign(static_cast<const char*>(data.data()), data.size());
    buf_.consume(buf_.size());
    hijacked_ = true;
    closed_ = true;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      write_timer_.cancel();
      out.conn = std::make_unique<HijackedConn<tcp::socket>>(std::move(stream_), remote_);
    } else {
      beast::get_lowest_layer(stream_).expires_never();
      out.conn = std::make_unique<HijackedConn<Stream>>(std::move(stream_), remote_);
    }
    server_->Unregister(id_);
    co_return out;
  }

 private:
  void CloseSocket() {
    if (hijacked_) return;
    closed_ = true;
    error_code ec;
    auto& sock = LowestSocket(stream_);
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  // StartRead keeps one read pending on the socket: while a handler runs it tells a client that
  // went away (the request's cancellation fires); between requests it is the wait for the next.
  // It is started only when buf_ holds nothing and reads straight into buf_'s room, which nothing
  // prepares, reserves or shrinks until the read has completed (WaitRead, the hijack's cancel).
  void StartRead() {
    if (read_pending_ || closed_) return;
    read_pending_ = true;
    read_error_ = {};
    // A connection waiting for a request, or watching for its client to go, keeps no body's
    // read-ahead room.
    if (buf_.capacity() > kReadChunk) buf_.shrink_to_fit();
    const auto into = buf_.prepare(kWatchRead);
    auto self = this->shared_from_this();
    stream_.async_read_some(into, [self](error_code ec, std::size_t n) {
      self->read_pending_ = false;
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        // The poller performed this read and called here at once, with no write of the
        // socket's in between: a read that took less than it could, for an event that told of
        // no close, left the socket empty, and the next one (the watch while this request is
        // handled) need not ask it first.
        if (self->read_by_poller_ && !self->read_beside_write_ && !ec && n > 0 && n < kWatchRead) {
          detail::MarkDrainedAfterShortRead(self->stream_);
        }
      }
      self->buf_.commit(n);
      self->read_error_ = ec;
      if (ec && n == 0 && !self->hijacking_ && self->current_cancel_) {
        self->current_cancel_->Cancel();
      }
      self->WakeWaiter();
    });
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      read_by_poller_ = drained_reads_ && detail::ReadQueued(stream_);
      read_beside_write_ = reactor_writes_ > 0;
    }
  }

  error_code ParseBuffered() { return detail::ParseBuffered(buf_, *parser_); }
  asio::awaitable<error_code> ReadMore() { return detail::ReadMore(stream_, buf_, *parser_); }

  // ReadInPlace reads at most `want` body bytes into `dst`, the parser's window, and parses them
  // there. `want` is no more than the declared length has left, so the parser takes them all.
  asio::awaitable<error_code> ReadInPlace(char* dst, std::size_t want) {
    error_code ec;
    const std::size_t n =
        co_await stream_.async_read_some(asio::buffer(dst, want), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      error_code parsed;
      const std::size_t used = parser_->put(asio::const_buffer(dst, n), parsed);
      if (parsed) co_return parsed;
      if (used != n) co_return http::error::bad_content_length;  // cannot happen: see above
    }
    co_return detail::ReadEnded(ec, *parser_);
  }

  void StartWatch() {
    if (buf_.size() == 0) StartRead();
  }

  // WaitRead waits for the pending read; false when it failed or `timeout` passed. Without a
  // time-out the read's completion resumes the coroutine directly: arming a timer per request
  // costs a timerfd update and a reactor wake-up, which shows in keep-alive throughput.
  asio::awaitable<bool> WaitRead(std::chrono::steady_clock::duration timeout) {
    if (read_pending_) {
      if (timeout > std::chrono::steady_clock::duration::zero()) {
        wake_.expires_after(timeout);
        error_code ec;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (read_pending_) {  // timed out
          CloseSocket();
          co_await WaitForCancelledRead();
          co_return false;
        }
      } else {
        co_await WaitForCancelledRead();
      }
    }
    co_return !read_error_ || buf_.size() > 0;
  }

  // The coroutine waiting for the pending read parks its completion handler here, in place:
  // one wait per keep-alive request, so it must not allocate.
  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void Resume() = 0;
  };
  template <typename H>
  struct Waiter final : WaiterBase {
    explicit Waiter(H h) : handler(std::move(h)) {}
    void Resume() override {
      H h = std::move(handler);
      // Free the slot first: the coroutine may resume inline and park again.
      this->~Waiter();
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, std::move(h));
    }
    H handler;
  };

  template <typename H>
  void ParkWaiter(H handler) {
    static_assert(sizeof(Waiter<H>) <= sizeof(waiter_storage_) &&
                  alignof(Waiter<H>) <= alignof(std::max_align_t));
    waiter_ = new (waiter_storage_) Waiter<H>(std::move(handler));
  }

  void WakeWaiter() {
    wake_.cancel();
    if (waiter_ != nullptr) {
      WaiterBase* w = waiter_;
      waiter_ = nullptr;
      w->Resume();
    }
  }

  // WaitForCancelledRead waits until the pending read has completed (however it ends).
  asio::awaitable<void> WaitForCancelledRead() {
    while (read_pending_) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [this](auto handler) { ParkWaiter(std::move(handler)); }, asio::use_awaitable);
    }
  }

  // SetDeadline makes the connection close when `d` has passed and the deadline has not been
  // cleared or moved. Keep-alive requests move it several times each (idle wait, head, body
  // reads), so it is a time point that one timer per connection checks: the timer is armed when
  // none is pending or when the new deadline comes before the one it waits for (a head bound
  // after a longer idle wait), and on firing early it re-arms itself for the current deadline,
  // so a deadline that only moves later costs no timer update.
  void SetDeadline(std::chrono::steady_clock::duration d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    deadline_active_ = true;
    deadline_hit_ = false;
    if (!watchdog_armed_ || deadline_ < watchdog_.expiry()) ArmWatchdog();
  }
  void ClearDeadline() { deadline_active_ = false; }

  void ArmWatchdog() {
    watchdog_armed_ = true;
    // Setting the expiry cancels a wait still pending; its handler sees a newer generation.
    const std::uint64_t generation = ++watchdog_generation_;
    watchdog_.expires_at(deadline_);
    std::weak_ptr<ConnImpl> weak = this->weak_from_this();
    watchdog_.async_wait([weak, generation](error_code ec) {
      auto self = weak.lock();
      if (!self || generation != self->watchdog_generation_) return;
      self->watchdog_armed_ = false;
      if (ec || self->closed_ || !self->deadline_active_) return;
      if (std::chrono::steady_clock::now() < self->deadline_) {
        self->ArmWatchdog();
        return;
      }
      self->deadline_hit_ = true;
      self->CloseSocket();
    });
  }

  void SetHeaderDeadline() {
    auto d = server_->options.read_header_timeout;
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      if (d > std::chrono::steady_clock::duration::zero()) {
        beast::get_lowest_layer(stream_).expires_after(d);
      }
    }
  }

  asio::awaitable<void> WriteRaw(std::string_view text) {
    auto [ec, n] = co_await WriteBounded(asio::buffer(text));
    (void)ec;
  }

  // WriteBounded writes all of `bufs` within the server's write_timeout (when one is set); a
  // write that passes it fails with the socket closed. Only the write is bounded: a read already
  // pending (the watch for a client that goes away) keeps its own deadline.
  //
  // On a plain connection what the socket takes at once is written at once (WriteAtOnce): the
  // asynchronous write would make the same system call first, then hand its completion back
  // through the scheduler. Only what is left waits (WriteRest), under a timer of its own when a
  // bound is set. The hot callers try WriteAtOnce themselves, so that an answer the socket takes
  // whole costs no coroutine for the wait.
  template <typename Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> WriteBounded(const Buffers& bufs) {
    error_code ec;
    std::size_t n = 0;
    if (WriteAtOnce(bufs, ec, n)) co_return std::tuple<error_code, std::size_t>{ec, n};
    co_return co_await WriteRest(bufs, n);
  }

  // WriteAtOnce writes what a plain socket takes of `bufs` now: true when that ends the write (all
  // `n` bytes went, or `ec` failed it), false when WriteRest must write the rest after the `n`
  // sent. A TLS stream is written by WriteRest alone.
  template <typename Buffers>
  bool WriteAtOnce(const Buffers& bufs, error_code& ec, std::size_t& n) {
    n = 0;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      n = detail::WriteNow(stream_, bufs, ec);
      return ec || n == asio::buffer_size(bufs);
    } else {
      return false;
    }
  }

  template <typename Buffers>
  asio::awaitable<std::tuple<error_code, std::size_t>> WriteRest(const Buffers& bufs, std::size_t sent) {
    const auto limit = server_->options.write_timeout;
    const bool bounded = limit > std::chrono::steady_clock::duration::zero();
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      beast::buffers_suffix<Buffers> rest(bufs);
      rest.consume(sent);
      if (bounded) {
        write_timer_.expires_after(limit);
        std::weak_ptr<ConnImpl> weak = this->weak_from_this();
        write_timer_.async_wait([weak](error_code wec) {
          if (wec) return;
          if (auto self = weak.lock()) self->CloseSocket();
        });
      }
      // A write left to the poller may complete in the same pass as the pending read, ahead of
      // it: that read can then no longer tell that it left the socket empty (see StartRead).
      ++reactor_writes_;
      if (read_pending_) read_beside_write_ = true;
      auto [wec, wn] = co_await asio::async_write(stream_, rest, asio::as_tuple(asio::use_awaitable));
      --reactor_writes_;
      if (bounded) write_timer_.cancel();
      co_return std::tuple<error_code, std::size_t>{wec, sent + wn};
    } else {
      if (bounded) beast::get_lowest_layer(stream_).expires_after(limit);
      auto result = co_await asio::async_write(stream_, bufs, asio::as_tuple(asio::use_awaitable));
      if (bounded) beast::get_lowest_layer(stream_).expires_never();
      co_return result;
    }
  }

  // LingerClose ends a connection the server closes after an answer while the client may
  // still be sending (a pipelined request, a body nobody read). Closing with unread bytes would
  // reset the connection and could destroy the answer before the client reads it, so the
  // sending side is shut first and what still arrives is discarded until the client closes,
  // for half a second or kMaxDrainBytes at most (Go waits the same way). Shutdown and Close
  // treat the connection as idle meanwhile.
  asio::awaitable<void> LingerClose() {
    if (closed_) co_return;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      error_code ec;
      LowestSocket(stream_).shutdown(tcp::socket::shutdown_send, ec);
      if (ec) co_return;
      buf_.consume(buf_.size());
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      std::size_t discarded = 0;
      idle_ = true;
      while (!closed_ && discarded <= kMaxDrainBytes && !ShuttingDown()) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        StartRead();
        if (!co_await WaitRead(left)) break;
        discarded += buf_.size();
        buf_.consume(buf_.size());
      }
      idle_ = false;
    }
  }

  asio::awaitable<bool> Handshake() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      co_return true;
    } else {
      SetHeaderDeadline();
      auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
      beast::get_lowest_layer(stream_).expires_never();
      if (ec) co_return false;
      SSL* native = stream_.native_handle();
      if (X509* peer = SSL_get0_peer_certificate(native);
          peer != nullptr && SSL_get_verify_result(native) == X509_V_OK &&
          server_->options.tls->RequiresClientCertificates()) {
        unsigned char* der = nullptr;
        int len = i2d_X509(peer, &der);
        if (len > 0) peer_der_.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
      }
      co_return true;
    }
  }

  // ParseTarget splits the request target into path and query, and reads the authority of an
  // absolute or CONNECT target with the URL parser, so Host() is the host that parser saw and
  // never text it would read otherwise. Returns the raw refusal for a target the server does
  // not take (a malformed escape or URL, user information in the authority), else empty.
  static std::string ParseTarget(Request& r) {
    std::string_view t = r.target_;
    const bool authority_form = std::string_view(r.method_) == "CONNECT" && !t.starts_with("/");
    std::string_view rest = t;
    if (authority_form || (!t.starts_with("/") && t != "*")) {
      auto scheme_end = t.find("://");
      if (!authority_form && scheme_end == std::string_view::npos) return Refusal(400);
      // As Go does, an authority-form target is read as the authority of an http URL.
      auto u = authority_form ? ParseRequestURI("http://" + std::string(t)) : ParseRequestURI(t);
      // "user@host" would name one host to a reader that skips user information and another
      // to one that does not: refused outright.
      if (u && u->user) return Refusal(400);
      // A CONNECT target that is no authority ("host:abc") is the handler's to refuse in its own
      // words; Host() is then empty.
      if (!u && authority_form && t.find('@') == std::string_view::npos) return {};
      if (!u) return Refusal(400);
      r.host_ = u->host;
      if (authority_form) return {};
      rest = t.substr(scheme_end + 3);
      auto path_start = rest.find_first_of("/?");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    auto q = rest.find('?');
    if (q != std::string_view::npos) {
      detail::CopyInto(r.raw_query_, rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    // Assigned, not replaced: the connection's strings keep their room from one request to the next.
    detail::CopyInto(r.raw_path_, rest);
    if (!PercentDecode(r.raw_path_, r.path_)) return Refusal(400, "invalid URL escape");
    return {};
  }

  // CheckHost applies Go's rules for the Host field; returns the raw refusal, or empty.
  static std::string CheckHost(const Request& r, int version) {
    const auto& hosts = r.headers_.Values("Host");
    if (version >= 11 && hosts.empty() && std::string_view(r.method_) != "CONNECT") {
      return Refusal(400, "missing required Host header");
    }
    if (hosts.size() > 1) return Refusal(400, "too many Host headers");
    if (hosts.size() == 1 && !ValidHostHeader(hosts.front())) {
      return Refusal(400, "malformed Host header");
    }
    return {};
  }

  // ResetExchange readies the connection's request and response writer for the next request.
  // Their strings and buffers keep their capacity; the cancellation is reused unless the last
  // handler kept a copy of it (or it fired), so an idle keep-alive request allocates little.
  void ResetExchange() {
    Request& r = req_;
    r.method_.clear();
    r.target_.clear();
    r.raw_path_.clear();
    r.path_.clear();
    r.raw_query_.clear();
    r.host_.clear();
    r.headers_.Clear();
    r.content_length_.reset();
    r.path_values_.clear();
    if (!detail::CancellationAccess::Reusable(r.cancel_)) r.cancel_ = Cancellation();
    ResponseWriter& w = w_;
    w.headers_.Clear();
    w.frozen_.clear();
    w.has_content_type_ = false;
    w.has_date_ = false;
    w.status_ = 0;
    w.sent_ = false;
    w.hijacked_ = false;
    w.aborted_ = false;
    w.chunked_ = false;
    w.close_after_ = false;
    w.keep_alive_ = false;
    w.head_ = false;
    w.declared_length_.reset();
    w.written_ = 0;
    w.pending_.clear();
    w.writes_ = 0;
  }

  asio::awaitable<void> Serve() {
    if (!co_await Handshake()) co_return;
    detail::ConnIo::Attach(req_, w_, this);
    req_.remote_addr_ = remote_;
    req_.local_addr_ = local_;
    req_.tls_ = !std::is_same_v<Stream, tcp::socket>;
    req_.peer_cert_der_ = peer_der_;
    bool first = true;
    while (!closed_) {
      if (buf_.size() == 0) {
        idle_ = !first;
        if (idle_ && ShuttingDown()) co_return;
        // The watch read of the last exchange saw the client end its side (a half-close after
        // the request, or a reset): no further request can arrive, so the connection ends now
        // instead of waiting out the idle bound.
        if (!first && !read_pending_ && read_error_) co_return;
        // The first request's head-read bound runs from the start of the connection; a later
        // one waits under the idle bound, then its head gets the head-read bound.
        auto wait = first ? server_->options.read_header_timeout : server_->options.idle_timeout;
        if (wait > std::chrono::steady_clock::duration::zero()) SetDeadline(wait);
        StartRead();
        // Inline: no frame for the wait.
        while (read_pending_) {
          co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
              [this](auto handler) { ParkWaiter(std::move(handler)); }, asio::use_awaitable);
        }
        bool ok = !deadline_hit_ && (!read_error_ || buf_.size() > 0);
        idle_ = false;
        if (!ok || closed_) co_return;
        if (!first) ClearDeadline();
      }
      if (!first || !deadline_active_) {
        const auto head = server_->options.read_header_timeout;
        if (head > std::chrono::steady_clock::duration::zero()) SetDeadline(head);
      }
      first = false;

      // One exchange: the request through the handler, then the end of the answer. The parser
      // writes the head straight into req_, so it is readied first.
      ResetExchange();
      Request& req = req_;
      ResponseWriter& w = w_;
      parser_.emplace(req);
      parser_->header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(server_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      // The head is parsed from the buffer the wait above filled; the socket is read again only
      // for a head that did not come whole.
      error_code ec;
      while (true) {
        ec = ParseBuffered();
        if (ec == http::error::need_more) {
          ec = co_await ReadMore();
          if (ec || parser_->is_done()) break;
          continue;
        }
        if (ec || parser_->is_header_done()) break;
      }
      ClearDeadline();
      if (server_->options.body_timeout > std::chrono::steady_clock::duration::zero()) {
        body_deadline_ = std::chrono::steady_clock::now() + server_->options.body_timeout;
      }
      if (ec) {
        std::string refusal = parser_->Refused();
        if (!refusal.empty()) {
        } else if (ec == http::error::header_limit) {
          refusal = Refusal(431);
        } else if (ec == http::error::bad_transfer_encoding &&
                   parser_->TransferEncodingFields() > 0) {
          // A second Transfer-Encoding field after a "chunked" one.
          refusal = parser_->Version() >= 11 ? UnsupportedTransferEncoding() : Refusal(400);
        } else if (ec != asio::error::eof && ec != beast::error::timeout &&
                   ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
                   ec != http::error::partial_message && !closed_) {
          refusal = Refusal(400);
        }
        if (!refusal.empty() && !closed_) {
          co_await WriteRaw(refusal);
          co_await LingerClose();
        }
        co_return;
      }

      close_after_ = false;
      const int version = parser_->Version();
      http10_ = version == 10;
      req.proto_ = http10_ ? "HTTP/1.0" : "HTTP/1.1";
      request_keep_alive_ = version >= 11 ? !ConnectionHas(req.headers_, "close")
                                          : ConnectionHas(req.headers_, "keep-alive") &&
                                                !ConnectionHas(req.headers_, "close");
      if (std::string refusal = ParseTarget(req); !refusal.empty()) {
        co_await WriteRaw(refusal);
        co_await LingerClose();
        co_return;
      }
      if (std::string refusal = CheckHost(req, version); !refusal.empty()) {
        co_await WriteRaw(refusal);
        co_await LingerClose();
        co_return;
      }
      if (req.host_.empty()) req.host_ = req.headers_.Get("Host");
      if (auto n = parser_->content_length()) {
        req.content_length_ = *n;
      } else if (!parser_->chunked()) {
        req.content_length_ = 0;
      }
      w.head_ = std::string_view(req.method_) == "HEAD";
      expect_continue_ = !http10_ && !parser_->is_done() &&
                         HasPrefixFold(req.headers_.Get("Expect"), "100-CONTINUE");
      current_cancel_ = &req.cancel_;
      if (parser_->is_done()) StartWatch();

      std::exception_ptr failure;
      try {
        co_await server_->handler(req, w);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (!server_->options.on_exception) {
          current_cancel_ = nullptr;
          CloseSocket();
          co_return;
        }
        bool hook_failed = false;
        try {
          co_await server_->options.on_exception(req, w, failure);
        } catch (...) {
          hook_failed = true;
        }
        if (hook_failed) {
          current_cancel_ = nullptr;
          CloseSocket();
          co_return;
        }
      }
      if (hijacked_) co_return;
      if (w.aborted_) {
        current_cancel_ = nullptr;
        CloseSocket();
        co_return;
      }
      Buffers tail;
      if (PrepareFinish(w, tail) && !closed_) {
        error_code wec;
        std::size_t wn = 0;
        if (!WriteAtOnce(tail, wec, wn)) {
          auto [rest_ec, all] = co_await WriteRest(tail, wn);
          wec = rest_ec;
        }
        if (wec) {
          CloseSocket();
          req.cancel_.Cancel();
        }
      }
      AfterFinish(w);
      current_cancel_ = nullptr;
      if (closed_) co_return;
      if (close_after_) {
        co_await LingerClose();
        co_return;
      }
      // Discard what the handler left of the body so the next request starts at its first byte.
      if (parser_ && !parser_->is_done()) {
        std::size_t drained = 0;
        std::string scratch;
        while (!parser_->is_done() && drained <= kMaxDrainBytes) {
          auto st = co_await ReadBodySome(scratch, kReadChunk);
          if (!st) co_return;
          drained += scratch.size();
        }
        if (!parser_->is_done()) {
          co_await LingerClose();
          co_return;
        }
      }
      if (closed_) co_return;
    }
  }

  std::shared_ptr<Server::Impl> server_;
  Stream stream_;
  beast::flat_buffer buf_;
  asio::steady_timer wake_;
  // The head-read and idle deadlines of the keep-alive loop (see SetDeadline).
  asio::steady_timer watchdog_;
  // The bound on a write the socket did not take at once (plain connections; see WriteBounded).
  asio::steady_timer write_timer_;
  std::chrono::steady_clock::time_point deadline_{};
  // When the running request's body must have been read whole (body_timeout after its head).
  std::chrono::steady_clock::time_point body_deadline_{};
  bool deadline_active_ = false;
  bool deadline_hit_ = false;
  bool watchdog_armed_ = false;
  std::uint64_t watchdog_generation_ = 0;
  alignas(std::max_align_t) unsigned char waiter_storage_[64];
  WaiterBase* waiter_ = nullptr;
  std::optional<detail::RequestParser> parser_;
  Request req_;
  ResponseWriter w_;
  // The running request's cancellation (in req_), null between requests.
  Cancellation* current_cancel_ = nullptr;
  std::string remote_, local_, peer_der_;
  std::uint64_t id_ = 0;
  error_code read_error_;
  bool read_pending_ = false;
  // Whether reads may mark the socket drained (read_hint.h): a plain socket whose context one
  // thread runs, watched for the client's close. The pending read was queued for the poller
  // (read_by_poller_), and a write went to the poller while it was pending (read_beside_write_);
  // reactor_writes_ counts those writes.
  bool drained_reads_ = false;
  bool read_by_poller_ = false;
  bool read_beside_write_ = false;
  int reactor_writes_ = 0;
  bool hijacking_ = false;
  bool hijacked_ = false;
  bool idle_ = false;
};

void Server::Impl::StartConnection(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote, local;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = EndpointText(ep);
  if (auto ep = socket.local_endpoint(ec); !ec) local = EndpointText(ep);
  auto ex = socket.get_executor();
  if (tls != nullptr) {
    using TlsStream = ssl::stream<beast::tcp_stream>;
    auto conn = std::make_shared<ConnImpl<TlsStream>>(
        shared_from_this(), TlsStream(beast::tcp_stream(std::move(socket)), *tls), remote, local);
    asio::co_spawn(ex, conn->Run(conn), asio::detached);
  } else {
    // Plain connections use the socket itself: the connection keeps its own deadlines (the
    // watchdog, the write bound), so a stream that times every operation would only add a
    // timer's bookkeeping to each read and write. Writes are tried at once (see WriteBounded).
    socket.non_blocking(true, ec);
    auto conn = std::make_shared<ConnImpl<tcp::socket>>(shared_from_this(), std::move(socket),
                                                        remote, local);
    asio::co_spawn(ex, conn->Run(conn), asio::detached);
  }
}

asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<Impl> self,
                                              std::shared_ptr<tcp::acceptor> acceptor) {
  asio::steady_timer backoff(acceptor->get_executor());
  while (true) {
    tcp::socket socket(self->ConnectionStrand());
    auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor->is_open() || self->shutting_down || ec == asio::error::operation_aborted) {
        co_return;
      }
      // Out of descriptors or a transient network error: pause, then go on accepting.
      backoff.expires_after(std::chrono::milliseconds(5));
      error_code wait_ec;
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      continue;
    }
    self->StartConnection(std::move(socket));
  }
}

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->conn_contexts = Siblings(impl_->executor);
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls = static_cast<ssl::context*>(impl_->options.tls->NativeContext());
  }
}

Server::~Server() { Close(); }

namespace {

// A system error's text as Go writes it ("address already in use"): the C library's message with
// its first letter in lower case.
std::string GoErrorText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

base::Result<std::string> Server::Listen(std::string_view address) {
  // Failures read as Go's net.Listen reports them: "listen tcp <address>: bind: address already
  // in use", or "listen tcp: <cause>" when the address itself is at fault.
  base::Result<HostPort> split = SplitHostPort(address);
  if (!split) return base::Fail("listen tcp: " + split.error().message());
  const std::string host = split->host;
  const std::string port = split->port;
  unsigned long port_number = 0;
  {
    auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (perr != std::errc() || ptr != port.data() + port.size() || port_number > 65535) {
      return base::Fail(fmt::format("listen tcp: address {}: invalid port", port));
    }
  }
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), static_cast<unsigned short>(port_number));
    endpoints.emplace_back(tcp::v4(), static_cast<unsigned short>(port_number));
  } else {
    asio::io_context resolve_ctx;
    tcp::resolver resolver(resolve_ctx);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
      return base::Fail(fmt::format("listen tcp: lookup {}: no such host", host));
    }
    if (ec) return base::Fail(fmt::format("listen tcp: lookup {}: {}", host, GoErrorText(ec)));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) {
    return base::Fail(fmt::format("listen tcp: lookup {}: no suitable address found", host));
  }
  std::string last_error;
  for (const auto& ep : endpoints) {
    // Go names the address it listened on: the resolved one, or ":port" for every address.
    const std::string shown = host.empty() ? ":" + port : EndpointText(ep);
    auto failed = [&](std::string_view step) {
      last_error = fmt::format("listen tcp {}: {}: {}", shown, step, GoErrorText(ec));
    };
    auto acceptor = std::make_shared<tcp::acceptor>(NewStrand(impl_->executor));
    acceptor->open(ep.protocol(), ec);
    if (ec) {
      failed("socket");
      continue;
    }
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) {
      acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    acceptor->bind(ep, ec);
    if (ec) {
      failed("bind");
      continue;
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      failed("listen");
      continue;
    }
    auto bound = acceptor->local_endpoint(ec);
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closed || impl_->shutting_down) return base::Fail("listen: server closed");
      impl_->acceptors.push_back(acceptor);
    }
    asio::co_spawn(acceptor->get_executor(), Impl::AcceptLoop(impl_, acceptor), asio::detached);
    return EndpointText(bound);
  }
  return base::Fail(last_error);
}

asio::awaitable<bool> Server::Shutdown(std::chrono::steady_clock::duration drain) {
  auto impl = impl_;
  impl->shutting_down = true;
  impl->stopping.Cancel();
  impl->CloseAcceptors();
  auto deadline = std::chrono::steady_clock::now() + drain;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  auto interval = std::chrono::milliseconds(1);
  while (true) {
    auto conns = impl->Snapshot();
    if (conns.empty()) co_return true;
    for (auto& c : conns) {
      asio::post(c->GetExecutor(), [c] { c->CloseIfIdle(); });
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    poll.expires_after(std::min<std::chrono::steady_clock::duration>(
        interval, deadline - std::chrono::steady_clock::now()));
    error_code wait_ec;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    interval = std::min(interval * 2, std::chrono::milliseconds(100));
  }
  Close();
  co_return false;
}

bool Server::ShutdownAndWait(std::chrono::steady_clock::duration drain) {
  auto future = asio::co_spawn(impl_->executor, Shutdown(drain), asio::use_future);
  return future.get();
}

void Server::Close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
  }
  impl_->shutting_down = true;
  impl_->stopping.Cancel();
  impl_->CloseAcceptors();
  for (auto& c : impl_->Snapshot()) {
    asio::post(c->GetExecutor(), [c] { c->ForceClose(); });
  }
}

bool Server::CloseAndWait(std::chrono::steady_clock::duration limit) {
  Close();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (OpenConnections() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

}  // namespace korvane::net

namespace korvane::net {

std::unique_ptr<Request> Request::Synthetic(std::string method, std::string target, Header headers,
                                            bool tls, std::string peer_cert_der) {
  auto r = std::make_unique<Request>();
  r->method_ = std::move(method);
  r->target_ = std::move(target);
  r->proto_ = "HTTP/1.1";
  std::string_view rest = r->target_;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    r->raw_query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  r->raw_path_ = std::string(rest);
  if (!PercentDecode(r->raw_path_, r->path_)) r->path_ = r->raw_path_;
  r->host_ = std::string(headers.Get("Host"));
  r->headers_ = std::move(headers);
  r->tls_ = tls;
  r->peer_cert_der_ = std::move(peer_cert_der);
  r->content_length_ = 0;
  return r;
}

bool NonJSONBody(const Request& r) {
  if (r.ContentLength() && *r.ContentLength() == 0) return false;
  return !MediaTypeIs(r.Headers().Get("Content-Type"), "application/json");
}

}  // namespace korvane::net
