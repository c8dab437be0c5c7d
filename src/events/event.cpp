#include "events/event.h"

#include <type_traits>

#include "json/document.h"
#include "json/writer.h"

namespace korvane::events {

base::Result<std::string> MarshalEvent(const Event& e) { return json::Marshal(e); }

base::Status AppendEventJSON(std::string& out, const Event& e, std::string_view prev_hash) {
  // Walks the record's own key list so the keys stay declared once, in Event::JsonFields; only the
  // chain link is taken from the caller, which saves the audit log a copy of every event.
  const std::size_t start = out.size();
  json::Writer w(out);
  w.BeginObject();
  base::Status status;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              if (!status) return;
              const auto& member = e.*(field.member);
              using M = std::remove_cvref_t<decltype(member)>;
              if constexpr (std::is_same_v<M, std::string>) {
                if (field.member == &Event::prev_hash) {
                  if (prev_hash.empty()) return;
                  w.Key(field.key);
                  w.String(prev_hash);
                  return;
                }
              }
              if ((field.options & json::kOmitEmpty) && json::Codec<M>::IsEmpty(member)) return;
              w.Key(field.key);
              status = json::Codec<M>::Write(w, member);
            }(),
            ...);
      },
      Event::JsonFields());
  if (!status) {
    out.resize(start);
    return status;
  }
  w.EndObject();
  return {};
}

base::Result<Event> UnmarshalEvent(std::string_view text) { return json::Unmarshal<Event>(text); }

}  // namespace korvane::events
