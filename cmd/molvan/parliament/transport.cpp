/*
 * Performs HTTP requests by driving libcurl's multi interface from its own wait loop. Post and Get
 * take a Handle from the idle pool, reset its options, add their headers and body, let perform run
 * the transfer and give the Handle back. During a transfer curl reports through onSocket and
 * onTimer what it waits for; run sleeps on that and tells curl what became ready, while onData
 * passes the body to the caller's sink. A Handle serves one request at a time, so only the pool
 * needs the mutex.
 */
#include "cmd/molvan/parliament/transport.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/base/fdwait.hpp"

namespace parliament {

namespace {

using Clock = std::chrono::steady_clock;

// Caps the handles kept for reuse, not the requests under way: take creates more when the pool is
// empty, and give deletes the surplus.
constexpr size_t kMaxIdle = 32;
constexpr curl_off_t kMaxReserve = 256 << 20;  // trust a Content-Length only so far
// While curl holds several sockets (connecting to more than one address) we
// wait on one of them and look at the others this often.
constexpr auto kSliceWhileConnecting = std::chrono::milliseconds(5);

curl_slist* headerList(std::initializer_list<std::string> lines) {
    curl_slist* list = nullptr;
    for (const std::string& l : lines) list = curl_slist_append(list, l.c_str());
    return list;
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// Keeps an easy handle with a multi of its own, whose connection cache outlives the single
// request. curl holds the address of this object for its callbacks, so it must not move.
struct Transport::Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    int idle_fd = -1;  // never ready: lets WaitFd sleep until curl's timer
    std::vector<std::pair<curl_socket_t, short>> sockets;
    // Empty while curl has no timeout pending.
    std::optional<Clock::time_point> timer;
    BodySink* body = nullptr;
    bool reserved = false;
    char error[CURL_ERROR_SIZE] = {};

    Handle() {
        multi = curl_multi_init();
        easy = curl_easy_init();
        idle_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (multi == nullptr || easy == nullptr || idle_fd < 0) throw std::bad_alloc();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Handle::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Handle::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    ~Handle() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        ::close(idle_fd);
    }

    // Dropping the old entry first keeps one entry per socket, whether curl adds, changes or
    // removes it. CURL_POLL_INOUT yields POLLIN | POLLOUT.
    static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
        auto& socks = static_cast<Handle*>(self)->sockets;
        std::erase_if(socks, [s](const auto& p) { return p.first == s; });
        short events = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
        if (what != CURL_POLL_REMOVE) socks.emplace_back(s, events);
        return 0;
    }
    // A negative timeout cancels the timer. Others become an absolute deadline, so waking early
    // for a socket does not put it off; 0 is due at once.
    static int onTimer(CURLM*, long timeout_ms, void* self) {
        auto& timer = static_cast<Handle*>(self)->timer;
        if (timeout_ms < 0) {
            timer.reset();
        } else {
            timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
        }
        return 0;
    }
    static size_t onData(char* data, size_t size, size_t n, void* self) {
        auto* h = static_cast<Handle*>(self);
        // The length is known by the first piece, so Reserve is called at most once per request.
        // It counts bytes as sent, before gzip is undone, and is therefore only a hint. An
        // announced 1 GiB reserves 268435456 bytes.
        if (!h->reserved) {
            h->reserved = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(h->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0) {
                h->body->Reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
            }
        }
        h->body->Append(std::string_view(data, size * n));
        // Any other count would make curl abort the transfer with a write error.
        return size * n;
    }

    // Drives the transfer to its end; the curl result.
    CURLcode run() {
        int running = 1;
        // This first call starts the transfer; its callbacks fill sockets and timer for the loop.
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        while (running > 0) {
            if (sockets.empty()) {
                if (platform::WaitFd(idle_fd, POLLIN, timer) == platform::FdReady::kError) {
                    return CURLE_RECV_ERROR;
                }
                curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
                continue;
            }
            auto [fd, events] = sockets.front();
            platform::FdDeadline until = timer;
            bool several = sockets.size() > 1;
            if (several) {
                // The nearer of curl's deadline and the slice ends the wait: with two sockets and
                // a timer due in 200 ms, the loop looks at both after 5 ms.
                auto slice = Clock::now() + kSliceWhileConnecting;
                if (!until || *until > slice) until = slice;
            }
            platform::FdReady r = platform::WaitFd(fd, events, until);
            if (r == platform::FdReady::kError) return CURLE_RECV_ERROR;
            if (r == platform::FdReady::kReady || several) {
                auto ready = sockets;  // the callbacks change the list
                for (auto [s, ev] : ready) {
                    pollfd p{s, ev, 0};
                    // A zero timeout only asks for the present state, so a quiet socket does not
                    // delay the others.
                    if (::poll(&p, 1, 0) <= 0) continue;
                    int mask = 0;
                    // A hangup counts as readable so that curl reads the remaining data and the
                    // end of the stream.
                    if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
                    if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
                    if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
                    curl_multi_socket_action(multi, s, mask, &running);
                }
            }
            // Checked after socket work too, or steady traffic could hold back curl's timeouts. It
            // reads timer afresh because the calls above may have moved it.
            if (timer && *timer <= Clock::now()) {
                curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
        }
        int left = 0;
        // The multi carries one transfer, so the first finished message is its result.
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg == CURLMSG_DONE) return m->data.result;
        }
        return CURLE_OK;
    }
};

