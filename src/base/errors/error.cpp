/*
 * Errors are handles to shared, immutable nodes that form a chain. Wrappers that add text or a
 * location link to their cause, while operation errors such as network or system calls hold an
 * inner error that Cause does not cross. The predicates first strip causes, then decide by errno
 * value, payload or sentinel, stepping into inner errors where the kind allows it. Null means no
 * error: wrappers return it unchanged and accessors give neutral values for it.
 */
#include "base/errors/error.h"

#include <cerrno>
#include <cstring>

namespace corvanesync {

// One link of an error chain. The builders here set either cause or inner, never both. Which one
// is set decides whether Cause passes through the node or stops at it.
struct Error::Node {
  std::string message{};
  ErrorKind kind = ErrorKind::kLeaf;
  Error cause{};
  Error inner{};
  int errno_value = 0;
  std::shared_ptr<const ErrorPayload> payload{};
  std::optional<std::source_location> where{};
};

namespace {

// Message returns a reference, so a null error needs a string that outlives the call.
const std::string kEmpty;

// Nodes become const here, so copies of an Error can share one without seeing changes.
Error Make(Error::Node node) { return Error(std::make_shared<const Error::Node>(std::move(node))); }

// Kinds that Classify may open to look at the inner error. Ask has a shorter list of its own, so a
// new kind must be considered in both.
bool IsTransparentKind(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kResponse:
    case ErrorKind::kNetOp:
    case ErrorKind::kDnsConfig:
    case ErrorKind::kSyscall:
    case ErrorKind::kUrl:
      return true;
    default:
      return false;
  }
}

// A payload for leaves that know their own timeout/temporary answers.
class FlagsPayload final : public ErrorPayload {
 public:
  FlagsPayload(bool timeout, bool temporary) : timeout_(timeout), temporary_(temporary) {}
  std::optional<bool> Timeout() const override { return timeout_; }
  std::optional<bool> Temporary() const override { return temporary_; }

 private:
  bool timeout_;
  bool temporary_;
};

// EAGAIN and EWOULDBLOCK have the same value on some platforms and differ on others, so both are
// tested.
bool ErrnoIsTimeout(int n) { return n == EAGAIN || n == EWOULDBLOCK || n == ETIMEDOUT; }

// Each timeout is temporary too: ETIMEDOUT answers yes to both questions, ECONNRESET only to this
// one.
bool ErrnoIsTemporary(int n) {
  return n == EINTR || n == EMFILE || n == ENFILE || n == ECONNRESET || n == ECONNABORTED || ErrnoIsTimeout(n);
}

// Answers the timeout or temporary question the way the error itself would:
// errno values by their number, network-operation, system-call and URL
// errors by asking their inner error, payloads by their own answer.
bool Ask(const Error& e, bool timeout) {
  if (!e) return false;
  if (e.Kind() == ErrorKind::kErrno) {
    return timeout ? ErrnoIsTimeout(e.Errno()) : ErrnoIsTemporary(e.Errno());
  }
  // A payload's answer wins over the inner error. One that returns nullopt leaves the question to
  // the kind below.
  if (const ErrorPayload* p = e.Payload()) {
    if (auto answer = timeout ? p->Timeout() : p->Temporary()) return *answer;
  }
  switch (e.Kind()) {
    case ErrorKind::kNetOp:
    case ErrorKind::kSyscall:
    case ErrorKind::kUrl:
      // The inner error may itself be an operation error, so NetOp around Syscall around Errno is
      // settled by the number at the end.
      return Ask(e.Inner(), timeout);
    default:
      return false;
  }
}

// kNo ends the search at once; kContinue lets Classify look deeper.
enum class Verdict { kYes, kNo, kContinue };

// The shared unwrapping of the end-of-stream, context and connection
// predicates: test the cause; if undecided, peel transparent wrapper kinds
// and, when at least one was peeled, ask again from the top.
bool Classify(const Error& err, const std::function<Verdict(const Error&)>& test) {
  Error current = err;
  while (current) {
    // Causes are stripped anew in each round, since an error found inside an operation error may
    // have wrappers of its own. For Wrap(NetOp(Syscall(Errno(ECONNREFUSED)))), round one tests the
    // NetOp and peels down to the Errno, and round two answers yes.
    Error c = errors::Cause(current);
    switch (test(c)) {
      case Verdict::kYes:
        return true;
      case Verdict::kNo:
        return false;
      case Verdict::kContinue:
        break;
    }
    bool replaced = false;
    // Requiring an inner error keeps c from becoming null when a transparent error has nothing
    // inside.
    while (c && IsTransparentKind(c.Kind()) && c.Inner()) {
      c = c.Inner();
      replaced = true;
    }
    // Nothing was peeled, so another round would test the same error again and never end.
    if (!replaced) return false;
    current = c;
  }
  return false;
}

// The returned function keeps a reference, so the sentinel must outlive it. The callers here pass
// sentinels with static storage.
std::function<Verdict(const Error&)> SentinelTest(const Error& sentinel) {
  return [&sentinel](const Error& c) { return c.Is(sentinel) ? Verdict::kYes : Verdict::kContinue; };
}

// A different number is a final no, because an errno error has nothing further inside. Other kinds
// are left undecided so that Classify opens them.
std::function<Verdict(const Error&)> ErrnoTest(int number) {
  return [number](const Error& c) {
    if (c.Kind() == ErrorKind::kErrno) return c.Errno() == number ? Verdict::kYes : Verdict::kNo;
    return Verdict::kContinue;
  };
}

// Sentinels carry no location: one node serves all places that return it.
Error Sentinel(const char* message, std::shared_ptr<const ErrorPayload> payload = nullptr) {
  return Make({.message = message, .payload = std::move(payload)});
}

}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::kLeaf; }
Error Error::CauseLink() const { return node_ ? node_->cause : Error(); }
Error Error::Inner() const { return node_ ? node_->inner : Error(); }
int Error::Errno() const { return node_ ? node_->errno_value : 0; }
const ErrorPayload* Error::Payload() const { return node_ ? node_->payload.get() : nullptr; }
// The pointer leads into the node and is valid only while some Error still holds that node.
const std::source_location* Error::Where() const { return node_ && node_->where ? &*node_->where : nullptr; }

