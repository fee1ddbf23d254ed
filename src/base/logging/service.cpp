/*
 * Turns the output options into a root logger, derives the component loggers from it and extends
 * loggers with fields from a context. NewService checks the default level before any output is
 * opened, lets NewRootLogger build the outputs, then records the built-in component levels. A
 * logger takes its level when it is handed out, so MustSetLevel has to come before MustGetLogger
 * to affect it. The context providers belong to the process rather than to a service and have a
 * lock of their own.
 */
#include "base/logging/service.h"

#include <shared_mutex>
#include <vector>

#include "base/logging/rotating_writer.h"

namespace corvanesync::logging {

namespace {

class LoggingService final : public Service {
 public:
  LoggingService(Logger root, Level default_level, std::function<Status()> rotate)
      : rootLog_(root.AtLevel(default_level)), defaultLevel_(default_level), rotate_(std::move(rotate)) {}

  Logger GetRootLogger() override { return rootLog_; }

  Logger MustGetLogger(std::string_view component) override {
    std::lock_guard lock(mutex_);
    auto it = levels_.find(component);
    // With default level debug, "server.requests" is found in the map and gets info, while
    // "master.sync" is not and gets debug.
    const Level level = it == levels_.end() ? defaultLevel_ : it->second;
    return rootLog_.With().Str("component", component).Build().AtLevel(level);
  }

  void MustSetLevel(std::string_view component, std::string_view level) override {
    auto parsed = ParseLevel(level);
    // The fatal event ends the process, so the dereference below is reached only with a parsed
    // level.
    if (!parsed) rootLog_.Fatal().Msg(parsed.error().Message());
    std::lock_guard lock(mutex_);
    levels_.insert_or_assign(std::string(component), *parsed);
  }

  Status RotateLogFiles() override {
    // Empty when there is no log file; calling an empty std::function would throw.
    if (!rotate_) return Ok();
    return rotate_();
  }

 private:
  // Guards levels_ alone; the other members are const and are read without it.
  std::mutex mutex_;
  const Logger rootLog_;
  const Level defaultLevel_;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, Level, std::less<>> levels_;
  const std::function<Status()> rotate_;
};

std::shared_mutex g_providers_mu;
// Built on first use; callers hold g_providers_mu, exclusively to append and shared to read.
std::vector<ContextProvider>& Providers() {
  static std::vector<ContextProvider> providers;
  return providers;
}

}  // namespace

RootLogger NewRootLogger(const LoggerOutputOptions& options) {
  if (options.TimeFormat == "utc-datestring") SetUTCTime(true);

  std::vector<Output> outputs;
  std::vector<Error> failures;
  std::function<Status()> rotate;
  bool to_stderr = options.Stderr;
  const Format format = options.JSON ? Format::kJSON : Format::kConsole;
  if (!options.LogFile.empty()) {
    auto file = RotatingWriter::Open(options.LogFile, options.Stderr);
    if (file) {
      outputs.push_back({.writer = *file, .format = format, .color = false});
      // Shares ownership of the writer the logger writes to, so rotation acts on that same object
      // and keeps it alive.
      rotate = [w = *file] { return w->Rotate(); };
    } else {
      // No logger exists yet to report this, so the error is kept until the root logger is built,
      // with standard error forced on to show it.
      failures.push_back(file.error());
      to_stderr = true;
    }
  }
  if (to_stderr) outputs.push_back({.writer = StderrWriter(), .format = format, .color = options.Color});

  Logger root = NewLogger(std::move(outputs));
  if (!failures.empty()) {
    for (const Error& err : failures) root.Error().Msg(err.Message());
    root.Fatal().Msg("Failed to initialize logging");
  }
  return {std::move(root), std::move(rotate)};
}

Result<std::shared_ptr<Service>> NewService(std::string_view defaultLevel, const LoggerOutputOptions& options) {
  auto level = ParseLevel(defaultLevel);
  if (!level) return Fail(errors::WithStack(level.error()));
  RootLogger root = NewRootLogger(options);
  auto svc = std::make_shared<LoggingService>(std::move(root.logger), *level, std::move(root.rotate));
  for (const auto& [component, lvl] : defaultLevels) svc->MustSetLevel(component, lvl);
  return svc;
}

void RegisterContextProvider(ContextProvider provider) {
  std::unique_lock lock(g_providers_mu);
  Providers().push_back(std::move(provider));
}

Logger With(const Context& ctx, const Logger& logger) {
  std::shared_lock lock(g_providers_mu);
  if (Providers().empty()) return logger;
  LoggerBuilder builder = logger.With();
  // Providers run under the shared lock, so a provider must not call RegisterContextProvider,
  // which needs the lock exclusively.
  for (const ContextProvider& provider : Providers()) provider(ctx, builder);
  return builder.Build();
}

}  // namespace corvanesync::logging
