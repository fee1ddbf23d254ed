/*
 * Builds chains of errors with the public constructors and macros, then checks what the
 * predicates, messages, cause links and recorded locations say about them. The macros return from
 * the function they stand in, so the macro tests call small helpers whose `fail` flag picks the
 * success or the failure path. Each helper stores its macro's line in a global just before the
 * macro runs, so a test must call the helper before it reads that global. Sentinels are matched by
 * identity, not by text.
 */
#include "base/errors/error.h"

#include <cerrno>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace corvanesync::errors {
namespace {

// Which predicates an error satisfies.
struct Verdicts {
  // Every flag starts false, so a case names just the predicates it expects to hold and thereby
  // also asserts that the others do not.
  bool timeout = false;
  bool temporary = false;
  bool eof = false;
  bool canceled = false;
  bool deadline = false;
  bool refused = false;
  bool reset = false;
  bool operator==(const Verdicts&) const = default;
};

// Asks all seven predicates about the same error, so one that wrongly answers yes fails the case
// just as a missing yes does.
Verdicts Classify(const Error& err) {
  return {.timeout = IsTimeout(err),
          .temporary = IsTemporary(err),
          .eof = IsEOF(err),
          .canceled = IsContextCanceled(err),
          .deadline = IsContextDeadlineExpired(err),
          .refused = IsConnectionRefused(err),
          .reset = IsConnectionReset(err)};
}

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// EXPECT_EQ by flag name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Verdicts& v) {
  return os << "{timeout=" << v.timeout << " temporary=" << v.temporary << " eof=" << v.eof
            << " canceled=" << v.canceled << " deadline=" << v.deadline << " refused=" << v.refused
            << " reset=" << v.reset << "}";
}

// No connection is made: this nests an errno node in a system-call node in a network-operation
// node, so the number lies two inner links below the error returned.
Error Dial(int number) { return NetOp("dial", "tcp", "127.0.0.1:8529", Syscall("connect", Errno(number))); }

TEST(Classification, PredicatesSeeThroughMixedWrapChains) {
  struct Case {
    const char* name;
    Error err;
    Verdicts want;
  };
  // The cases pair texts that merely look right with real sentinels and errno values: New("EOF")
  // must satisfy nothing, while EndOfStream() under several wrappers must still be found. Verdicts
  // may overlap: ECONNRESET is temporary as well as a reset, ECONNREFUSED is refused alone, and an
  // expired deadline also counts as a timeout and as temporary.
  const Case cases[] = {
      {"no error", Error(), {}},
      {"plain message", New("i/o timeout"), {}},
      {"look-alike of the end-of-stream sentinel", Wrap(New("EOF"), "read"), {}},
      {"end of stream through Wrap, a URL error and WithStack",
       WithStack(Url("Get", "http://127.0.0.1:8529/_api/version", Wrap(EndOfStream(), "reading body"))),
       {.eof = true}},
      {"end of stream through WithMessage, DNS config and the permanent marker",
       Mark(DnsConfig(WithMessage(EndOfStream(), "resolv.conf")), nullptr),
       {.eof = true}},
      {"refused inside a network operation and a system call", WithStack(Dial(ECONNREFUSED)), {.refused = true}},
      {"reset inside a network operation and a system call",
       WithStack(Dial(ECONNRESET)),
       {.temporary = true, .reset = true}},
      {"refused after Wrap around a URL error",
       WithStack(Wrap(Url("Post", "http://127.0.0.1:1/x", Dial(ECONNREFUSED)), "sending")),
       {.refused = true}},
      {"bare errno through WithStack", WithStack(Errno(ECONNREFUSED)), {.refused = true}},
      {"timeout through Wrap and WithStack",
       WithStack(Wrap(Timeout("i/o timeout"), "read header")),
       {.timeout = true, .temporary = true}},
      {"network timeout answered by the inner error",
       Url("Get", "http://127.0.0.1:1/", Dial(ETIMEDOUT)),
       {.timeout = true, .temporary = true}},
      {"cancelled context inside a response error",
       WithMessage(Transparent(ErrorKind::kResponse, "reading response", WithStack(ContextCanceled())), "agency"),
       {.canceled = true}},
      {"expired deadline through Wrap",
       Wrap(DeadlineExceeded(), "waiting for leader"),
       {.timeout = true, .temporary = true, .deadline = true}},
      {"transparent kind without inner error", WithStack(NetOp("dial", "tcp", "", Error())), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.err), c.want) << c.name << ": " << c.err.Message();
  }
}

