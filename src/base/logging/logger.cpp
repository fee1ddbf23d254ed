#include "base/logging/logger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/logging/console.h"
#include "base/logging/format.h"
#include "base/os/platform.h"
#include "base/utils/strings.h"

namespace corvanesync::logging {

namespace {

std::atomic<bool> g_utc{false};

constexpr std::string_view kLevelNames[] = {"debug", "info", "warn", "error", "fatal", "panic"};
constexpr std::string_view kRedacted = "[REDACTED]";

// Words that mark a field as holding a credential, matched against the key
// with case and the separators "_", "-", "." and " " ignored.
constexpr std::string_view kSecretWords[] = {"password", "passwd", "secret", "token", "authorization", "privatekey"};

bool IsSecretKey(std::string_view key) {
  char norm[64];
  size_t n = 0;
  for (char c : key) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    if (n == sizeof(norm)) break;
    norm[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  std::string_view k(norm, n);
  return std::ranges::any_of(kSecretWords, [&](std::string_view w) { return k.find(w) != std::string_view::npos; });
}

bool HoldsPrivateKey(std::string_view value) {
  return value.size() >= 16 && value.find("PRIVATE KEY-----") != std::string_view::npos;
}

void RedactJson(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto& [key, member] : v.items()) {
      if (IsSecretKey(key)) {
        member = kRedacted;
      } else {
        RedactJson(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& member : v) RedactJson(member);
  } else if (v.is_string() && HoldsPrivateKey(v.get_ref<const std::string&>())) {
    v = kRedacted;
  }
}

void AppendFloat(std::string& out, double v) {
  // Fixed notation unless very small or large, as JSON encoders commonly do,
  // with the exponent written without leading zeros ("1e-7").
  char buf[64];
  const double a = std::fabs(v);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  if (sci) {
    const size_t e = s.find('e');
    out.append(s.substr(0, e + 2));
    std::string_view exp = s.substr(e + 2);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
  } else {
    out.append(s);
  }
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

Result<Level> ParseLevel(std::string_view name) {
  if (utils::EqualFold(name, "warning")) return Level::kWarn;
  for (size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (utils::EqualFold(name, kLevelNames[i])) return static_cast<Level>(i);
  }
  return Fail(errors::Newf("Unknown log level '{}'", name));
}

void SetUTCTime(bool utc) { g_utc.store(utc, std::memory_order_relaxed); }
bool UTCTime() { return g_utc.load(std::memory_order_relaxed); }

namespace {

class FdStderrWriter final : public Writer {
 public:
  // Above a live display, when one is drawn on the terminal.
  void Write(std::string_view line) override { WriteConsole(STDERR_FILENO, line); }
};

}  // namespace

std::shared_ptr<Writer> StderrWriter() {
  static const auto writer = std::make_shared<FdStderrWriter>();
  return writer;
}

void MemoryWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

namespace detail {

void FieldList::Add(std::string_view key, std::string_view value, FieldKind kind) {
  Ref r{};
  r.key_off = static_cast<std::uint32_t>(data.size());
  r.key_len = static_cast<std::uint32_t>(key.size());
  data.append(key);
  r.val_off = static_cast<std::uint32_t>(data.size());
  r.val_len = static_cast<std::uint32_t>(value.size());
  data.append(value);
  r.kind = kind;
  refs.push_back(r);
}

struct Sink {
  std::vector<Output> outputs;
  Clock* clock;
};

struct EventBuffer {
  FieldList fields;
  std::string line;
  std::string scratch;
};

namespace {

// Buffers are reused per thread; a few are kept because an argument of one
// event may itself log.
struct BufferPool {
  std::vector<EventBuffer*> free;
  ~BufferPool() {
    for (EventBuffer* b : free) delete b;
  }
};
thread_local BufferPool t_pool;

constexpr size_t kPooledBuffers = 4;
constexpr size_t kPooledCapacity = 64 * 1024;

}  // namespace

EventBuffer* AcquireBuffer() {
  if (t_pool.free.empty()) return new EventBuffer;
  EventBuffer* b = t_pool.free.back();
  t_pool.free.pop_back();
  return b;
}

void ReleaseBuffer(EventBuffer* buf) {
  if (t_pool.free.size() < kPooledBuffers && buf->fields.data.capacity() <= kPooledCapacity &&
      buf->line.capacity() <= kPooledCapacity) {
    buf->fields.Clear();
    t_pool.free.push_back(buf);
  } else {
    delete buf;
  }
}

FieldList& BufferFields(EventBuffer* buf) { return buf->fields; }

void AddStr(FieldList& f, std::string_view key, std::string_view value) {
  if (IsSecretKey(key) || HoldsPrivateKey(value)) value = kRedacted;
  f.Add(key, value, FieldKind::kString);
}

void AddStrs(FieldList& f, std::string_view key, std::span<const std::string> values) {
  const bool secret = IsSecretKey(key);
  std::string json = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) json += ',';
    AppendJSONString(json, secret || HoldsPrivateKey(values[i]) ? kRedacted : std::string_view(values[i]));
  }
  json += ']';
  f.Add(key, json, FieldKind::kJSON);
}

void AddSigned(FieldList& f, std::string_view key, long long value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  f.Add(key, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), FieldKind::kNumber);
}

void AddUnsigned(FieldList& f, std::string_view key, unsigned long long value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  f.Add(key, std::string_view(buf, static_cast<size_t>(res.ptr - buf)), FieldKind::kNumber);
}

void AddFloat(FieldList& f, std::string_view key, double value) {
  if (std::isnan(value)) return f.Add(key, "NaN", FieldKind::kString);
  if (std::isinf(value)) return f.Add(key, value > 0 ? "+Inf" : "-Inf", FieldKind::kString);
  std::string text;
  AppendFloat(text, value);
  f.Add(key, text, FieldKind::kNumber);
}

void AddBool(FieldList& f, std::string_view key, bool value) { f.Add(key, value ? "true" : "false", FieldKind::kJSON); }

void AddErr(FieldList& f, std::string_view key, const Error& err) {
  if (!err) return;
  const std::string& msg = err.Message();
  f.Add(key, HoldsPrivateKey(msg) ? kRedacted : std::string_view(msg), FieldKind::kString);
}

void AddDur(FieldList& f, std::string_view key, Duration d) { AddFloat(f, key, static_cast<double>(d.count()) / 1e6); }

void AddTime(FieldList& f, std::string_view key, WallTime t) {
  f.Add(key, FormatRFC3339(t, UTCTime()), FieldKind::kString);
}

void AddJson(FieldList& f, std::string_view key, const nlohmann::json& value) {
  if (IsSecretKey(key)) return AddStr(f, key, kRedacted);
  nlohmann::json copy = value;
  RedactJson(copy);
  f.Add(key, copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), FieldKind::kJSON);
}

}  // namespace detail

