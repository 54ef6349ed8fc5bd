/*
 * Reads an issue's ballot box from the server or a saved file, verifies every ballot's signature
 * on several threads and compares the totals with the server's figures. Both routes meet in
 * tally(), which works on one Check per ballot. Recount checks a box held in memory; RecountFile
 * checks each line as it is decoded and keeps only the result and the line's position. Threads
 * share no locks: each writes to its own elements of arrays sized beforehand, and joining the
 * threads makes the results visible. Problems with ballots or key are collected in the result,
 * while unreadable input ends the run with an error.
 */
#include "cmd/molvan-vote/recount.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "cmd/molvan-vote/bignum.hpp"
#include "cmd/molvan-vote/pss.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"

namespace vote {

namespace json = platform::json;

namespace {

// ---- the DER public key --------------------------------------------------

void derLength(Bytes& out, size_t n) {
    // DER writes lengths below 128 as a single byte. Longer ones start with 0x80 plus the number
    // of length bytes: 300 is 0x012c and becomes 82 01 2c.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    Bytes digits;
    for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xff));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

Bytes derElement(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    derLength(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// An unsigned INTEGER: shortest form, a zero byte first when the top bit is set.
Bytes derUnsigned(Bytes magnitude) {
    // The added zero keeps the number from being read as negative: 0x80 becomes 02 02 00 80. A
    // magnitude of nothing but zeros ends up as the single byte 0.
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](auto b) { return b != 0; });
    magnitude.erase(magnitude.begin(), first);
    if (magnitude.empty() || (magnitude[0] & 0x80) != 0) magnitude.insert(magnitude.begin(), 0);
    return derElement(0x02, magnitude);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- reading the server --------------------------------------------------

struct IssueOption {
    std::int64_t id = 0;
    std::int64_t vote_count = 0;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("id", &IssueOption::id),
                               json::Field("vote_count", &IssueOption::vote_count));
    }
};
struct IssueAnswer {
    std::vector<IssueOption> options;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("options", &IssueAnswer::options));
    }
};

struct KeyAnswer {
    WireKey public_key;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("public_key", &KeyAnswer::public_key));
    }
};

struct BoxHead {
    std::int64_t issue_id = 0;
    std::string key_fingerprint;
    std::int64_t signatures_issued = 0;
    std::int64_t votes_cast = 0;
    // Compares all four figures; FetchBox uses it to notice that the box changed between two
    // pages.
    bool operator==(const BoxHead&) const = default;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("issue_id", &BoxHead::issue_id),
                               json::Field("key_fingerprint", &BoxHead::key_fingerprint),
                               json::Field("signatures_issued", &BoxHead::signatures_issued),
                               json::Field("votes_cast", &BoxHead::votes_cast));
    }
};
struct BoxPage {
    BoxHead ballot_box;
    std::vector<BoxBallot> ballots;
    // The cursor for the next request; its absence marks the last page.
    std::optional<std::string> next_after;
    static constexpr auto JsonFields() {
        return std::make_tuple(json::Field("ballot_box", &BoxPage::ballot_box),
                               json::Field("ballots", &BoxPage::ballots),
                               json::Field("next_after", &BoxPage::next_after));
    }
};

// Fetches a path and decodes the answer as T. Any status but 200 is an error, and `step` starts
// every message made here so the user sees which request went wrong. Unknown fields are ignored,
// so the answer structs above list only what the recount needs.
template <class T>
platform::Result<T> getJSON(const Client& client, const std::string& path, std::string_view step) {
    auto a = client.Send("GET", path, {}, true);
    if (!a) return a.error();
    if (a->status != 200) {
        // Quotes at most 200 bytes of the body, enough for an error message without flooding the
        // terminal.
        return platform::Error(std::string(step) + ": status " + std::to_string(a->status) + ": " +
                               a->body.substr(0, 200));
    }
    T out;
    if (auto used = json::Decode(a->body, out, {.ignore_unknown_fields = true}); !used) {
        return used.error().Wrap(std::string(step) + ": unreadable answer");
    }
    return out;
}

platform::Result<std::vector<OptionCount>> fetchCounts(const Client& client,
                                                       std::int64_t issue_id) {
    auto issue = getJSON<IssueAnswer>(client, "/v1/issues/" + std::to_string(issue_id), "issue");
    if (!issue) return issue.error();
    std::vector<OptionCount> counts;
    for (const auto& o : issue->options) counts.push_back({o.id, o.vote_count});
    // Sorted by id so that two readings can be compared element by element, whatever order the
    // server lists the options in.
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.OptionID < b.OptionID; });
    return counts;
}

// ---- checking ballots ----------------------------------------------------

