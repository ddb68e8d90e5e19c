/*
 * Routes an invocation to the handler of its command and passes the answer back. `dispatch` finds
 * the command in a fixed table by exact name and moves the invocation into a task, which awaits
 * the handler and then resolves or rejects through the invocation's responder. The helpers word
 * the error for missing state and turn a raw argument into a channel.
 */
#include "command/commands.hpp"

#include "common/async/runtime.hpp"
#include "handlers.hpp"

namespace command {

namespace {

using Handler = handlers::Reply (*)(const host::Invocation&);

struct Entry {
    std::string_view name;
    Handler handler;
};

constexpr Entry kTable[] = {
    {"tessary", handlers::tessary},
    {"services", handlers::services},
    {"rename_and_classify", handlers::rename_and_classify},
    {"embedding_dirs", handlers::embedding_dirs},
    {"file_rename", handlers::file_rename},
    {"mv_file", handlers::mv_file},
    {"get_kel_config", handlers::get_kel_config},
    {"update_kel_config", handlers::update_kel_config},
    {"set_model", handlers::set_model},
    {"get_model", handlers::get_model},
    {"embedding_alive", handlers::embedding_alive},
    {"create_collection", handlers::create_collection},
    {"upload_file", handlers::upload_file},
    {"export_logs", handlers::export_logs},
    {"ui_event", handlers::ui_event},
};
// Compares the counts only, so an entry missing from one list fails to compile while a name
// spelled differently does not.
static_assert(std::size(kTable) == kCommandNames.size());

}  // namespace

std::string state_missing(std::string_view command, std::string_view parameter) {
    return "state `" + std::string(parameter) + "` of command `" + std::string(command) +
           "` is not available yet";
}

namespace handlers {

tl::expected<host::Channel, std::string> channel_arg(const host::Invocation& inv, std::string_view key) {
    auto raw = inv.raw_arg(key);
    if (!raw) {
        return tl::unexpected(raw.error());
    }
    auto channel = host::Channel::from_arg(inv.app, **raw);
    if (!channel) {
        return tl::unexpected(inv.invalid_arg(key, channel.error()));
    }
    return channel;
}

}  // namespace handlers

bool dispatch(host::Invocation& invocation) {
    for (const auto& entry : kTable) {
        if (entry.name != invocation.command) {
            continue;
        }
        // From here the closure owns the invocation and must outlive the coroutine, which reads
        // both captures from it. Without a match the caller's invocation stays untouched.
        common::spawn(
            [inv = std::move(invocation), handler = entry.handler]() -> boost::asio::awaitable<void> {
                Answer answer = co_await handler(inv);
                if (answer) {
                    inv.responder.resolve_ordered(*answer);
                } else {
                    inv.responder.reject(answer.error());
                }
            });
        return true;
    }
    return false;
}

}  // namespace command
