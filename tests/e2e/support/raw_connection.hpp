#pragma once
// A plain TCP connection to a test server, for requests no HTTP client would
// send: malformed, stalled half-way, or held open.
#include <chrono>
#include <string>

namespace e2e {

class RawConnection {
  public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void Send(const std::string& bytes);
    // Reads until the peer closes or `timeout` passes.
    std::string ReadAll(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

}  // namespace e2e