// What one ballot's signature says, found on a worker thread.
struct Check {
    // kInvalid is the default, so a check that gives up early with `return {}` can never count as
    // a vote.
    enum Kind : std::uint8_t { kValid, kNotBelowN, kForOther, kInvalid } kind = kInvalid;
    std::int64_t option = 0;      // the option the ballot counts for
    std::int64_t signed_for = 0;  // kForOther: the option the signature is for
    size_t signature_hash = 0;    // kValid: of the signature without leading zeros
};

// The view points into `signature` and must not outlive its bytes. Stripping makes 00 05 and 05
// the same text, so a repeated signature cannot hide behind extra zeros.
std::string_view stripped(const Bytes& signature) {
    auto first =
        std::find_if(signature.begin(), signature.end(), [](std::uint8_t b) { return b != 0; });
    return {reinterpret_cast<const char*>(signature.data()) + (first - signature.begin()),
            static_cast<size_t>(signature.end() - first)};
}

// s^e mod n with the Montgomery form of n made once per thread, and the
// digest with a context of its own (the one-shot SHA256 looks the algorithm
// up, under a lock, on every call). The padded scheme's keys are checked by
// RSASSA-PSS with the key made once per thread.
class Verifier {
  public:
    explicit Verifier(const PublicKey& key)
        : pss_(key.Scheme == crypto::Scheme::kPSS384 ? std::make_unique<PSSVerifier>(key)
                                                     : nullptr),
          ctx_(BN_CTX_new()),
          n_(fromBytes(key.N)),
          e_(newBN()),
          s_(newBN()),
          out_(newBN()),
          mont_(BN_MONT_CTX_new()),
          md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
          md_ctx_(EVP_MD_CTX_new()) {
        // Montgomery arithmetic needs an odd modulus, and the exponent must be positive before its
        // cast to an unsigned word. If any part fails, ok_ stays false and every ballot comes out
        // as kInvalid instead of the constructor reporting an error.
        ok_ = ctx_ && n_ && e_ && s_ && out_ && mont_ && md_ != nullptr && md_ctx_ != nullptr &&
              !BN_is_zero(n_.get()) && BN_is_odd(n_.get()) && key.E > 0 &&
              BN_set_word(e_.get(), static_cast<BN_ULONG>(key.E)) == 1 &&
              BN_MONT_CTX_set(mont_.get(), n_.get(), ctx_.get()) == 1;
    }
    // The two digest pointers are freed by the destructor, so a copy would free them twice.
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    ~Verifier() {
        EVP_MD_CTX_free(md_ctx_);
        EVP_MD_free(md_);
    }

    Check check(std::int64_t issue_id, const BoxBallot& b,
                const std::vector<OptionCount>& options) {
        Check c = checkSignature(issue_id, b, options);
        c.option = b.OptionID;
        return c;
    }

  private:
    static constexpr int kDigestBytes = 32;

    // Rules out an unusable signature first, then tries the ballot's own option, and only after
    // that the others. A valid ballot thus costs the least, and a moved one can still be named
    // precisely.
    Check checkSignature(std::int64_t issue_id, const BoxBallot& b,
                         const std::vector<OptionCount>& options) {
        if (!ok_ || BN_bin2bn(b.Signature.data(), static_cast<int>(b.Signature.size()), s_.get()) ==
                        nullptr) {
            return {};
        }
        // Numbers that differ by a multiple of n have the same power: with n = 33, both 5 and 38
        // would verify. Accepting only the one below n leaves each signature a single form, on
        // which the search for duplicates relies.
        if (BN_cmp(s_.get(), n_.get()) >= 0) return {.kind = Check::kNotBelowN};
        if (pss_) return checkPSS(issue_id, b, options);
        // s^e is below n; as a digest it has at most 32 bytes.
        if (BN_mod_exp_mont(out_.get(), s_.get(), e_.get(), n_.get(), ctx_.get(), mont_.get()) !=
                1 ||
            BN_num_bytes(out_.get()) > kDigestBytes ||
            BN_bn2binpad(out_.get(), power_, kDigestBytes) != kDigestBytes) {
            return {};
        }
        // is() compares with power_, which the condition above has just filled, so it must not be
        // called earlier. The costly power is computed once; each further option costs only a
        // hash.
        if (is(issue_id, b.OptionID, b.Nonce)) return valid(b);
        // A ballot moved to another option still verifies for the one it was cast for.
        for (const auto& o : options) {
            if (o.OptionID != b.OptionID && is(issue_id, o.OptionID, b.Nonce)) {
                return {.kind = Check::kForOther, .signed_for = o.OptionID};
            }
        }
        return {};
    }

    // Hashed here, on the verifying thread: finding duplicates needs no pass of its own.
    static Check valid(const BoxBallot& b) {
        // Hashes the stripped form, the same one tally() compares, so equal signatures always have
        // equal hashes.
        return {.kind = Check::kValid,
                .signature_hash = std::hash<std::string_view>{}(stripped(b.Signature))};
    }

