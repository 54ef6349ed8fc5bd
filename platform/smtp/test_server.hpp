#pragma once
// Test helpers: loopback certificates and a scripted one-connection SMTP
// server for the replies a real server would rarely give.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::smtp::testing {

// A test CA with two server certificates: "good" for localhost and
// 127.0.0.1, "other" for other.example; and "stranger", for localhost from
// an untrusted CA. Made once per test binary.
struct TestCerts {
    std::string ca_file;
    std::string good_cert, good_key;
    std::string other_cert, other_key;
    std::string stranger_cert, stranger_key;  // localhost, from a CA nobody trusts
    static const TestCerts& Get();
};

// The server's end of the one connection.
class Peer {
  public:
    explicit Peer(int fd) : fd_(fd) {}
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Send(std::string_view bytes);
    // The next line without its CRLF; nullopt once the client is gone.
    std::optional<std::string> Line();
    // Reads lines until one starts with `prefix` (case-insensitive); false on EOF.
    bool Await(std::string_view prefix);
    // Server side of the TLS handshake; max_version 0 allows TLS 1.3.
    bool StartTls(const std::string& cert, const std::string& key, int max_version = 0);
    void Close();

    // Base64 channel binding as the client must compute it (empty before TLS).
    std::string ChannelBinding(bool* exporter) const;

    std::vector<std::string> received;  // every line read, in order

  private:
    long readSome(char* buf, size_t n);
    int fd_;
    void* ssl_ = nullptr;  // SSL*
    void* ctx_ = nullptr;  // SSL_CTX*
    std::string in_;
};

// Serves one connection on 127.0.0.1 with the script, in its own thread.
class FakeServer {
  public:
    using Script = std::function<void(Peer&)>;
    explicit FakeServer(Script script);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    [[nodiscard]] uint16_t Port() const { return port_; }
    // Waits for the script to end; the lines the client sent.
    const std::vector<std::string>& Received();

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<std::string> received_;
    std::thread thread_;
};

// Greeting, EHLO with STARTTLS, the TLS switch with the good certificate and
// the second EHLO answered with `extensions` (e.g. {"AUTH PLAIN"}). False when
// the client went away on the way.
bool OpenSession(Peer& peer, const std::vector<std::string>& extensions, int max_version = 0);

}  // namespace platform::smtp::testing
