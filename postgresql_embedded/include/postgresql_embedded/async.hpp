// The cluster operations as tasks of the async runtime: each runs on the blocking pool, since pg_ctl,
// initdb, unpacking and the database client all wait synchronously. The handle must outlive the task and
// be used by one task at a time.
#pragma once

#include <type_traits>

#include "common/async.hpp"
#include "postgresql_embedded/pg_embedded.hpp"

namespace postgresql_embedded::async {

namespace detail {
// The work and its result are named locals, not temporaries inside co_await, whose lifetime GCC 12
// mishandles.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> on_blocking_pool(Fn fn) {
    auto result = co_await common::blocking(std::move(fn));
    co_return result;
}
}  // namespace detail

inline auto setup(PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.setup(); });
}
inline auto install(PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.install(); });
}
inline auto initialize(PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.initialize(); });
}
inline auto start(PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.start(); });
}
inline auto stop(PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.stop(); });
}
inline auto status(const PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.status(); });
}
// The cluster's own server runs and answers.
inline auto running_and_answering(const PgEmbedded& pg) {
    return detail::on_blocking_pool([&pg] { return pg.is_running() && pg.answers(); });
}
inline auto database_exists(const PgEmbedded& pg, std::string name) {
    return detail::on_blocking_pool([&pg, name = std::move(name)] { return pg.database_exists(name); });
}
inline auto create_database(const PgEmbedded& pg, std::string name) {
    return detail::on_blocking_pool([&pg, name = std::move(name)] { return pg.create_database(name); });
}

}  // namespace postgresql_embedded::async
