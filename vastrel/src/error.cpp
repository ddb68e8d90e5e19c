/*
 * Turns an ArchiveError into the message shown to users and test output, choosing the wording by
 * its kind and filling in the stored text.
 */
#include "vastrel/error.hpp"

namespace vastrel {

std::string ArchiveError::to_string() const {
    switch (kind) {
        case Kind::AssetNotFound:
            return "asset not found";
        case Kind::AssetHashNotFound:
            return "asset hash not found for asset '" + text + "'";
        // text holds the computed hash and second the published one, so swapping them would blame
        // the wrong side.
        case Kind::HashMismatch:
            return "Archive hash [" + text + "] does not match expected hash [" + second + "]";
        // For these kinds text is already the full message.
        case Kind::IoFailure:
        case Kind::ParseFailure:
        case Kind::RepositoryFailure:
        case Kind::UnexpectedFailure:
            return text;
        case Kind::PoisonedLock:
            return "poisoned lock '" + text + "'";
        case Kind::UnsupportedExtractor:
            return "unsupported extractor for '" + text + "'";
        case Kind::UnsupportedHasher:
            return "unsupported hasher for '" + text + "'";
        case Kind::UnsupportedMatcher:
            return "unsupported matcher for '" + text + "'";
        case Kind::UnsupportedRepository:
            return "unsupported repository for '" + text + "'";
        case Kind::VersionNotFound:
            return "version not found for '" + text + "'";
    }
    // Reached only if kind holds a value without a case above.
    return text;
}

std::ostream& operator<<(std::ostream& os, const ArchiveError& e) {
    return os << e.to_string();
}

}  // namespace vastrel