TEST(Wrapping, MessagesCausesAndNoError) {
  const Error root = New("root");
  struct Case {
    Error err;
    std::string message;
    // False for WithMessage and WithMessagef, which take no location parameter, so Where() is null
    // on the nodes they make.
    bool has_location;
  };
  // Wrapf and Newf are class templates rather than functions; their conversion operator supplies
  // the Error stored in the first field.
  const Case cases[] = {
      {root, "root", true},
      {WithStack(root), "root", true},
      {Wrap(root, "outer"), "outer: root", true},
      {Wrapf(root, "outer {}", 7), "outer 7: root", true},
      {WithMessage(root, "outer"), "outer: root", false},
      {WithMessagef(root, "outer {}", "x"), "outer x: root", false},
      {Newf("made {}", 1), "made 1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Where() != nullptr, c.has_location) << c.message;
  }
  // Three cause links are followed here, stack, then "b", then "a", and the result must be the
  // very node of `root`, not an equal copy.
  EXPECT_TRUE(Cause(WithStack(Wrap(WithMessage(root, "a"), "b"))).Is(root));
  EXPECT_TRUE(Cause(root).Is(root));
  // Wrapping no error must stay no error, or a success passed through a wrapper would turn into a
  // failure.
  EXPECT_FALSE(Cause(Error()));
  EXPECT_FALSE(WithStack(Error()));
  EXPECT_FALSE(Wrap(Error(), "outer"));
  EXPECT_FALSE(WithMessage(Error(), "outer"));
  // A transparent kind is not a cause link: Cause stops at it.
  const Error url = Url("Get", "http://127.0.0.1/", root);
  EXPECT_TRUE(Cause(WithStack(url)).Is(url));
}

TEST(AggregateError, ReadsAsNoneOneOrFirstOfMany) {
  const Error first = New("first failed");
  const Error second = New("second failed");
  const AggregateError empty;
  // Add is const and returns a new aggregate, so the three collections exist side by side with
  // zero, one and two errors.
  const AggregateError one = empty.Add(first);
  const AggregateError two = one.Add(second);

  EXPECT_EQ(empty.Error(), "no errors");
  EXPECT_FALSE(empty.AsError());
  EXPECT_EQ(one.Error(), "first failed");
  // A single error comes back as itself, with no aggregate node around it, so identity comparison
  // still works.
  EXPECT_TRUE(one.AsError().Is(first));
  EXPECT_EQ(two.Error(), "first failed, ...");
  EXPECT_EQ(two.AsError().Message(), "first failed, ...");
  // The stack node puts the aggregate one cause link down, so As has to walk the chain to find it.
  const Error wrapped = WithStack(two.AsError());
  // The pointer is borrowed from the error's node, which `wrapped` keeps alive for the checks
  // below.
  const auto* found = As<AggregateError>(wrapped);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(found->errors().size(), 2u);
  EXPECT_TRUE(found->errors()[1].Is(second));
  EXPECT_EQ(empty.errors().size(), 0u) << "Add leaves the original unchanged";
}

int g_try_line = 0;
int g_check_line = 0;

// The value is move-only, so this compiles with CS_TRY only because the macro moves the value out
// of its local result.
Result<std::unique_ptr<int>> Make(bool fail) {
  if (fail) return Fail(ContextCanceled());
  return std::make_unique<int>(41);
}

// The failure already has a Wrap node over the sentinel, so a macro adds its own node on top of
// "reading: EOF".
Status Check(bool fail) {
  if (fail) return Fail(Wrap(EndOfStream(), "reading"));
  return Ok();
}

Result<std::string> UsesTry(bool fail) {
  // Keep this directly above the macro: `__LINE__ + 1` is off by one as soon as a line comes
  // between them. The same holds for the other helpers.
  g_try_line = __LINE__ + 1;  // the line of the macro below
  std::unique_ptr<int> v = CS_TRY(Make(fail));
  return std::to_string(*v + 1);
}

Status UsesCheck(bool fail) {
  g_check_line = __LINE__ + 1;  // the line of the macro below
  CS_CHECK(Check(fail));
  return Ok();
}

TEST(Macros, PropagateErrorsWithStackAndPassValuesThrough) {
  auto ok = UsesTry(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "42");
  EXPECT_TRUE(UsesCheck(false));

  auto tried = UsesTry(true);
  ASSERT_FALSE(tried);
  // The default hook adds a stack node, which records a place but no text, so the message below is
  // still the sentinel's own.
  EXPECT_EQ(tried.error().Kind(), ErrorKind::kStack);
  EXPECT_TRUE(tried.error().CauseLink().Is(ContextCanceled()));
  EXPECT_EQ(tried.error().Message(), "context canceled");
  ASSERT_NE(tried.error().Where(), nullptr);
  EXPECT_EQ(tried.error().Where()->line(), static_cast<unsigned>(g_try_line));
  EXPECT_TRUE(IsContextCanceled(tried.error()));

  auto checked = UsesCheck(true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Kind(), ErrorKind::kStack);
  EXPECT_EQ(checked.error().Message(), "reading: EOF");
  ASSERT_NE(checked.error().Where(), nullptr);
  EXPECT_EQ(checked.error().Where()->line(), static_cast<unsigned>(g_check_line));
  EXPECT_TRUE(IsEOF(checked.error()));
}

// A package's own hook, which records the place it is called from.
int g_hook_calls = 0;
// The default argument is evaluated where the macro expands, which gives the caller's line. It has
// to be handed on to Wrap explicitly, since Wrap's own default would record the line inside this
// function.
Error Hook(Error err, Location where = Location::current()) {
  ++g_hook_calls;
  return Wrap(std::move(err), "hooked", where);
}

int g_hooked_try_line = 0;
int g_hooked_check_line = 0;

Result<int> UsesTryWithHook(bool fail) {
  g_hooked_try_line = __LINE__ + 1;  // the line of the macro below
  std::unique_ptr<int> v = CS_TRY(Make(fail), Hook);
  return *v;
}

Status UsesCheckWithHook(bool fail) {
  g_hooked_check_line = __LINE__ + 1;  // the line of the macro below
  CS_CHECK(Check(fail), Hook);
  return Ok();
}

TEST(Macros, GivenHookWrapsTheErrorAtTheMacrosPlace) {
  // The counter is global and outlives a run of this test, so it is reset before the counts below.
  g_hook_calls = 0;
  ASSERT_TRUE(UsesTryWithHook(false));
  ASSERT_TRUE(UsesCheckWithHook(false));
  EXPECT_EQ(g_hook_calls, 0);

  struct Case {
    Error err;
    int line;
    std::string message;
  };
  // Elements of a braced list are evaluated left to right, so each helper runs and stores its line
  // before the next field reads the global. Reordering the fields would read a stale line.
  const Case cases[] = {
      {UsesTryWithHook(true).error(), g_hooked_try_line, "hooked: context canceled"},
      {UsesCheckWithHook(true).error(), g_hooked_check_line, "hooked: reading: EOF"},
  };
  EXPECT_EQ(g_hook_calls, 2);
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    ASSERT_NE(c.err.Where(), nullptr);
    EXPECT_EQ(c.err.Where()->line(), static_cast<unsigned>(c.line));
  }
}