    Check checkPSS(std::int64_t issue_id, const BoxBallot& b,
                   const std::vector<OptionCount>& options) {
        // PSS mixes a random salt into the encoding, so there is no fixed digest to compare with.
        // Each option tried here takes a full verification, unlike the plain scheme.
        if (pss_->Verify(b.Signature, Message(issue_id, b.OptionID, b.Nonce))) return valid(b);
        for (const auto& o : options) {
            if (o.OptionID != b.OptionID &&
                pss_->Verify(b.Signature, Message(issue_id, o.OptionID, b.Nonce))) {
                return {.kind = Check::kForOther, .signed_for = o.OptionID};
            }
        }
        return {};
    }

    // The vote digest of (issue, option, nonce) equals s^e mod n.
    bool is(std::int64_t issue_id, std::int64_t option_id, std::span<const std::uint8_t> nonce) {
        // Issue and option take eight bytes each, most significant first, followed by the nonce.
        // Option 258, for instance, fills the second half with six zero bytes, then 01 02.
        // Changing this layout would make existing signatures fail.
        std::uint8_t ids[16];
        auto put = [&](int at, std::int64_t v) {
            auto u = static_cast<std::uint64_t>(v);
            for (int i = 7; i >= 0; --i, u >>= 8) ids[at + i] = static_cast<std::uint8_t>(u);
        };
        put(0, issue_id);
        put(8, option_id);
        std::uint8_t digest[kDigestBytes];
        unsigned len = 0;
        return EVP_DigestInit_ex(md_ctx_, md_, nullptr) == 1 &&
               EVP_DigestUpdate(md_ctx_, ids, sizeof ids) == 1 &&
               EVP_DigestUpdate(md_ctx_, nonce.data(), nonce.size()) == 1 &&
               EVP_DigestFinal_ex(md_ctx_, digest, &len) == 1 && len == kDigestBytes &&
               std::memcmp(digest, power_, kDigestBytes) == 0;
    }

    std::unique_ptr<PSSVerifier> pss_;
    Ctx ctx_;
    BN n_, e_, s_, out_;
    Mont mont_;
    EVP_MD* md_;
    EVP_MD_CTX* md_ctx_;
    // s^e mod n of the ballot in hand, padded in front to 32 bytes; overwritten for each ballot,
    // so one Verifier serves one thread.
    std::uint8_t power_[kDigestBytes] = {};
    bool ok_ = false;
};

unsigned threadsFor(unsigned threads) {
    // hardware_concurrency may return 0 when the number is unknown, hence the minimum of one.
    return threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
}

// fn(t) for each t in [0, n), each on a thread of its own (the caller's for 0).
template <class F>
void onThreads(size_t n, F fn) {
    // The threads refer to the caller's `fn`, which is sound because all of them are joined before
    // this returns. With n = 1 no thread is started and the work runs on the caller's.
    std::vector<std::thread> pool;
    for (size_t t = 1; t < n; ++t) pool.emplace_back([&fn, t] { fn(t); });
    if (n > 0) fn(0);
    for (auto& th : pool) th.join();
}

// fn(thread, begin, end) over [0, n) in contiguous parts, one thread each;
// small inputs take fewer threads.
template <class F>
void parallelFor(size_t n, unsigned threads, F fn) {
    // One part per 256 ballots at most: 1000 ballots on 8 threads give 4 parts, [0, 250), [250,
    // 500) and so on. An empty input still makes one call, with an empty range.
    const auto parts = std::max<size_t>(1, std::min<size_t>(threadsFor(threads), (n + 255) / 256));
    onThreads(parts, [&](size_t t) { fn(t, n * t / parts, n * (t + 1) / parts); });
}

std::vector<Check> checkAll(const SavedBox& box, const PublicKey& key, unsigned threads) {
    std::vector<Check> checks(box.Ballots.size());
    parallelFor(box.Ballots.size(), threads, [&](size_t, size_t begin, size_t end) {
        // Made inside the part because a Verifier changes its scratch numbers on every check. It
        // is then reused for the whole range, so the key is set up once per thread. Each part
        // writes only to its own range of `checks`.
        Verifier verifier(key);
        for (size_t i = begin; i < end; ++i) {
            checks[i] = verifier.check(box.IssueID, box.Ballots[i], box.VoteCounts);
        }
    });
    return checks;
}

// Ballots are counted from 1 in messages. Eight signature bytes, 16 hex digits, are enough to find
// the ballot again.
std::string ballotName(size_t index, const Bytes& signature) {
    const auto head = std::span(signature).first(std::min<size_t>(signature.size(), 8));
    return "ballot " + std::to_string(index + 1) + " (signature " + Hex(head) + "…)";
}

}  // namespace

