#pragma once
// Outgoing HTTP for the client: libcurl's multi interface, waiting on its
// sockets through platform::WaitFd so that a request suspends under a
// coroutine runtime instead of holding its thread.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace parliament {

class Transport {
  public:
    // `referer` goes with every request; `timeout` bounds each request as a
    // whole (connecting, sending, reading the answer).
    Transport(std::string referer, std::chrono::milliseconds timeout);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Receives the answer body as it arrives, whatever the status.
    class BodySink {
      public:
        virtual ~BodySink() = default;
        virtual void Reserve(size_t bytes) = 0;  // the announced length
        virtual void Append(std::string_view piece) = 0;
        virtual void Status(long code) { (void)code; }  // after a completed transfer
    };

    platform::Status Post(const std::string& url, std::string_view json_body, BodySink& body);
    platform::Status Get(const std::string& url, BodySink& body);

  private:
    struct Handle;
    Handle* take();
    void give(Handle* h);
    platform::Status perform(Handle* h, std::string_view verb, const std::string& url,
                             BodySink& body);

    std::string referer_;
    std::chrono::milliseconds timeout_;
    std::string ca_file_, ca_dir_;  // SSL_CERT_FILE, SSL_CERT_DIR when set
    void* post_headers_ = nullptr;  // curl_slist*
    void* get_headers_ = nullptr;
    std::mutex mu_;  // guards idle_ only: held for a push or a pop
    std::vector<Handle*> idle_;
};

}  // namespace parliament