void Event::Msg(std::string_view message) {
  if (buf_) {
    if (HoldsPrivateKey(message)) message = kRedacted;
    logger_->Write(level_, *buf_, message);
    detail::ReleaseBuffer(std::exchange(buf_, nullptr));
  }
  if (level_ == Level::kFatal) ::_exit(1);
  if (level_ == Level::kPanic) std::abort();
}

void Logger::Write(Level level, detail::EventBuffer& buf, std::string_view message) const {
  const WallTime now = sink_->clock->Now();
  const detail::EventView view{level, now, fields_.get(), &buf.fields, message};
  const Output* rendered = nullptr;
  for (const Output& out : sink_->outputs) {
    // Both outputs usually share a form; render once then.
    if (!rendered || rendered->format != out.format || rendered->color != out.color) {
      buf.line.clear();
      detail::Render(view, out.format, out.color, buf.line, buf.scratch);
      rendered = &out;
    }
    out.writer->Write(buf.line);
  }
}

Logger Logger::AtLevel(Level level) const {
  Logger copy = *this;
  copy.level_ = level;
  return copy;
}

LoggerBuilder Logger::With() const { return LoggerBuilder(*this); }

LoggerBuilder::LoggerBuilder(const logging::Logger& base) : base_(base) {
  if (base.fields_) fields_ = *base.fields_;
}

logging::Logger LoggerBuilder::Build() const {
  logging::Logger copy = base_;
  copy.fields_ = std::make_shared<const detail::FieldList>(fields_);
  return copy;
}

Logger NewLogger(std::vector<Output> outputs, Clock& clock) {
  Logger log;
  std::erase_if(outputs, [](const Output& o) { return o.writer == nullptr; });
  if (!outputs.empty()) log.sink_ = std::make_shared<const detail::Sink>(detail::Sink{std::move(outputs), &clock});
  return log;
}

}  // namespace corvanesync::logging
