#include "support/FreePort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvalen::test
{

int findFreeLoopbackPort()
{
    namespace net = boost::asio;

    net::io_context context;
    net::ip::tcp::acceptor acceptor (context, net::ip::tcp::endpoint (net::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

} // namespace quorvalen::test
