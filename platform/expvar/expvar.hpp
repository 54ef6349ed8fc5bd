#pragma once
// A process-wide registry of named metrics, served as one JSON document: "{",
// then one `"name": value` line per metric sorted by name, then "}".
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform::expvar {

// A metric; safe for concurrent use.
class Var {
  public:
    virtual ~Var() = default;
    // Appends the value as JSON.
    virtual void AppendJSON(std::string& out) const = 0;
    // The value as JSON.
    [[nodiscard]] std::string String() const;
};

class Int final : public Var {
  public:
    void Add(int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
    [[nodiscard]] int64_t Value() const { return value_.load(std::memory_order_relaxed); }
    void AppendJSON(std::string& out) const override;

  private:
    std::atomic<int64_t> value_{0};
};

class Float final : public Var {
  public:
    void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
    void Set(double value) { value_.store(value, std::memory_order_relaxed); }
    [[nodiscard]] double Value() const { return value_.load(std::memory_order_relaxed); }
    // The shortest text that reads back as the same number ("0.5", "1e+06").
    void AppendJSON(std::string& out) const override;

  private:
    std::atomic<double> value_{0};
};

// A text, written as a JSON string.
class Text final : public Var {
  public:
    void Set(std::string value);
    [[nodiscard]] std::string Value() const;
    void AppendJSON(std::string& out) const override;

  private:
    mutable std::mutex mu_;
    std::string value_;
};

// Named metrics of its own, written as {"key": value, "key2": value2} sorted by key.
class Map final : public Var {
  public:
    [[nodiscard]] std::shared_ptr<Var> Get(std::string_view key) const;
    void Set(std::string key, std::shared_ptr<Var> value);
    // Adds to the Int under `key`, made at 0 the first time; a key holding
    // another kind of Var is left alone.
    void Add(std::string_view key, int64_t delta);
    // The same for a Float.
    void AddFloat(std::string_view key, double delta);
    void Delete(std::string_view key);
    // Calls `fn` for each entry in key order.
    void Do(const std::function<void(std::string_view key, const Var& value)>& fn) const;
    void AppendJSON(std::string& out) const override;

  private:
    template <class V, class D>
    void add(std::string_view key, D delta);

    mutable std::shared_mutex mu_;
    std::map<std::string, std::shared_ptr<Var>, std::less<>> items_;
};

// A value computed each time the document is written; `fn` returns JSON text.
class Func final : public Var {
  public:
    explicit Func(std::function<std::string()> fn) : fn_(std::move(fn)) {}
    void AppendJSON(std::string& out) const override { out += fn_(); }

  private:
    std::function<std::string()> fn_;
};

// Publishing a name twice is a programming fault and throws std::logic_error.
void Publish(std::string name, std::shared_ptr<Var> var);
// The Var published under `name`, or nullptr.
[[nodiscard]] std::shared_ptr<Var> Get(std::string_view name);
// Makes and publishes a Var of the kind.
std::shared_ptr<Int> NewInt(std::string name);
std::shared_ptr<Float> NewFloat(std::string name);
std::shared_ptr<Text> NewText(std::string name);
std::shared_ptr<Map> NewMap(std::string name);
// Calls `fn` for each published Var in name order.
void Do(const std::function<void(std::string_view name, const Var& var)>& fn);

// Appends the document: "{\n", the members joined by ",\n", "\n}\n".
void WriteDocument(std::string& out);
[[nodiscard]] std::string Document();
// Answers 200 with the document as "application/json; charset=utf-8".
[[nodiscard]] http::Handler Handler();

// Empties the registry, so that each test can publish its own names.
void ResetForTesting();

}  // namespace platform::expvar
