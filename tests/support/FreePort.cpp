#include "support/FreePort.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <random>

namespace quorvalen::test
{

int findFreeLoopbackPort()
{
    namespace net = boost::asio;

    // Below the kernel's ephemeral range (32768 and up): the outgoing
    // connections of parallel tests can never take a port picked here between
    // this check and the backend's own bind.
    thread_local std::mt19937 random { std::random_device{}() };
    std::uniform_int_distribution<int> ports (20000, 32000);

    net::io_context context;
    for (;;)
    {
        const auto port = (unsigned short) ports (random);
        net::ip::tcp::acceptor acceptor (context);
        boost::system::error_code error;
        acceptor.open (net::ip::tcp::v4(), error);
        acceptor.bind (net::ip::tcp::endpoint (net::ip::address_v4::loopback(), port), error);
        if (! error)
            return port;
    }
}

} // namespace quorvalen::test
