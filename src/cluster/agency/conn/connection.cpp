/*
 * Turns a type_info into a readable type name with the C++ ABI's demangler.
 */
#include "cluster/agency/conn/connection.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace corvanesync::agency::conn {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence free; if it fails, the mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace corvanesync::agency::conn