Transport::Transport(std::string referer, std::chrono::milliseconds timeout)
    : referer_(std::move(referer)),
      timeout_(timeout),
      ca_file_(envOr("SSL_CERT_FILE")),
      ca_dir_(envOr("SSL_CERT_DIR")) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Both header lists are built once and shared by all requests; curl copies the strings into
    // the list but not the list into a handle.
    const std::string common[] = {
        "Accept: application/json",
        "Referer: " + referer_,
        "X-Requested-With: XMLHttpRequest",
        "User-Agent: Mozilla/5.0 (compatible; research-bot)",
    };
    // "Expect:" keeps curl from waiting for a 100 answer before larger bodies.
    post_headers_ = headerList(
        {"Content-Type: application/json", common[0], common[1], common[2], common[3], "Expect:"});
    get_headers_ = headerList({common[0], common[1], common[2], common[3]});
}

// No request may still be running: its handle is outside idle_ and uses the lists freed here.
Transport::~Transport() {
    for (Handle* h : idle_) delete h;
    curl_slist_free_all(static_cast<curl_slist*>(post_headers_));
    curl_slist_free_all(static_cast<curl_slist*>(get_headers_));
}

Transport::Handle* Transport::take() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            // The handle returned last goes out first, as its connection is the likeliest to be
            // still open.
            Handle* h = idle_.back();
            idle_.pop_back();
            return h;
        }
    }
    return new Handle();
}

void Transport::give(Handle* h) {
    // The sink belongs to the caller and may be gone after this request, so the pointer must not
    // stay in the pool.
    h->body = nullptr;
    h->reserved = false;
    h->sockets.clear();
    h->timer.reset();
    {
        std::lock_guard lock(mu_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(h);
            return;
        }
    }
    delete h;
}

// Expects a reset handle with the method's own options set. Only a failed transfer is an error: a
// 404 or 500 returns success and reaches the sink through Status.
platform::Status Transport::perform(Handle* h, std::string_view verb, const std::string& url,
                                    BodySink& body) {
    CURL* e = h->easy;
    h->body = &body;
    // curl does not fill the buffer for every failure; emptied here, it cannot show an earlier
    // request's text.
    h->error[0] = '\0';
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Handle::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h);
    // By default curl repeats a POST answered with 301, 302 or 303 as a GET.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the service sees the path as asked
    if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
    if (!ca_dir_.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, ca_dir_.c_str());

    curl_multi_add_handle(h->multi, e);
    CURLcode rc = h->run();
    // Needed after a failure as well, since the pooled handle is added again for its next request.
    curl_multi_remove_handle(h->multi, e);
    if (rc != CURLE_OK) {
        std::string why = h->error[0] != '\0' ? h->error : curl_easy_strerror(rc);
        return platform::Error(std::string(verb) + " \"" + url + "\": " + why);
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    body.Status(code);
    return {};
}

platform::Status Transport::Post(const std::string& url, std::string_view json_body,
                                 BodySink& body) {
    Handle* h = take();
    // Clears the last request's options, such as its body pointer, while open connections survive
    // in the multi.
    curl_easy_reset(h->easy);
    curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(post_headers_));
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(json_body.size()));
    // curl does not copy the body, so json_body must stay valid until perform returns.
    curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, json_body.data());
    auto out = perform(h, "Post", url, body);
    give(h);
    return out;
}

platform::Status Transport::Get(const std::string& url, BodySink& body) {
    Handle* h = take();
    curl_easy_reset(h->easy);
    curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(get_headers_));
    curl_easy_setopt(h->easy, CURLOPT_HTTPGET, 1L);
    auto out = perform(h, "Get", url, body);
    give(h);
    return out;
}

}  // namespace parliament
