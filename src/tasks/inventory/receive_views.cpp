// The per-view operations of the receive-inventory task.
#include "cluster/access/errors.h"
#include "cluster/access/system_collections.h"
#include "tasks/inventory/receive_inventory.h"

namespace corvanesync::inventory {

namespace v2 = ::corvanesync::corvanedb;

// Shared body of addView and updateView, which differ only in the client call that `create`
// selects. The view is taken by value because it is renamed here before it is sent.
Status receiveInventory::putView(const Context& ctx, const v2::Database& database, InventoryView view, bool create) {
  const std::string name = CS_TRY(view.GetName());
  const logging::Logger log = log_.With().Str("db", database.Name()).Str("viewName", name).Build();
  log.Info().Json("view", view.value).Msg(create ? "adding view" : "updating view");
  // The rename comes after the log line, so the log shows the view as it was received, while the
  // client gets the local name.
  view.SetName(access::GetLocalViewName(name));
  if (create) {
    if (auto created = client_->CreateView(ctx, database, view); !created) {
      return Fail(errors::Wrap(tracked(log, created.error()), "CreateView failed"));
    }
  } else if (Status st = client_->SetViewProperties(ctx, database, view); !st) {
    return Fail(errors::Wrap(tracked(log, st.error()), "SetViewProperties failed"));
  }
  return Ok();
}

Status receiveInventory::addView(const Context& ctx, const v2::Database& database, InventoryView view) {
  return putView(ctx, database, std::move(view), true);
}

Status receiveInventory::updateView(const Context& ctx, const v2::Database& database, InventoryView view) {
  return putView(ctx, database, std::move(view), false);
}

Status receiveInventory::removeView(const Context& ctx, const v2::Database& database, const InventoryView& view) {
  const std::string name = CS_TRY(view.GetName());
  // Both properties are read before the database is asked, so a view that lacks one fails without
  // any removal.
  const bool isSystem = CS_TRY(view.GetIsSystem());
  const logging::Logger log =
      log_.With().Str("db", database.Name()).Str("viewName", name).Bool("isSystem", isSystem).Build();
  log.Info().Msg("removing view");
  auto found = database.View(ctx, access::GetLocalViewName(name));
  if (!found) {
    // A view that is already gone counts as removed, which lets a removal be repeated without an
    // error.
    if (access::IsNotFound(found.error())) return Ok();
    log.Debug().Err(found.error()).Msg("db.View failed");
    return Fail(errors::WithStack(tracked(log, found.error())));
  }
  v2::RemoveViewOptions options;
  // The option is set only for system views; for others it keeps its default.
  if (isSystem) options.IsSystem = true;
  if (Status st = found->RemoveWithOptions(ctx, &options); !st) {
    log.Debug().Err(st.error()).Msg("view.Remove failed");
    return Fail(errors::WithStack(tracked(log, st.error())));
  }
  return Ok();
}

}  // namespace corvanesync::inventory
