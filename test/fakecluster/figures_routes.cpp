// The coordinators' collection figures: the sizes a collection's documents
// and indexes take, as the control process reads them to size a target
// deployment when the DB servers' disk metrics are not used.
#include "fakecluster/data_routes.h"
#include "fakecluster/document_store.h"
#include "fakecluster/state.h"

namespace corvanesync::fakecluster {

void InstallFiguresRoutes(State& state, Endpoint& endpoint) {
  DocumentStore& store = state.documents;
  Route(endpoint.router(), "GET", "/_api/collection/:name/figures",
        OnDatabase(state, [&store](const std::string& db, const httpserver::Request&, httpserver::ResponseWriter& w,
                                   const httpserver::Params& p) {
          auto props = store.Properties(db, p.Get("name"));
          if (!props) return WriteError(w, props.error());
          auto documents = store.Documents(db, p.Get("name"));
          if (!documents) return WriteError(w, documents.error());
          int64_t documentsSize = 0;
          for (const auto& d : *documents) documentsSize += static_cast<int64_t>(d.text.size());
          // One primary-index entry per document: its key and revision.
          int64_t indexSize = 0;
          for (const auto& d : *documents) indexSize += static_cast<int64_t>(d.key.size() + d.rev.size());
          (*props)["figures"] = {{"indexes", {{"count", 1}, {"size", indexSize}}}, {"documentsSize", documentsSize}};
          WriteObject(w, 200, std::move(*props));
        }));
}

}  // namespace corvanesync::fakecluster
