// A document as the simulated cluster stores it.
#pragma once

#include <string>

#include "json/raw_message.h"

namespace corvanesync::fakecluster {

struct StoredDocument {
  std::string key;
  std::string rev;
  // The whole document: {"_key":..,"_id":..,"_rev":..,<members>}.
  json::RawMessage text;
};

}  // namespace corvanesync::fakecluster
