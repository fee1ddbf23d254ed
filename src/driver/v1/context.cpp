/*
 * Turns options stored in a context into the query parameters and headers of one request, plus a
 * settings struct for the code that handles the reply. The setters derive contexts,
 * applyContextSettings reads them before the request goes out, and loadContextResponseValues uses
 * the returned settings once the reply is there, as cursor::fetch does. For work on many
 * documents, withDocumentAt first narrows the context to one element. The path helpers must escape
 * each segment before joinPath combines them, because joinPath takes every slash as a separator.
 */
#include "driver/v1/context.h"

#include <charconv>
#include <cmath>

#include <fmt/ranges.h>

#include "driver/v1/errors.h"
#include "driver/v1/util/endpoint.h"
#include "driver/v2/corvanedb/paths.h"
#include "http/client/percent.h"

namespace corvanesync::driver {
namespace {

constexpr std::string_view kDriverName = "corvanedb-driver-v1";

const char* BoolText(bool b) { return b ? "true" : "false"; }

// An absent key adds no parameter at all, while a stored false is sent as an explicit "false".
void BoolQuery(const Context& ctx, Request& req, const ContextKey<bool>& key, std::string_view query) {
  if (const bool* v = ctx.Value(key)) req.SetQuery(query, BoolText(*v));
}

// Sends like BoolQuery but also reports the value; nullopt keeps "not set" apart from a stored
// false.
std::optional<bool> OptionalBool(const Context& ctx, Request& req, const ContextKey<bool>& key,
                                 std::string_view query) {
  const bool* v = ctx.Value(key);
  if (!v) return std::nullopt;
  req.SetQuery(query, BoolText(*v));
  return *v;
}

}  // namespace

Context WithEndpoint(const Context& parent, std::string_view endpoint) {
  return WithValue(parent, keyEndpoint, util::FixupEndpointURLScheme(endpoint));
}

Context WithConfigured(const Context& parent, std::initializer_list<bool> value) {
  // The list acts as an optional argument: {} gives true, {false} gives false, and {false, false}
  // gives true again because its size is not 1.
  return WithValue(parent, keyConfigured, value.size() == 1 ? *value.begin() : true);
}

Context WithRawResponse(const Context& parent, std::string* slot) { return WithValue(parent, keyRawResponse, slot); }

Context WithResponse(const Context& parent, std::shared_ptr<Response>* slot) {
  return WithValue(parent, keyResponse, slot);
}

Context WithAllowDirtyReads(const Context& parent, bool* slot) { return WithValue(parent, keyAllowDirtyReads, slot); }

// The type inside the std::any matters later: withDocumentAt splits only an exact
// std::vector<std::any> and passes any other type on whole.
Context WithReturnOld(const Context& parent, std::any result) {
  return WithValue(parent, keyReturnOld, ResultObject{std::move(result)});
}

Context WithReturnNew(const Context& parent, std::any result) {
  return WithValue(parent, keyReturnNew, ResultObject{std::move(result)});
}

Context WithRevision(const Context& parent, std::string revision) {
  return WithValue(parent, keyRevision, std::move(revision));
}

std::string FormatSeconds(Duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  const double magnitude = std::fabs(seconds);
  char buf[64];
  // Zero is kept out of the exponent branch so that it prints as "0". For example, 2500 ms is 2.5
  // and prints as "2.5", while 50 us is below 1e-4 and prints as "5e-05".
  const auto format = (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e21)) ? std::chars_format::scientific
                                                                                  : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, format);
  // to_chars writes no terminating null, so the string is built from the range up to end.
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Does two jobs in one pass: it writes to req and returns what later steps need. The order of the
// blocks counts, because "details" and "ignoreRevs" can each be set from two keys and the later
// write wins.
contextSettings applyContextSettings(const Context& ctx, Request& req) {
  contextSettings cs;
  BoolQuery(ctx, req, keyDetails, "details");
  BoolQuery(ctx, req, keyKeepNull, "keepNull");
  BoolQuery(ctx, req, keyMergeObjects, "mergeObjects");
  if (const bool* v = ctx.Value(keySilent)) {
    req.SetQuery("silent", BoolText(*v));
    cs.Silent = *v;
  }
  if (const bool* v = ctx.Value(keyWaitForSync)) {
    req.SetQuery("waitForSync", BoolText(*v));
    cs.WaitForSync = *v;
  }
  // The stored value is itself a pointer, so the outer pointer tells whether the key is present
  // and the inner one may be null. A null slot still sends the header and leaves DirtyReadFlag
  // null.
  if (bool* const* slot = ctx.Value(keyAllowDirtyReads)) {
    req.SetHeader("x-corvane-allow-dirty-read", "true");
    cs.AllowDirtyReads = true;
    cs.DirtyReadFlag = *slot;
  }
  // keyMaxQueueTime has no effect unless this key is present and true.
  if (const bool* v = ctx.Value(keyUseQueueTimeout); v && *v) {
    cs.QueueTimeout = true;
    std::optional<Duration> queue_time;
    if (const Duration* max = ctx.Value(keyMaxQueueTime)) {
      cs.MaxQueueTime = *max;
      queue_time = *max;
    } else {
      // Without an explicit maximum, the time left until the context's deadline is used; with no
      // deadline either, the header is left out.
      queue_time = ctx.Remaining();
    }
    if (queue_time) req.SetHeader("x-corvane-queue-time-seconds", FormatSeconds(*queue_time));
  }
  if (const TransactionID* v = ctx.Value(keyTransactionID)) req.SetHeader("x-corvane-trx-id", *v);
  if (const ResultObject* v = ctx.Value(keyReturnOld)) {
    req.SetQuery("returnOld", "true");
    // Copying the std::any copies what it holds; if that is a pointer, it still refers to the
    // caller's object.
    cs.ReturnOld = v->value;
  }
  if (const ResultObject* v = ctx.Value(keyReturnNew)) {
    req.SetQuery("returnNew", "true");
    cs.ReturnNew = v->value;
  }
  if (const std::string* v = ctx.Value(keyRevision)) {
    req.SetHeader("If-Match", *v);
    cs.Revision = *v;
  }
  // Must come before the keyIgnoreRevs step below, so that an explicit choice there replaces this
  // "false".
  if (const auto* v = ctx.Value(keyRevisions)) {
    req.SetQuery("ignoreRevs", "false");
    cs.Revisions = *v;
  }
  // Runs after keyDetails and so overrides it: a stored details=false still ends up as "true" when
  // import details are wanted.
  if (std::vector<std::string>* const* v = ctx.Value(keyImportDetails)) {
    req.SetQuery("details", "true");
    cs.ImportDetails = *v;
  }
  if (const bool* v = ctx.Value(keyIsRestore)) {
    req.SetQuery("isRestore", BoolText(*v));
    cs.IsRestore = *v;
  }
  if (const bool* v = ctx.Value(keyIsSystem)) {
    req.SetQuery("isSystem", BoolText(*v));
    cs.IsSystem = *v;
  }
  cs.IgnoreRevs = OptionalBool(ctx, req, keyIgnoreRevs, "ignoreRevs");
  cs.EnforceReplicationFactor = OptionalBool(ctx, req, keyEnforceReplicationFactor, "enforceReplicationFactor");
  cs.Configured = OptionalBool(ctx, req, keyConfigured, "configured");
  // Only recorded in the settings; nothing is added to the request.
  if (const bool* v = ctx.Value(keyFollowLeaderRedirect)) cs.FollowLeaderRedirect = *v;
  if (const std::string* v = ctx.Value(keyDBServerID)) {
    req.SetQuery("DBserver", *v);
    cs.DBServerID = *v;
  }
  if (const std::string* v = ctx.Value(keyBatchID)) {
    req.SetQuery("batchId", *v);
    cs.BatchID = *v;
  }
  if (std::string* const* v = ctx.Value(keyJobIDResponse)) cs.JobIDResponse = *v;
  if (const OverwriteMode* v = ctx.Value(keyOverwriteMode)) {
    req.SetQuery("overwriteMode", *v);
    cs.OverwriteMode = *v;
  }
  cs.DropCollections = OptionalBool(ctx, req, keyDropCollections, "dropCollections");
  cs.RefillIndexCaches = OptionalBool(ctx, req, keyRefillIndexCaches, "refillIndexCaches");
  // Unlike the other flags, a stored false is treated as absent and sends no parameter.
  if (const bool* v = ctx.Value(keyOverwrite); v && *v) {
    req.SetQuery("overwrite", "true");
    cs.Overwrite = true;
  }
  if (const std::string* v = ctx.Value(keyAsyncID)) req.SetHeader("x-corvane-async-id", *v);
  return cs;
}

