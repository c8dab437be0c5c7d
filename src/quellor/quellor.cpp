/*
 * Builds the data-plane enforcer and holds its live state. New fills the defaults the caller left
 * out, the logger before the warning that uses it and the id source before the boot id, and the
 * constructor then seeds the engine and manifest snapshots from the configuration. From there on
 * setters swap a whole value into a snapshot and readers load it. The header sets answer name
 * look-ups in any letter case, and the helpers at the end settle tenant, session and trace for one
 * request.
 */
#include "quellor/quellor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "net/executor.h"
#include "net/header.h"
#include "quellor/internal.h"

namespace korvane::quellor {

namespace {

// The upstream client New makes owns the I/O thread its connections run on. The executor is
// declared first so that it stops only after the client and its pooled connections are gone; the
// pair lives as long as any copy of the client pointer.
struct OwnedClient {
  explicit OwnedClient(net::ClientOptions options)
      : executor(1), client(executor.Get(), std::move(options)) {
    executor.Start();
  }
  net::Executor executor;
  net::Client client;
};

std::shared_ptr<net::Client> NewOwnedClient() {
  auto owned = std::make_shared<OwnedClient>(DefaultClientOptions());
  // The aliasing constructor yields a pointer to the client that counts references on the whole
  // OwnedClient.
  return std::shared_ptr<net::Client>(owned, &owned->client);
}

}  // namespace

net::ClientOptions DefaultClientOptions() {
  // 30 s overall; event streams bounded by the same idle limit once their headers are in; no
  // redirect is followed, so a brokered credential never reaches another host.
  return net::UpstreamClientOptions(std::chrono::seconds(30));
}

boost::asio::awaitable<base::Result<auth::Identity>> denyAllAuth::Authenticate(
    const net::Request&) {
  co_return std::unexpected(auth::ErrUnauthenticated);
}

HeaderSet::HeaderSet(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) names_.insert(net::CanonicalHeaderKey(name));
  for (const std::string& name : names_) {
    // Names of kIndexedLength bytes or more stay out of the index; Has finds those in names_
    // instead.
    if (name.size() < kIndexedLength) by_length_[name.size()].push_back(name);
  }
}

// Orders names byte by byte with only ASCII letters folded, so "TE" and "te" are equivalent and
// "Te" sorts before "Trailer" because 'e' is below 'r'. A name that is a prefix of another sorts
// first.
bool HeaderSet::FoldLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool HeaderSet::Has(net::HeaderName given) const {
  const std::string_view name = given.view();
  if (name.size() >= kIndexedLength) return names_.contains(name);
  for (std::string_view candidate : by_length_[name.size()]) {
    // A canonical name can be compared exactly because the constructor stored canonical spellings;
    // other spellings need the ASCII fold.
    if (given.canonical() ? base::EqualShort(candidate, name) : base::EqualFoldASCII(candidate, name)) return true;
  }
  return false;
}

const HeaderSet hopHeaders = {"Connection",          "Keep-Alive", "Proxy-Authenticate",
                              "Proxy-Authorization", "Te",         "Trailer",
                              "Transfer-Encoding",   "Upgrade",    "Content-Length"};

const HeaderSet forwardHeaderAllowlist = {
    "Content-Type",        "Accept",         "User-Agent",           "Anthropic-Version",
    "Anthropic-Beta",      "Openai-Beta",    "X-Korvane-Principal",  "X-Korvane-Session-Id",
    "Mcp-Session-Id",      "Last-Event-Id",  "Mcp-Protocol-Version"};

std::shared_ptr<Quellor> Quellor::New(Config cfg) {
  if (!cfg.Client) cfg.Client = NewOwnedClient();
  if (cfg.Logger == nullptr) cfg.Logger = &base::DefaultLogger();
  if (!cfg.Auth) {
    cfg.Logger->Print("korvane: WARNING no authenticator configured; denying all requests (fail-closed)");
    cfg.Auth = std::make_shared<denyAllAuth>();
  }
  if (!cfg.now) cfg.now = base::Now;
  if (!cfg.newID) cfg.newID = base::NewID;
  // Drawn before the call below, because the order in which arguments are evaluated is not fixed
  // and cfg might already be moved from.
  std::string boot_id = cfg.newID();
  // The constructor is private, out of reach of std::make_shared.
  return std::shared_ptr<Quellor>(new Quellor(std::move(cfg), std::move(boot_id)));
}

