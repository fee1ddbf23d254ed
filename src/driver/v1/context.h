// Per-request options and result slots of the version-1 driver, carried in
// the caller's context under typed keys whose names begin "corvanedb-".
//
// A key is its own typed object, so a value stored under any other key with
// the same text is never found, and a value of the wrong type cannot be
// stored at all. Result slots (pointers) belong to the caller, who keeps
// them alive until the operation returns; the driver only writes into them.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/context.h"
#include "driver/v1/connection.h"

namespace corvanesync::driver {

using TransactionID = std::string;
using OverwriteMode = std::string;

// A caller's result object (or, for operations on many documents, a list of
// them as std::vector<std::any>) for returnOld / returnNew.
struct ResultObject {
  std::any value{};
};

// The driver's identification header, sent with every request.
inline constexpr std::string_view kDriverHeader = "x-corvane-driver";
inline constexpr std::string_view kDriverVersion = "1.6.0";

inline const ContextKey<bool> keyDetails{"corvanedb-details"};
inline const ContextKey<bool> keyKeepNull{"corvanedb-keepNull"};
inline const ContextKey<bool> keyMergeObjects{"corvanedb-mergeObjects"};
inline const ContextKey<bool> keySilent{"corvanedb-silent"};
inline const ContextKey<bool> keyWaitForSync{"corvanedb-waitForSync"};
// Any value allows dirty reads; a non-null pointer is also the slot that
// learns whether the reply came from a follower.
inline const ContextKey<bool*> keyAllowDirtyReads{"corvanedb-allowDirtyReads"};
inline const ContextKey<bool> keyUseQueueTimeout{"corvanedb-use-queue-timeout"};
inline const ContextKey<Duration> keyMaxQueueTime{"corvanedb-max-queue-time-seconds"};
inline const ContextKey<TransactionID> keyTransactionID{"corvanedb-transactionID"};
inline const ContextKey<ResultObject> keyReturnOld{"corvanedb-returnOld"};
inline const ContextKey<ResultObject> keyReturnNew{"corvanedb-returnNew"};
inline const ContextKey<std::string> keyRevision{"corvanedb-revision"};
inline const ContextKey<std::vector<std::string>> keyRevisions{"corvanedb-revisions"};
inline const ContextKey<std::vector<std::string>*> keyImportDetails{"corvanedb-importDetails"};
inline const ContextKey<bool> keyIsRestore{"corvanedb-isRestore"};
inline const ContextKey<bool> keyIsSystem{"corvanedb-isSystem"};
inline const ContextKey<bool> keyIgnoreRevs{"corvanedb-ignoreRevs"};
inline const ContextKey<bool> keyEnforceReplicationFactor{"corvanedb-enforceReplicationFactor"};
inline const ContextKey<bool> keyConfigured{"corvanedb-configured"};
inline const ContextKey<bool> keyFollowLeaderRedirect{"corvanedb-followLeaderRedirect"};
inline const ContextKey<std::string> keyDBServerID{"corvanedb-dbserverID"};
inline const ContextKey<std::string> keyBatchID{"corvanedb-batchID"};
inline const ContextKey<std::string*> keyJobIDResponse{"corvanedb-jobIDResponse"};
inline const ContextKey<OverwriteMode> keyOverwriteMode{"corvanedb-overwriteMode"};
inline const ContextKey<bool> keyDropCollections{"corvanedb-drop-collections"};
inline const ContextKey<bool> keyRefillIndexCaches{"corvanedb-driver-refill-index-caches"};
inline const ContextKey<bool> keyOverwrite{"corvanedb-overwrite"};
inline const ContextKey<std::string> keyAsyncID{"corvanedb-async-id"};
inline const ContextKey<std::string> keyEndpoint{"corvanedb-endpoint"};
// While the key holds a slot, a reply of an unsupported content type is no
// error; the slot receives the raw reply body.
inline const ContextKey<std::string*> keyRawResponse{"corvanedb-rawResponse"};
inline const ContextKey<std::shared_ptr<Response>*> keyResponse{"corvanedb-response"};
inline const ContextKey<std::vector<std::string>> keyDriverFlags{"corvanedb-driver-flags"};

// Setters; each derives a new context.
Context WithEndpoint(const Context& parent, std::string_view endpoint);
// The single value when exactly one is given, else true.
Context WithConfigured(const Context& parent, std::initializer_list<bool> value = {});
Context WithRawResponse(const Context& parent, std::string* slot);
Context WithResponse(const Context& parent, std::shared_ptr<Response>* slot);
Context WithAllowDirtyReads(const Context& parent, bool* slot);
Context WithReturnOld(const Context& parent, std::any result);
Context WithReturnNew(const Context& parent, std::any result);
Context WithRevision(const Context& parent, std::string revision);

// What applyContextSettings found in a context.
struct contextSettings {
  bool Silent = false;
  bool WaitForSync = false;
  std::any ReturnOld{};
  std::any ReturnNew{};
  std::string Revision{};
  std::vector<std::string> Revisions{};
  std::vector<std::string>* ImportDetails = nullptr;
  bool IsRestore = false;
  bool IsSystem = false;
  bool AllowDirtyReads = false;
  bool* DirtyReadFlag = nullptr;
  std::optional<bool> IgnoreRevs{};
  std::optional<bool> EnforceReplicationFactor{};
  std::optional<bool> Configured{};
  std::optional<bool> FollowLeaderRedirect{};
  std::string DBServerID{};
  std::string BatchID{};
  std::string* JobIDResponse = nullptr;
  std::string OverwriteMode{};
  bool Overwrite = false;
  bool QueueTimeout = false;
  Duration MaxQueueTime{};
  std::optional<bool> DropCollections{};
  std::optional<bool> RefillIndexCaches{};
};

// Adds the query parameters and headers the context asks for to `req`.
contextSettings applyContextSettings(const Context& ctx, Request& req);
// Sets "x-corvane-driver": the identification, "/", the version, and the
// context's driver flags in parentheses, joined by ",".
void ApplyVersionHeader(const Context& ctx, Request& req);
// The context for element `index` of an operation on many documents.
Result<Context> withDocumentAt(const Context& ctx, size_t index);

// Writes into the settings' dirty-read slot whether the reply carried a
// non-empty "X-Corvane-Potential-Dirty-Read" header.
void loadContextResponseValues(Response& resp, const contextSettings& cs);
void setDirtyReadFlagIfRequired(const Context& ctx, bool was_dirty);

// The queue-time header value: seconds in their shortest exact decimal form,
// exponent form below 1e-4 and from 1e21 on.
std::string FormatSeconds(Duration d);

// Percent-encoding of one path segment; letters, digits and "-_.~:@&=+$"
// stay, every other byte becomes "%XX" (upper-case hex). A segment that is
// exactly "." or ".." becomes "%2E" or "%2E%2E", so that nothing on the way
// resolves it against the path before it.
std::string pathEscape(std::string_view segment);
// A caller's name as one escaped path segment. An empty name would address
// the parent resource (the collection list instead of a collection), so it
// is refused with the InvalidArgumentError "<what> is empty".
Result<std::string> nameSegment(std::string_view name, std::string_view what = "name");
// The parts joined with "/": empty parts skipped, repeated slashes
// collapsed, no trailing slash.
std::string joinPath(std::initializer_list<std::string_view> parts);
// The reverse; "+" stays "+"; a malformed escape gives "".
std::string pathUnescape(std::string_view segment);

}  // namespace corvanesync::driver
