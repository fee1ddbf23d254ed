// The views of a database: the handle that renames and removes a view and
// converts itself into one of the two kinds the driver knows, the search
// view (type "corvanesearch") and the search-alias view ("search-alias"),
// each of which reads and writes its properties.
//
// A handle is its name, type and database, taken when it is made. Only a
// successful Rename changes it, without a lock: a handle's Rename is not to
// run while other tasks use that handle. A conversion makes a separate
// handle, which a later Rename of the original does not follow.
#pragma once

#include <memory>
#include <string>

#include "driver/v1/database.h"
#include "driver/v1/view_types.h"

namespace corvanesync::driver {

class CorvaneSearchView;
class CorvaneSearchViewAlias;

class View {
 public:
  virtual ~View() = default;
  // The conversions fail, sending nothing, with a CorvaneError (code 409,
  // "Type must be '<kind>', got '<type>'") when the type is another.
  virtual Result<std::shared_ptr<driver::CorvaneSearchView>> CorvaneSearchView() const = 0;
  virtual Result<std::shared_ptr<driver::CorvaneSearchViewAlias>> CorvaneSearchViewAlias() const = 0;
  virtual std::shared_ptr<driver::Database> Database() const = 0;
  virtual std::string Name() const = 0;
  virtual corvanesync::Status Remove(const Context& ctx) = 0;
  // An empty name is refused unsent; only an accepted answer renames the
  // handle.
  virtual corvanesync::Status Rename(const Context& ctx, const std::string& newName) = 0;
  virtual ViewType Type() const = 0;
};

// On a handle of one kind, a conversion to that same kind is named
// through View (`static_cast<View&>(h).CorvaneSearchView()`): inside the
// class the kind's name is the class itself.
class CorvaneSearchView : public View {
 public:
  virtual Result<CorvaneSearchViewProperties> Properties(const Context& ctx) = 0;
  virtual corvanesync::Status SetProperties(const Context& ctx, const CorvaneSearchViewProperties& options) = 0;
};

class CorvaneSearchViewAlias : public View {
 public:
  virtual Result<CorvaneSearchAliasViewProperties> Properties(const Context& ctx) = 0;
  // The properties the server answers with.
  virtual Result<CorvaneSearchAliasViewProperties> SetProperties(const Context& ctx,
                                                                 const CorvaneSearchAliasViewProperties& options) = 0;
};

// What every kind of view handle holds and does; `I` is the interface.
template <class I>
class viewHandle : public I {
 public:
  viewHandle(std::string name, ViewType type, std::shared_ptr<database> db)
      : name_(std::move(name)), type_(std::move(type)), db_(std::move(db)), conn_(db_->conn()) {}

  Result<std::shared_ptr<driver::CorvaneSearchView>> CorvaneSearchView() const override;
  Result<std::shared_ptr<driver::CorvaneSearchViewAlias>> CorvaneSearchViewAlias() const override;
  std::shared_ptr<driver::Database> Database() const override { return db_; }
  std::string Name() const override { return name_; }
  corvanesync::Status Remove(const Context& ctx) override;
  corvanesync::Status Rename(const Context& ctx, const std::string& newName) override;
  ViewType Type() const override { return type_; }

 protected:
  // The database root, "_api/view", the escaped name and `sub`.
  std::string relPath(std::string_view sub = {}) const;

  std::string name_;
  ViewType type_;
  std::shared_ptr<database> db_;
  std::shared_ptr<Connection> conn_;
};

using view = viewHandle<View>;

class viewCorvaneSearch final : public viewHandle<driver::CorvaneSearchView> {
 public:
  using viewHandle::viewHandle;
  Result<CorvaneSearchViewProperties> Properties(const Context& ctx) override;
  corvanesync::Status SetProperties(const Context& ctx, const CorvaneSearchViewProperties& options) override;
};

class viewCorvaneSearchAlias final : public viewHandle<driver::CorvaneSearchViewAlias> {
 public:
  using viewHandle::viewHandle;
  Result<CorvaneSearchAliasViewProperties> Properties(const Context& ctx) override;
  Result<CorvaneSearchAliasViewProperties> SetProperties(const Context& ctx,
                                                         const CorvaneSearchAliasViewProperties& options) override;
};

// InvalidArgumentError "name is empty", "viewType is empty" or "db is nil".
Result<std::shared_ptr<view>> newView(std::string name, ViewType type, std::shared_ptr<database> db);

}  // namespace corvanesync::driver
