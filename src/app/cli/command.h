// Commands of the executable: a root with sub-commands, each with its own
// flags and the persistent flags of its ancestors, and the hooks that run
// once the command line is parsed.
//
// The command line is `<root> [flags] [command] [flags] [arguments]`:
// "--name=value" and "--name value" (a bool takes no separate value), "--"
// ends the flags, "-h"/"--help" prints the command's help. Parser errors are
// printed as "Error: <message>" on standard error, without the usage text.
//
// Not thread-safe: built and executed on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/flags.h"
#include "base/errors/error.h"

namespace corvanesync::cli {

class Command;
using Args = std::vector<std::string>;
using Hook = std::function<void(Command& cmd, const Args& args)>;

class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  // "root sub" for a sub-command.
  std::string CommandPath() const;

  // Runs for whichever command executes, before its own pre-run; the
  // nearest one on the way to the root wins.
  Hook PersistentPreRun;
  Hook PreRun;
  Hook Run;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistentFlags_; }
  // Its own flags, its persistent flags and those of every ancestor.
  FlagSet AllFlags() const;

  // Takes ownership; sub-commands are shown in the help sorted by name.
  void AddCommand(std::unique_ptr<Command> sub);
  Command* Find(std::string_view name) const;

  std::string UsageString() const;
  std::string HelpString() const;

  // Finds the command named by `args` (without the program name), parses its
  // flags and runs the hooks. Returns the parser's error (already printed);
  // a command without a run hook prints its help.
  Status Execute(const Args& args);

 private:
  Status ExecuteParsed(const Args& args);

  std::string name_;
  std::string short_;
  std::string long_;
  Command* parent_ = nullptr;
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<std::unique_ptr<Command>> commands_;
};

}  // namespace corvanesync::cli
