/*
 * Checks the name and connection before creating a shared database object, whose escaped name then
 * roots its request paths.
 */
#include "driver/v1/database.h"

#include "driver/v1/context.h"
#include "driver/v1/errors.h"

namespace corvanesync::driver {

std::string database::relPath() const { return "_db/" + pathEscape(name_); }

Result<std::shared_ptr<database>> newDatabase(std::string name, std::shared_ptr<Connection> conn) {
  // An empty name would leave relPath at a bare "_db/", which names no database.
  if (name.empty()) return Fail(WithStack(InvalidArgumentError("name is empty")));
  if (!conn) return Fail(WithStack(InvalidArgumentError("conn is nil")));
  return std::make_shared<database>(std::move(name), std::move(conn));
}

}  // namespace corvanesync::driver
