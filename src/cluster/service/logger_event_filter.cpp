/*
 * Builds a predicate that owns both strings, so it stays usable after the caller's arguments are
 * gone. Database and collection must match exactly before the event type is looked at.
 */
#include "cluster/service/logger_event_filter.h"

namespace corvanesync::cluster {

LoggerEventPredicate CreateLoggerEventFilter(std::string database, std::string collectionID) {
  return [database = std::move(database), collectionID = std::move(collectionID)](const LoggerEvent& e) {
    if (e.DatabaseName != database || e.CollectionUID != collectionID) return false;
    switch (e.Type) {
      case access::LoggerEventTypeCollectionTruncate:
      case access::LoggerEventTypeDocument:
      case access::LoggerEventTypeEdge:
      case access::LoggerEventTypeDeletion:
        return true;
      default:
        return false;
    }
  };
}

}  // namespace corvanesync::cluster
