// The documents of a graph's collections through the graph module
// (/_api/velkor/{graph}/edge|vertex/{collection}[/{key}]): the document
// store's writes and reads, answered with the metadata (or, for a read,
// the document) under "edge" or "vertex", and "old" and "new" when asked.
// Writes honour the revision and merge options as the document routes do.
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/graphs.h"
#include "fakecluster/json_route.h"
#include "fakecluster/routes.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {
namespace {

// A graph module write: 201 once synced, 202 before (a removal 200).
int GraphDocumentStatus(const httpserver::Request& req, int synced) {
  // Only the exact text "true" counts as synced; a missing parameter or another value gives 202.
  return req.Query("waitForSync") == "true" ? synced : 202;
}

// Carries one document through the store's batch write. The graph named in the path is looked up
// only for its 404; the write itself goes by database and collection.
ApiResult<nlohmann::json> GraphDocumentWrite(State& state, const Context& ctx, const std::string& db,
                                             const httpserver::Request& req, const httpserver::Params& p,
                                             std::string_view side, WriteOp op) {
  if (auto refused = RefusedWhileReadOnly(state, ctx)) return std::unexpected(*refused);
  FAKECLUSTER_TRY(state.graphs.Get(db, p.Get("graph")));
  const std::string coll = p.Get("collection");
  // A removal has no body to parse, so it goes on with this one blank document, which carries just
  // the key.
  std::vector<InputDocument> docs(1);
  if (op != WriteOp::kRemove) docs = FAKECLUSTER_TRY(ParseDocuments(req.body, true));
  // For an update, a replacement or a removal the key in the path overrides one given in the body.
  if (op != WriteOp::kInsert) docs[0].key = p.Get("key");
  auto results = FAKECLUSTER_TRY(state.documents.Write(db, coll, op, docs, ReadRevisionAndMergeOptions(req)));
  // Errors come in two layers: the TRY above catches a write refused as a whole, this one the
  // failure of the single document.
  const WriteResult r = FAKECLUSTER_TRY(std::move(results.front()));
  nlohmann::json meta = {{"_id", coll + "/" + r.key}, {"_key", r.key}, {"_rev", r.rev}};
  // Left out when there was no earlier revision or the revision did not change.
  if (!r.old_rev.empty() && r.old_rev != r.rev) meta["_oldRev"] = r.old_rev;
  nlohmann::json out = {{std::string(side), std::move(meta)}};
  // The emptiness test has to stay, as parsing an empty text throws.
  if (req.Query("returnNew") == "true" && !r.new_text.empty()) out["new"] = nlohmann::json::parse(r.new_text.View());
  if (req.Query("returnOld") == "true" && !r.old_text.empty()) out["old"] = nlohmann::json::parse(r.old_text.View());
  // A DELETE with waitForSync=true answers 200 and a POST 201; without it both answer 202.
  return WithEnvelope(std::move(out), GraphDocumentStatus(req, op == WriteOp::kRemove ? 200 : 201));
}

}  // namespace

void InstallGraphDocumentRoutes(State& state, httpserver::Router& r) {
  for (const std::string side : {"edge", "vertex"}) {
    const std::string collection = "/_api/velkor/:graph/" + side + "/:collection";
    // The handler copies `side`, because it runs long after this loop's variable is gone.
    Route(r, "GET", collection + "/:key",
          DatabaseRoute(state,
                        [&state, side](const Context&, const std::string& db, const httpserver::Request&,
                                       const httpserver::Params& p) -> ApiResult<nlohmann::json> {
                          FAKECLUSTER_TRY(state.graphs.Get(db, p.Get("graph")));
                          auto doc = FAKECLUSTER_TRY(state.documents.Read(db, p.Get("collection"), p.Get("key")));
                          return WithEnvelope(nlohmann::json{{side, nlohmann::json::parse(doc.text.View())}});
                        }));
    struct Write {
      const char* method;
      const char* suffix;
      WriteOp op;
    };
    // POST takes no key in its path, since a new document's key is not addressed by the URL.
    for (Write w : {Write{"POST", "", WriteOp::kInsert}, Write{"PATCH", "/:key", WriteOp::kUpdate},
                    Write{"PUT", "/:key", WriteOp::kReplace}, Write{"DELETE", "/:key", WriteOp::kRemove}}) {
      // `w` is captured by value for the same reason as `side`; its pointers refer to string
      // literals, which live as long as the program.
      Route(r, w.method, collection + w.suffix,
            DatabaseRoute(state, [&state, side, w](const Context& ctx, const std::string& db,
                                                   const httpserver::Request& req, const httpserver::Params& p) {
              return GraphDocumentWrite(state, ctx, db, req, p, side, w.op);
            }));
    }
  }
}

}  // namespace corvanesync::fakecluster
