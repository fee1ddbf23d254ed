// Asio and Beast are header-only by default; compiled here once for the
// whole program instead of in every file that serves HTTP.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
