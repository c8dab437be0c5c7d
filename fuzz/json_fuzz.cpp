// Parses arbitrary bytes; whatever parses must write back to text that parses to the same writing,
// holds only valid UTF-8 and none of the bytes the text form always escapes, and must report a
// repeated key exactly when a plain walk over the decoded keys finds one. Arbitrary bytes written as
// a string must read back as themselves with each bad byte replaced.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json/document.h"
#include "json/internal.h"
#include "json/value.h"
#include "json/writer.h"

namespace {

using namespace korvane;


std::string Repair(std::string_view s) {
  std::string out;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    std::size_t n = json::internal::Utf8SequenceLength(p, end);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

// No control bytes, no <, >, &, and valid UTF-8 throughout.
bool InTextForm(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = json::internal::Utf8SequenceLength(p, end);
    if (n == 0) return false;
    if (n == 3 && c == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) return false;
    p += n;
  }
  return true;
}

// The slow reference for Document::HasRepeatedKey: every object's keys decoded into a set.
bool AnyObjectRepeatsAKey(json::View root) {
  std::vector<json::View> stack{root};
  while (!stack.empty()) {
    json::View v = stack.back();
    stack.pop_back();
    if (v.is_array()) {
      for (json::View e : v.Elements()) stack.push_back(e);
    } else if (v.is_object()) {
      std::set<std::string> seen;
      for (json::View::Member m : v.Members()) {
        if (!seen.insert(m.key.GetString()).second) return true;
        stack.push_back(m.value);
      }
    }
  }
  return false;
}

std::string Compact(json::View v) {
  std::string out;
  json::Writer w(out);
  CHECK(json::WriteView(w, v).has_value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string quoted;
  json::AppendQuoted(quoted, text);
  CHECK(InTextForm(quoted));
  auto string_doc = json::Parse(quoted);
  CHECK(string_doc.has_value());
  CHECK(string_doc->root().GetString() == Repair(text));

  auto doc = json::Parse(text);
  CHECK(doc.has_value() == json::Valid(text));
  if (!doc) return 0;
  json::View root = doc->root();
  CHECK(root.raw().size() <= text.size());
  CHECK(doc->HasRepeatedKey() == AnyObjectRepeatsAKey(root));

  std::string once = Compact(root);
  CHECK(InTextForm(once));
  auto again = json::Parse(once);
  CHECK(again.has_value());
  CHECK(Compact(again->root()) == once);

  auto sorted = json::SortedJSON(root);
  auto value = json::Value::FromView(root);
  CHECK(sorted.has_value() == value.has_value());  // both fail only on a number out of range
  if (sorted) {
    CHECK(InTextForm(*sorted));
    auto sorted_doc = json::Parse(*sorted);
    CHECK(sorted_doc.has_value());
    auto sorted_again = json::SortedJSON(sorted_doc->root());
    CHECK(sorted_again.has_value() && *sorted_again == *sorted);
    auto from_value = value->ToJSON(true);
    CHECK(from_value.has_value());
    auto from_value_doc = json::Parse(*from_value);
    CHECK(from_value_doc.has_value());
  }
  return 0;
}
