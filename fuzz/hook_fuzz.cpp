// Feeds arbitrary bytes to both hook adapters as the agent's standard input, with the node
// unreachable (a closed loopback port). Whatever the input, an adapter must fail open: success,
// nothing on standard output, one "KORVANE WARNING: " line on standard error.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "agenthook/hook.h"
#include "check.h"

namespace {

using namespace korvane;

void CheckFailsOpen(const std::string& input, bool cursor) {
  agenthook::Config config;
  config.Endpoint = "http://127.0.0.1:9";  // discard port, closed on loopback
  config.Token = "fuzz-token";
  agenthook::StringReader in(input);
  std::ostringstream out;
  std::ostringstream err;
  base::Status status = cursor ? agenthook::RunCursor(config, in, out, err)
                               : agenthook::Run(config, in, out, err);
  CHECK(status.has_value());
  CHECK(out.str().empty());
  const std::string warning = err.str();
  CHECK(warning.starts_with("KORVANE WARNING: "));
  CHECK(warning.find('\n') == warning.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  CheckFailsOpen(input, false);
  CheckFailsOpen(input, true);
  return 0;
}
