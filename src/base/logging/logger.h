// Structured, levelled loggers and the events they write.
//
// One idiom everywhere, read left to right:
//
//   log.Info().Str("shard", id).Int("docs", n).Err(err).Msg("Shard in sync");
//   log.Debug().Dur("took", elapsed).Msgf("Fetched {} batches", count);
//
// `Debug()` .. `Panic()` start an event; field methods append typed
// key-value pairs in the order called; `Msg`/`Msgf`/`Send` render the line
// and write it. An event below the logger's level holds no buffer: every
// field method is then one inline null test, so a dropped event costs almost
// nothing. Arguments are still evaluated, so guard expensive ones:
//
//   if (auto ev = log.Debug(); ev.Enabled()) ev.Str("dump", Expensive()).Send();
//
// An event borrows its logger and must be finished in the same expression
// (or at least while the logger lives). An event that is never sent is
// dropped when destroyed.
//
// A fatal event, once written, ends the process with exit code 1 without
// running destructors or exit handlers (also when its level is filtered
// out); a panic event ends it with abort(). Outputs write each line with one
// unbuffered call, so nothing is left to flush.
//
// Loggers are immutable values: copying shares the outputs and the fields
// given with `With()`; any thread may use one at the same time as others.
//
//   Logger db = log.With().Str("database", name).Build();
//
// Secrets stay out of log lines: a field whose key names a secret
// ("password", "secret", "token", "authorization", "private key", any
// case, "_", "-" or "." between words) is written as "[REDACTED]", and so is
// any string value, error text or message holding a PEM private key. Json
// fields are redacted by the same key rule at every depth.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/errors/error.h"
#include "base/runtime/clock.h"

namespace corvanesync::logging {

enum class Level : std::int8_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4, kPanic = 5 };

// "debug", "info", "warn", "error", "fatal", "panic".
std::string_view LevelName(Level level);
// Case-insensitive: "debug", "info", "warn" or "warning", "error", "fatal",
// "panic"; anything else fails with "Unknown log level '<name as given>'".
Result<Level> ParseLevel(std::string_view name);

// Event times in the JSON form are UTC (written with "Z") once this is set;
// otherwise local time with its offset. Process-wide; set during start-up.
void SetUTCTime(bool utc);
bool UTCTime();

// Receives whole rendered lines, each ending with '\n', one call per line,
// possibly from many threads at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes straight to file descriptor 2, unbuffered.
std::shared_ptr<Writer> StderrWriter();

// Keeps every line in memory; for tests that look at what was logged.
class MemoryWriter final : public Writer {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

enum class Format {
  kJSON,     // one JSON object per line
  kConsole,  // human-readable: time, level tag, message, sorted fields
};

struct Output {
  std::shared_ptr<Writer> writer = nullptr;
  Format format = Format::kJSON;
  bool color = false;  // console form only
};

class Logger;
class Event;
class LoggerBuilder;

namespace detail {

enum class FieldKind : std::uint8_t { kString, kNumber, kJSON };

// Encoded fields: keys and values side by side in one buffer. Strings are
// kept raw and escaped for each form when rendered.
struct FieldList {
  struct Ref {
    std::uint32_t key_off;
    std::uint32_t key_len;
    std::uint32_t val_off;
    std::uint32_t val_len;
    FieldKind kind;
  };
  std::string data;
  std::vector<Ref> refs;

