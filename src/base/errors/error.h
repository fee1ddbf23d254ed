// Error values: failure is returned, never thrown.
//
// An `Error` is a cheap, copyable, immutable handle to a shared node. A
// default-constructed `Error` is "no error"; wrapping no error yields no
// error. Each node has a message, an optional cause (the link `Cause`
// follows), an optional inner error (the link that transparent wrapper kinds
// such as network-operation or URL errors carry), an optional payload that a
// subsystem attaches (an HTTP status, a database error record...) and the
// source location where it was made or wrapped.
//
// Result<T> is a [[nodiscard]] std::expected<T, Error>; Status is
// Result<void>.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvanesync {

// A payload that a subsystem attaches to an error node. Predicates find it
// with `errors::As<T>`, walking the cause and inner links. A payload may
// answer the timeout and temporary questions of `IsTimeout`/`IsTemporary`.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::optional<bool> Timeout() const { return std::nullopt; }
  virtual std::optional<bool> Temporary() const { return std::nullopt; }
};

// How a node relates to the error it links to. Wrapping kinds (stack,
// wrapped, message, permanent) link through `cause`; the transparent kinds
// (response, network operation, DNS configuration, system call, URL) link
// through `inner`, which classification sees through but `Cause` does not.
enum class ErrorKind : unsigned char {
  kLeaf,
  kStack,
  kWrapped,
  kMessage,
  kPermanent,
  kErrno,
  kResponse,
  kNetOp,
  kDnsConfig,
  kSyscall,
  kUrl,
};

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }

  // The full message text ("" for no error).
  const std::string& Message() const;
  ErrorKind Kind() const;
  // The error this node wraps through a wrapping operation, if any.
  Error CauseLink() const;
  // The error a transparent wrapper kind carries, if any.
  Error Inner() const;
  // The operating-system error number of a kErrno node, else 0.
  int Errno() const;
  const ErrorPayload* Payload() const;
  // Where the error was made or wrapped, when captured.
  const std::source_location* Where() const;

  // Identity: two handles to the same node. Sentinels are compared this way.
  bool Is(const Error& other) const { return node_ == other.node_; }

  // Multi-line text: the message, then one "at file:line" line per node of
  // the cause and inner chains that captured a location.
  std::string StackTrace() const;

  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

 private:
  std::shared_ptr<const Node> node_;
};

// A value or the error that prevented it. It is std::expected<T, Error> in
// all but name, and [[nodiscard]]: a caller handles the error or says, with
// a cast to void and a comment, why ignoring it is right.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // The monadic operations of std::expected yield the base type.
  Result(Base base) : Base(std::move(base)) {}  // NOLINT: converts like a value
};
using Status = Result<void>;

// The unexpected form of an error, for `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Success of a Status.
inline Status Ok() { return {}; }

namespace errors {

using Location = std::source_location;

Error New(std::string message, Location where = Location::current());

// A new error whose message is formatted; `Newf("%s")`-style call sites use
// fmt syntax. The format string is always a compile-time literal.
template <class... Args>
struct Newf {
  Newf(fmt::format_string<Args...> format, Args&&... args, Location where = Location::current())
      : error(New(fmt::format(format, std::forward<Args>(args)...), where)) {}
  operator Error() const { return error; }  // NOLINT: converts like a value
  Error error;
};
template <class... Args>
Newf(fmt::format_string<Args...>, Args&&...) -> Newf<Args...>;

Error WithStack(Error err, Location where = Location::current());
Error Wrap(Error err, std::string_view message, Location where = Location::current());
Error WithMessage(Error err, std::string_view message);

template <class... Args>
struct Wrapf {
  Wrapf(Error err, fmt::format_string<Args...> format, Args&&... args, Location where = Location::current())
      : error(Wrap(std::move(err), fmt::format(format, std::forward<Args>(args)...), where)) {}
  operator Error() const { return error; }  // NOLINT: converts like a value
  Error error;
};
template <class... Args>
Wrapf(Error, fmt::format_string<Args...>, Args&&...) -> Wrapf<Args...>;

template <class... Args>
Error WithMessagef(Error err, fmt::format_string<Args...> format, Args&&... args) {
  return WithMessage(std::move(err), fmt::format(format, std::forward<Args>(args)...));
}

// Follows cause links to the innermost error that has none.
Error Cause(Error err);

// A leaf carrying a payload; the message is the payload's text.
Error WithPayload(std::string message, std::shared_ptr<const ErrorPayload> payload,
                  Location where = Location::current());
// A transparent wrapper of `kind` around `inner`, optionally with a payload.
Error Transparent(ErrorKind kind, std::string message, Error inner,
                  std::shared_ptr<const ErrorPayload> payload = nullptr, Location where = Location::current());

// A kPermanent node around err: err's message, err as its cause (so Cause
// and the predicates see through it), carrying `payload` by which the
// package that marks errors recognises its own mark.
Error Mark(Error err, std::shared_ptr<const ErrorPayload> payload);

// Operating-system errors, the building blocks of network failures.
Error Errno(int number);
// "op: message of inner", a system-call error around an errno error.
Error Syscall(std::string_view call, Error inner);
// "op network address: message of inner", a network operation error.
Error NetOp(std::string_view op, std::string_view network, std::string_view address, Error inner);
// "op \"url\": message of inner", a URL error.
Error Url(std::string_view op, std::string_view url, Error inner);
Error DnsConfig(Error inner);

// Leaf errors that answer IsTimeout / IsTemporary themselves.
Error Timeout(std::string message, bool temporary = true, Location where = Location::current());

// Well-known sentinels, compared by identity.
const Error& EndOfStream();            // "EOF"
const Error& UnexpectedEndOfStream();  // "unexpected EOF"
const Error& ContextCanceled();        // "context canceled"
const Error& DeadlineExceeded();       // "context deadline exceeded"

// Classification. Each predicate of no error is false.
bool IsTimeout(const Error& err);
bool IsTemporary(const Error& err);
bool IsEOF(const Error& err);
bool IsContextCanceled(const Error& err);
bool IsContextDeadlineExpired(const Error& err);
bool IsConnectionRefused(const Error& err);
bool IsConnectionReset(const Error& err);

// True when `target` (by identity) is err or any error reachable through
// cause and inner links.
bool IsSentinel(const Error& err, const Error& target);

// The first payload of type T reachable from err through cause and inner
// links, or null.
template <class T>
const T* As(const Error& err);

// An ordered collection of errors read as one. `AsError` of several errors
// carries the aggregate as its payload, so `As<AggregateError>` finds it.
class AggregateError final : public ErrorPayload {
 public:
  AggregateError Add(Error e) const;
  std::string Error() const;
  corvanesync::Error AsError() const;
  const std::vector<corvanesync::Error>& errors() const { return errors_; }

