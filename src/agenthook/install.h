// Package agenthook: the agent hook adapters and their installers.
//
// install.h: the installers. Each adds the hook command to one coding agent's settings file and
// keeps everything else in it. They edit conservatively: a file whose structure is not the expected
// one is refused and left byte for byte as it was, an entry that is already there is not added
// again, and the file is replaced atomically with a safety copy of the old one kept until the new
// one is in place.
#ifndef KORVANE_AGENTHOOK_INSTALL_H_
#define KORVANE_AGENTHOOK_INSTALL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvane::agenthook {

// The installers return whether they wrote the file (false: an equal entry was already present).

// InstallClaude adds the PreToolUse entry (matcher "*", `executable` hook --agent claude) to Claude
// Code's settings file.
base::Result<bool> InstallClaude(const std::string& settings_path, const std::string& executable);
// InstallClaudeSessionStart adds the SessionStart entry (matcher "startup", `executable` dashboard
// --if-running) to Claude Code's settings file.
base::Result<bool> InstallClaudeSessionStart(const std::string& settings_path, const std::string& executable);
// CheckClaudeSessionStart reports, without writing anything, the refusal that
// InstallClaudeSessionStart would give for the settings file (unreadable or unparseable, `hooks`
// not an object, SessionStart present but not a list, null included), so that the PreToolUse
// entry is not written into a file that then stays half installed.
base::Status CheckClaudeSessionStart(const std::string& settings_path);
// InstallCodex adds the PreToolUse entry (`executable` hook --agent codex) to Codex's hooks file.
// Codex runs a hook's `command` through the shell and does not read `args`, so its entry carries
// the whole command line, quoted as for Cursor, and no `args`.
base::Result<bool> InstallCodex(const std::string& hooks_path, const std::string& executable);
// InstallCursor adds {"command": <command line>} to the beforeShellExecution list of Cursor's hooks
// file, and "version": 1 when the file has no version.
base::Result<bool> InstallCursor(const std::string& hooks_path, const std::string& executable);

// How a command object names the hook: the executable with an `args` list, or one shell command
// line (for agents that run `command` through the shell).
enum class CommandForm { kExecutableAndArgs, kCommandLine };

// installHookEntry adds {"matcher", "hooks": [{"type": "command", "command", "args"}]} to the list
// under hooks.<event> of a Claude Code or Codex settings file (with kCommandLine, `command` is the
// quoted command line and there is no `args`); `label` names the file in errors.
base::Result<bool> installHookEntry(const std::string& path, const std::string& executable,
                                    std::string_view event, std::string_view matcher,
                                    const std::vector<std::string>& hook_args, std::string_view label,
                                    CommandForm form = CommandForm::kExecutableAndArgs);

// CheckHookList reports, without writing, the refusal installHookEntry would give for the list
// under hooks.<event> of the file at `path` (a read or parse failure, `hooks` not an object, the
// event's value not a list); `label` names the file as in installHookEntry.
base::Status CheckHookList(const std::string& path, std::string_view event, std::string_view label);

// writeJSONAtomically replaces `path` with `content`: a temporary file beside it (mode 0600,
// synced), the old file moved to `path` + ".korvane-backup", the new one renamed into place, the
// backup removed (or moved back when the final rename fails). An existing backup is never
// overwritten: the write is refused. The temporary file is removed on every way out.
base::Status writeJSONAtomically(const std::string& path, std::string_view content);

// cursorCommandLine joins the quoted executable and arguments with single blanks.
std::string cursorCommandLine(std::string_view executable, const std::vector<std::string>& args);

// quoteShellArg quotes one word for the shell that runs Cursor's command line: `""` for an empty
// word; the word itself when it holds only characters the shell takes literally; in single quotes
// (an inner ' as '\'') when it holds "$", "`" or "\", which stay active inside double quotes;
// otherwise in double quotes with every " escaped.
std::string quoteShellArg(std::string_view word);

}  // namespace korvane::agenthook

#endif  // KORVANE_AGENTHOOK_INSTALL_H_