  void Add(std::string_view key, std::string_view value, FieldKind kind);
  std::string_view Key(const Ref& r) const { return {data.data() + r.key_off, r.key_len}; }
  std::string_view Value(const Ref& r) const { return {data.data() + r.val_off, r.val_len}; }
  void Clear() {
    data.clear();
    refs.clear();
  }
};

struct Sink;
struct EventBuffer;

EventBuffer* AcquireBuffer();
void ReleaseBuffer(EventBuffer* buf);
FieldList& BufferFields(EventBuffer* buf);

// The field encoders that Event and LoggerBuilder share.
void AddStr(FieldList& f, std::string_view key, std::string_view value);
void AddStrs(FieldList& f, std::string_view key, std::span<const std::string> values);
void AddSigned(FieldList& f, std::string_view key, long long value);
void AddUnsigned(FieldList& f, std::string_view key, unsigned long long value);
void AddFloat(FieldList& f, std::string_view key, double value);
void AddBool(FieldList& f, std::string_view key, bool value);
void AddErr(FieldList& f, std::string_view key, const Error& err);
void AddDur(FieldList& f, std::string_view key, Duration d);
void AddTime(FieldList& f, std::string_view key, WallTime t);
void AddJson(FieldList& f, std::string_view key, const nlohmann::json& value);

// CRTP: the typed field methods, written once for events and builders.
// `Derived::Fields()` returns null when fields are not being collected.
template <class Derived>
class FieldAdder {
 public:
  Derived& Str(std::string_view key, std::string_view value) {
    return Do([&](FieldList& f) { AddStr(f, key, value); });
  }
  Derived& Strs(std::string_view key, std::span<const std::string> values) {
    return Do([&](FieldList& f) { AddStrs(f, key, values); });
  }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Derived& Int(std::string_view key, T value) {
    return Do([&](FieldList& f) {
      if constexpr (std::is_signed_v<T>) {
        AddSigned(f, key, value);
      } else {
        AddUnsigned(f, key, value);
      }
    });
  }
  Derived& Float(std::string_view key, double value) {
    return Do([&](FieldList& f) { AddFloat(f, key, value); });
  }
  Derived& Bool(std::string_view key, bool value) {
    return Do([&](FieldList& f) { AddBool(f, key, value); });
  }
  // The field "error" with the error's message; nothing for no error.
  Derived& Err(const Error& err) { return AnErr("error", err); }
  Derived& AnErr(std::string_view key, const Error& err) {
    return Do([&](FieldList& f) { AddErr(f, key, err); });
  }
  // A number of milliseconds (fractional).
  Derived& Dur(std::string_view key, Duration d) {
    return Do([&](FieldList& f) { AddDur(f, key, d); });
  }
  // RFC 3339 to the second, in the zone that event times use.
  Derived& Time(std::string_view key, WallTime t) {
    return Do([&](FieldList& f) { AddTime(f, key, t); });
  }
  Derived& Json(std::string_view key, const nlohmann::json& value) {
    return Do([&](FieldList& f) { AddJson(f, key, value); });
  }
  // Any value fmt can format, as a string.
  template <class T>
  Derived& Stringer(std::string_view key, const T& value) {
    return Do([&](FieldList& f) { AddStr(f, key, fmt::format("{}", value)); });
  }

 private:
  template <class Fn>
  Derived& Do(Fn&& fn) {
    auto& self = static_cast<Derived&>(*this);
    if (FieldList* f = self.Fields()) fn(*f);
    return self;
  }
};

}  // namespace detail

class Event : public detail::FieldAdder<Event> {
 public:
  Event(Event&& other) noexcept
      : logger_(other.logger_), buf_(std::exchange(other.buf_, nullptr)), level_(other.level_) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&&) = delete;
  ~Event() {
    if (buf_) detail::ReleaseBuffer(buf_);
  }

  // False when the event will be dropped.
  bool Enabled() const { return buf_ != nullptr; }

  // Writes the event with `message` (left out when empty).
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (buf_) {
      Msg(fmt::format(format, std::forward<Args>(args)...));
    } else {
      Msg({});
    }
  }
  void Send() { Msg({}); }

  detail::FieldList* Fields() { return buf_ ? &detail::BufferFields(buf_) : nullptr; }

 private:
  friend class Logger;
  Event(const Logger* logger, Level level, bool enabled)
      : logger_(logger), buf_(enabled ? detail::AcquireBuffer() : nullptr), level_(level) {}

  const Logger* logger_;
  detail::EventBuffer* buf_;
  Level level_;
};

class Logger {
 public:
  // Writes nothing.
  Logger() = default;

  Event Debug() const { return Make(Level::kDebug); }
  Event Info() const { return Make(Level::kInfo); }
  Event Warn() const { return Make(Level::kWarn); }
  Event Error() const { return Make(Level::kError); }
  Event Fatal() const { return Make(Level::kFatal); }
  Event Panic() const { return Make(Level::kPanic); }

  bool Enabled(Level level) const { return sink_ != nullptr && level >= level_; }
  Level GetLevel() const { return level_; }
  // A copy that writes events at `level` and above.
  Logger AtLevel(Level level) const;
  // A builder for a copy with more fields on every event.
  LoggerBuilder With() const;

 private:
  friend class Event;
  friend class LoggerBuilder;
  friend Logger NewLogger(std::vector<Output> outputs, Clock& clock);

  Event Make(Level level) const { return Event(this, level, Enabled(level)); }
  void Write(Level level, detail::EventBuffer& buf, std::string_view message) const;

  std::shared_ptr<const detail::Sink> sink_;
  std::shared_ptr<const detail::FieldList> fields_;
  Level level_ = Level::kDebug;
};

class LoggerBuilder : public detail::FieldAdder<LoggerBuilder> {
 public:
  explicit LoggerBuilder(const Logger& base);
  logging::Logger Build() const;
  detail::FieldList* Fields() { return &fields_; }

 private:
  logging::Logger base_;
  detail::FieldList fields_;
};

// A logger at level debug that writes every event to each output in turn,
// stamped with `clock`'s time.
Logger NewLogger(std::vector<Output> outputs, Clock& clock = RealClock());

}  // namespace corvanesync::logging