std::string KeyFingerprint(const PublicKey& key) {
    Bytes e;
    // The shortest big-endian form of the exponent: 65537 becomes 01 00 01.
    for (auto v = static_cast<std::uint64_t>(key.E); v > 0; v >>= 8) {
        e.insert(e.begin(), static_cast<std::uint8_t>(v & 0xff));
    }
    // SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { RSAPublicKey } }
    static const Bytes kRSAAlgorithm = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                        0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    const Bytes rsa_public_key = derElement(0x30, concat({derUnsigned(key.N), derUnsigned(e)}));
    // A BIT STRING's content begins with the number of unused bits in its last byte, here none.
    const Bytes bits = derElement(0x03, concat({Bytes{0x00}, rsa_public_key}));
    const Bytes spki = derElement(0x30, concat({kRSAAlgorithm, bits}));
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(spki.data(), spki.size(), digest.data());
    return Hex(digest);
}

// Reads the option counts, the key, all pages of ballots and then the counts once more. The server
// gives no snapshot over these requests, so the function compares repeated figures and fails
// rather than return a box mixed from two moments.
platform::Result<SavedBox> FetchBox(const Client& client, std::int64_t issue_id,
                                    std::int64_t page_size) {
    SavedBox box;
    box.IssueID = issue_id;
    auto before = fetchCounts(client, issue_id);
    if (!before) return before.error();
    box.VoteCounts = std::move(*before);
    auto key = getJSON<KeyAnswer>(client, "/v1/issues/" + std::to_string(issue_id) + "/pubkey",
                                  "public key");
    if (!key) return key.error();
    box.PublicKey = std::move(key->public_key);

    std::optional<BoxHead> head;
    std::string after;
    for (;;) {
        std::string path = "/v1/issues/" + std::to_string(issue_id) +
                           "/ballots?page_size=" + std::to_string(page_size);
        if (!after.empty()) path += "&after=" + after;
        auto page = getJSON<BoxPage>(client, path, "ballot box");
        if (!page) return page.error();
        // Each page is compared with the one before it, so by the last page all heads are known to
        // be equal.
        if (head && !(*head == page->ballot_box)) {
            return platform::Error(
                "the ballot box changed while it was read (is the vote still running?)");
        }
        head = page->ballot_box;
        box.Ballots.insert(box.Ballots.end(), std::make_move_iterator(page->ballots.begin()),
                           std::make_move_iterator(page->ballots.end()));
        client.Trace("ballot box: " + std::to_string(box.Ballots.size()) + " ballots read");
        // The loop is left normally only after a page has been read, so `head` is set when it is
        // used below, even for an empty box.
        if (!page->next_after) break;
        after = std::move(*page->next_after);
    }
    box.KeyFingerprint = head->key_fingerprint;
    box.SignaturesIssued = head->signatures_issued;
    box.VotesCast = head->votes_cast;

    auto after_counts = fetchCounts(client, issue_id);
    if (!after_counts) return after_counts.error();
    const auto same = [](const OptionCount& a, const OptionCount& b) {
        return a.OptionID == b.OptionID && a.VoteCount == b.VoteCount;
    };
    // The form with both end iterators also fails when the number of options differs.
    if (!std::equal(box.VoteCounts.begin(), box.VoteCounts.end(), after_counts->begin(),
                    after_counts->end(), same)) {
        return platform::Error(
            "the vote counts changed while the ballot box was read (is the vote still running?)");
    }
    return box;
}

