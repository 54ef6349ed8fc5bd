#pragma once
// A WebSocket client (Beast's) of a server's /ws on 127.0.0.1, blocking.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <string>

namespace e2e {

class WsClient {
  public:
    // Connects and shakes hands; throws boost::system::system_error when either
    // fails. `rcvbuf` above 0 sets SO_RCVBUF; `origin` sends that Origin.
    explicit WsClient(int port, int rcvbuf = 0, const std::string& origin = "");
    // The same with a bound on each read (SO_RCVTIMEO), reporting a failure
    // in `ec` instead.
    WsClient(int port, std::chrono::seconds read_timeout, boost::beast::error_code& ec);

    // One message's text.
    std::string Read();
    std::string Read(boost::beast::error_code& ec);
    // The error that ends reading (after any messages still in flight).
    boost::beast::error_code ReadUntilError();
    void Text(const std::string& s);

    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;

  private:
    void connect(int port, int rcvbuf, const std::string& origin, std::chrono::seconds read_timeout,
                 boost::beast::error_code& ec);
};

}  // namespace e2e
