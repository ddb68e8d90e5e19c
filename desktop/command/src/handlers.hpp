// The command bodies behind the dispatch table; each reads its own arguments in order.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/commands.hpp"
#include "host/app.hpp"

namespace command::handlers {

using Reply = boost::asio::awaitable<Answer>;

Reply tessary(const host::Invocation& inv);
Reply services(const host::Invocation& inv);
Reply rename_and_classify(const host::Invocation& inv);
Reply embedding_dirs(const host::Invocation& inv);
Reply file_rename(const host::Invocation& inv);
Reply mv_file(const host::Invocation& inv);
Reply get_kel_config(const host::Invocation& inv);
Reply update_kel_config(const host::Invocation& inv);
Reply set_model(const host::Invocation& inv);
Reply get_model(const host::Invocation& inv);
Reply embedding_alive(const host::Invocation& inv);
Reply create_collection(const host::Invocation& inv);
Reply upload_file(const host::Invocation& inv);
Reply export_logs(const host::Invocation& inv);
Reply ui_event(const host::Invocation& inv);

// The managed state T, or the state-missing text naming `parameter`.
template <class T>
tl::expected<std::shared_ptr<T>, std::string> injected(const host::Invocation& inv,
                                                       std::string_view parameter) {
    auto state = inv.app.try_state<T>();
    if (!state) {
        return tl::unexpected(state_missing(inv.command, parameter));
    }
    return state;
}

// The channel argument under `key`.
tl::expected<host::Channel, std::string> channel_arg(const host::Invocation& inv, std::string_view key);

}  // namespace command::handlers
