/*
 * Runs a script by writing it to a new temporary directory and starting Python through the shell.
 * Standard output comes back through a pipe and standard error through a file, so the two stay
 * apart.
 */
#include "crypto/testing/python_oracle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvane::crypto::testing {
namespace {

// Single quotes stop the shell expanding anything inside them. An inner quote closes, escapes and
// reopens: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

base::Result<std::string> RunPython(const std::string& script, const std::vector<std::string>& args) {
  // Must be a writable array, as mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/korvane-pyoracle-XXXXXX";
  char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return base::Fail("python oracle: mkdtemp failed");
  std::string script_path = std::string(dir) + "/script.py";
  std::string err_path = std::string(dir) + "/stderr";
  {
    // The inner scope closes the stream, so the script is flushed before Python opens it.
    std::ofstream out(script_path, std::ios::binary);
    out << script;
  }
  std::string cmd = "/usr/bin/python3 " + ShellQuote(script_path);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " 2>" + ShellQuote(err_path);
  FILE* pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return base::Fail("python oracle: popen failed");
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = pclose(pipe);
  std::string err = ReadFile(err_path);
  std::remove(script_path.c_str());
  std::remove(err_path.c_str());
  // rmdir needs an empty directory, so both files go first.
  rmdir(dir);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail("python oracle: script failed (status " + std::to_string(status) + "): " + err);
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace korvane::crypto::testing
