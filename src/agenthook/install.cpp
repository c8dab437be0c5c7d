#include "agenthook/install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "json/document.h"
#include "json/indent.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

namespace korvane::agenthook {
namespace {

// The texts that differ between the Claude Code / Codex files and Cursor's.
struct Texts {
  std::string read_error;       // prefix of a read failure
  std::string parse_error;      // prefix of a parse failure
  std::string hooks_not_object;
  std::string event_not_array;
};

Texts hookEntryTexts(std::string_view label, std::string_view event) {
  Texts t;
  t.read_error = base::Sprintf("read %s: ", label);
  t.parse_error = base::Sprintf("parse existing %s (left unchanged): ", label);
  t.hooks_not_object = base::Sprintf("%s %q must be a JSON object (left unchanged)", label, "hooks");
  t.event_not_array = base::Sprintf("%s hook %q must be a JSON array (left unchanged)", label, event);
  return t;
}

// readDocument reads a settings file into a generic document: an empty object when the file does
// not exist. Numbers pass through a double and every object holds its keys sorted, the last of a
// repeated key kept, so that documents compare as values and re-encode as they will be written.
base::Result<json::Value> readDocument(const std::string& path, const Texts& texts) {
  base::Result<std::string> content = base::ReadFile(path);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist)) return json::Value(json::Value::Object{});
    return base::Fail(base::Wrap(texts.read_error, content.error()));
  }
  base::Result<json::Document> parsed = json::Parse(std::move(*content));
  if (!parsed) return base::Fail(base::Wrap(texts.parse_error, parsed.error()));
  json::View root = parsed->root();
  // A document of a bare null holds no settings to keep and no place for ours: it is refused
  // like any other top level that is not an object.
  if (!root.is_object()) {
    json::DecodeOptions options;
    json::DecodeContext ctx(options);
    return base::Fail(base::Wrap(texts.parse_error, ctx.TypeError(root, "object")));
  }
  base::Result<std::string> canonical = json::SortedJSON(root);
  if (!canonical) return base::Fail(base::Wrap(texts.parse_error, canonical.error()));
  base::Result<json::Document> reparsed = json::Parse(std::move(*canonical));
  if (!reparsed) return base::Fail(base::Wrap(texts.parse_error, reparsed.error()));
  base::Result<json::Value> doc = json::Value::FromView(reparsed->root());
  if (!doc) return base::Fail(base::Wrap(texts.parse_error, doc.error()));
  return doc;
}

base::Result<std::string> encodeDocument(const json::Value& doc) {
  base::Result<std::string> compact = doc.ToJSON(/*sort_keys=*/true);
  if (!compact) return base::Fail(compact.error());
  return json::Indent(*compact) + "\n";
}

// eventList is the list under hooks.<event> of `doc`, made (empty, with `hooks` when missing) where
// there is none; a `hooks` that is no object or an event value that is no list is refused.
base::Result<json::Value*> eventList(json::Value& doc, std::string_view event, const Texts& texts) {
  json::Value* hooks = doc.Find("hooks");
  if (hooks == nullptr) {
    hooks = &doc.Set("hooks", json::Value(json::Value::Object{}));
  } else if (hooks->type() != json::Value::Type::kObject) {
    return base::Fail(texts.hooks_not_object);
  }
  json::Value* list = hooks->Find(event);
  if (list == nullptr) {
    list = &hooks->Set(std::string(event), json::Value(json::Value::Array{}));
  } else if (list->type() != json::Value::Type::kArray) {
    return base::Fail(texts.event_not_array);
  }
  return list;
}

// appendUnlessPresent adds `entry` to the list under hooks.<event> of `doc` and writes the file,
// unless an equal entry is already there.
base::Result<bool> appendUnlessPresent(const std::string& path, json::Value doc, std::string_view event,
                                       json::Value entry, const Texts& texts) {
  base::Result<json::Value*> found = eventList(doc, event, texts);
  if (!found) return base::Fail(found.error());
  json::Value* list = *found;
  for (const json::Value& existing : list->AsArray()) {
    if (existing == entry) return false;
  }
  list->Append(std::move(entry));
  base::Result<std::string> content = encodeDocument(doc);
  if (!content) return base::Fail(content.error());
  base::Status written = writeJSONAtomically(path, *content);
  if (!written) return base::Fail(written.error());
  return true;
}

// An object value with its members in sorted key order, as readDocument leaves every object, so
// that == compares it with what was read.
json::Value sortedObject(json::Value::Object members) {
  std::sort(members.begin(), members.end(),
            [](const json::Value::Member& a, const json::Value::Member& b) { return a.key < b.key; });
  return json::Value(std::move(members));
}

std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error renameError(const std::string& from, const std::string& to, int errnum) {
  return base::Error(base::Sprintf("rename %s %s: %s", from, to, std::strerror(errnum)));
}

// Characters the shell takes literally wherever they stand in a word of an absolute path.
bool shellLiteral(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-_./+,:@%=", c) != nullptr && c != '\0';
}

}  // namespace

