/*
 * Keeps four process-wide tables that map a release URL to the code that handles it: repository
 * constructors, asset matchers, extractors and hashers. Each table starts with one built-in entry
 * for the default releases URL, and callers can register more. A lookup walks the entries under
 * the table's mutex, asks each predicate in turn and uses the target of the first that says yes,
 * or returns the "unsupported" error if none does. An exception during a walk marks that table as
 * poisoned, and later lookups and registrations on it return an error.
 */
#include "vastrel/registry.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vastrel/github.hpp"
#include "vastrel/vastrel.hpp"

namespace vastrel {
namespace {

// A shared_mutex can be neither copied nor moved, so entries hold cells through shared_ptr; that
// lets the vector shift them when one is inserted at the front.
template <class T>
struct Cell {
    explicit Cell(T v) : value(std::move(v)) {}
    mutable std::shared_mutex lock;
    T value;
};

template <class Pred, class Target>
struct Registry {
    struct Entry {
        std::shared_ptr<Cell<Pred>> predicate;
        std::shared_ptr<Cell<Target>> target;
    };
    std::mutex mutex;
    bool poisoned = false;  // set when a lookup ended by an exception while it held the mutex
    std::vector<Entry> entries;

    // New entries go to the front, so a later registration wins over an earlier or built-in one
    // that accepts the same URL. Takes no lock itself: register_entry holds the mutex, and the
    // built-in entries are added before the table can be reached by others.
    void add(Pred predicate, Target target) {
        entries.insert(entries.begin(), Entry{std::make_shared<Cell<Pred>>(std::move(predicate)),
                                              std::make_shared<Cell<Target>>(std::move(target))});
    }

    // Both callbacks run while the mutex is held, so a predicate or repository constructor must
    // not look up or register in the same table, or it would block on itself. The return type is
    // whatever on_hit returns, which must be an expected carrying ArchiveError.
    template <class Ask, class OnHit>
    auto walk(Ask&& ask, OnHit&& on_hit, ArchiveError none)
        -> decltype(on_hit(std::declval<const Target&>())) {
        std::unique_lock guard(mutex);
        if (poisoned)
            return tl::unexpected(ArchiveError::poisoned_lock());
        try {
            for (const auto& entry : entries) {
                std::shared_lock predicate_lock(entry.predicate->lock);
                const auto yes = ask(entry.predicate->value);
                // A predicate that reports an error ends the walk; entries behind it are not
                // asked.
                if (!yes)
                    return tl::unexpected(yes.error());
                if (!*yes)
                    continue;
                std::shared_lock target_lock(entry.target->lock);
                return on_hit(entry.target->value);
            }
        } catch (...) {
            // Set while the mutex is still held, so the next caller to get it already sees the
            // flag. Errors returned as values do not poison the table.
            poisoned = true;
            throw;
        }
        return tl::unexpected(std::move(none));
    }

