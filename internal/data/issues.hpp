#pragma once
// Issues put to the vote, each with its own RSA key, and their options.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/crypto/rsa.hpp"
#include "internal/crypto/scheme.hpp"
#include "internal/crypto/seal.hpp"
#include "internal/data/filters.hpp"
#include "internal/validator/validator.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/json/types.hpp"
#include "platform/pg/pg.hpp"

namespace data {

struct Issue {
    std::int64_t ID = 0;
    std::string Title{};
    std::string Description{};
    platform::Time StartTime{};
    platform::Time EndTime{};
    std::vector<std::uint8_t> N{};  // never serialised; modulus, big-endian
    std::int64_t E = 0;             // never serialised; public exponent
    // Never serialised; PKCS #1 PEM text, or that text sealed (crypto::IsSealed).
    // Only GetForSigning reads it.
    std::vector<std::uint8_t> PrivatePem{};
    // Never serialised; the blind-signature scheme of the key, fixed at
    // creation (crypto::SchemeName).
    std::string Scheme{crypto::kSchemeRaw};
    platform::Time Created{};
    std::int32_t Version = 0;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(
            json::Field("id", &Issue::ID), json::Field("title", &Issue::Title),
            json::Field("description", &Issue::Description),
            json::Field("start_time", &Issue::StartTime), json::Field("end_time", &Issue::EndTime),
            json::Field("created", &Issue::Created), json::Field("version", &Issue::Version));
    }
};

struct Option {
    std::int64_t ID = 0;
    std::int64_t IssueID = 0;
    std::string Label{};
    platform::Time Created{};
    std::int64_t Version = 0;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(
            json::Field("id", &Option::ID), json::Field("issue_id", &Option::IssueID),
            json::Field("label", &Option::Label), json::Field("created", &Option::Created),
            json::Field("version", &Option::Version));
    }
};

// Changes to an issue; an absent (or JSON null) value keeps the stored one.
struct IssueChanges {
    std::optional<std::string> Title{};
    std::optional<std::string> Description{};
    std::optional<platform::Time> StartTime{};
    std::optional<platform::Time> EndTime{};

    void ApplyTo(Issue& issue) &&;

    static constexpr auto JsonFields() {
        namespace json = platform::json;
        return std::make_tuple(json::Field("title", &IssueChanges::Title),
                               json::Field("description", &IssueChanges::Description),
                               json::Field("start_time", &IssueChanges::StartTime),
                               json::Field("end_time", &IssueChanges::EndTime));
    }
};

void ValidateIssue(validator::Validator& v, const Issue& issue);

// The sort values an issue list accepts.
const std::vector<std::string>& IssueSortSafelist();
void ValidateOption(validator::Validator& v, const Option& option);

// The first PEM block of `pem` as a PKCS #1 RSA private key ("failed to decode
// PEM block" when there is none).
[[nodiscard]] platform::Result<crypto::RSAPrivateKey> parsePrivateKey(
    std::span<const std::uint8_t> pem);

// The columns of a listed issue, from column `first` on: id, title,
// description, start_time, end_time, created, version (both schemas have them).
platform::Status ScanListedIssue(const platform::pg::Row& row, int first, Issue& issue);

// Reads the eleven columns of an issue from column `first` on: id, title,
// description, start_time, end_time, rsa_n, rsa_e, rsa_private_pem, created,
// version, scheme (for statements of other models that read an issue too).
platform::Status ScanIssue(const platform::pg::Row& row, int first, Issue& issue);

struct IssueModel {
    std::shared_ptr<platform::pg::Pool> DB;
    // Set: private keys are stored sealed under it (-key-seal-file).
    std::shared_ptr<const crypto::SealKey> Seal{};

    // The issue and its options in one transaction, options in list order;
    // fills ids, creation times and versions. Nothing stays on failure. With
    // Seal the PEM text is stored sealed, and PrivatePem holds what is stored.
    platform::Status InsertWithOptions(Issue& issue, std::vector<Option>& options) const;
    // Everything but the private key (PrivatePem stays empty).
    [[nodiscard]] platform::Result<Issue> Get(std::int64_t id) const;
    // With the private key as stored: for making a blind signature only.
    [[nodiscard]] platform::Result<Issue> GetForSigning(std::int64_t id) const;
    // Title, description and period; the key columns never change.
    // ErrEditConflict when the version no longer matches; raises Version.
    platform::Status Update(Issue& issue) const;
    platform::Status Delete(std::int64_t id) const;
    // Start-up's check of the stored keys against Seal: an error when a
    // sealed key exists and Seal is unset or does not open it.
    platform::Status CheckSealedKeys() const;
    // Seals every key still stored as PEM text under Seal, in one
    // transaction; how many it sealed.
    [[nodiscard]] platform::Result<std::int64_t> SealStoredKeys() const;
    // Issues whose title holds every word of `search` (any order and case);
    // an empty search matches all. N, E and PrivatePem stay empty.
    [[nodiscard]] platform::Result<std::pair<std::vector<Issue>, Metadata>> GetAll(
        std::string_view search, const Filters& filters) const;
};

struct OptionModel {
    std::shared_ptr<platform::pg::Pool> DB;

    // In ascending id order; empty (no error) for an unknown issue.
    [[nodiscard]] platform::Result<std::vector<Option>> GetAllForIssue(std::int64_t issue_id) const;
};

}  // namespace data