namespace {

// A file's bytes: mapped when it is a regular file (the threads fault its
// pages in as they read them), else read whole.
class FileText {
  public:
    static platform::Result<FileText> Open(const std::string& path) {
        FileText f;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return platform::Error("cannot open " + path);
        struct stat st {};
        // Zero-length files are left out because mmap refuses a length of 0; they take the reading
        // path and give an empty text. Pipes go that way too, and so does a file whose mapping
        // fails.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* at =
                ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED) {
                // The mapping outlives the descriptor, so closing it below does not disturb the
                // view.
                f.map_ = at;
                f.size_ = static_cast<size_t>(st.st_size);
            }
        }
        if (f.map_ == nullptr) {
            char buf[1 << 16];
            // read gives 0 at the end of the input and may return less than asked for before that.
            // A call interrupted by a signal is simply repeated.
            for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) != 0;) {
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    ::close(fd);
                    return platform::Error("cannot read " + path);
                }
                f.read_.append(buf, static_cast<size_t>(got));
            }
        }
        ::close(fd);
        return f;
    }
    FileText() = default;
    // The source gives up its mapping, so only one object ever unmaps it.
    FileText(FileText&& o) noexcept
        : map_(std::exchange(o.map_, nullptr)), size_(o.size_), read_(std::move(o.read_)) {}
    // Swapping leaves the old mapping to the source, whose destructor then releases it.
    FileText& operator=(FileText&& o) noexcept {
        std::swap(map_, o.map_);
        std::swap(size_, o.size_);
        std::swap(read_, o.read_);
        return *this;
    }
    ~FileText() {
        if (map_ != nullptr) ::munmap(map_, size_);
    }
    [[nodiscard]] std::string_view View() const {
        return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : read_;
    }

  private:
    void* map_ = nullptr;
    size_t size_ = 0;
    std::string read_;
};

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A saved box's text with the head decoded. Its ballots' lines are cut into
// chunks of bytes; each line belongs to the chunk its first byte is in, and
// each chunk knows the index of its first line, so that threads take chunks
// as they come and decode every line into its place.
struct BoxText {
    std::string path;
    FileText file;
    std::string_view
        body;  // the ballots' lines, from the second line on, without trailing blank lines
    size_t chunk_bytes = 0;
    // Running totals, one entry more than there are chunks: chunks holding 3, 0 and 2 lines give
    // 0, 3, 3, 5. The last entry is therefore the number of ballots.
    std::vector<size_t> first_line;  // per chunk, then the number of lines
    SavedBox box;                    // the head

    [[nodiscard]] size_t chunks() const { return first_line.size() - 1; }

    // One JSON value on the line, and nothing else.
    template <class T>
    platform::Status decode(std::string_view line, size_t number, T& into) const {
        // `number` is the line in the file counted from 1, used only for the error, which reads
        // like a compiler's path:line message.
        auto used = json::Decode(line, into);
        if (used && !json::OnlyWhitespace(line.substr(*used))) {
            used = platform::Error("more than one JSON value");
        }
        if (!used) {
            return used.error().Wrap(path + ":" + std::to_string(number) +
                                     ": not a line of a saved ballot box");
        }
        return {};
    }

    // fn(begin of line) for each line that begins in chunk c.
    template <class F>
    void eachLineStart(size_t c, F fn) const {
        // With chunks of 10 bytes and lines beginning at 0, 7 and 25, chunk 0 reports 0 and 7.
        // Chunk 1 starts inside the second line, skips to 25, finds that beyond its end and
        // reports nothing; chunk 2 reports 25. So each line is reported exactly once, even when it
        // spans several chunks.
        const size_t end = std::min(body.size(), (c + 1) * chunk_bytes);
        size_t at = c * chunk_bytes;
        if (at > 0 && body[at - 1] != '\n') {
            at = body.find('\n', at);
            if (at == std::string_view::npos) return;
            ++at;
        }
        while (at < end) {
            fn(at);
            at = body.find('\n', at);
            if (at == std::string_view::npos) return;
            ++at;
        }
    }

    [[nodiscard]] std::string_view lineAt(size_t begin) const {
        // For a last line without a newline, find gives npos; the length is then too large and
        // substr cuts it at the end of the body.
        return body.substr(begin, body.find('\n', begin) - begin);
    }
};

constexpr size_t kChunkBytes = 64 * 1024;

platform::Result<BoxText> readBoxText(const std::string& path, unsigned threads,
                                      size_t chunk_bytes) {
    BoxText t;
    t.path = path;
    auto file = FileText::Open(path);
    if (!file) return file.error();
    t.file = std::move(*file);
    const std::string_view text = t.file.View();
    // Blank lines at the end are no ballots: the last one ends the line of
    // the last character that is not white space.
    size_t last = text.size();
    while (last > 0 && isJSONSpace(text[last - 1])) --last;
    if (last == 0) return platform::Error(path + ": empty, not a saved ballot box");
    // The search starts at the last character that is not white space, so `end` is the end of the
    // last real line. Blank lines between ballots are kept and will fail to decode.
    const size_t end = std::min(text.find('\n', last - 1), text.size());
    const size_t head_end = std::min(text.find('\n'), text.size());
    if (auto st = t.decode(text.substr(0, head_end), 1, t.box); !st) return st.error();
    // With a head and no ballots, `body` stays empty, which leads to zero chunks and zero lines.
    if (head_end < end) t.body = text.substr(head_end + 1, end - head_end - 1);

    t.chunk_bytes = std::max<size_t>(1, chunk_bytes != 0 ? chunk_bytes : kChunkBytes);
    // Rounded up: 130,000 bytes in chunks of 65,536 make 2.
    const size_t chunks = (t.body.size() + t.chunk_bytes - 1) / t.chunk_bytes;
    t.first_line.assign(chunks + 1, 0);
    // Lines per chunk (the pages of the file are read for the first time
    // here, on every thread), then where each chunk's lines begin.
    const size_t parts = std::max<size_t>(1, std::min<size_t>(threadsFor(threads), chunks));
    onThreads(parts, [&](size_t part) {
        for (size_t c = chunks * part / parts; c < chunks * (part + 1) / parts; ++c) {
            size_t n = 0;
            t.eachLineStart(c, [&](size_t) { ++n; });
            // Stored one place further on, so that the summing below turns counts into starting
            // indexes: 0, 3, 0, 2 becomes 0, 3, 3, 5. Each thread writes only the entries of its
            // own chunks.
            t.first_line[c + 1] = n;
        }
    });
    for (size_t c = 0; c < chunks; ++c) t.first_line[c + 1] += t.first_line[c];
    return t;
}

