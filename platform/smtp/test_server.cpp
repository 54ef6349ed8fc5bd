/*
 * Plays the server's end of an SMTP conversation for tests. A FakeServer listens on a loopback
 * port and, in its own thread, accepts one connection, wraps it in a Peer and runs the test's
 * script on it. The Peer reads and writes the plain socket until StartTls and goes through OpenSSL
 * from then on; OpenSession performs the usual opening for a script. Lines read collect in the
 * Peer and pass to the FakeServer once input has ended, so Received() joins the thread before
 * handing them out.
 */
#include "platform/smtp/test_server.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tests/support/loopback.hpp"

namespace platform::smtp::testing {

namespace {

SSL* sslOf(void* p) { return static_cast<SSL*>(p); }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Both statics are set up once, even when several threads call at the same time. The folder is
// complete before the certificates and therefore outlives them. If a step throws, the next call
// tries that static again.
const TestCerts& TestCerts::Get() {
    // Removed when the test binary exits.
    static const struct Folder {
        std::string path;
        ~Folder() { std::filesystem::remove_all(path); }
    } folder{[] {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/smtp-test-certs.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        return std::string(tmpl);
    }()};
    static const TestCerts certs = [] {
        const std::string& dir = folder.path;
        // Tests run from the repository root.
        std::string make = "scripts/smtp-test/make-certs " + dir;
        // The last run writes to a subfolder, so its "good" files do not overwrite those of the
        // first.
        if (std::system((make + " good localhost 127.0.0.1").c_str()) != 0 ||
            std::system((make + " other other.example").c_str()) != 0 ||
            std::system((make + "/stranger good localhost 127.0.0.1").c_str()) != 0) {
            throw std::runtime_error("make-certs failed");
        }
        return TestCerts{dir + "/ca.pem",           dir + "/good.pem",  dir + "/good.key",
                         dir + "/other.pem",        dir + "/other.key", dir + "/stranger/good.pem",
                         dir + "/stranger/good.key"};
    }();
    return certs;
}

// SSL_set_fd leaves the descriptor with its owner, so SSL_free does not close it and it is closed
// separately.
Peer::~Peer() {
    if (ssl_) SSL_free(sslOf(ssl_));
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

long Peer::readSome(char* buf, size_t n) {
    if (fd_ < 0) return -1;
    if (ssl_) return SSL_read(sslOf(ssl_), buf, static_cast<int>(n));
    return ::recv(fd_, buf, n, 0);
}

void Peer::Send(std::string_view bytes) {
    if (fd_ < 0) return;
    if (ssl_) {
        SSL_write(sslOf(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    } else {
        (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
}

// Bytes after the newline stay in in_ for the next call: "EHLO a\r\nMAIL" returns "EHLO a" and
// keeps "MAIL". An unfinished line at the end of input is neither returned nor recorded.
std::optional<std::string> Peer::Line() {
    for (;;) {
        size_t nl = in_.find('\n');
        if (nl != std::string::npos) {
            std::string line = in_.substr(0, nl);
            in_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            received.push_back(line);
            return line;
        }
        std::array<char, 4096> buf;
        long n = readSome(buf.data(), buf.size());
        // A read that hits the receive time limit ends up here too and looks like a client that
        // has gone.
        if (n <= 0) return std::nullopt;
        in_.append(buf.data(), static_cast<size_t>(n));
    }
}

// Lines that do not match are consumed, but Line has already recorded them in `received`.
bool Peer::Await(std::string_view prefix) {
    std::string want = lower(prefix);
    while (auto line = Line()) {
        if (lower(*line).starts_with(want)) return true;
    }
    return false;
}

bool Peer::StartTls(const std::string& cert, const std::string& key, int max_version) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // Stored as soon as it is made, like ssl_ below, so the destructor frees both when the
    // handshake fails.
    ctx_ = ctx;
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx, max_version);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("cannot load test certificate");
    }
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    return SSL_accept(ssl) == 1;
}

// Only shuts the connection down; the descriptor stays open until the destructor. Later reads run
// into the end, which also lets the FakeServer's final loop finish.
void Peer::Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// TLS 1.3 takes 32 bytes of exported keying material, older versions the client's Finished
// message. Before TLS `*exporter` is left untouched.
std::string Peer::ChannelBinding(bool* exporter) const {
    if (!ssl_) return "";
    SSL* ssl = sslOf(ssl_);
    std::array<unsigned char, 64> raw{};
    size_t n = 0;
    *exporter = SSL_version(ssl) >= TLS1_3_VERSION;
    if (*exporter) {
        static constexpr std::string_view kLabel = "EXPORTER-Channel-Binding";
        SSL_export_keying_material(ssl, raw.data(), 32, kLabel.data(), kLabel.size(), nullptr, 0,
                                   0);
        n = 32;
    } else {
        n = SSL_get_peer_finished(ssl, raw.data(), raw.size());  // the client's, sent first
    }
    // EVP_EncodeBlock also writes a terminating NUL: 32 bytes need 4 * 11 + 1 = 45, and the resize
    // to its return value leaves 44.
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                   raw.data(), static_cast<int>(n))));
    return b64;
}

FakeServer::FakeServer(Script script) {
    // Listening starts before the thread does, so Port() is valid and a client can connect as soon
    // as the constructor returns.
    listener_ = testsupport::ListenLoopback(port_);
    thread_ = std::thread([this, script = std::move(script)] {
        // A test whose client never comes must still end.
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return;
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Peer peer(fd);
        script(peer);
        // Reads on after the script until input ends, so that lines the client sends afterwards
        // are recorded as well.
        while (peer.Line()) {
        }
        received_ = std::move(peer.received);
    });
}

FakeServer::~FakeServer() {
    // The thread still uses the listener, so it is joined before the close.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

// Blocks until the client has disconnected or a time limit has passed. Later calls find the thread
// joined and return the same lines.
const std::vector<std::string>& FakeServer::Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
}

bool OpenSession(Peer& peer, const std::vector<std::string>& extensions, int max_version) {
    peer.Send("220 fake ESMTP\r\n");
    if (!peer.Await("EHLO")) return false;
    peer.Send("250-fake\r\n250-PIPELINING\r\n250 STARTTLS\r\n");
    if (!peer.Await("STARTTLS")) return false;
    peer.Send("220 go ahead\r\n");
    const TestCerts& certs = TestCerts::Get();
    if (!peer.StartTls(certs.good_cert, certs.good_key, max_version)) return false;
    if (!peer.Await("EHLO")) return false;
    std::string reply = "250-fake\r\n";
    for (const auto& e : extensions) reply += "250-" + e + "\r\n";
    // "250-" announces a further line and "250 " the last, so this fixed line ends the reply
    // properly even with no extensions.
    reply += "250 8BITMIME\r\n";
    peer.Send(reply);
    return true;
}

}  // namespace platform::smtp::testing