 private:
  std::vector<corvanesync::Error> errors_;
};

namespace detail {
// Visits err and every error reachable through cause and inner links, in
// order outermost first, until `visit` returns true.
bool Walk(const Error& err, const std::function<bool(const Error&)>& visit);
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.Payload());
    return found != nullptr;
  });
  return found;
}

}  // namespace errors
}  // namespace corvanesync

// Propagates the error of a Result/Status expression, passed through a
// wrapping hook; otherwise yields the value. The hook is
// errors::WithStack unless a second argument names another one, such as a
// package's replaceable `WithStack`:
//
//   auto conn = CS_TRY(Dial(ctx));             // errors::WithStack
//   auto resp = CS_TRY(conn->Do(req), WithStack);  // the package's hook
//
// The hook is called by name at the macro's place, so a hook whose last
// parameter defaults to std::source_location::current() records that place.
//
// CS_TRY_WRAP and CS_TRY_WRAPF instead pass the error up through
// errors::Wrap or errors::Wrapf alone, with the message given ("<message>:
// <error's text>"); the error stays the cause, and the recorded location is
// the line of the macro's use:
//
//   auto conn = CS_TRY_WRAP(Dial(ctx), "dialing the leader");
//   auto doc = CS_TRY_WRAPF(conn->Get(key), "reading {}", key);
//
// The message is formatted only on failure. Every source location taken
// inside a macro's arguments is the macro's line, so a lambda argument that
// spans lines and makes errors of its own is better taken into a local.
//
// The early return leaves a GCC statement expression, which skips the
// destructors of temporaries already built in the enclosing expression
// (elements of a braced list, earlier call arguments): take the value into
// a local first rather than writing CS_TRY inside such an expression.
#define CS_TRY(expr, ...) CS_TRY_WITH_HOOK_(expr, __VA_OPT__(__VA_ARGS__, )::corvanesync::errors::WithStack)
#define CS_TRY_WRAP(expr, message) CS_TRY_THROUGH_(expr, ::corvanesync::errors::Wrap, message)
#define CS_TRY_WRAPF(expr, ...) CS_TRY_THROUGH_(expr, ::corvanesync::errors::Wrapf, __VA_ARGS__)
// The trailing parameter swallows the default hook when a caller names one.
#define CS_TRY_WITH_HOOK_(expr, hook, ...) CS_TRY_THROUGH_(expr, hook)
#define CS_TRY_THROUGH_(expr, wrap, ...)                                                               \
  __extension__({                                                                                      \
    auto cs_try_result__ = (expr);                                                                     \
    if (!cs_try_result__) {                                                                            \
      return ::corvanesync::Fail(wrap(std::move(cs_try_result__).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                  \
    std::move(cs_try_result__).value();                                                                \
  })

// Propagates the error of a Status expression through the wrapping hook,
// chosen as for CS_TRY; CS_CHECK_WRAP and CS_CHECK_WRAPF wrap it with a
// message as CS_TRY_WRAP and CS_TRY_WRAPF do:
//
//   CS_CHECK_WRAPF(store.Put(key, value), "storing {}", key);
#define CS_CHECK(expr, ...) CS_CHECK_WITH_HOOK_(expr, __VA_OPT__(__VA_ARGS__, )::corvanesync::errors::WithStack)
#define CS_CHECK_WRAP(expr, message) CS_CHECK_THROUGH_(expr, ::corvanesync::errors::Wrap, message)
#define CS_CHECK_WRAPF(expr, ...) CS_CHECK_THROUGH_(expr, ::corvanesync::errors::Wrapf, __VA_ARGS__)
#define CS_CHECK_WITH_HOOK_(expr, hook, ...) CS_CHECK_THROUGH_(expr, hook)
#define CS_CHECK_THROUGH_(expr, wrap, ...)                                                               \
  do {                                                                                                   \
    if (auto cs_check_result__ = (expr); !cs_check_result__) {                                           \
      return ::corvanesync::Fail(wrap(std::move(cs_check_result__).error() __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                                                    \
  } while (false)