int g_try_wrap_line = 0;
int g_try_wrapf_line = 0;
int g_check_wrap_line = 0;
int g_check_wrapf_line = 0;

Result<int> UsesTryWrap(bool fail) {
  g_try_wrap_line = __LINE__ + 1;  // the line of the macro below
  std::unique_ptr<int> v = CS_TRY_WRAP(Make(fail), "making");
  return *v;
}

Result<int> UsesTryWrapf(bool fail) {
  g_try_wrapf_line = __LINE__ + 1;  // the line of the macro below
  // The arguments after the expression are formatted first, giving "making 1 of two", and the
  // error's text then follows a colon.
  std::unique_ptr<int> v = CS_TRY_WRAPF(Make(fail), "making {} of {}", 1, "two");
  return *v;
}

Status UsesCheckWrap(bool fail) {
  g_check_wrap_line = __LINE__ + 1;  // the line of the macro below
  CS_CHECK_WRAP(Check(fail), "checking");
  return Ok();
}

Status UsesCheckWrapf(bool fail) {
  g_check_wrapf_line = __LINE__ + 1;  // the line of the macro below
  CS_CHECK_WRAPF(Check(fail), "checking {}", "shard-7");
  return Ok();
}

TEST(Macros, WrapFormsPassValuesThrough) {
  auto tried = UsesTryWrap(false);
  ASSERT_TRUE(tried);
  EXPECT_EQ(*tried, 41);
  auto formatted = UsesTryWrapf(false);
  ASSERT_TRUE(formatted);
  EXPECT_EQ(*formatted, 41);
  EXPECT_TRUE(UsesCheckWrap(false));
  EXPECT_TRUE(UsesCheckWrapf(false));
}

