// The records of a database's search views. The properties are the
// version-2 driver's records, so both drivers write one form; the
// version-1 forms add the error record's four members, which this driver
// always sends.
#pragma once

#include <string>
#include <vector>

#include "driver/v1/errors.h"
#include "driver/v2/corvanedb/view.h"
#include "json/record.h"

namespace corvanesync::driver {

using corvanedb::CorvaneSearchAliasIndex;
using corvanedb::CorvaneSearchConsolidationPolicy;
using corvanedb::CorvaneSearchElementProperties;
using corvanedb::CorvaneSearchFields;
using corvanedb::CorvaneSearchLinks;
using corvanedb::CorvaneSearchPrimarySortEntry;
using corvanedb::CorvaneSearchSortDirection;
using corvanedb::PrimarySortCompression;
using corvanedb::StoredValue;
using corvanedb::ViewType;
using corvanedb::ViewTypeCorvaneSearch;
using corvanedb::ViewTypeCorvaneSearchAlias;

// A search view's properties; Base holds "id", "globallyUniqueId",
// "type" and "name".
struct CorvaneSearchViewProperties : corvanedb::CorvaneSearchViewProperties, CorvaneError {};
CS_RECORD(CorvaneSearchViewProperties, CS_BASE(corvanedb::CorvaneSearchViewProperties), CS_BASE(CorvaneError))

// A search-alias view's properties: the indexes it names.
struct CorvaneSearchAliasViewProperties : corvanedb::CorvaneSearchAliasViewProperties, CorvaneError {};
CS_RECORD(CorvaneSearchAliasViewProperties, CS_BASE(corvanedb::CorvaneSearchAliasViewProperties), CS_BASE(CorvaneError))

}  // namespace corvanesync::driver