void ApplyVersionHeader(const Context& ctx, Request& req) {
  std::string value = fmt::format("{}/{}", kDriverName, kDriverVersion);
  // With flags {"a", "b"} the value ends in " (a,b)".
  if (const auto* flags = ctx.Value(keyDriverFlags)) value = fmt::format("{} ({})", value, fmt::join(*flags, ","));
  req.SetHeader(kDriverHeader, value);
}

Result<Context> withDocumentAt(const Context& ctx, size_t index) {
  Context out = ctx;
  if (const auto* revs = ctx.Value(keyRevisions)) {
    // Revisions are strict while result slots are lenient: a missing revision is an error, but a
    // result list that is too short is left unsplit below.
    if (index >= revs->size()) return Fail(WithStack(InvalidArgumentError("Index out of range: revisions")));
    // As a single revision, the element becomes the If-Match header when applyContextSettings runs
    // on the derived context.
    out = WithRevision(out, (*revs)[index]);
  }
  // Walks over pointers to the keys, since a value is found only through the key object it was
  // stored under, not through a copy.
  for (const auto* key : {&keyReturnOld, &keyReturnNew}) {
    const ResultObject* v = ctx.Value(*key);
    if (!v) continue;
    // A caller stores one slot per document; anything else is left as is.
    if (const auto* list = std::any_cast<std::vector<std::any>>(&v->value); list && index < list->size()) {
      out = WithValue(out, *key, ResultObject{(*list)[index]});
    }
  }
  return out;
}