// Lists locations from the outermost wrapper inwards. The visitor returns false to keep the walk
// going, and nodes without a location, such as those from WithMessage or Errno, add no line.
std::string Error::StackTrace() const {
  std::string out = Message();
  errors::detail::Walk(*this, [&out](const Error& e) {
    if (const auto* w = e.Where())
      out += fmt::format("\n  at {}:{} ({})", w->file_name(), w->line(), w->function_name());
    return false;
  });
  return out;
}

namespace errors {

Error New(std::string message, Location where) { return Make({.message = std::move(message), .where = where}); }

// Adds a location and repeats the message unchanged. The message is copied before err is moved
// into the new node.
Error WithStack(Error err, Location where) {
  if (!err) return err;
  std::string message = err.Message();
  return Make({.message = std::move(message), .kind = ErrorKind::kStack, .cause = std::move(err), .where = where});
}

Error Wrap(Error err, std::string_view message, Location where) {
  // Null passes through, so a caller can wrap a result without first checking that it failed.
  if (!err) return err;
  std::string text = fmt::format("{}: {}", message, err.Message());
  return Make({.message = std::move(text), .kind = ErrorKind::kWrapped, .cause = std::move(err), .where = where});
}

// Like Wrap, but records no location: message "open" over "denied" reads "open: denied" and adds
// no line to the trace.
Error WithMessage(Error err, std::string_view message) {
  if (!err) return err;
  std::string text = fmt::format("{}: {}", message, err.Message());
  return Make({.message = std::move(text), .kind = ErrorKind::kMessage, .cause = std::move(err)});
}

// Follows cause links only, so it stops at an operation error even when that holds an inner one.
// Null gives null.
Error Cause(Error err) {
  while (err && err.CauseLink()) err = err.CauseLink();
  return err;
}

// The result has no cause, so Cause stops at it and its payload can answer IsTimeout and
// IsTemporary.
Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload, Location where) {
  return Make({.message = std::move(message), .payload = std::move(payload), .where = where});
}

Error Transparent(ErrorKind kind, std::string message, Error inner, std::shared_ptr<const ErrorPayload> payload,
                  Location where) {
  return Make({.message = std::move(message),
               .kind = kind,
               .inner = std::move(inner),
               .payload = std::move(payload),
               .where = where});
}

// The payload sits on a wrapper that Cause passes through, so IsTimeout and IsTemporary still
// judge the original error. Code that wants this payload has to walk the chain.
Error Mark(Error err, std::shared_ptr<const ErrorPayload> payload) {
  if (!err) return err;
  std::string message = err.Message();
  return Make({.message = std::move(message),
               .kind = ErrorKind::kPermanent,
               .cause = std::move(err),
               .payload = std::move(payload)});
}

Error Errno(int number) {
  return Make({.message = std::strerror(number), .kind = ErrorKind::kErrno, .errno_value = number});
}

// Unlike Wrap, this makes an error even from a null inner one; the text then ends after the colon
// and space.
Error Syscall(std::string_view call, Error inner) {
  std::string text = fmt::format("{}: {}", call, inner.Message());
  return Make({.message = std::move(text), .kind = ErrorKind::kSyscall, .inner = std::move(inner)});
}

