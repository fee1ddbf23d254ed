/*
 * Keeps the merged list of DB servers and everything that hangs on it in step. Update takes the
 * new reboot IDs, merges the health into the list, and then drops clients and monitors judged by
 * that result, all under one write lock, so readers see either the old state or the new one. The
 * Find methods look up under a shared lock; the Add methods repeat the lookup under the write
 * lock, so two callers that both missed end up with the same object.
 */
#include "cluster/service/dbserver_cache.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "cluster/access/errors.h"
#include "cluster/service/errors.h"
#include "cluster/service/metrics.h"

namespace corvanesync::cluster {

// The caller may be ahead of the monitor but not behind it: with the monitor at 4, a caller
// holding 4 or 5 passes and one holding 3 gets "rebooted from 3 to 4".
Status EventMonitor::IsRebooted(int64_t id) const {
  if (id >= rebootID) return Ok();
  return Fail(CreateRebootError(id, rebootID));
}

void DBServerCache::Update(const ServersInfo& fromHealth, std::optional<ServersKnown> known,
                           const logging::Logger& log) {
  bool changed = false;
  std::map<corvanedb::ServerID, std::string> monitorsRemoved;
  std::vector<std::string> clientsRemoved;
  {
    std::unique_lock lock(mutex);
    // Without a new map the previous reboot IDs stay in force; with one, it must be in place
    // before the monitors are checked below.
    if (known) serversKnown = std::move(*known);
    changed = updateCacheDBServers(fromHealth);
    for (auto it = clients.begin(); it != clients.end();) {
      auto [s, found] = GetServerInfo(servers, it->first);
      // A server marked gone loses its client at once, though it stays listed for a day and its
      // monitors run on until the entry is dropped.
      if (found && !s.Err) {
        ++it;
        continue;
      }
      clientsRemoved.push_back(it->first);
      it = clients.erase(it);
    }
    monitorsRemoved = updateCacheDBServersEventMonitors();
  }
  // Logging works from what was gathered above, after the lock is released, so readers do not wait
  // for it.
  if (changed) {
    std::vector<std::string> listed;
    for (const auto& s : fromHealth) listed.push_back(s.ID + " " + s.Endpoint);
    log.Info().Strs("servers", listed).Msg("DB servers cache changed");
  }
  if (!monitorsRemoved.empty()) {
    log.Info().Json("servers", nlohmann::json(monitorsRemoved)).Msg("DB servers monitors removed");
  }
  if (!clientsRemoved.empty()) log.Info().Strs("clientsRemoved", clientsRemoved).Msg("DB servers clients removed");
  clusterMetrics().dbserversUpdates->WithLabelValues(fromHealth.empty() ? "none" : "success").Inc();
  // Counts the servers in this health answer; gone servers that are still listed are not included.
  clusterMetrics().dbservers->Set(static_cast<double>(fromHealth.size()));
}

bool DBServerCache::updateCacheDBServers(const ServersInfo& fromHealth) {
  bool changed = false;
  std::vector<bool> drop(servers.size(), false);
  for (size_t i = 0; i < servers.size(); ++i) {
    ServerInfo& cached = servers[i];
    auto [fresh, found] = GetServerInfo(fromHealth, cached.ID);
    if (found && !cached.IsEqual(fresh)) {
      // The error's start moves over to the new entry, so an error that persists keeps its age; if
      // the fresh entry has no error, AdjustErrorTime clears the time below.
      fresh.errorTime = cached.errorTime;
      cached = std::move(fresh);
      changed = true;
    } else if (!found) {
      cached.Err = ErrServerIsGone();
      changed = true;
    }
    drop[i] = cached.AdjustErrorTime(clock_);
  }
  for (const auto& s : fromHealth) {
    // Entries marked for dropping are still in the list here, so one whose error expires in this
    // pass is not appended again at once. A repeated ID in the health also finds the entry just
    // added.
    if (GetServerInfo(servers, s.ID).second) continue;
    ServerInfo added = s;
    (void)added.AdjustErrorTime(clock_);  // a new entry has just begun its error, if any
    servers.push_back(std::move(added));
    drop.push_back(false);
    changed = true;
  }
  ServersInfo kept;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(servers[i]));
  }
  servers = std::move(kept);
  lastUpdate = clock_.Now();
  return changed;
}

