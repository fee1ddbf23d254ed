#include "cluster/service/logger_event_filter.h"

namespace corvanesync::cluster {

LoggerEventPredicate CreateLoggerEventFilter(std::string database, std::string collectionID) {
  return [database = std::move(database), collectionID = std::move(collectionID)](const LoggerEvent& e) {
    if (e.DatabaseName != database || e.CollectionUID != collectionID) return false;
    switch (e.Type) {
      case pkg::corvanedb::LoggerEventTypeCollectionTruncate:
      case pkg::corvanedb::LoggerEventTypeDocument:
      case pkg::corvanedb::LoggerEventTypeEdge:
      case pkg::corvanedb::LoggerEventTypeDeletion:
        return true;
      default:
        return false;
    }
  };
}

}  // namespace corvanesync::cluster