void loadContextResponseValues(Response& resp, const contextSettings& cs) {
  // The header's presence decides, not its text. The slot is also written when the header is
  // missing, which clears a true left from an earlier reply.
  if (cs.DirtyReadFlag) *cs.DirtyReadFlag = !resp.Header("X-Corvane-Potential-Dirty-Read").empty();
}

// Reports a dirty state already known, without a reply at hand; the cursor uses it for documents
// served from a batch fetched earlier. Both an absent key and a null slot are skipped.
void setDirtyReadFlagIfRequired(const Context& ctx, bool was_dirty) {
  if (bool* const* slot = ctx.Value(keyAllowDirtyReads); slot && *slot) **slot = was_dirty;
}

std::string pathEscape(std::string_view segment) {
  if (segment.empty()) return {};
  // Only an empty name is refused there, and it was handled above.
  return corvanedb::PathSegment(segment, "segment").value_or(std::string());
}

Result<std::string> nameSegment(std::string_view name, std::string_view what) {
  // Refused here because pathEscape maps an empty name to "" and joinPath would then drop the
  // segment without notice.
  if (name.empty()) return Fail(WithStack(InvalidArgumentError(fmt::format("{} is empty", what))));
  return pathEscape(name);
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    for (char c : part) {
      // Drops a slash at the very start or after another slash, across part borders too: {"/a/",
      // "", "b//c"} gives "a/b/c".
      if (c == '/' && (out.empty() || out.back() == '/')) continue;
      out += c;
    }
    // Adds the separator after each part; the one left at the end is removed after the loop.
    if (!out.empty() && out.back() != '/') out += '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string pathUnescape(std::string_view segment) {
  // An empty result can mean an empty segment or a malformed escape; the two are not told apart.
  return corvanesync::http::PercentDecode(segment).value_or(std::string());
}

}  // namespace corvanesync::driver
