// The cluster operations as tasks of the async runtime: each runs on the blocking pool, since pg_ctl,
// initdb, unpacking and the database client all wait synchronously. The handle must outlive the task and
// be used by one task at a time.
// The work and its result are named locals, not temporaries inside co_await, whose lifetime GCC 12
// mishandles.
#pragma once

#include "common/async.hpp"
#include "postgresql_embedded/pg_embedded.hpp"

namespace postgresql_embedded::async {

inline boost::asio::awaitable<tl::expected<void, PgError>> setup(PgEmbedded& pg) {
    auto work = [&pg] { return pg.setup(); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<tl::expected<void, PgError>> install(PgEmbedded& pg) {
    auto work = [&pg] { return pg.install(); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<tl::expected<void, PgError>> initialize(PgEmbedded& pg) {
    auto work = [&pg] { return pg.initialize(); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<tl::expected<void, PgError>> start(PgEmbedded& pg) {
    auto work = [&pg] { return pg.start(); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<tl::expected<void, PgError>> stop(PgEmbedded& pg) {
    auto work = [&pg] { return pg.stop(); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<PgStatus> status(const PgEmbedded& pg) {
    auto work = [&pg] { return pg.status(); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<tl::expected<bool, PgError>> database_exists(const PgEmbedded& pg,
                                                                           std::string name) {
    auto work = [&pg, name = std::move(name)] { return pg.database_exists(name); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}
inline boost::asio::awaitable<tl::expected<void, PgError>> create_database(const PgEmbedded& pg,
                                                                           std::string name) {
    auto work = [&pg, name = std::move(name)] { return pg.create_database(name); };
    auto result = co_await common::blocking(std::move(work));
    co_return result;
}

}  // namespace postgresql_embedded::async