Quellor::Quellor(Config cfg, std::string boot_id)
    : cfg_(std::move(cfg)), boot_id_(std::move(boot_id)) {
  // An absent engine is stored too, and Ready then answers false until SetEngine brings one.
  engine_.Store(cfg_.Engine);
  if (cfg_.ManifestPolicy) manifest_policy_.Store(cfg_.ManifestPolicy);
}

void Quellor::SetEngine(policy::EnginePtr engine) { engine_.Store(std::move(engine)); }

void Quellor::SetConnection(const std::string& provider, const std::string& base_url,
                            const std::string& api_key) {
  // A clear ignores provider and api_key and drops the stored key, so a later call with an empty
  // key has none to keep.
  if (base_url.empty()) {
    conn_.Store(nullptr);
    if (cfg_.OnConnectionChange) cfg_.OnConnectionChange("", "", "");
    return;
  }
  std::string key = api_key;
  if (key.empty()) {
    // With "K" installed, a call with an empty key installs "K" again, even under another provider
    // or URL.
    if (auto installed = conn_.Load()) key = installed->APIKey;
  }
  conn_.Store(std::make_shared<const connInfo>(connInfo{provider, base_url, key}));
  if (cfg_.OnConnectionChange) cfg_.OnConnectionChange(provider, base_url, key);
}

ConnectionView Quellor::Connection() const {
  // One load serves all three fields, so a swap in between cannot mix two connections.
  auto c = conn_.Load();
  if (!c) return {};
  return ConnectionView{c->Provider, c->BaseURL, !c->APIKey.empty()};
}

bool Quellor::Ready() const { return engine_.Load() != nullptr; }

void Quellor::SetManifestPolicy(std::shared_ptr<const policy::ManifestPolicy> policy) {
  manifest_policy_.Store(std::move(policy));
}

void Quellor::SetTenantID(const std::string& id) {
  // tenantFor tells an override from none by the pointer, not by the text, so even an empty id
  // counts as an override.
  tenant_override_.Store(std::make_shared<const std::string>(id));
}

void Quellor::SetURLReputation(std::shared_ptr<const urlrep::Store> store) {
  urlrep_.Store(std::move(store));
}

std::optional<crypto::Ed25519PublicKeyBytes> Quellor::ReceiptPublicKey() const {
  if (!cfg_.ReceiptSigningKey) return std::nullopt;
  return cfg_.ReceiptSigningKey->PublicKey();
}

policy::EnginePtr Quellor::currentEngine() const { return engine_.Load(); }

std::shared_ptr<const policy::ManifestPolicy> Quellor::currentManifestPolicy() const {
  return manifest_policy_.Load();
}

std::shared_ptr<const connInfo> Quellor::currentConnection() const { return conn_.Load(); }

std::shared_ptr<const urlrep::Store> Quellor::currentURLReputation() const {
  return urlrep_.Load();
}

std::string Quellor::tenantFor() const {
  if (auto t = tenant_override_.Load()) return *t;
  return cfg_.TenantID;
}

void Quellor::observe(const events::Event& event) const {
  if (cfg_.Metrics) cfg_.Metrics->Record(event);
}

std::string Quellor::sessionOf(const net::Request& request, std::string_view principal) const {
  const net::Header& h = request.Headers();
  if (std::string_view s = h.Get("X-Korvane-Session-Id"); !s.empty()) return std::string(s);
  if (std::string_view s = h.Get("X-Session-Id"); !s.empty()) return std::string(s);
  std::string session;
  // The 1 is for the '@': principal "alice" with boot id "id-1" gives "alice@id-1".
  session.reserve(principal.size() + 1 + boot_id_.size());
  session.append(principal).append(1, '@').append(boot_id_);
  return session;
}

std::string Quellor::traceOf(const net::Request& request,
                             const std::function<std::string()>& new_id) {
  if (std::string_view t = request.Headers().Get("X-Trace-Id"); !t.empty()) return std::string(t);
  // An id is drawn only when the header gives nothing, so a supplied trace uses none up.
  return new_id();
}

}  // namespace korvane::quellor
