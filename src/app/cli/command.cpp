/*
 * Runs a tree of named commands over an argument list. Execute scans for the first word that is
 * neither a flag nor a flag's value, takes it as a subcommand name and hands the remaining
 * arguments to that child's ExecuteParsed, which sets flags, gathers positionals and calls the
 * hooks and Run. Descent is one level per Execute call, since ExecuteParsed looks up no
 * subcommands. Parents own their children, and the parent_ links supply inherited flags, hooks and
 * the full command path.
 */
#include "app/cli/command.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace corvanesync::cli {
namespace {

bool IsHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// Whether `arg` is "--name" for a flag that reads the next argument as its
// value.
bool TakesNextArgument(const FlagSet& flags, std::string_view arg) {
  // The "--name=value" form carries its own value, so nothing after it is skipped.
  if (!arg.starts_with("--") || arg.find('=') != std::string_view::npos) return false;
  const Flag* flag = flags.Lookup(arg.substr(2));
  return flag != nullptr && flag->type != FlagType::kBool;
}

Status PrintError(Error err) {
  fmt::print(stderr, "Error: {}\n", err.Message());
  return Fail(std::move(err));
}

}  // namespace

Command::Command(std::string use, std::string shortText, std::string longText)
    : name_(std::move(use)), short_(std::move(shortText)), long_(std::move(longText)) {}

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + name_ : name_; }

FlagSet Command::AllFlags() const {
  FlagSet all;
  all.AddFlagSet(flags_);
  // Ancestors contribute only their persistent flags; their local flags_ stay out of the set.
  for (const Command* c = this; c != nullptr; c = c->parent_) all.AddFlagSet(c->persistentFlags_);
  return all;
}

void Command::AddCommand(std::unique_ptr<Command> sub) {
  // The child keeps a raw pointer to this command, which must therefore stay at the same address
  // while the child is in use.
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
}

Command* Command::Find(std::string_view name) const {
  auto it = std::ranges::find_if(commands_, [&](const auto& c) { return c->name_ == name; });
  return it == commands_.end() ? nullptr : it->get();
}

std::string Command::UsageString() const {
  std::string out = "Usage:\n";
  if (Run) out += fmt::format("  {} [flags]\n", CommandPath());
  if (!commands_.empty()) {
    out += fmt::format("  {} [command]\n\nAvailable Commands:\n", CommandPath());
    std::vector<const Command*> sorted;
    for (const auto& c : commands_) sorted.push_back(c.get());
    // Sorts pointers, so commands_ keeps its insertion order, which Find searches.
    std::ranges::sort(sorted, {}, &Command::name_);
    size_t width = 0;
    for (const Command* c : sorted) width = std::max(width, c->name_.size());
    for (const Command* c : sorted) out += fmt::format("  {:<{}}   {}\n", c->name_, width, c->short_);
  }
  FlagSet local;
  local.AddFlagSet(flags_);
  local.AddFlagSet(persistentFlags_);
  out += fmt::format("\nFlags:\n  -h, --help   help for {}\n{}", name_, local.Usages());
  if (parent_ != nullptr) out += fmt::format("\nGlobal Flags:\n{}", parent_->AllFlags().Usages());
  if (!commands_.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
  }
  return out;
}

std::string Command::HelpString() const {
  return fmt::format("{}\n\n{}", long_.empty() ? short_ : long_, UsageString());
}

Status Command::Execute(const Args& args) {
  const FlagSet rootFlags = AllFlags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.starts_with("-")) {
      // Without this skip, the 80 in "--port 80 run" would be taken for the command name.
      if (TakesNextArgument(rootFlags, arg)) ++i;
      continue;
    }
    if (commands_.empty()) break;
    Command* sub = Find(arg);
    if (sub == nullptr) return PrintError(errors::Newf("unknown command \"{}\" for \"{}\"", arg, CommandPath()));
    Args rest = args;
    // Only the name is removed, so flags written before it are parsed by the subcommand too.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    return sub->ExecuteParsed(rest);
  }
  return ExecuteParsed(args);
}

Status Command::ExecuteParsed(const Args& args) {
  FlagSet flags = AllFlags();
  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (IsHelp(arg)) {
      fmt::print("{}", HelpString());
      return Ok();
    }
    if (!arg.starts_with("-") || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (!arg.starts_with("--")) return PrintError(errors::Newf("unknown shorthand flag: '{}' in {}", arg[1], arg));
    std::string_view body = std::string_view(arg).substr(2);
    // Without '=', find gives npos and name is the whole body. For "port=80", name has 4 of 7
    // characters, so the value starts at index 5; "port=" gives an empty value.
    std::string_view name = body.substr(0, body.find('='));
    const Flag* flag = flags.Lookup(name);
    if (flag == nullptr) return PrintError(errors::Newf("unknown flag: --{}", name));
    std::string value;
    if (name.size() < body.size()) {
      value = body.substr(name.size() + 1);
    } else if (flag->type == FlagType::kBool) {
      // A bool flag never consumes the next argument: in "--v false", "false" becomes a
      // positional.
      value = "true";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return PrintError(errors::Newf("flag needs an argument: --{}", name));
    }
    if (auto st = flags.Set(name, value); !st) return PrintError(st.error());
  }

  // Only the nearest PersistentPreRun runs, starting with this command's own, and it receives the
  // command being executed, not the ancestor that defines it.
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->PersistentPreRun) {
      c->PersistentPreRun(*this, positional);
      break;
    }
  }
  if (PreRun) PreRun(*this, positional);
  if (!Run) {
    fmt::print("{}", HelpString());
    return Ok();
  }
  Run(*this, positional);
  return Ok();
}

}  // namespace corvanesync::cli
