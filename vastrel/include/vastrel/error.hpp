// The one error type of the archive library. Failures of the facilities underneath are kept as their
// display text only, so an ArchiveError can be logged and moved between threads freely.
#pragma once

#include <ostream>
#include <string>

namespace vastrel {

struct ArchiveError {
    enum class Kind {
        AssetNotFound,
        AssetHashNotFound,
        HashMismatch,
        IoFailure,
        ParseFailure,
        PoisonedLock,
        RepositoryFailure,
        UnexpectedFailure,
        UnsupportedExtractor,
        UnsupportedHasher,
        UnsupportedMatcher,
        UnsupportedRepository,
        VersionNotFound,
    };

    Kind kind = Kind::UnexpectedFailure;
    std::string text;    // the payload: a message, a name, a URL or the archive's digest
    std::string second;  // HashMismatch only: the expected digest

    static ArchiveError asset_not_found() { return {Kind::AssetNotFound, {}, {}}; }
    static ArchiveError asset_hash_not_found(std::string name) {
        return {Kind::AssetHashNotFound, std::move(name), {}};
    }
    static ArchiveError hash_mismatch(std::string archive, std::string expected) {
        return {Kind::HashMismatch, std::move(archive), std::move(expected)};
    }
    static ArchiveError io(std::string message) { return {Kind::IoFailure, std::move(message), {}}; }
    static ArchiveError parse(std::string message) { return {Kind::ParseFailure, std::move(message), {}}; }
    static ArchiveError poisoned_lock() {
        return {Kind::PoisonedLock, "poisoned lock: another task failed inside", {}};
    }
    static ArchiveError repository(std::string message) {
        return {Kind::RepositoryFailure, std::move(message), {}};
    }
    static ArchiveError unexpected(std::string message) {
        return {Kind::UnexpectedFailure, std::move(message), {}};
    }
    static ArchiveError unsupported_extractor(std::string url) {
        return {Kind::UnsupportedExtractor, std::move(url), {}};
    }
    static ArchiveError unsupported_hasher(std::string url) {
        return {Kind::UnsupportedHasher, std::move(url), {}};
    }
    static ArchiveError unsupported_matcher(std::string url) {
        return {Kind::UnsupportedMatcher, std::move(url), {}};
    }
    static ArchiveError unsupported_repository(std::string url) {
        return {Kind::UnsupportedRepository, std::move(url), {}};
    }
    static ArchiveError version_not_found(std::string req) {
        return {Kind::VersionNotFound, std::move(req), {}};
    }

    std::string to_string() const;
    friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

std::ostream& operator<<(std::ostream& os, const ArchiveError& e);

}  // namespace vastrel
