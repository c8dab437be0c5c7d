// The indented layout of compact JSON text.
#include "json/indent.h"

#include <cstddef>

namespace korvane::json {

std::string Indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  int depth = 0;
  // Captures depth by reference, so each call indents by the depth at that moment; callers adjust
  // depth first.
  auto newline = [&out, &depth] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // Copy the whole string, escapes included, so nothing inside it is laid out.
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        // For "ab" at i = 0, j stops at 3 and four bytes are copied, quotes included. Leaving i on
        // the closing quote lets the loop's own increment step past it.
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // An empty pair is consumed whole here, so depth stays as it was.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(close);
          ++i;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break so the closer aligns with the line that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace korvane::json