// fn(thread, i, begin of line) for every ballot's line on `threads` threads,
// each taking the next chunk when done with one, until fn fails. The error
// is the first failure in file order: chunks are taken in order, so once one
// fails, no chunk taken later can fail earlier.
template <class F>
platform::Status eachBallotLine(const BoxText& t, unsigned threads, F fn) {
    // An empty body still gets one part, whose loop ends at once.
    const size_t parts = std::max<size_t>(1, std::min<size_t>(threadsFor(threads), t.chunks()));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::pair<size_t, platform::Status>> failures(parts, {SIZE_MAX, {}});
    onThreads(parts, [&](size_t part) {
        // `failed` is looked at before a chunk is taken, never in the middle of one, so chunks
        // already taken are worked through and an earlier failure in them is still found. Relaxed
        // order suffices because only the joining of the threads hands results over.
        for (size_t c; !failed.load(std::memory_order_relaxed) &&
                       (c = next.fetch_add(1, std::memory_order_relaxed)) < t.chunks();) {
            size_t i = t.first_line[c];
            bool ok = true;
            t.eachLineStart(c, [&](size_t begin) {
                // eachLineStart cannot be stopped from inside, so after a failure the chunk's
                // remaining lines are passed over here.
                if (!ok) return;
                if (auto st = fn(part, i, begin); !st) {
                    if (i < failures[part].first) failures[part] = {i, std::move(st)};
                    failed.store(true, std::memory_order_relaxed);
                    ok = false;
                    return;
                }
                ++i;
            });
        }
    });
    const auto first =
        std::min_element(failures.begin(), failures.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    // SIZE_MAX marks a thread without a failure; if even the smallest index is that, every line
    // went through.
    return first->first == SIZE_MAX ? platform::Status{} : std::move(first->second);
}

}  // namespace

platform::Result<SavedBox> ReadBoxFile(const std::string& path, unsigned threads,
                                       size_t chunk_bytes) {
    auto t = readBoxText(path, threads, chunk_bytes);
    if (!t) return t.error();
    // Sized before the threads start: each writes its own element, and growing the vector
    // meanwhile would move the others.
    t->box.Ballots.resize(t->first_line.back());
    auto st = eachBallotLine(*t, threads, [&t](size_t, size_t i, size_t begin) {
        return t->decode(t->lineAt(begin), i + 2, t->box.Ballots[i]);
    });
    if (!st) return st.error();
    return std::move(t->box);
}

