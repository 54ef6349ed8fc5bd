/*
 * Looks up headers, path parameters and per-request values by scanning vectors in order, and pulls
 * a request body on demand from body_source into the request's own buffer. Header names match
 * without case, parameter names exactly, and values by key address. The views and pointers
 * returned refer to stored elements, so changing the container can invalidate them.
 */
#include "platform/http/handler.hpp"

#include <algorithm>

namespace platform::http {

namespace {

// Folds only A to Z, whatever the locale. Other bytes must be identical: '[' and '{' also differ
// by 32 but stay distinct.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x == y) continue;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (equalFold(n, name)) return v;
    }
    // A field with an empty value gives the same result; Has tells the two apart.
    return {};
}

bool Header::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return equalFold(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_) {
        if (equalFold(n, name)) out.emplace_back(v);
    }
    return out;
}

void Header::Set(std::string_view name, std::string_view value) {
    // Keep the first field's position so that headers stay in a stable order.
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return equalFold(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    // The stored spelling of the name stays; only the value changes.
    first->second.assign(value);
    fields_.erase(std::remove_if(first + 1, fields_.end(),
                                 [&](const Field& f) { return equalFold(f.first, name); }),
                  fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const Field& f) { return equalFold(f.first, name); }),
                  fields_.end());
}

std::string_view Params::Get(std::string_view name) const {
    for (const auto& [n, v] : items_) {
        if (n == name) return v;
    }
    return {};
}

Result<std::string_view> Request::ReadBody(size_t limit) {
    // The test is <= so that one more read follows when exactly `limit` bytes are held; this
    // separates a body of that size from a longer one. The view can therefore exceed `limit`, and
    // the caller must compare its size.
    while (body_source != nullptr && body_.size() <= limit) {
        auto more = body_source->ReadSome(body_);
        if (!more) return more.error();
        // With the source cleared, later calls return the buffered bytes without reading again.
        if (!*more) body_source = nullptr;
    }
    return std::string_view(body_);
}

void Request::SetValue(const void* key, std::any value) {
    for (auto& [k, v] : values_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    values_.emplace_back(key, std::move(value));
}

const std::any* Request::Value(const void* key) const {
    for (const auto& [k, v] : values_) {
        if (k == key) return &v;
    }
    return nullptr;
}

}  // namespace platform::http
