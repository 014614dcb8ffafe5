// The compiled part of Asio's TLS streams, built once beside the transports that use them.
#include <boost/asio/ssl/impl/src.hpp>