// Writes the layout that readBoxText expects: the box on the first line, then one ballot per line.
// The text is built completely before the file is opened, so an encoding error leaves an existing
// file untouched.
platform::Status WriteBoxFile(const SavedBox& box, const std::string& path) {
    std::string text;
    text.reserve(512 + box.Ballots.size() * 400);
    if (auto st = json::AppendEncoded(text, box); !st) return st;
    text.push_back('\n');
    for (const auto& b : box.Ballots) {
        if (auto st = json::AppendEncoded(text, b); !st) return st;
        text.push_back('\n');
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk is noticed by the test that follows; testing
    // earlier could miss it.
    out.close();
    if (!out) return platform::Error("cannot write " + path);
    return {};
}

namespace {

// The box's key, ready to verify with, and what is wrong with it.
std::optional<PublicKey> checkKey(const SavedBox& box, RecountResult& r) {
    // Puts every option into the tally at zero, so that options without votes are listed. tally()
    // takes these keys as the list of options that may be counted.
    for (const auto& o : box.VoteCounts) r.Tally[o.OptionID] = 0;
    auto key = ParsePublicKey(box.PublicKey.N, box.PublicKey.E, box.PublicKey.Scheme);
    if (!key) {
        r.Problems.push_back("the public key is unusable: " + key.error().Message());
        return std::nullopt;
    }
    // A wrong fingerprint is noted, but the key is still returned: the ballots are checked with
    // it, and the result shows both findings.
    if (const std::string fp = KeyFingerprint(*key); fp != box.KeyFingerprint) {
        r.Problems.push_back("wrong key: the public key's fingerprint " + fp +
                             " is not the ballot box's " + box.KeyFingerprint);
    }
    return std::move(*key);
}

// The tally of the checked ballots and the box's own figures beside it;
// signature(i) gives ballot i's signature, which is needed again only for
// the rare ballot that is named or whose signature's hash is another's.
// Ballots are shared out among the threads by that hash, so that each
// thread finds the duplicates among its share; an invalid ballot's problem
// is named by the thread its place falls to.
template <class Signature>
void tally(const SavedBox& box, const std::vector<Check>& checks, Signature signature,
           unsigned threads, RecountResult& r) {
    const size_t n = checks.size();
    std::vector<std::int64_t> options;  // ascending
    for (const auto& [id, count] : r.Tally) options.push_back(id);
    struct Share {
        std::vector<std::int64_t> counts;
        std::vector<std::pair<size_t, std::string>> problems;  // by ballot
    };
    // One share per 4096 ballots at most: 10,000 ballots on 8 threads are split into 3 shares.
    const size_t shares =
        std::max<size_t>(1, std::min<size_t>(threadsFor(threads), (n + 4095) / 4096));
    std::vector<Share> done(shares);
    onThreads(shares, [&](size_t s) {
        Share& mine = done[s];
        mine.counts.assign(options.size(), 0);
        // The first valid ballot of each signature, by index: its hash is known.
        const auto hash = [&](size_t i) { return checks[i].signature_hash; };
        const auto same = [&](size_t a, size_t b) {
            // Equal hashes prove nothing alone, so the signatures themselves are compared. The
            // hash goes first because signature() may have to decode a line again.
            return checks[a].signature_hash == checks[b].signature_hash &&
                   stripped(signature(a)) == stripped(signature(b));
        };
        // Holds ballot indexes, not signatures; the two lambdas look up what an index stands for.
        // That keeps memory small and leaves the signatures where they are.
        std::unordered_set<size_t, decltype(hash), decltype(same)> seen(n / shares + 16, hash,
                                                                        same);
        for (size_t i = 0; i < n; ++i) {
            const Check& c = checks[i];
            const bool valid = c.kind == Check::kValid;
            // Every thread walks over all ballots and skips those of other shares. Equal
            // signatures have equal hashes and so land in the same share. Ballots that are not
            // valid have no hash and go by position: with 3 shares, index 7 belongs to share 1.
            if (valid ? (c.signature_hash >> 32) % shares != s : i % shares != s) continue;
            auto problem = [&](const std::string& what) {
                mine.problems.emplace_back(i, ballotName(i, signature(i)) + ": " + what);
            };
            if (c.kind == Check::kNotBelowN) {
                problem("the signature is not below the key's modulus");
                continue;
            }
            if (c.kind == Check::kForOther) {
                problem("counted for option " + std::to_string(c.option) +
                        " but signed for option " + std::to_string(c.signed_for));
                continue;
            }
            if (!valid) {
                problem("the signature does not verify for option " + std::to_string(c.option));
                continue;
            }
            // Indexes come in ascending order, so the earliest ballot of a signature is the one
            // counted and each later one is reported against it.
            auto [first, fresh] = seen.insert(i);
            if (!fresh) {
                problem("duplicates ballot " + std::to_string(*first + 1));
                continue;
            }
            // The position found in `options` is also the place in `counts`, so both must keep the
            // same order. The search needs `options` sorted.
            const auto option = std::lower_bound(options.begin(), options.end(), c.option);
            if (option == options.end() || *option != c.option) {
                problem("option " + std::to_string(c.option) + " is not an option of issue " +
                        std::to_string(box.IssueID));
                continue;
            }
            ++mine.counts[static_cast<size_t>(option - options.begin())];
        }
    });
    std::vector<std::pair<size_t, std::string>> problems;
    for (Share& share : done) {
        for (size_t k = 0; k < options.size(); ++k) {
            // Runs after all threads have been joined, so the sums need no lock.
            r.Tally[options[k]] += share.counts[k];
            r.Valid += share.counts[k];
        }
        std::move(share.problems.begin(), share.problems.end(), std::back_inserter(problems));
    }
    // A ballot has at most one problem, so ordering by index gives the same list for any number of
    // threads.
    std::sort(problems.begin(), problems.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [i, what] : problems) r.Problems.push_back(std::move(what));

    const auto ballots = static_cast<std::int64_t>(n);
    if (ballots != box.VotesCast) {
        r.Problems.push_back("the ballot box holds " + std::to_string(ballots) +
                             " ballots but says " + std::to_string(box.VotesCast) +
                             " votes were cast");
    }
    // Fewer votes than signatures is no problem, since a member may obtain a signature and not
    // cast the vote: 100 issued and 97 cast passes. The larger of the two vote figures is tested,
    // so neither can exceed the signatures unnoticed.
    if (std::max(ballots, box.VotesCast) > box.SignaturesIssued) {
        r.Problems.push_back("more votes (" + std::to_string(std::max(ballots, box.VotesCast)) +
                             ") than blind signatures issued (" +
                             std::to_string(box.SignaturesIssued) + ")");
    }
    for (const auto& o : box.VoteCounts) {
        // checkKey has already entered every one of these options, so the lookup adds nothing to
        // the tally.
        if (const std::int64_t got = r.Tally[o.OptionID]; got != o.VoteCount) {
            r.Problems.push_back("option " + std::to_string(o.OptionID) + ": the server counts " +
                                 std::to_string(o.VoteCount) + ", the ballots give " +
                                 std::to_string(got));
        }
    }
}

}  // namespace

// With an unusable key no ballot is checked: the result holds the key's problem, zeros in the
// tally and the number of ballots, without further complaints that would merely follow from it.
RecountResult Recount(const SavedBox& box, unsigned threads) {
    RecountResult r;
    if (auto key = checkKey(box, r)) {
        const auto signature = [&](size_t i) -> const Bytes& { return box.Ballots[i].Signature; };
        tally(box, checkAll(box, *key, threads), signature, threads, r);
    }
    r.Ballots = static_cast<std::int64_t>(box.Ballots.size());
    return r;
}

platform::Result<RecountedFile> RecountFile(const std::string& path, unsigned threads,
                                            size_t chunk_bytes) {
    auto t = readBoxText(path, threads, chunk_bytes);
    if (!t) return t.error();
    RecountResult r;
    const std::optional<PublicKey> key = checkKey(t->box, r);
    const size_t n = t->first_line.back();
    std::vector<Check> checks(n);
    std::vector<size_t> begins(n);  // of each ballot's line, to read it again
    // Each thread checks a ballot right after decoding its line into a
    // ballot of its own: the line is still in the core's cache, and no
    // ballot is kept.
    struct Worker {
        BoxBallot ballot;
        std::optional<Verifier> verifier;
    };
    // One slot for each thread that eachBallotLine could start, so the thread number is always a
    // valid index. A thread fills its slot at its first line; those that get no work never set up
    // a key.
    std::vector<std::unique_ptr<Worker>> workers(threadsFor(threads));
    auto st = eachBallotLine(*t, threads, [&](size_t thread, size_t i, size_t begin) {
        auto& w = workers[thread];
        if (!w) {
            w = std::make_unique<Worker>();
            if (key) w->verifier.emplace(*key);
        }
        if (auto st = t->decode(t->lineAt(begin), i + 2, w->ballot); !st) return st;
        begins[i] = begin;
        // Decoding goes on without a usable key, so a malformed line still fails the whole file.
        if (w->verifier)
            checks[i] = w->verifier->check(t->box.IssueID, w->ballot, t->box.VoteCounts);
        return platform::Status{};
    });
    if (!st) return st.error();
    if (key) {
        // Decodes the line again from the file's text, which is why `t` must stay intact until
        // tally() is done. It returns by value, as the ballot is local; Recount can hand out
        // references instead.
        const auto signature = [&](size_t i) {
            BoxBallot b;
            (void)t->decode(t->lineAt(begins[i]), i + 2, b);  // decoded once already
            return std::move(b.Signature);
        };
        tally(t->box, checks, signature, threads, r);
    }
    r.Ballots = static_cast<std::int64_t>(n);
    return RecountedFile{std::move(t->box), std::move(r)};
}

std::string TallyTable(const SavedBox& box, const RecountResult& result) {
    std::ostringstream out;
    out << "issue " << box.IssueID << ", key fingerprint " << box.KeyFingerprint << "\n"
        << "blind signatures issued " << box.SignaturesIssued << ", votes cast " << box.VotesCast
        << ", ballots " << result.Ballots << ", valid " << result.Valid << "\n";
    // Wide enough for the longest row: three 20-character numbers, the spaces between them, "
    // differs" and the newline come to 72.
    char line[96];
    std::snprintf(line, sizeof line, "%12s %12s %12s\n", "option", "server", "recount");
    out << line;
    for (const auto& o : box.VoteCounts) {
        // Looked up with find because the result is const. An option missing from the tally is
        // shown with 0 and marked as differing, even if the server's count is 0 as well.
        const auto it = result.Tally.find(o.OptionID);
        std::snprintf(line, sizeof line, "%12lld %12lld %12lld%s\n",
                      static_cast<long long>(o.OptionID), static_cast<long long>(o.VoteCount),
                      static_cast<long long>(it == result.Tally.end() ? 0 : it->second),
                      it != result.Tally.end() && it->second == o.VoteCount ? "" : "  differs");
        out << line;
    }
    return out.str();
}

}  // namespace vote
