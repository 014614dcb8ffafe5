// Asio's compiled part (its non-template code), built once for the whole program.
#include <boost/asio/impl/src.hpp>