    [[nodiscard]] tl::expected<void, ArchiveError> register_entry(Pred predicate, Target target) {
        std::unique_lock guard(mutex);
        if (poisoned)
            return tl::unexpected(ArchiveError::poisoned_lock());
        add(std::move(predicate), std::move(target));
        return {};
    }
};

using Repositories = Registry<UrlPredicate, RepositoryConstructor>;
using Matchers = Registry<UrlPredicate, MatcherFn>;
using Extractors = Registry<UrlPredicate, ExtractorFn>;
using Hashers = Registry<HasherPredicate, HasherFn>;

// A prefix test, so longer URLs that begin with the default are accepted as well.
bool begins_with_default(const std::string& url) {
    return url.starts_with(kDefaultReleasesUrl);
}

// The instances are built once, on first use, and live until the process ends.
Repositories& repositories() {
    // The table is allocated with new and never deleted, so lookups made during static destruction
    // still find it. Initialisation of a function-local static is thread-safe.
    static Repositories& instance = *[] {
        auto* r = new Repositories;
        r->add(
            [](const std::string& url) -> tl::expected<bool, ArchiveError> {
                return begins_with_default(url);
            },
            [](const std::string& url) -> tl::expected<std::unique_ptr<Repository>, ArchiveError> {
                auto repo = GitHub::create(url);
                if (!repo)
                    return tl::unexpected(repo.error());
                return std::make_unique<GitHub>(std::move(*repo));
            });
        return r;
    }();
    return instance;
}

Matchers& matchers() {
    static Matchers& instance = *[] {
        auto* r = new Matchers;
        r->add(
            [](const std::string& url) -> tl::expected<bool, ArchiveError> {
                // Needs the exact URL, while the other three tables accept a prefix. A longer URL
                // therefore finds a built-in repository and extractor but no built-in matcher.
                return url == kDefaultReleasesUrl;
            },
            &asset_matcher);
        return r;
    }();
    return instance;
}

Extractors& extractors() {
    static Extractors& instance = *[] {
        auto* r = new Extractors;
        r->add(
            [](const std::string& url) -> tl::expected<bool, ArchiveError> {
                return begins_with_default(url);
            },
            &razorud_extract);
        return r;
    }();
    return instance;
}

Hashers& hashers() {
    static Hashers& instance = *[] {
        auto* r = new Hashers;
        r->add(
            [](const std::string& url, const std::string& extension) -> tl::expected<bool, ArchiveError> {
                // The extension is compared as it stands, without a dot and in lower case:
                // "sha256" matches, ".sha256" does not.
                return begins_with_default(url) && extension == "sha256";
            },
            &sha256_hasher);
        return r;
    }();
    return instance;
}

}  // namespace

// The constructor runs inside the walk, so its own error is returned as it is and an exception
// from it poisons the table. The "unsupported" error is built up front, whether or not it is
// needed.
tl::expected<std::unique_ptr<Repository>, ArchiveError> repository_registry_get(const std::string& url) {
    return repositories().walk([&](const UrlPredicate& p) { return p(url); },
                               [&](const RepositoryConstructor& make) { return make(url); },
                               ArchiveError::unsupported_repository(url));
}

// Hands out a copy of the function, so the caller runs it after the mutex has been released. The
// extractor and hasher lookups do the same.
tl::expected<MatcherFn, ArchiveError> matcher_registry_get(const std::string& url) {
    return matchers().walk([&](const UrlPredicate& p) { return p(url); },
                           [](MatcherFn f) -> tl::expected<MatcherFn, ArchiveError> { return f; },
                           ArchiveError::unsupported_matcher(url));
}

tl::expected<ExtractorFn, ArchiveError> extractor_registry_get(const std::string& url) {
    return extractors().walk([&](const UrlPredicate& p) { return p(url); },
                             [](ExtractorFn f) -> tl::expected<ExtractorFn, ArchiveError> { return f; },
                             ArchiveError::unsupported_extractor(url));
}

// The predicate sees both URL and extension, but the error for a miss is built from the URL alone.
tl::expected<HasherFn, ArchiveError> hasher_registry_get(const std::string& url,
                                                         const std::string& extension) {
    return hashers().walk([&](const HasherPredicate& p) { return p(url, extension); },
                          [](HasherFn f) -> tl::expected<HasherFn, ArchiveError> { return f; },
                          ArchiveError::unsupported_hasher(url));
}

// This and the three functions below affect lookups that start after they return. Entries cannot
// be removed again, only shadowed by newer ones.
tl::expected<void, ArchiveError> repository_registry_register(UrlPredicate predicate,
                                                              RepositoryConstructor constructor) {
    return repositories().register_entry(std::move(predicate), std::move(constructor));
}
tl::expected<void, ArchiveError> matcher_registry_register(UrlPredicate predicate, MatcherFn matcher) {
    return matchers().register_entry(std::move(predicate), matcher);
}
tl::expected<void, ArchiveError> extractor_registry_register(UrlPredicate predicate, ExtractorFn extractor) {
    return extractors().register_entry(std::move(predicate), extractor);
}
tl::expected<void, ArchiveError> hasher_registry_register(HasherPredicate predicate, HasherFn hasher) {
    return hashers().register_entry(std::move(predicate), hasher);
}

}  // namespace vastrel