base::Result<bool> installHookEntry(const std::string& path, const std::string& executable,
                                    std::string_view event, std::string_view matcher,
                                    const std::vector<std::string>& hook_args, std::string_view label,
                                    CommandForm form) {
  const Texts texts = hookEntryTexts(label, event);
  base::Result<json::Value> doc = readDocument(path, texts);
  if (!doc) return base::Fail(doc.error());

  json::Value command;
  if (form == CommandForm::kCommandLine) {
    command = sortedObject({{"type", json::Value("command")},
                            {"command", json::Value(cursorCommandLine(executable, hook_args))}});
  } else {
    json::Value::Array args;
    for (const std::string& a : hook_args) args.emplace_back(a);
    command = sortedObject({{"type", json::Value("command")},
                            {"command", json::Value(executable)},
                            {"args", json::Value(std::move(args))}});
  }
  json::Value entry = sortedObject({{"matcher", json::Value(matcher)},
                                    {"hooks", json::Value(json::Value::Array{std::move(command)})}});
  return appendUnlessPresent(path, std::move(*doc), event, std::move(entry), texts);
}

base::Status CheckHookList(const std::string& path, std::string_view event,
                           std::string_view label) {
  const Texts texts = hookEntryTexts(label, event);
  base::Result<json::Value> doc = readDocument(path, texts);
  if (!doc) return base::Fail(doc.error());
  base::Result<json::Value*> list = eventList(*doc, event, texts);
  if (!list) return base::Fail(list.error());
  return {};
}

base::Status CheckClaudeSessionStart(const std::string& settings_path) {
  return CheckHookList(settings_path, "SessionStart", "Claude settings");
}

base::Result<bool> InstallClaude(const std::string& settings_path, const std::string& executable) {
  return installHookEntry(settings_path, executable, "PreToolUse", "*", {"hook", "--agent", "claude"},
                          "Claude settings");
}

base::Result<bool> InstallClaudeSessionStart(const std::string& settings_path, const std::string& executable) {
  return installHookEntry(settings_path, executable, "SessionStart", "startup", {"dashboard", "--if-running"},
                          "Claude settings");
}

base::Result<bool> InstallCodex(const std::string& hooks_path, const std::string& executable) {
  return installHookEntry(hooks_path, executable, "PreToolUse", "*", {"hook", "--agent", "codex"},
                          "Codex hooks", CommandForm::kCommandLine);
}

base::Result<bool> InstallCursor(const std::string& hooks_path, const std::string& executable) {
  Texts texts;
  texts.read_error = "read Cursor hooks: ";
  texts.parse_error = "parse existing Cursor hooks (left unchanged): ";
  texts.hooks_not_object = "cursor hooks \"hooks\" must be a JSON object (left unchanged)";
  texts.event_not_array = "cursor hook \"beforeShellExecution\" must be a JSON array (left unchanged)";
  base::Result<json::Value> doc = readDocument(hooks_path, texts);
  if (!doc) return base::Fail(doc.error());
  if (doc->Find("version") == nullptr) doc->Set("version", json::Value(1));
  json::Value entry =
      sortedObject({{"command", json::Value(cursorCommandLine(executable, {"hook", "--agent", "cursor"}))}});
  return appendUnlessPresent(hooks_path, std::move(*doc), "beforeShellExecution", std::move(entry), texts);
}

base::Status writeJSONAtomically(const std::string& path, std::string_view content) {
  const std::string dir = dirOf(path);
  if (base::Status made = base::MkdirAll(dir, 0700); !made) {
    return base::Fail(base::Wrap("create settings directory: ", made.error()));
  }

  // mkostemps fills in the random part and creates the file exclusively (mode 0600), retrying
  // on a name that is taken, so two installers never share a temporary file.
  std::string tmp = dir + "/.korvane-settings-XXXXXX.tmp";
  const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", dir + "/.korvane-settings-*.tmp", errno));
  struct TmpGuard {
    const std::string& name;
    bool armed = true;
    ~TmpGuard() {
      if (armed) ::unlink(name.c_str());
    }
  } guard{tmp};

  auto fail_open = [&](std::string_view op, int errnum) {
    ::close(fd);
    return base::Fail(base::PathError(op, tmp, errnum));
  };
  if (::fchmod(fd, 0600) != 0) return fail_open("chmod", errno);
  if (int e = base::WriteAll(fd, content); e != 0) return fail_open("write", e);
  if (::fsync(fd) != 0) return fail_open("sync", errno);
  if (::close(fd) != 0) return base::Fail(base::PathError("close", tmp, errno));

  const std::string backup = path + ".korvane-backup";
  bool staged = false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (::lstat(backup.c_str(), &st) == 0) {
      return base::Fail(base::Sprintf("refusing to overwrite existing safety backup %s", backup));
    }
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return base::Fail(base::Wrap("stage existing settings: ", renameError(path, backup, errno)));
    }
    staged = true;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    if (staged) ::rename(backup.c_str(), path.c_str());
    return base::Fail(base::Wrap("install settings: ", renameError(tmp, path, e)));
  }
  guard.armed = false;  // the name is the settings file now
  if (staged) ::unlink(backup.c_str());
  return {};
}

std::string quoteShellArg(std::string_view word) {
  if (word.empty()) return "\"\"";
  bool plain = true;
  bool active = false;  // holds a character that double quotes do not neutralise
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shellLiteral(c)) plain = false;
    if (c == '$' || c == '`' || c == '\\') active = true;
  }
  if (plain) return std::string(word);
  std::string out;
  if (active) {
    out.push_back('\'');
    for (const char c : word) {
      if (c == '\'') {
        out.append("'\\''");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
    return out;
  }
  out.push_back('"');
  for (const char c : word) {
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string cursorCommandLine(std::string_view executable, const std::vector<std::string>& args) {
  std::string line = quoteShellArg(executable);
  for (const std::string& a : args) {
    line.push_back(' ');
    line.append(quoteShellArg(a));
  }
  return line;
}

}  // namespace korvane::agenthook