TEST(Macros, WrapFormsAddTheMessageKeepTheCauseAndRecordTheCallersLine) {
  struct Case {
    const char* name;
    Error err;
    int line;
    std::string message;
    // Text of the directly wrapped error, not of the innermost one: for the CS_CHECK forms it is
    // "reading: EOF", while Cause goes on to the "EOF" sentinel.
    std::string cause_message;
    bool canceled;
    bool eof;
  };
  // As in the hook test, the helper call must come before the line global in each row.
  const Case cases[] = {
      {"CS_TRY_WRAP", UsesTryWrap(true).error(), g_try_wrap_line, "making: context canceled", "context canceled", true,
       false},
      {"CS_TRY_WRAPF", UsesTryWrapf(true).error(), g_try_wrapf_line, "making 1 of two: context canceled",
       "context canceled", true, false},
      {"CS_CHECK_WRAP", UsesCheckWrap(true).error(), g_check_wrap_line, "checking: reading: EOF", "reading: EOF", false,
       true},
      {"CS_CHECK_WRAPF", UsesCheckWrapf(true).error(), g_check_wrapf_line, "checking shard-7: reading: EOF",
       "reading: EOF", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Kind(), ErrorKind::kWrapped) << "one Wrap node, no WithStack around or under it";
    EXPECT_EQ(c.err.CauseLink().Message(), c.cause_message);
    // `canceled` also selects the expected root: Make fails with ContextCanceled, Check with
    // EndOfStream.
    EXPECT_TRUE(Cause(c.err).Is(c.canceled ? ContextCanceled() : EndOfStream()));
    EXPECT_EQ(IsContextCanceled(c.err), c.canceled);
    EXPECT_EQ(IsEOF(c.err), c.eof);
    const Location* where = c.err.Where();
    // Comparing text lets a null location show up as "no location" instead of being dereferenced,
    // and checks the file too, so a place inside the macro's header would not pass.
    EXPECT_EQ(where ? fmt::format("{}:{}", where->file_name(), where->line()) : "no location",
              fmt::format("{}:{}", __FILE__, c.line));
  }
}

}  // namespace
}  // namespace corvanesync::errors
