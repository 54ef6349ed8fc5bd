/*
 * Keeps one process-wide table of named metrics and renders it as a JSON object. Publishing and
 * resetting lock the table exclusively, while lookups and listings share the lock. Listings walk a
 * copy of the entries that shares ownership of the metrics, so one dropped from the table
 * meanwhile lives until the walk ends. Metrics are read one after another, so a document is not a
 * snapshot of a single moment across them.
 */
#include "platform/expvar/expvar.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/json/escape.hpp"

namespace platform::expvar {

namespace {

// The lock guards the map alone, not the metrics in it. std::less<> lets a string_view be looked
// up without building a std::string.
struct Registry {
    std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<Var>, std::less<>> vars;
};

Registry& registry() {
    // A function-local static is initialised once, on first use and thread-safely, so metrics may
    // be published from static initialisers of other source files.
    static auto* r = new Registry;  // never destroyed: metrics may be read until exit
    return *r;
}

// A copy of the entries, so that no lock is held while values are computed.
std::vector<std::pair<std::string, std::shared_ptr<Var>>> snapshot() {
    Registry& r = registry();
    const std::shared_lock lock(r.mu);
    return {r.vars.begin(), r.vars.end()};
}

template <class V>
std::shared_ptr<V> publishNew(std::string name) {
    // If Publish throws because the name is taken, this share is the last one and the new metric
    // is freed.
    auto v = std::make_shared<V>();
    Publish(std::move(name), v);
    return v;
}

}  // namespace

std::string Var::String() const {
    std::string out;
    AppendJSON(out);
    return out;
}

void Int::AppendJSON(std::string& out) const {
    // The longest value, -9223372036854775808, has 20 characters, so to_chars always has room; no
    // terminator is written or needed.
    char buf[24];
    const char* end = std::to_chars(buf, buf + sizeof buf, Value()).ptr;
    out.append(static_cast<const char*>(buf), end);
}

void Float::AppendJSON(std::string& out) const { platform::AppendFloat(out, Value(), 6); }

void Text::Set(std::string value) {
    const std::lock_guard lock(mu_);
    value_ = std::move(value);
}

std::string Text::Value() const {
    // The copy is made under the lock; a returned reference would be read after its release, while
    // Set may be writing.
    const std::lock_guard lock(mu_);
    return value_;
}

void Text::AppendJSON(std::string& out) const {
    const std::lock_guard lock(mu_);
    json::AppendQuoted(out, value_);
}

std::shared_ptr<Var> Map::Get(std::string_view key) const {
    const std::shared_lock lock(mu_);
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
}

// Replaces an entry of any kind. The value must not be null, because Do dereferences it.
void Map::Set(std::string key, std::shared_ptr<Var> value) {
    const std::unique_lock lock(mu_);
    items_.insert_or_assign(std::move(key), std::move(value));
}

template <class V, class D>
void Map::add(std::string_view key, D delta) {
    {
        // The common case: the key exists and its value is atomic itself.
        const std::shared_lock lock(mu_);
        if (auto it = items_.find(key); it != items_.end()) {
            if (auto* v = dynamic_cast<V*>(it->second.get())) v->Add(delta);
            return;
        }
    }
    const std::unique_lock lock(mu_);
    // Looks again, since another thread may have made the key between the two locks. When two
    // threads first add 1 to a key, one creates it, the other finds it, and the total is 2.
    auto it = items_.find(key);
    if (it == items_.end()) it = items_.emplace(std::string(key), std::make_shared<V>()).first;
    if (auto* v = dynamic_cast<V*>(it->second.get())) v->Add(delta);
}

void Map::Add(std::string_view key, int64_t delta) { add<Int>(key, delta); }

void Map::AddFloat(std::string_view key, double delta) { add<Float>(key, delta); }

void Map::Delete(std::string_view key) {
    const std::unique_lock lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) items_.erase(it);
}

void Map::Do(const std::function<void(std::string_view, const Var&)>& fn) const {
    // A copy, so that `fn` may use the map itself.
    std::vector<std::pair<std::string, std::shared_ptr<Var>>> items;
    {
        const std::shared_lock lock(mu_);
        items.assign(items_.begin(), items_.end());
    }
    // Entries deleted since the copy was taken are still passed to the callback.
    for (const auto& [key, value] : items) fn(key, *value);
}

void Map::AppendJSON(std::string& out) const {
    out += '{';
    bool first = true;
    Do([&](std::string_view key, const Var& value) {
        if (!first) out += ", ";
        first = false;
        json::AppendQuoted(out, key);
        out += ": ";
        value.AppendJSON(out);
    });
    out += '}';
}

void Publish(std::string name, std::shared_ptr<Var> var) {
    Registry& r = registry();
    const std::unique_lock lock(r.mu);
    // Check and insert share one exclusive lock, so two publishers of the same name cannot both
    // succeed.
    if (r.vars.contains(name)) throw std::logic_error("Reuse of exported var name: " + name);
    r.vars.emplace(std::move(name), std::move(var));
}

std::shared_ptr<Var> Get(std::string_view name) {
    Registry& r = registry();
    const std::shared_lock lock(r.mu);
    auto it = r.vars.find(name);
    return it == r.vars.end() ? nullptr : it->second;
}

std::shared_ptr<Int> NewInt(std::string name) { return publishNew<Int>(std::move(name)); }
std::shared_ptr<Float> NewFloat(std::string name) { return publishNew<Float>(std::move(name)); }
std::shared_ptr<Text> NewText(std::string name) { return publishNew<Text>(std::move(name)); }
std::shared_ptr<Map> NewMap(std::string name) { return publishNew<Map>(std::move(name)); }

void Do(const std::function<void(std::string_view, const Var&)>& fn) {
    // No lock is held during the callback, so it may itself publish or look up metrics.
    for (const auto& [name, var] : snapshot()) fn(name, *var);
}

void WriteDocument(std::string& out) {
    out += "{\n";
    bool first = true;
    for (const auto& [name, var] : snapshot()) {
        if (!first) out += ",\n";
        first = false;
        json::AppendQuoted(out, name);
        out += ": ";
        var->AppendJSON(out);
    }
    // With nothing published the document is "{\n\n}\n", still a valid empty object.
    out += "\n}\n";
}

std::string Document() {
    std::string out;
    WriteDocument(out);
    return out;
}

http::Handler Handler() {
    return [](http::ResponseWriter& w, http::Request&) {
        std::string body;
        WriteDocument(body);
        // Set before the body is written, since headers precede the body in an HTTP response.
        w.Headers().Set("Content-Type", "application/json; charset=utf-8");
        (void)w.Write(body);
    };
}

void ResetForTesting() {
    Registry& r = registry();
    const std::unique_lock lock(r.mu);
    // Drops only the registry's shares; a metric whose pointer a caller still holds keeps working
    // but is no longer listed.
    r.vars.clear();
}

}  // namespace platform::expvar
