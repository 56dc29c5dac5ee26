// The single translation unit that compiles Boost.Asio's non-template code
// (BOOST_ASIO_SEPARATE_COMPILATION is set for every user of devlink::base).
#include <boost/asio/impl/src.hpp>