std::map<corvanedb::ServerID, std::string> DBServerCache::updateCacheDBServersEventMonitors() {
  std::map<corvanedb::ServerID, std::string> removed;
  for (auto it = eventMonitors.begin(); it != eventMonitors.end();) {
    const auto& [id, monitor] = *it;
    Error reason;
    if (GetServerInfo(servers, id).second) {
      // A server without a known reboot ID is left alone; a monitor made at 3 is stopped once the
      // agency lists 4.
      if (auto k = serversKnown.find(id); k != serversKnown.end() && k->second.RebootID > monitor.rebootID) {
        reason = CreateRebootError(monitor.rebootID, k->second.RebootID);
      }
    } else {
      reason = ErrServerIsGone();
    }
    if (!reason) {
      ++it;
      continue;
    }
    for (const auto& [db, m] : monitor.databasesMonitor) m->stop(reason);
    // Recorded before the erase, since id and monitor refer into the map node that it destroys.
    removed[id] = reason.Message();
    it = eventMonitors.erase(it);
  }
  return removed;
}

ServersInfo DBServerCache::Servers() const {
  std::shared_lock lock(mutex);
  return servers;
}

WallTime DBServerCache::LastUpdate() const {
  std::shared_lock lock(mutex);
  return lastUpdate;
}

Result<ServerInfo> DBServerCache::Lookup(const corvanedb::ServerID& id) const {
  std::shared_lock lock(mutex);
  auto [s, found] = GetServerInfo(servers, id);
  if (!found) return Fail(errors::Wrapf(access::NotFoundError(), "dbserver '{}' not found", id));
  if (s.Err) return Fail(errors::Wrapf(s.Err, "dbserver '{}' found with error", id));
  return s;
}

std::pair<int64_t, bool> DBServerCache::GetRebootID(const corvanedb::ServerID& id) const {
  std::shared_lock lock(mutex);
  auto it = serversKnown.find(id);
  if (it == serversKnown.end()) return {0, false};
  return {it->second.RebootID, true};
}

std::optional<std::string> DBServerCache::LocalURL() const {
  std::shared_lock lock(mutex);
  return localURL;
}

void DBServerCache::SetLocalURL(std::optional<std::string> url) {
  std::unique_lock lock(mutex);
  localURL = std::move(url);
}

DBServerCache::ClientPtr DBServerCache::FindClient(const corvanedb::ServerID& id) const {
  std::shared_lock lock(mutex);
  auto it = clients.find(id);
  return it == clients.end() ? nullptr : it->second;
}

Result<DBServerCache::ClientPtr> DBServerCache::AddClient(const corvanedb::ServerID& id,
                                                          const std::function<Result<ClientPtr>()>& make) {
  std::unique_lock lock(mutex);
  if (auto it = clients.find(id); it != clients.end()) return it->second;
  // A failure of make returns before anything is stored, so the next call tries again.
  auto made = CS_TRY(make());
  clients[id] = made;
  return made;
}

Result<std::shared_ptr<LoggerMonitor>> DBServerCache::FindLoggerMonitor(const corvanedb::ServerID& id,
                                                                        const std::string& database,
                                                                        int64_t rebootID) const {
  std::shared_lock lock(mutex);
  auto it = eventMonitors.find(id);
  if (it == eventMonitors.end()) return std::shared_ptr<LoggerMonitor>();
  CS_CHECK(it->second.IsRebooted(rebootID));
  auto db = it->second.databasesMonitor.find(database);
  return db == it->second.databasesMonitor.end() ? nullptr : db->second;
}

Result<std::shared_ptr<LoggerMonitor>> DBServerCache::AddLoggerMonitor(
    const corvanedb::ServerID& id, const std::string& database, int64_t rebootID,
    const std::function<std::shared_ptr<LoggerMonitor>()>& make, const logging::Logger& log) {
  std::unique_lock lock(mutex);
  auto it = eventMonitors.find(id);
  // Built aside and put into the registry only after a monitor exists, so a refused reboot ID
  // leaves no empty entry behind.
  EventMonitor fresh;
  EventMonitor* entry = nullptr;
  if (it != eventMonitors.end()) {
    entry = &it->second;
  } else {
    auto known = serversKnown.find(id);
    if (known == serversKnown.end()) return Fail(errors::Newf("unknown reboot ID for DB server {}", id));
    fresh.rebootID = known->second.RebootID;
    entry = &fresh;
  }
  CS_CHECK(entry->IsRebooted(rebootID));
  if (auto db = entry->databasesMonitor.find(database); db != entry->databasesMonitor.end()) return db->second;
  auto monitor = make();
  if (entry->databasesMonitor.empty()) {
    log.Info().Str("dbServerId", id).Int("rebootId", entry->rebootID).Msg("event monitor starts listening");
  }
  entry->databasesMonitor[database] = monitor;
  if (entry == &fresh) eventMonitors.emplace(id, std::move(fresh));
  return monitor;
}

}  // namespace corvanesync::cluster