Error NetOp(std::string_view op, std::string_view network, std::string_view address, Error inner) {
  // An empty address is left out together with its space: "dial" and "udp" give "dial udp:
  // reason".
  std::string text = address.empty() ? fmt::format("{} {}: {}", op, network, inner.Message())
                                     : fmt::format("{} {} {}: {}", op, network, address, inner.Message());
  return Make({.message = std::move(text), .kind = ErrorKind::kNetOp, .inner = std::move(inner)});
}

Error Url(std::string_view op, std::string_view url, Error inner) {
  std::string text = fmt::format("{} \"{}\": {}", op, url, inner.Message());
  return Make({.message = std::move(text), .kind = ErrorKind::kUrl, .inner = std::move(inner)});
}

Error DnsConfig(Error inner) {
  std::string text = fmt::format("error reading DNS config: {}", inner.Message());
  return Make({.message = std::move(text), .kind = ErrorKind::kDnsConfig, .inner = std::move(inner)});
}

// The first flag is fixed at true; the caller decides only whether a retry may help.
Error Timeout(std::string message, bool temporary, Location where) {
  return WithPayload(std::move(message), std::make_shared<FlagsPayload>(true, temporary), where);
}

// A local static is built on first use, so initializers in other files may call this early. Each
// call returns the same object, which sentinel comparison needs.
const Error& EndOfStream() {
  static const Error e = Sentinel("EOF");
  return e;
}

const Error& UnexpectedEndOfStream() {
  static const Error e = Sentinel("unexpected EOF");
  return e;
}

// The two context errors are never destroyed: contexts are still cancelled
// while objects destroyed at exit stop, whatever the order of the exit
// handlers.
const Error& ContextCanceled() {
  static const Error* const e = new Error(Sentinel("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  // Both flags are true, so an expired deadline counts as a timeout and as temporary. A cancelled
  // context has no payload and counts as neither.
  static const Error* const e =
      new Error(Sentinel("context deadline exceeded", std::make_shared<FlagsPayload>(true, true)));
  return *e;
}

// Cause removes the wrappers first, because Ask does not follow cause links.
bool IsTimeout(const Error& err) { return err && Ask(Cause(err), true); }
bool IsTemporary(const Error& err) { return err && Ask(Cause(err), false); }
bool IsEOF(const Error& err) { return Classify(err, SentinelTest(EndOfStream())); }
bool IsContextCanceled(const Error& err) { return Classify(err, SentinelTest(ContextCanceled())); }
bool IsContextDeadlineExpired(const Error& err) { return Classify(err, SentinelTest(DeadlineExceeded())); }
bool IsConnectionRefused(const Error& err) { return Classify(err, ErrnoTest(ECONNREFUSED)); }
bool IsConnectionReset(const Error& err) { return Classify(err, ErrnoTest(ECONNRESET)); }

// Tests each node on the way down, wrappers included, whereas Classify tests only what is left
// after stripping causes.
bool IsSentinel(const Error& err, const Error& target) {
  return detail::Walk(err, [&target](const Error& e) { return e.Is(target); });
}

// Works on a copy and leaves this object unchanged, so the addition is lost unless the caller
// keeps the result.
AggregateError AggregateError::Add(corvanesync::Error e) const {
  AggregateError out = *this;
  out.errors_.push_back(std::move(e));
  return out;
}

// Only the first message is shown: "a" and "b" give "a, ...".
std::string AggregateError::Error() const {
  if (errors_.empty()) return "no errors";
  if (errors_.size() == 1) return errors_.front().Message();
  return errors_.front().Message() + ", ...";
}

// A single error is returned as itself, so its kind and chain still answer the predicates. Several
// become one leaf whose payload holds a copy of the list; none gives null.
corvanesync::Error AggregateError::AsError() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return errors_.front();
  return WithPayload(Error(), std::make_shared<AggregateError>(*this));
}

namespace detail {

// Visits nodes from the outside in and stops at the first true. It does not enter the errors held
// by an aggregate's payload.
bool Walk(const corvanesync::Error& err, const std::function<bool(const corvanesync::Error&)>& visit) {
  // The loop owns a handle to the current node. The links return handles by value, so the next
  // node is held before the current one is released.
  for (corvanesync::Error e = err; e;) {
    if (visit(e)) return true;
    if (e.CauseLink()) {
      e = e.CauseLink();
    } else {
      e = e.Inner();
    }
  }
  return false;
}

}  // namespace detail
}  // namespace errors
}  // namespace corvanesync
