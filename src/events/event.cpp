#include "events/event.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/document.h"
#include "json/writer.h"

namespace korvane::events {

base::Result<std::string> MarshalEvent(const Event& e) { return json::Marshal(e); }

namespace {

// The chain link is the record's last key and the first key is always written, so the head ends
// inside the object with a member before the link, and the tail can open with its comma.
constexpr auto kFields = Event::JsonFields();
constexpr auto kLinkField = std::get<std::tuple_size_v<decltype(kFields)> - 1>(kFields);
static_assert(kLinkField.member == &Event::prev_hash, "prev_hash must be the last key");
static_assert((std::get<0>(kFields).options & json::kOmitEmpty) == 0,
              "the first key must always be written");

}  // namespace

namespace {

// Every key's text as the writer puts it, with what goes before it ("{" for the first key, a comma
// for the others) and the colon after: the keys are fixed, so they are quoted once, not on every
// record. Each is kept in a fixed-size block so that it is appended with one copy of constant size.
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;
struct KeyText {
  char text[32];
  std::uint8_t size;
};
const std::array<KeyText, kFieldCount>& KeyTexts() {
  static const std::array<KeyText, kFieldCount> texts = [] {
    std::array<KeyText, kFieldCount> out{};
    std::size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                std::string text = i == 0 ? "{" : ",";
                json::AppendQuoted(text, field.key);
                text += ':';
                if (text.size() > sizeof out[i].text) std::abort();  // a key this long is a build fault
                std::memcpy(out[i].text, text.data(), text.size());
                out[i].size = static_cast<std::uint8_t>(text.size());
                ++i;
              }(),
              ...);
        },
        kFields);
    return out;
  }();
  return texts;
}
[[maybe_unused]] const auto& kWarmKeyTexts = KeyTexts();

// Inlined: it runs once for each of a record's twenty-odd keys.
[[gnu::always_inline]] inline void AppendKey(std::string& out, const KeyText& key) {
  const std::size_t old = out.size();
  if (old + sizeof key.text > out.capacity()) [[unlikely]] {
    out.append(key.text, key.size);
    return;
  }
  // The same test as resize_and_overwrite's own, so its growing path drops out here.
  out.resize_and_overwrite(old + sizeof key.text, [&](char* buf, std::size_t) {
    std::memcpy(buf + old, key.text, sizeof key.text);  // the bytes past the key are dropped
    return old + key.size;
  });
}

// Appends the I-th key and its value unless the value is left out; false (with `status` set) when
// the value cannot be written. The value goes through a writer of its own, which owes no comma:
// the key text before it brought the separator.
template <std::size_t I>
bool AppendMember(std::string& out, const Event& e, const KeyText* keys, base::Status& status) {
  constexpr auto field = std::get<I>(kFields);
  const auto& member = e.*(field.member);
  using M = std::remove_cvref_t<decltype(member)>;
  if constexpr ((field.options & json::kOmitEmpty) != 0) {
    if (json::Codec<M>::IsEmpty(member)) return true;
  }
  AppendKey(out, keys[I]);
  json::Writer w(out);
  // A string, an integer and a flag are written as their codecs write them, which never fails:
  // called straight, they spare a status made and destroyed for each of these keys.
  if constexpr (std::is_same_v<M, std::string>) {
    w.String(member);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    w.Int(member);
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(member);
  } else {
    base::Status written = json::Codec<M>::Write(w, member);
    if (!written) {
      status = std::move(written);
      return false;
    }
  }
  return true;
}

// Every key before the chain link, in order, up to the first value that cannot be written.
template <std::size_t... I>
base::Status AppendMembers(std::string& out, const Event& e, std::index_sequence<I...>) {
  const KeyText* keys = KeyTexts().data();
  base::Status status;
  (AppendMember<I>(out, e, keys, status) && ...);
  return status;
}

}  // namespace

base::Status AppendEventJSONHead(std::string& out, const Event& e) {
  // Walks the record's own key list so the keys stay declared once, in Event::JsonFields; the
  // last of them, the chain link, is the tail's.
  const std::size_t start = out.size();
  base::Status status = AppendMembers(out, e, std::make_index_sequence<kFieldCount - 1>());
  if (!status) {
    out.resize(start);
    return status;
  }
  return {};
}

void AppendEventJSONTail(std::string& out, std::string_view prev_hash) {
  if (!prev_hash.empty()) {
    // The link is the last key, so its text is the table's last (with its comma): quoted once,
    // not under the audit log's lock on every record.
    AppendKey(out, KeyTexts()[kFieldCount - 1]);
    json::AppendQuoted(out, prev_hash);
  }
  out.push_back('}');
}

base::Status AppendEventJSON(std::string& out, const Event& e, std::string_view prev_hash) {
  if (base::Status st = AppendEventJSONHead(out, e); !st) return st;
  AppendEventJSONTail(out, prev_hash);
  return {};
}

base::Result<Event> UnmarshalEvent(std::string_view text) { return json::Unmarshal<Event>(text); }

}  // namespace korvane::events
